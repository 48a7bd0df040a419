"""Sessions from the command line: --list-sessions, --resume, --new,
--continue, --session and the default current session."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Sandbox  # noqa: E402


class Sessions(unittest.TestCase):
    def setUp(self):
        self.sb = Sandbox()
        self.dir = os.path.join(self.sb.ws, ".agent", "sessions")

    def tearDown(self):
        self.sb.cleanup()

    def add(self, name, mtime, lines=()):
        os.makedirs(self.dir, exist_ok=True)
        path = os.path.join(self.dir, name + ".jsonl")
        with open(path, "w", encoding="utf-8") as f:
            for line in lines:
                f.write(line + "\n")
        os.utime(path, (mtime, mtime))
        return path

    def current(self):
        with open(os.path.join(self.dir, "CURRENT"), encoding="utf-8") as f:
            return f.read()

    def test_list_in_an_empty_workspace(self):
        p = self.sb.run("-L")
        self.assertEqual(p.returncode, 0, p.err)
        self.assertEqual(p.out, "no sessions under %s/.agent/sessions\n" % self.sb.ws)
        self.assertEqual(p.err, "")

    def test_list_newest_first_with_the_current_one_marked(self):
        self.add("20250301-101500-00aa", 1740824100,
                 ['{"role":"system","content":"s"}',
                  '{"role":"user","content":"[kiv] plan mode","meta":{"kind":"note"}}',
                  '{"role":"user","content":"rename\\tthe module"}',
                  '{"role":"assistant","content":"ok"}'])
        self.add("20250101-000000-0bbb", 1735689600, ['{"role":"user","content":"old one"}'])
        self.add("named", 1738368000, [])
        with open(os.path.join(self.dir, "named.title"), "w") as f:
            f.write("A titled session\n")
        with open(os.path.join(self.dir, "CURRENT"), "w") as f:
            f.write("20250101-000000-0bbb\n")
        p = self.sb.run("--list-sessions")
        self.assertEqual(p.returncode, 0, p.err)
        self.assertEqual(p.out,
                         "  20250301-101500-00aa     2025-03-01 10:15    4 msgs  rename the module\n"
                         "  named                    2025-02-01 00:00    0 msgs  A titled session\n"
                         "* 20250101-000000-0bbb     2025-01-01 00:00    1 msgs  old one\n")

    def test_default_session_is_created_then_reused(self):
        p = self.sb.run()
        self.assertIsNotNone(p.session, p.err)
        sid = p.session[len("session "):]
        self.assertRegex(sid, r"^\d{8}-\d{6}-[0-9a-f]{4}$")
        self.assertEqual(self.current(), sid + "\n")
        with open(os.path.join(self.sb.ws, ".agent", ".gitignore")) as f:
            self.assertEqual(f.read(), "*\n")
        self.assertTrue(os.path.exists(os.path.join(self.dir, sid + ".jsonl")))
        p = self.sb.run()
        self.assertEqual(p.session, "session " + sid)
        # --new, and --new beating --resume; --continue clearing both before it.
        p = self.sb.run("--new")
        self.assertTrue(p.session.endswith(" (new)"), p.err)
        new_id = p.session[len("session "):-len(" (new)")]
        self.assertNotEqual(new_id, sid)
        self.assertEqual(self.current(), new_id + "\n")
        p = self.sb.run("-R", sid, "-N")
        self.assertTrue(p.session.endswith(" (new)"), p.err)
        newest = p.session[len("session "):-len(" (new)")]
        p = self.sb.run("-R", sid, "--continue")
        self.assertEqual(p.session, "session " + newest)
        p = self.sb.run("--continue", "-R", sid)
        self.assertEqual(p.session, "session " + sid)

    def test_explicit_session_file_skips_selection(self):
        self.add("keep", 1000)
        with open(os.path.join(self.dir, "CURRENT"), "w") as f:
            f.write("keep\n")
        other = os.path.join(self.sb.root, "talk.jsonl")
        p = self.sb.run("--session", other)
        self.assertIsNone(p.session, p.err)
        self.assertNotIn("session ", p.err)
        self.assertEqual(self.current(), "keep\n")
        self.assertTrue(os.path.exists(other))
        p = self.sb.run("-s", os.path.join(self.sb.root, "no", "dir", "x.jsonl"))
        self.assertEqual(p.returncode, 1)
        self.assertTrue(p.err.endswith("failed to create agent (session path?)\n"), p.err)

    def test_resume_among_thousands(self):
        base = 1700000000
        for i in range(2100):
            self.add("20240101-%06d-%04x" % (i, i), base + i)
        self.add("20240101-002099", base - 10)   # exact id that is also a prefix of the newest one

        p = self.sb.run("-R", "20240101-00209")
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.err, "ambiguous session: 20240101-00209 (see --list-sessions)\n")
        p = self.sb.run("--resume", "nosuch")
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.err, "no such session: nosuch (see --list-sessions)\n")
        # The listing shows at most 200 of them, newest first (before any is
        # opened: opening a session writes its system message).
        p = self.sb.run("-L")
        lines = p.out.splitlines()
        self.assertEqual(len(lines), 200)
        self.assertTrue(lines[0].startswith("  20240101-002099-0833 "), lines[0])
        self.assertTrue(lines[1].startswith("  20240101-002098-0832 "), lines[1])
        # An id older than the 500 newest still opens by its exact name.
        p = self.sb.run("-R", "20240101-000003-0003")
        self.assertEqual(p.session, "session 20240101-000003-0003", p.err)
        self.assertEqual(self.current(), "20240101-000003-0003\n")
        # The exact id wins over the longer names it begins.
        p = self.sb.run("-R", "20240101-002099")
        self.assertEqual(p.session, "session 20240101-002099", p.err)
        # A unique prefix among the newest.
        p = self.sb.run("-R", "20240101-002098")
        self.assertEqual(p.session, "session 20240101-002098-0832", p.err)
        # The current one is marked.
        p = self.sb.run("-L")
        marked = [l for l in p.out.splitlines() if l.startswith("* ")]
        self.assertEqual(len(marked), 1, p.out)
        self.assertTrue(marked[0].startswith("* 20240101-002098-0832 "), marked[0])

    def test_unusable_sessions_folder(self):
        with open(os.path.join(self.sb.ws, ".agent"), "w") as f:
            f.write("")
        p = self.sb.run()
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.err, "failed to init .agent/sessions under %s\n" % self.sb.ws)
        p = self.sb.run("-N")
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.err, "")


if __name__ == "__main__":
    unittest.main()
