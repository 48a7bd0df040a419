"""Slash commands, the command palette, leader chords, bracketed paste in
the input box and the queue of prompts typed while a turn runs."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tmuxrig import TuiCase, sse  # noqa: E402


class Commands(TuiCase):
    def test_help_unknown_and_ambiguous(self):
        self.serve()
        ui = self.ready()
        ui.type("/he")
        ui.wait_text("list commands and keys")   # the completion row
        ui.keys("Enter")
        s = ui.wait_text("Rebind in keybinds.json next to settings.json")
        self.assertIn("/quit", s)
        self.assertIn("(also: q exit)", s)
        ui.type("/s")
        ui.wait_text("pick or switch session")
        ui.keys("Escape")                          # close the popup first
        ui.wait_gone("pick or switch session")
        ui.keys("Enter")
        ui.wait_text("Ambiguous command /s (try /help)")
        ui.say("/frob")
        ui.wait_text("Unknown command /frob (try /help)")

    def test_palette_lists_commands_with_their_keys(self):
        self.serve()
        ui = self.ready()
        ui.keys("C-p")
        s = ui.wait_text("Commands")
        self.assertIn("Switch Build / Plan mode", s)
        ui.type("new")
        s = ui.wait_text("/new          start a new session")
        line = [l for l in s.splitlines() if "/new " in l][0]
        self.assertIn("ctrl+x n", line)
        ui.keys("C-u")
        ui.type("attach")
        s = ui.wait_text("/attach")
        line = [l for l in s.splitlines() if "/attach " in l][0]
        self.assertNotIn("ctrl+", line)
        ui.keys("Escape")
        ui.wait_gone("Commands")
        # Picking the mode row switches to Plan.
        ui.keys("C-p")
        ui.wait_text("Commands")
        ui.keys("Enter")
        ui.wait_text("Plan mode: read-only tools, answers with a plan")

    def test_leader_chords(self):
        self.serve()
        ui = self.ready()
        ui.keys("C-x")
        s = ui.wait_text("ctrl+x ›")
        self.assertIn("n new_session", s)
        ui.keys("z")
        ui.wait_text("no shortcut for ctrl+x z")
        ui.keys("C-x")
        ui.wait_text("ctrl+x ›")
        ui.keys("Escape")
        ui.wait_gone("ctrl+x ›")
        ui.keys("C-x", "t")
        ui.wait_text("(thinking expanded by default)")

    def test_paste_into_the_input_is_not_sent(self):
        self.serve(sse.reply(sse.text("got it")))
        ui = self.ready()
        ui.paste("first line\nsecond line")
        s = ui.wait_text("second line")
        self.assertIn("first line", s)
        self.assertEqual(self.chat_requests(), [])
        ui.keys("Enter")
        ui.wait_text("got it")
        self.assertEqual(self.user_prompts(), ["first line\nsecond line"])

    def test_a_paste_whose_end_marker_came_apart_still_ends(self):
        # Over a slow link the end marker's bytes can arrive apart, after the
        # escape delay: the paste must end all the same, or every later key
        # (Ctrl+C too) disappears into it.
        self.serve(sse.reply(sse.text("got it")))
        ui = self.ready()
        ui.tmux("send-keys", "-t", "0", "-l", "\x1b[200~pasted")
        time.sleep(0.1)
        ui.tmux("send-keys", "-t", "0", "-H", "1b")
        time.sleep(0.1)
        ui.tmux("send-keys", "-t", "0", "-l", "[201~")
        ui.type(" typed")
        ui.wait_text("pasted typed")
        ui.keys("Enter")
        ui.wait_text("got it")
        self.assertEqual(self.user_prompts(), ["pasted typed"])

    def test_queue_while_busy_and_busy_refusals(self):
        gate = os.path.join(self.sb.root, "go")
        self.serve({"events": [sse.text("first answer"), {"wait_for_file": gate}, sse.finish(), sse.DONE]},
                   sse.reply(sse.text("second answer")),
                   sse.reply(sse.text("third answer")),
                   sse.reply(sse.text("fourth answer")))
        ui = self.ready()
        ui.say("one")
        ui.wait_text("first answer")
        ui.wait_text("Enter queues a message")
        for i, text in enumerate(["two", "three", "four"], 1):
            ui.type(text)
            ui.wait_text(text)
            ui.keys("Enter")
            ui.wait_text("queued (%d)" % i)
        ui.type("five")
        ui.wait_text("five")
        ui.keys("Enter")
        ui.wait_text("(queue full — max 3)")
        ui.type("/model")
        ui.wait_text("pick or set the model")
        ui.keys("Escape")
        ui.wait_gone("pick or set the model")
        ui.keys("Enter")
        ui.wait_text("/model is not available while the agent is working (Esc cancels the turn)")
        ui.type("/status")
        ui.wait_text("session, model, context and settings")
        ui.keys("Escape")
        ui.wait_gone("session, model, context and settings")
        ui.keys("Enter")
        ui.wait_text("  model      zz-test-model")
        open(gate, "w").close()
        ui.wait_text("fourth answer", timeout=30)
        deadline = time.monotonic() + 10
        while len(self.chat_requests()) < 4 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.user_prompts(), ["one", "two", "three", "four"])


if __name__ == "__main__":
    unittest.main()
