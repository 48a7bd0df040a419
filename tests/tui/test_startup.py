"""Start-up of the terminal UI: the welcome screen, keybinds.json errors in
the status line, the provider picker and key dialog without settings or key,
quitting with Ctrl+D and Ctrl+C, and no terminal at all."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tmuxrig import BIN, TuiCase  # noqa: E402


class Startup(TuiCase):
    def test_welcome_screen_and_ctrl_d_quits(self):
        self.serve()
        ui = self.start()
        s = ui.wait_text("Ask anything")
        self.assertIn("█ ▄▀ ▀██▀", s)
        self.assertIn("tab modes  ctrl+p commands", s)
        self.assertIn("● Tip ", s)
        self.assertIn("Build · zz-test-model openai", s)
        self.assertIn("0.8.5", s.splitlines()[-1])
        # The workspace shows in the status bar (with its path).
        self.assertIn(os.path.basename(self.sb.ws), s.splitlines()[-1])
        ui.keys("C-d")
        self.assertEqual(ui.exit_code(), 0)

    def test_ctrl_c_twice_quits_and_text_is_cleared_first(self):
        self.serve()
        ui = self.ready()
        ui.type("some text")
        ui.wait_text("some text")
        ui.keys("C-c")
        ui.wait_gone("some text")
        ui.keys("C-c")
        ui.wait_text("press Ctrl+C again to quit")
        ui.keys("C-c")
        self.assertEqual(ui.exit_code(), 0)

    def test_keybinds_error_shows_in_the_status_line(self):
        self.serve()
        self.sb.write_config("keybinds.json", '{"frobnicate": "f2", "palette": "f3"}')
        ui = self.start()
        ui.wait_text('keybinds.json: unknown action "frobnicate"')
        # What was valid applies: f3 opens the palette.
        ui.keys("F3")
        ui.wait_text("Commands")
        ui.keys("Escape")
        ui.wait_gone("Commands")

    def test_no_settings_and_no_key_ask_for_provider_then_key(self):
        ui = self.start(settings=False, key=None)
        s = ui.wait_text("Provider")
        self.assertIn("openai", s)
        ui.keys("Escape")
        ui.wait_text("API key for openai")
        ui.keys("Escape")
        ui.wait_text("No API key for openai yet — /key to enter one, or /provider to switch")
        ui.keys("C-d")
        self.assertEqual(ui.exit_code(), 0)

    def test_no_terminal_is_an_error(self):
        self.sb.write_config("settings.json", '{"provider": "openai"}')
        p = self.sb.run("-P", "openai", "-k", "k", "-m", "m")
        self.assertEqual(p.returncode, 1)
        self.assertIn("the terminal UI needs a terminal", p.err)


class KeyDialog(TuiCase):
    def test_rejected_key_asks_again_and_a_good_one_is_saved(self):
        from tmuxrig import ModelServer
        self.srv = ModelServer({"routes": [
            {"method": "GET", "suffix": "/models", "auth": "Bearer good-key",
             "responses": [{"json": {"data": [{"id": "zz-test-model"}]}}]},
            {"method": "GET", "suffix": "/models", "responses": [{"status": 401, "json": {"error": {"message": "bad key"}}}]},
        ]})
        ui = self.start(key=None)
        ui.wait_text("API key for openai")
        ui.keys("Enter")                       # an empty key is not accepted
        ui.type("wrong key")                   # blanks are dropped
        ui.wait_text("key: ********")
        ui.keys("Enter")
        ui.wait_text("rejected that key (HTTP 401")
        ui.wait_gone("tab modes")              # the dialog is drawn again in full
        ui.type("good-key")
        ui.keys("Enter")
        ui.wait_text("API key verified and saved")
        self.assertIn("openai.api_key=good-key", self.sb.read_config("credentials"))
        ui.keys("C-d")
        self.assertEqual(ui.exit_code(), 0)


if __name__ == "__main__":
    unittest.main()
