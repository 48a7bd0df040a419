"""Turns in the terminal UI: a streamed answer with a tool card and the turn
footer, the permission prompt answered with a key (and never by a paste),
a denied call, Esc cancelling a running turn, and quitting while a turn
runs."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tmuxrig import TuiCase, sse  # noqa: E402


class Turn(TuiCase):
    def shell_then_answer(self, cmd="echo hello-from-shell; echo line2", answer="Done: the shell said hello."):
        return self.serve(
            sse.reply(sse.text("Let me check."), sse.tool_call(0, "call_1", "run_shell", {"cmd": cmd}),
                      reason="tool_calls"),
            sse.reply(sse.text(answer)))

    def test_streamed_answer_with_markdown_and_footer(self):
        self.serve(sse.reply(sse.reasoning("thinking hard"), sse.text("Hello **there**.\n\n- one\n- two\n")))
        ui = self.ready()
        ui.say("hi there")
        s = ui.wait_text("▣ Build · zz-test-model · ")
        self.assertIn("Hello there.", s)          # the bold markers are rendered away
        self.assertNotIn("**", s)
        self.assertIn("• one", s)
        self.assertIn("hi there", s)
        self.assertIn("+ Thought: ", s)           # a collapsed Thought block with its time
        self.assertEqual(self.user_prompts(), ["hi there"])

    def test_wide_emoji_wrap_inside_the_transcript(self):
        # U+2705 is drawn two cells wide; 60 of them fill a 96-cell line and
        # a half, and the rest wraps at the transcript's own column.
        self.serve(sse.reply(sse.text("\u2705" * 60 + "TAIL")))
        ui = self.ready()
        ui.say("checks")
        s = ui.wait_text("▣ Build")
        lines = s.split("\n")
        self.assertFalse([l for l in lines if l.startswith("\u2705")], s)
        self.assertIn("   " + "\u2705" * 48, lines)
        self.assertIn("   " + "\u2705" * 12 + "TAIL", lines)

    def test_permission_prompt_answered_with_y_runs_the_tool(self):
        self.shell_then_answer()
        ui = self.ready("-A", "ask")
        ui.say("run it")
        s = ui.wait_text("Allow run_shell?")
        self.assertIn("$ echo hello-from-shell; echo line2", s)
        self.assertIn("[y] allow once  [a] always allow run_shell", s)
        self.assertIn("[n/Esc] deny", s)
        # A paste never answers the prompt.
        ui.paste("y")
        time.sleep(0.3)
        self.assertIn("Allow run_shell?", ui.screen())
        ui.keys("y")
        s = ui.wait_text("Done: the shell said hello.")
        self.assertIn("$ run_shell  echo hello-from-shell; echo line2  done  exit=0", s)
        self.assertIn("hello-from-shell", s)
        self.assertIn("line2", s)
        ui.wait_gone("Allow run_shell?")

    def test_denied_call_shows_a_red_card(self):
        self.shell_then_answer(answer="Understood, not running it.")
        ui = self.ready("-A", "ask")
        ui.say("run it")
        ui.wait_text("Allow run_shell?")
        ui.keys("n")
        s = ui.wait_text("Understood, not running it.")
        self.assertIn("run_shell  echo hello-from-shell; echo line2  denied", s)
        self.assertIn("denied by user", s)
        body = self.chat_requests()[1]["body"]
        self.assertIn("denied", body)

    def test_question_prompt_picks_an_option_or_takes_typed_text(self):
        ask = {"question": "Which color?", "options": "red\nblue\n"}
        self.serve(sse.reply(sse.tool_call(0, "q1", "ask_user", ask), reason="tool_calls"),
                   sse.reply(sse.tool_call(0, "q2", "ask_user", ask), reason="tool_calls"),
                   sse.reply(sse.text("noted")))
        ui = self.ready()
        ui.say("ask me")
        s = ui.wait_text("The agent asks:")
        self.assertIn("Which color?", s)
        self.assertIn("▶ 1. red", s)
        self.assertIn("  2. blue", s)
        ui.keys("2")
        ui.wait_text("The agent asks:")
        ui.wait(lambda s: "answer: _" in s, "a fresh question")
        ui.type("green")
        ui.wait_text("answer: green_")
        ui.keys("Enter")
        ui.wait_text("noted")
        bodies = [r["body"] for r in self.chat_requests()]
        self.assertIn("blue", bodies[1])
        self.assertIn("green", bodies[2])

    def test_escape_cancels_a_running_turn(self):
        gate = os.path.join(self.sb.root, "never")
        self.serve({"events": [sse.text("partial "), {"wait_for_file": gate}, sse.text("rest"),
                               sse.finish(), sse.DONE]})
        ui = self.ready()
        ui.say("slow one")
        ui.wait_text("partial")
        ui.wait_text("esc interrupt")
        ui.keys("Escape")
        s = ui.wait_text("Error: cancelled", timeout=20)
        self.assertNotIn("▣ Build", s)
        ui.wait_gone("esc interrupt")
        # The UI is idle again and takes a new prompt.
        ui.keys("C-d")
        self.assertEqual(ui.exit_code(), 0)

    def test_quit_while_a_turn_runs(self):
        gate = os.path.join(self.sb.root, "never")
        self.serve({"events": [sse.text("working on it"), {"wait_for_file": gate}, sse.finish(), sse.DONE]})
        ui = self.ready()
        ui.say("long task")
        ui.wait_text("working on it")
        started = time.monotonic()
        ui.say("/quit")
        self.assertEqual(ui.exit_code(timeout=10), 0)
        self.assertLess(time.monotonic() - started, 8)
        self.assertNotIn("Ask anything", ui.screen())   # the terminal was given back


if __name__ == "__main__":
    unittest.main()
