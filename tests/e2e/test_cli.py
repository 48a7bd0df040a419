"""The command line: version, usage, the start-up errors and the precedence
of options, environment, settings.json and the built-in defaults."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import BIN, Sandbox  # noqa: E402

USAGE = """Usage: %s [options]        (works in the current directory)
  -P, --provider NAME   minimax | deepseek | openai | lumaconnect
                        (last used)
  -m, --model NAME      model (last used for the provider)
  -e, --effort LEVEL    low | medium | high | max (last used)
  -w, --workspace DIR   project directory (default: current)
  -c, --continue        reopen the last session (default)
  -N, --new             start a new session
  -R, --resume ID       open a session by id or unique prefix
  -L, --list-sessions   list sessions and exit
      --list-models [P] what is known about each provider's models
                        (built-in, <config>/models.json, GET /models)
  -A, --approval MODE   ask | auto (default: edits run, shell in
                        the sandbox or by safe rules) | yolo
  -y, --yolo            same as --approval yolo (this run only)
  -C, --confirm LIST    shell,write,net (default) | none
  -r, --protocol P      native-eos (default) | native-inc | ctl |
                        ctl-heredoc | xml
  -T, --tools PROFILE   default (all tools) | minimal (paper set)
  -n, --max-steps N     model calls per turn (30)
  -H, --headless -p TEXT  run one prompt without the TUI
      --web             serve the UI over HTTP on 127.0.0.1:8787
      --web-port N      port (default 8787, 0 = pick a free one)
      --web-host ADDR   bind address (default 127.0.0.1; a
                        non-loopback address requires a token)
      --web-token T     require ?token=T / Authorization: Bearer T
      --web-dev DIR     serve the UI from DIR (development)
      --web-open        open the browser at startup
  -a, --ask-key         enter and save the provider's API key
  -k, --api-key KEY     use KEY for this run only (not saved)
  -b, --api-base URL    OpenAI-compatible base URL (\u2026/v1)
  -s, --session FILE    explicit session file
  -d, --demo-ctl        local CTL parser demo (no API)
  -V, --version         print the version and exit

API keys: the TUI asks for a missing key and saves it per provider
  in the config dir (credentials, mode 0600); /key changes it.
  Fallbacks: <provider env> (DEEPSEEK_API_KEY, ...), KIV_API_KEY.
Settings: provider, models and effort are remembered in
  settings.json next to the credentials.
Env:  KIV_PROVIDER KIV_MODEL KIV_EFFORT KIV_PROTOCOL KIV_TOOLS
      KIV_CONFIRM KIV_MAX_STEPS KIV_TOOL_OUT_CAP KIV_CTX_WINDOW
      KIV_CTX_TOKENS KIV_AUTO_COMPACT=0 KIV_SHELL_TIMEOUT
      KIV_METRICS=0 KIV_RECORD_SSE KIV_REPLAY_SSE KIV_MODELS
      KIV_APPROVAL=ask|auto|yolo KIV_AUTO_APPROVE=1 (=yolo)
      KIV_SANDBOX=off KIV_SHELL KIV_NO_PROJECT_NOTES=1 NO_COLOR
TUI: type /help inside for commands and keys
""" % BIN

# (environment, arguments, the one line on standard error)
BAD_VALUES = [
    ({"KIV_PROTOCOL": "json"}, [], "unknown KIV_PROTOCOL=json\n"),
    ({"KIV_TOOLS": "x"}, [], "unknown KIV_TOOLS=x (default | minimal)\n"),
    ({"KIV_CONFIRM": "all none"}, [], "bad KIV_CONFIRM=all none (shell,write,net | none)\n"),
    ({"KIV_CONFIRM": "shell,disk"}, [], "bad KIV_CONFIRM=shell,disk (shell,write,net | none)\n"),
    ({"KIV_APPROVAL": "never"}, [], "bad KIV_APPROVAL=never (ask | auto | yolo)\n"),
    ({"KIV_WEB_PORT": "-1"}, [], "KIV_WEB_PORT=-1 is not a port (0-65535)\n"),
    ({"KIV_WEB_PORT": "80x"}, [], "KIV_WEB_PORT=80x is not a port (0-65535)\n"),
    ({"KIV_PROVIDER": "nosuch"}, [], "unknown provider: nosuch\n"),
    ({}, ["-r", "json"], "unknown protocol: json\n"),
    ({}, ["--protocol=native"], None),  # accepted: runs on to the front end
    ({}, ["-T", "full2"], "unknown tool profile: full2 (default | minimal)\n"),
    ({}, ["-A", "never"], "bad --approval never (ask | auto | yolo)\n"),
    ({}, ["-C", "shell,disk"], "bad --confirm shell,disk (shell,write,net | none)\n"),
    ({}, ["--confirm", "all none"], "bad --confirm all none (shell,write,net | none)\n"),
    ({}, ["-e", "extreme"], "bad --effort extreme (low | medium | high | max)\n"),
    ({}, ["--web-port", "65536"], "--web-port 65536 is not a port (0-65535)\n"),
    ({}, ["--web-port", ""], "--web-port  is not a port (0-65535)\n"),
    ({}, ["-P", "nosuch"], "unknown provider: nosuch\n"),
    ({}, ["--provider=Openai"], "unknown provider: Openai\n"),
]


class CommandLine(unittest.TestCase):
    def setUp(self):
        self.sb = Sandbox()

    def tearDown(self):
        self.sb.cleanup()

    def using_line(self, *args, **env):
        """Runs up to the hand-over to the terminal UI and returns the "using" line."""
        p = self.sb.run(*args, env=self.sb.env(**env))
        lines = [l for l in p.err.splitlines() if l.startswith("using ")]
        self.assertEqual(len(lines), 1, p.err)
        return lines[0]

    def test_version(self):
        for flag in ("--version", "-V"):
            p = self.sb.run(flag)
            self.assertEqual((p.returncode, p.out, p.err), (0, "kiv-agent 0.8.5\n", ""))

    def test_help_prints_the_usage_text(self):
        for flag in ("--help", "-h"):
            p = self.sb.run(flag)
            self.assertEqual(p.returncode, 0)
            self.assertEqual(p.out, "")
            self.assertEqual(p.err, USAGE)

    def test_bad_values_print_one_line_and_exit_1(self):
        for env, args, line in BAD_VALUES:
            with self.subTest(env=env, args=args):
                p = self.sb.run(*args, env=self.sb.env(**env))
                if line is None:
                    self.assertNotIn("unknown", p.err)
                    continue
                self.assertEqual((p.returncode, p.out, p.err), (1, "", line))

    def test_a_bad_environment_value_wins_over_help_and_version(self):
        for env, _, line in BAD_VALUES:
            if not env or "KIV_PROVIDER" in env:
                continue  # the provider is looked up after the options
            for flag in ("--help", "--version"):
                with self.subTest(env=env, flag=flag):
                    p = self.sb.run(flag, env=self.sb.env(**env))
                    self.assertEqual((p.returncode, p.out, p.err), (1, "", line))

    def test_options_act_left_to_right(self):
        p = self.sb.run("-r", "json", "--version")
        self.assertEqual((p.returncode, p.err), (1, "unknown protocol: json\n"))
        p = self.sb.run("--version", "-r", "json")
        self.assertEqual((p.returncode, p.out), (0, "kiv-agent 0.8.5\n"))
        p = self.sb.run("--help", "-e", "extreme")
        self.assertEqual((p.returncode, p.err), (0, USAGE))

    def test_unknown_option_or_missing_argument_prints_usage(self):
        for args in (["--bogus"], ["-x"], ["-m"], ["--web-port"], ["stray-word"]):
            with self.subTest(args=args):
                p = self.sb.run(*args)
                self.assertEqual(p.returncode, 1)
                self.assertEqual(p.out, "")
                self.assertTrue(p.err.endswith(USAGE), p.err)
                self.assertNotEqual(p.err, USAGE)  # the parser's own complaint comes first

    def test_list_models_takes_its_provider_attached_or_next(self):
        for args in (["--list-models", "openai"], ["--list-models=openai"]):
            p = self.sb.run(*args)
            self.assertEqual(p.returncode, 0, p.err)
            self.assertIn("\nopenai  https://api.openai.com/v1  (built-in; key OPENAI_API_KEY)\n", p.out)
            self.assertNotIn("\ndeepseek  ", p.out)
        # A dash word is not the provider; -L is never read.
        p = self.sb.run("--list-models", "-L")
        self.assertEqual(p.returncode, 0, p.err)
        for name in ("minimax", "deepseek", "openai", "lumaconnect"):
            self.assertIn("\n%s  " % name, p.out)
        self.assertEqual(p.err, "")

    def test_defaults(self):
        self.assertEqual(self.using_line(),
                         "using https://api.minimax.io/v1 model=MiniMax-M2.7 effort=medium protocol=native-eos"
                         " tools=default max_steps=30")

    def test_precedence_of_values(self):
        sb = self.sb
        sb.write_config("settings.json", json.dumps({
            "provider": "deepseek", "effort": "low", "approval": "ask",
            "models": {"deepseek": "deepseek-v4-pro", "openai": "gpt-4o"}}))
        cases = [
            # stored provider, its remembered model, stored effort
            ([], {}, "https://api.deepseek.com/v1", "deepseek-v4-pro", "low"),
            # KIV_PROVIDER beats the stored provider; its remembered model follows
            ([], {"KIV_PROVIDER": "openai"}, "https://api.openai.com/v1", "gpt-4o", "low"),
            # --provider beats KIV_PROVIDER
            (["-P", "minimax"], {"KIV_PROVIDER": "openai"}, "https://api.minimax.io/v1", "MiniMax-M2.7", "low"),
            # an empty KIV_PROVIDER counts as none
            ([], {"KIV_PROVIDER": ""}, "https://api.deepseek.com/v1", "deepseek-v4-pro", "low"),
            # KIV_MODEL beats OPENAI_MODEL beats the stored model; -m beats both
            ([], {"KIV_MODEL": "km", "OPENAI_MODEL": "om"}, "https://api.deepseek.com/v1", "km", "low"),
            ([], {"KIV_MODEL": "", "OPENAI_MODEL": "om"}, "https://api.deepseek.com/v1", "om", "low"),
            (["-m", "cli"], {"KIV_MODEL": "km"}, "https://api.deepseek.com/v1", "cli", "low"),
            # KIV_EFFORT beats the stored effort, an invalid one is ignored, -e beats it
            ([], {"KIV_EFFORT": "high"}, "https://api.deepseek.com/v1", "deepseek-v4-pro", "high"),
            ([], {"KIV_EFFORT": "huge"}, "https://api.deepseek.com/v1", "deepseek-v4-pro", "low"),
            (["-e", "max"], {"KIV_EFFORT": "high"}, "https://api.deepseek.com/v1", "deepseek-v4-pro", "max"),
            # API base: KIV_API_BASE, OPENAI_BASE_URL, OPENAI_API_BASE, then -b beats all; trailing "/" go
            ([], {"OPENAI_API_BASE": "http://c/v1", "OPENAI_BASE_URL": "http://b/v1"}, "http://b/v1",
             "deepseek-v4-pro", "low"),
            ([], {"OPENAI_API_BASE": "http://c/v1///"}, "http://c/v1", "deepseek-v4-pro", "low"),
            ([], {"KIV_API_BASE": "http://a/v1/", "OPENAI_BASE_URL": "http://b/v1"}, "http://a/v1",
             "deepseek-v4-pro", "low"),
            (["-b", "http://opt/v1///"], {"KIV_API_BASE": "http://a/v1"}, "http://opt/v1", "deepseek-v4-pro", "low"),
        ]
        for args, env, base, model, effort in cases:
            with self.subTest(args=args, env=env):
                self.assertEqual(self.using_line(*args, **env),
                                 "using %s model=%s effort=%s protocol=native-eos tools=default max_steps=30"
                                 % (base, model, effort))

    def test_stored_values_that_are_unknown_fall_back(self):
        self.sb.write_config("settings.json", json.dumps({"provider": "gone", "effort": "huge"}))
        self.assertEqual(self.using_line(),
                         "using https://api.minimax.io/v1 model=MiniMax-M2.7 effort=medium protocol=native-eos"
                         " tools=default max_steps=30")

    def test_protocol_tools_and_steps(self):
        cases = [
            (["-r", "ctl-heredoc", "-T", "minimal"], {}, "ctl-heredoc", "minimal", 30),
            ([], {"KIV_PROTOCOL": "xml", "KIV_TOOLS": "full"}, "xml", "default", 30),
            ([], {"KIV_PROTOCOL": "", "KIV_TOOLS": ""}, "native-eos", "default", 30),
            (["-n", "0"], {}, "native-eos", "default", 30),
            (["-n", "many"], {}, "native-eos", "default", 30),
            ([], {"KIV_MAX_STEPS": "5"}, "native-eos", "default", 5),
            ([], {"KIV_MAX_STEPS": "-5"}, "native-eos", "default", 30),
            (["--max-steps", "7"], {"KIV_MAX_STEPS": "5"}, "native-eos", "default", 7),
            (["-r", "ctl", "--protocol", "native-inc"], {"KIV_PROTOCOL": "xml"}, "native-inc", "default", 30),
        ]
        for args, env, proto, tools, steps in cases:
            with self.subTest(args=args, env=env):
                line = self.using_line(*args, **env)
                self.assertTrue(line.endswith(" protocol=%s tools=%s max_steps=%d" % (proto, tools, steps)), line)

    def test_front_end_hand_over(self):
        p = self.sb.run()
        self.assertEqual(p.returncode, 1)
        self.assertTrue(p.err.endswith("the terminal UI needs a terminal (use --headless or --web)\n"), p.err)
        # --headless without --prompt fails; --web wins over --headless.
        p = self.sb.run("-H", "-k", "sk-x", "-m", "m")
        self.assertEqual(p.returncode, 1)
        self.assertTrue(p.err.endswith("--headless requires --prompt\n"), p.err)
        # (a token the WebUI refuses ends it at once, which shows who ran)
        p = self.sb.run("--web", "-H", "-k", "sk-x", "-m", "m", "--web-token", "t" * 64)
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.err.splitlines()[-1], "webui: the token is longer than 63 characters")

    def test_only_a_headless_run_prints_the_extension_summary(self):
        self.sb.write_config("skills/demo/SKILL.md", "---\nname: demo\n---\nDo it.\n")
        # No --prompt: it fails, but only after the extensions and the agent.
        p = self.sb.run("-H", "-k", "sk-x", "-m", "m")
        self.assertIn("\nextensions: 1 skill\n", p.err)
        self.assertTrue(p.err.endswith("--headless requires --prompt\n"), p.err)
        # --web beats --headless: a WebUI run, which neither prints the summary
        # nor waits for MCP servers (a token this long makes the WebUI refuse at once).
        p = self.sb.run("--web", "-H", "-k", "sk-x", "-m", "m", "--web-token", "t" * 64)
        self.assertEqual(p.returncode, 1)
        self.assertNotIn("extensions:", p.err)

    def test_demo_ctl(self):
        with open(os.path.join(self.sb.ws, "README.md"), "w") as f:
            f.write("hello\n")
        p = self.sb.run("--demo-ctl")
        self.assertEqual(p.returncode, 0, p.err)
        self.assertTrue(p.out.startswith("=== demo CTL (byte-at-a-time feed) ===\nReading README.\n\npending_peak="),
                        p.out)
        self.assertRegex(p.out, r"\npending_peak=\d+\n\[tool result exit=\d+\]\n")
        self.assertRegex(p.err, r"^session \S+\n$")  # the session is chosen first, no API key needed

    def test_no_locale_warning_under_a_utf8_locale(self):
        p = self.sb.run("--version")
        self.assertNotIn("warning", p.err)
        p = self.sb.run("--version", env=self.sb.env(LC_ALL="C", LANG="C"))
        self.assertEqual(p.err, "")  # falls back to C.UTF-8 quietly


if __name__ == "__main__":
    unittest.main()
