"""The terminal UI on narrow screens: the permission and question prompts
wrap their keys (the way out stays visible), a paste too big for the input
box is refused with a message, the status line gives up its parts in a fixed
order, and the input box's hint row keeps its parts apart."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tmuxrig import TuiCase, sse  # noqa: E402


def rows_of(screen):
    return [l.rstrip() for l in screen.rstrip("\n").split("\n")]


USAGE = {"data": {"choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}],
                  "usage": {"prompt_tokens": 12000, "completion_tokens": 1000,
                            "prompt_tokens_details": {"cached_tokens": 6000}}}}


class Narrow(TuiCase):
    def permission_keys(self, cols):
        self.serve(sse.reply(sse.tool_call(0, "c1", "run_shell", {"cmd": "git status --short"}), reason="tool_calls"),
                   sse.reply(sse.text("Not run.")))
        ui = self.ready("-A", "ask", cols=cols)
        ui.say("run it")
        s = ui.wait_text("[n/Esc] deny")
        rows = rows_of(s)
        # Every key whole on one row, no row wider than the screen.
        for k in ("[y] allow once", "[a] always allow run_shell", "[p] always allow `git status", "[n/Esc] deny"):
            self.assertTrue([r for r in rows if k in r], "%r missing at %d columns:\n%s" % (k, cols, s))
        self.assertFalse([r for r in rows if len(r) > cols], s)
        ui.keys("n")
        ui.wait_text("Not run.")
        return rows

    def test_permission_keys_at_40_columns(self):
        rows = self.permission_keys(40)
        self.assertIn("[n/Esc] deny", [r.strip() for r in rows])

    def test_permission_keys_at_70_columns(self):
        self.permission_keys(70)

    def test_question_keys_at_40_columns(self):
        self.serve(sse.reply(sse.tool_call(0, "q1", "ask_user", {"question": "Which?", "options": "red\nblue"}),
                             reason="tool_calls"),
                   sse.reply(sse.text("noted")))
        ui = self.ready(cols=40)
        ui.say("ask me")
        s = ui.wait_text("Esc dismiss")
        for k in ("↑↓/1-9 pick", "type your own answer", "Enter send", "Esc dismiss"):
            self.assertIn(k, s)
        ui.keys("Escape")
        ui.wait_text("noted")

    def refused_paste(self, cols, shown):
        big = os.path.join(self.sb.root, "big.txt")
        with open(big, "w") as f:
            f.write("x" * 40000)
        ui = self.ready(cols=cols)
        ui.paste_file(big)
        s = ui.wait_text(shown)
        self.assertIn("Ask anything", s)        # nothing went into the box
        self.assertNotIn("xxxx", s)

    def test_refused_paste_at_70_columns(self):
        self.refused_paste(70, "paste too large (40000 bytes; limit 32767)")

    def test_refused_paste_at_40_columns(self):
        self.refused_paste(40, "paste too large (40000 bytes;")

    def after_a_priced_turn(self, cols):
        self.serve({"events": [sse.text("ok"), USAGE, sse.DONE]})
        ui = self.ready(model="gpt-4o", cols=cols)
        ui.say("hi")
        ui.wait_text("ok")
        return ui

    def test_status_line_at_70_columns_keeps_everything(self):
        ui = self.after_a_priced_turn(70)
        ui.wait(lambda s: rows_of(s)[-1].endswith("12.0K (9%) · hit 50% · ≈$0.03 · ctrl+p commands"),
                "the whole right part")

    def test_status_line_at_40_columns_drops_the_cost_then_the_hit_rate(self):
        ui = self.after_a_priced_turn(40)
        s = ui.wait(lambda s: rows_of(s)[-1].endswith("12.0K (9%) · hit 50% · ctrl+p commands"),
                    "the right part without the cost")
        self.assertNotIn("≈", s)
        # A message to be read takes the room of the hit rate and the hint next.
        big = os.path.join(self.sb.root, "big.txt")
        with open(big, "w") as f:
            f.write("y" * 33000)
        ui.paste_file(big)
        s = ui.wait_text("paste too large (33000 bytes;")
        self.assertNotIn("hit 50%", rows_of(s)[-1])
        # The hint row keeps a blank between its parts.
        hint = [r for r in rows_of(s) if "┃ Build ·" in r]
        self.assertTrue(hint, s)
        self.assertRegex(hint[0], r"\S \S*auto · ", s)


if __name__ == "__main__":
    unittest.main()
