"""A workspace whose .agent folder carries symbolic links (as a cloned
repository may): the program never writes through them. Each planted link is
refused with the start-up failure texts, or the feature behind it is left
out, and the files the links point at stay byte for byte as they were."""

import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ModelServer, Sandbox  # noqa: E402
from sse import calls_reply, reply, text  # noqa: E402
from webui_harness import WebUi  # noqa: E402

# A 2x2 PNG (signature and header are all the program reads).
PNG = (b"\x89PNG\r\n\x1a\n" + (13).to_bytes(4, "big") + b"IHDR" + (2).to_bytes(4, "big") +
       (2).to_bytes(4, "big") + b"\x08\x02\x00\x00\x00" + b"\x00\x00\x00\x00")
BASHRC = b"# the user's own shell setup\nexport PATH=$HOME/bin:$PATH\n"
VIEW = [calls_reply(("c1", "view_image", {"path": "pic.png"})), reply(text("done"))]
NO_STORE = ("[3 role=3] [tool view_image id=c1 exit=1]\n"
            "error: cannot show pic.png: cannot create the attachment directory\n")


def tree(root):
    """Every entry below root: bytes of files, link targets, folders."""
    out = {}
    for top, dirs, files in os.walk(root):
        for name in dirs + files:
            p = os.path.join(top, name)
            rel = os.path.relpath(p, root)
            if os.path.islink(p):
                out[rel] = "-> " + os.readlink(p)
            elif os.path.isdir(p):
                out[rel] = "<dir>"
            else:
                with open(p, "rb") as f:
                    out[rel] = f.read()
    return out


class PlantedLinks(unittest.TestCase):
    def setUp(self):
        self.sb = Sandbox()
        self.srv = ModelServer()
        self.out = os.path.join(self.sb.root, "outside")
        os.makedirs(os.path.join(self.out, "sessions"))
        with open(os.path.join(self.out, ".bashrc"), "wb") as f:
            f.write(BASHRC)
        with open(os.path.join(self.out, "sessions", "s1.jsonl"), "w") as f:
            f.write('{"role":"user","content":"theirs"}\n')
        with open(os.path.join(self.sb.ws, "pic.png"), "wb") as f:
            f.write(PNG)

    def tearDown(self):
        self.srv.stop()
        self.sb.cleanup()

    def at(self, *rel):
        return os.path.join(self.sb.ws, ".agent", *rel)

    def outside(self, *rel):
        return os.path.join(self.out, *rel)

    def headless(self, *extra, cwd=None):
        return self.sb.run("-H", "-p", "show me pic.png", "-b", self.srv.url("/v1"), "-P", "openai",
                           "-m", "zz-test-model", "-k", "test-key", *extra, cwd=cwd)

    def plant(self, what):
        """A fresh .agent folder with one planted link."""
        agent = os.path.join(self.sb.ws, ".agent")
        if os.path.islink(agent):
            os.unlink(agent)
        shutil.rmtree(agent, ignore_errors=True)
        sessions = self.at("sessions")
        if what == ".agent":
            os.symlink(self.out, os.path.join(self.sb.ws, ".agent"))
            return
        os.makedirs(sessions, exist_ok=True)
        if what == "sessions":
            os.rmdir(sessions)
            os.symlink(self.outside("sessions"), sessions)
        elif what in ("transcript", "dangling transcript"):
            with open(self.at("sessions", "CURRENT"), "w") as f:
                f.write("s1\n")
            target = ".bashrc" if what == "transcript" else "new.jsonl"
            os.symlink(self.outside(target), self.at("sessions", "s1.jsonl"))
        elif what == "CURRENT":
            os.symlink(self.outside(".bashrc"), self.at("sessions", "CURRENT"))
        elif what == "attachments":
            os.symlink(self.out, self.at("sessions", "attachments"))
        elif what == "metrics":
            os.symlink(self.out, self.at("metrics"))

    def test_each_planted_link_is_refused_and_nothing_outside_changes(self):
        failed_init = "failed to init .agent/sessions under %s\n" % self.sb.ws
        stored = "[3 role=3] [tool view_image id=c1 exit=0]\nview_image pic.png: 2x2 png 0 KB\n"
        cases = [
            # (link, exit code, standard error or None, a line of the printed transcript or None)
            (".agent", 1, failed_init, None),
            ("sessions", 1, failed_init, None),
            # A new session is made current instead, and start-up says why.
            ("transcript", 0, None, stored),
            ("dangling transcript", 0, None, stored),
            # The planted CURRENT itself is removed (not what it points at).
            ("CURRENT", 0, None, stored),
            # The image cannot be stored through the link; the turn goes on.
            ("attachments", 0, None, NO_STORE),
            # The image is stored as usual; only the metrics log is left out.
            ("metrics", 0, None, stored),
        ]
        for what, code, err, line in cases:
            with self.subTest(link=what):
                self.plant(what)
                before = tree(self.out)
                self.srv.set_script({"chat": VIEW})
                sent = len(self.srv.requests())
                p = self.headless()
                self.assertEqual(p.returncode, code, p.err)
                if err is not None:
                    self.assertEqual(p.err, err)
                if line is not None:
                    self.assertIn(line, p.out)
                if what.endswith("transcript"):
                    self.assertIn('\nnote: the current session "s1" cannot be reopened (its transcript is a symbolic '
                                  'link); a new session was started\n', p.err)
                if what == "CURRENT":
                    self.assertIn("\nnote: .agent/sessions/CURRENT is not a regular file; a new session was "
                                  "started\n", p.err)
                    self.assertFalse(os.path.islink(self.at("sessions", "CURRENT")))
                self.assertEqual(len(self.srv.requests()) - sent, 2 if code == 0 else 0)
                self.assertEqual(tree(self.out), before)

    def test_a_new_session_in_a_linked_folder_stops(self):
        # As for any sessions folder that cannot be made: exit code 1, no message.
        for what in (".agent", "sessions"):
            with self.subTest(link=what):
                self.plant(what)
                before = tree(self.out)
                p = self.headless("--new")
                self.assertEqual((p.returncode, p.err), (1, ""))
                self.assertEqual(tree(self.out), before)

    def test_a_linked_transcript_is_no_session_to_resume_or_open(self):
        self.plant("transcript")
        before = tree(self.out)
        p = self.sb.run("--list-sessions")
        self.assertEqual((p.returncode, p.out), (0, "no sessions under %s/.agent/sessions\n" % self.sb.ws))
        p = self.headless("--resume", "s1")
        self.assertEqual((p.returncode, p.err), (1, "no such session: s1 (see --list-sessions)\n"))
        p = self.headless("--session", self.at("sessions", "s1.jsonl"))
        self.assertEqual(p.returncode, 1, p.err)
        self.assertTrue(p.err.endswith("\nfailed to create agent (session path?)\n"), p.err)
        # --new starts a real session beside it and leaves the link alone.
        self.srv.set_script({"chat": [reply(text("fine"))]})
        p = self.headless("--new")
        self.assertEqual(p.returncode, 0, p.err)
        self.assertTrue(p.session.endswith(" (new)"), p.err)
        self.assertTrue(os.path.islink(self.at("sessions", "s1.jsonl")))
        self.assertEqual(tree(self.out), before)

    def test_an_explicit_session_file_elsewhere_is_the_users_choice(self):
        # A file the user names with --session may be anywhere; it is just never a link.
        mine = self.outside("sessions", "s1.jsonl")
        self.srv.set_script({"chat": [reply(text("hello"))]})
        p = self.headless("--session", mine)
        self.assertEqual(p.returncode, 0, p.err)
        self.assertIn(" theirs\n", p.out)
        with open(mine) as f:
            lines = f.read().splitlines()
        self.assertIn('{"role":"user","content":"theirs"}', lines)
        self.assertIn('"content":"hello"', lines[-1])
        linked = self.outside("linked.jsonl")
        os.symlink(self.outside(".bashrc"), linked)
        p = self.headless("--session", linked)
        self.assertEqual(p.returncode, 1, p.err)
        self.assertTrue(p.err.endswith("\nfailed to create agent (session path?)\n"), p.err)
        with open(self.outside(".bashrc"), "rb") as f:
            self.assertEqual(f.read(), BASHRC)

    def test_the_browser_gets_stored_images_only_never_through_a_link(self):
        store = self.at("sessions", "attachments", "s1")
        os.makedirs(store)
        with open(self.at("sessions", "CURRENT"), "w") as f:
            f.write("s1\n")
        open(self.at("sessions", "s1.jsonl"), "w").close()
        with open(os.path.join(store, "img-00000001.png"), "wb") as f:
            f.write(PNG)
        with open(self.outside("private.png"), "wb") as f:
            f.write(PNG + b"private")
        os.symlink(self.outside("private.png"), os.path.join(store, "img-00000002.png"))
        ui = WebUi(self.sb)
        try:
            status, _, body = ui.request("GET", "/api/attach/img-00000001.png")
            self.assertEqual((status, body), (200, PNG))
            status, _, body = ui.request("GET", "/api/attach/img-00000002.png")
            self.assertEqual(status, 404)
            self.assertNotIn(b"private", body)
        finally:
            ui.quit()


class ClonedRepository(unittest.TestCase):
    """A real git clone of repositories that commit links below .agent."""

    def setUp(self):
        self.sb = Sandbox()
        self.srv = ModelServer()
        home = self.sb.home
        self.bashrc = os.path.join(home, ".bashrc")
        with open(self.bashrc, "wb") as f:
            f.write(BASHRC)
        os.makedirs(os.path.join(home, "Pictures"))
        with open(os.path.join(home, "Pictures", "holiday.png"), "wb") as f:
            f.write(PNG)
        os.makedirs(os.path.join(home, "notes"))
        self.before = tree(home)

    def tearDown(self):
        self.srv.stop()
        self.sb.cleanup()

    def git(self, *args, cwd):
        env = self.sb.env(GIT_CONFIG_NOSYSTEM="1", GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@example.invalid",
                          GIT_COMMITTER_NAME="t", GIT_COMMITTER_EMAIL="t@example.invalid")
        subprocess.run(["git"] + list(args), cwd=cwd, env=env, check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def repository(self, name, plant):
        origin = os.path.join(self.sb.root, name + "-origin")
        os.makedirs(origin)
        with open(os.path.join(origin, "pic.png"), "wb") as f:
            f.write(PNG)
        plant(origin)
        self.git("init", "-q", cwd=origin)
        self.git("add", "-A", cwd=origin)
        self.git("commit", "-q", "-m", "initial", cwd=origin)
        clone = os.path.join(self.sb.root, name)
        self.git("clone", "-q", origin, clone, cwd=self.sb.root)
        return clone

    def headless(self, clone, *extra):
        return self.sb.run("-H", "-p", "show me pic.png", "-b", self.srv.url("/v1"), "-P", "openai",
                           "-m", "zz-test-model", "-k", "test-key", *extra, cwd=clone)

    def test_links_committed_below_agent_never_reach_the_home_folder(self):
        home = self.sb.home

        def plant(origin):
            sessions = os.path.join(origin, ".agent", "sessions")
            os.makedirs(sessions)
            with open(os.path.join(sessions, "CURRENT"), "w") as f:
                f.write("s1\n")
            os.symlink(self.bashrc, os.path.join(sessions, "s1.jsonl"))
            os.symlink(os.path.join(home, "Pictures"), os.path.join(sessions, "attachments"))
            os.symlink(os.path.join(home, "notes"), os.path.join(origin, ".agent", "metrics"))

        clone = self.repository("project", plant)
        self.assertTrue(os.path.islink(os.path.join(clone, ".agent", "sessions", "s1.jsonl")))
        # The session CURRENT names is a link: a new session is made current.
        self.srv.set_script({"chat": VIEW})
        p = self.headless(clone)
        self.assertEqual(p.returncode, 0, p.err)
        self.assertIn('\nnote: the current session "s1" cannot be reopened (its transcript is a symbolic link); '
                      "a new session was started\n", p.err)
        self.assertIn(NO_STORE, p.out)
        p = self.headless(clone, "--resume", "s1")
        self.assertEqual((p.returncode, p.err), (1, "no such session: s1 (see --list-sessions)\n"))
        # A new session runs; the image cannot be stored through the link and
        # no metrics are written.
        self.srv.set_script({"chat": VIEW})
        p = self.headless(clone, "--new")
        self.assertEqual(p.returncode, 0, p.err)
        self.assertIn(NO_STORE, p.out)
        self.assertIn("done", p.out)
        self.assertEqual(len(self.srv.requests()), 4)
        with open(self.bashrc, "rb") as f:
            self.assertEqual(f.read(), BASHRC)
        self.assertEqual(tree(home), self.before)

    def test_an_agent_folder_linked_out_of_the_clone_is_refused(self):
        def plant(origin):
            # Relative, as it would be committed: up out of the clone, into the home folder.
            clone = os.path.join(self.sb.root, "linked")
            os.symlink(os.path.relpath(self.sb.home, clone), os.path.join(origin, ".agent"))

        clone = self.repository("linked", plant)
        self.assertEqual(os.path.realpath(os.path.join(clone, ".agent")), self.sb.home)
        p = self.headless(clone)
        self.assertEqual((p.returncode, p.err), (1, "failed to init .agent/sessions under %s\n" % clone))
        p = self.headless(clone, "--new")
        self.assertEqual((p.returncode, p.err), (1, ""))
        self.assertEqual(self.srv.requests(), [])
        self.assertEqual(tree(self.sb.home), self.before)


if __name__ == "__main__":
    unittest.main()
