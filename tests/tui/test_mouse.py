"""The mouse in the terminal UI, fed as the SGR reports a terminal sends:
clicking the mode label, the wheel, dragging a selection that is copied,
and a click on a tool card."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tmuxrig import TuiCase, sse  # noqa: E402


def report(button, col, row, release=False):
    """An SGR mouse report for a 0-based screen cell."""
    return "\033[<%d;%d;%d%s" % (button, col + 1, row + 1, "m" if release else "M")


def find(screen, text, last=False):
    lines = list(enumerate(screen.splitlines()))
    for row, line in (reversed(lines) if last else lines):
        col = line.find(text)
        if col >= 0:
            return row, col
    raise AssertionError("%r not on screen:\n%s" % (text, screen))


class Mouse(TuiCase):
    def test_mode_label_wheel_and_drag_copy(self):
        self.serve(sse.reply(sse.text("\n".join("answer line %02d" % i for i in range(40)))))
        ui = self.ready()
        ui.say("many lines please")
        s = ui.wait_text("▣ Build")
        # The first columns of the input box's hint row switch the mode.
        row, col = find(s, "Build · zz-test-model", last=True)
        ui.type(report(0, col + 1, row) + report(0, col + 1, row, release=True))
        ui.wait_text("Plan mode: read-only tools, answers with a plan")
        # The wheel scrolls three lines up.
        ui.type(report(64, 10, 5))
        s = ui.wait_text("3 more lines below · End/PgDn")
        # Drag over one line: released, it is copied.
        row, col = find(s, "answer line")
        ui.type(report(0, col, row) + report(32, col + 5, row) + report(32, col + 13, row) +
                report(0, col + 13, row, release=True))
        ui.wait_text("Copied 14 characters (clipboard)")

    def test_reports_under_a_description_that_names_them_as_its_mouse_key(self):
        # xterm's description has "\033[<" as its mouse key; the reports still arrive.
        self.serve(sse.reply(sse.text("hi")))
        ui = self.ready(env={"TERM": "xterm-256color"})
        ui.say("hello")
        s = ui.wait_text("▣ Build")
        row, col = find(s, "Build · zz-test-model", last=True)
        ui.type(report(0, col + 1, row) + report(0, col + 1, row, release=True))
        ui.wait_text("Plan mode: read-only tools, answers with a plan")

    def test_click_on_a_tool_card_expands_it(self):
        out = "; ".join("echo out%d" % i for i in range(6))
        self.serve(sse.reply(sse.tool_call(0, "c1", "run_shell", {"cmd": out}), reason="tool_calls"),
                   sse.reply(sse.text("all done")))
        ui = self.ready("-A", "yolo")
        ui.say("go")
        s = ui.wait_text("all done")
        lines = [l.strip() for l in s.splitlines()]
        self.assertIn("out2", lines)
        self.assertNotIn("out5", lines)
        row, col = find(s, "$ run_shell")
        ui.type(report(0, col + 2, row) + report(0, col + 2, row, release=True))
        ui.wait(lambda s: "out5" in [l.strip() for l in s.splitlines()], "the whole output")


if __name__ == "__main__":
    unittest.main()
