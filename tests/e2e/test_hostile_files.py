"""Files the program reads by a name it did not make: a FIFO, a folder or a
link where models.json, a --session file or the transcript CURRENT names
should be never blocks a start, and a CURRENT that cannot be reopened gives
a new current session instead of locking the workspace out."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Sandbox  # noqa: E402

# A run that blocks on a FIFO would hang for ever; this is far beyond a start.
LIMIT = 20


class HostileFiles(unittest.TestCase):
    def setUp(self):
        self.sb = Sandbox()
        self.dir = os.path.join(self.sb.ws, ".agent", "sessions")

    def tearDown(self):
        self.sb.cleanup()

    def current(self):
        with open(os.path.join(self.dir, "CURRENT"), encoding="utf-8") as f:
            return f.read()

    def test_models_file_that_is_no_regular_file(self):
        path = os.path.join(self.sb.config, "models.json")
        os.makedirs(self.sb.config)
        for what, make in (("a FIFO", os.mkfifo), ("a folder", os.mkdir)):
            with self.subTest(what):
                make(path)
                p = self.sb.run("--list-models", "openai", timeout=LIMIT)
                self.assertEqual(p.returncode, 0, p.err)
                self.assertTrue(p.out.startswith("user file: %s (none)\n" % path), p.out)
                self.assertIn("\nopenai  https://api.openai.com/v1  (built-in; key OPENAI_API_KEY)\n", p.out)
                os.rmdir(path) if os.path.isdir(path) else os.unlink(path)

    def test_session_file_that_is_no_regular_file(self):
        path = os.path.join(self.sb.root, "talk.jsonl")
        inside = os.path.join(self.dir, "planted.jsonl")
        os.makedirs(self.dir)
        cases = (
            ("a FIFO", path, os.mkfifo),
            ("a folder", path, os.mkdir),
            ("a FIFO in the sessions folder", inside, os.mkfifo),
        )
        for what, where, make in cases:
            with self.subTest(what):
                make(where)
                p = self.sb.run("--session", where, timeout=LIMIT)
                self.assertEqual(p.returncode, 1)
                self.assertTrue(p.err.endswith("failed to create agent (session path?)\n"), p.err)
                os.rmdir(where) if os.path.isdir(where) else os.unlink(where)

    def test_current_that_is_a_folder(self):
        # Headless and the plain start give a new session with the note every
        # time; the folder stays as it is.
        os.makedirs(os.path.join(self.dir, "CURRENT", "inside"))
        note = "note: .agent/sessions/CURRENT is not a regular file; a new session was started\n"
        seen = set()
        for argv in ((), ("-H", "-p", "hi", "-b", "http://127.0.0.1:9/v1", "-P", "openai", "-m", "zz", "-k", "k")):
            p = self.sb.run(*argv, timeout=LIMIT)
            self.assertIsNotNone(p.session, p.err)
            self.assertNotIn("failed to init", p.err)
            self.assertTrue(p.rest.startswith(note), p.err)
            seen.add(p.session)
        self.assertEqual(len(seen), 2)
        self.assertTrue(os.path.isdir(os.path.join(self.dir, "CURRENT", "inside")))

    def test_current_that_cannot_be_reopened(self):
        outside = os.path.join(self.sb.root, "other.jsonl")
        with open(outside, "w") as f:
            f.write('{"role":"user","content":"not yours"}\n')
        in_ws = os.path.join(self.sb.ws, "notes.jsonl")
        with open(in_ws, "w") as f:
            f.write('{"role":"user","content":"a file of the workspace"}\n')
        t = lambda name: os.path.join(self.dir, name + ".jsonl")  # noqa: E731
        cases = (
            ("an absolute path outside", outside, None, "it lies outside the workspace"),
            ("a FIFO", "s1", lambda: os.mkfifo(t("s1")), "its transcript is not a regular file"),
            ("a folder", "s1", lambda: os.mkdir(t("s1")), "its transcript is not a regular file"),
            ("a link", "s1", lambda: os.symlink(in_ws, t("s1")), "its transcript is a symbolic link"),
            ("a dangling link", "s1", lambda: os.symlink(os.path.join(self.sb.root, "new"), t("s1")),
             "its transcript is a symbolic link"),
            ("a path to a missing folder", os.path.join(self.sb.ws, "no", "x.jsonl"), None,
             "its transcript is missing"),
        )
        for what, name, plant, why in cases:
            with self.subTest(what):
                os.makedirs(self.dir, exist_ok=True)
                if plant:
                    plant()
                with open(os.path.join(self.dir, "CURRENT"), "w") as f:
                    f.write(name + "\n")
                p = self.sb.run(timeout=LIMIT)
                self.assertIsNotNone(p.session, p.err)
                sid = p.session[len("session "):]
                self.assertRegex(sid, r"^\d{8}-\d{6}-[0-9a-f]{4}$")
                self.assertTrue(p.rest.startswith('note: the current session "%s" cannot be reopened (%s); '
                                                  "a new session was started\n" % (name, why)), p.err)
                self.assertNotIn("failed to init", p.err)
                self.assertEqual(self.current(), sid + "\n")
                # The next start reopens the new session without a note.
                p = self.sb.run(timeout=LIMIT)
                self.assertEqual(p.session, "session " + sid, p.err)
                self.assertNotIn("note:", p.err)
                s1 = t("s1")
                if os.path.isdir(s1) and not os.path.islink(s1):
                    os.rmdir(s1)
                elif os.path.lexists(s1):
                    os.unlink(s1)
        # A session made current whose transcript was never written (a start
        # that stopped early) is replaced without a word.
        with open(os.path.join(self.dir, "CURRENT"), "w") as f:
            f.write("s2\n")
        p = self.sb.run(timeout=LIMIT)
        self.assertIsNotNone(p.session, p.err)
        self.assertNotIn("note:", p.err)
        self.assertEqual(self.current(), p.session[len("session "):] + "\n")
        # Nothing named was written.
        with open(outside) as f:
            self.assertEqual(f.read(), '{"role":"user","content":"not yours"}\n')
        with open(in_ws) as f:
            self.assertEqual(f.read(), '{"role":"user","content":"a file of the workspace"}\n')
        self.assertFalse(os.path.exists(os.path.join(self.sb.root, "new")))

    def test_current_that_is_itself_no_regular_file(self):
        os.makedirs(self.dir)
        cur = os.path.join(self.dir, "CURRENT")
        for what, make in (("a FIFO", os.mkfifo), ("a dangling link", lambda p: os.symlink("gone", p))):
            with self.subTest(what):
                make(cur)
                p = self.sb.run(timeout=LIMIT)
                self.assertIsNotNone(p.session, p.err)
                self.assertIn("\nnote: .agent/sessions/CURRENT is not a regular file; a new session was started\n",
                              p.err)
                self.assertTrue(os.path.isfile(cur) and not os.path.islink(cur))
                self.assertEqual(self.current(), p.session[len("session "):] + "\n")
                self.assertFalse(os.path.exists(os.path.join(self.dir, "gone")))
                os.unlink(cur)


if __name__ == "__main__":
    unittest.main()
