"""Escape sequences and other control bytes in what the model, a tool or a
server sends never reach the terminal as such: an answer or a command's
output that tries to set the clipboard (OSC 52), the window title, clear the
screen or move the cursor leaves the terminal as it was and shows as text."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tmuxrig import TuiCase, sse  # noqa: E402

# Each one would change the terminal if it got through: the clipboard, the
# title (OSC 0 and 2, ended by BEL or ST), the screen, the cursor, the
# 8-bit CSI of C1 written as UTF-8, and a bell.
HOSTILE = ("\x1b]52;c;UFdORUQ=\x07"
           "\x1b]2;PWNED-TITLE\x07"
           "\x1b]0;PWNED-ICON\x1b\\"
           "\x1b[2J\x1b[H"
           "\u009b2J"
           "\x07")


class Escapes(TuiCase):
    def pane(self, fmt):
        return self.ui.tmux("display-message", "-p", "-t", "0", fmt).stdout.decode("utf-8", "replace").strip()

    def buffers(self):
        return self.ui.tmux("list-buffers", check=False).stdout.decode("utf-8", "replace")

    def test_answer_and_tool_output_cannot_drive_the_terminal(self):
        cmd = "printf 'out-start\\033]52;c;U0hFTEw=\\007\\033]2;SHELL-TITLE\\007\\033[2Jout-end\\n'"
        self.serve(
            sse.reply(sse.text("ans-start " + HOSTILE + " ans-mid\n\n"),
                      sse.tool_call(0, "call_1", "run_shell", {"cmd": cmd}), reason="tool_calls"),
            sse.reply(sse.text("final " + HOSTILE + "ans-end")))
        ui = self.ready("-A", "yolo")
        # Applications may set tmux buffers and the pane title; a sequence that
        # got through would show up in either.
        ui.tmux("set-option", "-s", "set-clipboard", "on")
        title = self.pane("#{pane_title}")
        ui.say("go")
        ui.wait_text("ans-end")
        ui.wait_text("▣ Build")
        s = ui.screen()
        self.assertIn("ans-start", s)
        self.assertIn("ans-mid", s)
        self.assertIn("out-start", s)
        self.assertNotIn("PWNED", self.pane("#{pane_title}"))
        self.assertNotIn("SHELL-TITLE", self.pane("#{pane_title}"))
        self.assertEqual(self.pane("#{pane_title}"), title)
        self.assertEqual(self.buffers(), "")
        # Nothing cleared the screen or moved the cursor: the prompt, the
        # answer's start and its end are all still in view.
        self.assertIn("go", s)
        self.assertIn("final", s)


if __name__ == "__main__":
    unittest.main()
