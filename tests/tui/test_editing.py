"""Keys of the input editor as a terminal delivers them: Esc followed by a
key is Alt, a lone Esc closes the popup before it clears the input, the
prompt history, Ctrl+D deleting under the cursor, and the newline keys."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tmuxrig import TuiCase, sse  # noqa: E402


class Editing(TuiCase):
    def test_escape_then_b_is_alt_b(self):
        self.serve()
        ui = self.ready()
        ui.type("hello world")
        ui.wait_text("hello world")
        ui.keys("Escape", "b")          # one write: Esc and b within 30 ms
        ui.type("X")
        ui.wait_text("hello Xworld")
        ui.keys("C-a")
        ui.keys("C-d")                  # with text, Ctrl+D deletes under the cursor
        ui.wait_text("ello Xworld")
        self.assertNotIn("[exit", ui.screen())

    def test_lone_escape_closes_the_popup_then_clears(self):
        self.serve()
        ui = self.ready()
        ui.type("/mod")
        ui.wait_text("pick or set the model")
        ui.keys("Escape")
        s = ui.wait_gone("pick or set the model")
        self.assertIn("┃ /mod", s)
        ui.keys("Escape")
        ui.wait_text("Ask anything")

    def test_history_and_newlines(self):
        self.serve(sse.reply(sse.text("first answer")), sse.reply(sse.text("second answer")))
        ui = self.ready()
        ui.say("first prompt")
        ui.wait_text("first answer")
        ui.type("draft")
        ui.wait_text("draft")
        ui.keys("Up")
        ui.wait_text("┃ first prompt")
        ui.keys("Down")
        ui.wait_text("┃ draft")
        ui.keys("C-u")
        ui.type("line one")
        ui.keys("C-n")                  # the newline action
        ui.type("line two")
        s = ui.wait_text("line two")
        self.assertIn("┃ line one", s)
        ui.keys("Enter")
        ui.wait_text("second answer")
        self.assertEqual(self.user_prompts(), ["first prompt", "line one\nline two"])


if __name__ == "__main__":
    unittest.main()
