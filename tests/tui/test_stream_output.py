"""What a streamed answer costs on the wire: the bytes the terminal UI writes
to the terminal (counted with tmux pipe-pane) while a 30 KB answer streams
in small pieces for about ten seconds below an earlier long answer. Only
changed cells should be sent, so the count stays a small multiple of the
answer's size."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tmuxrig import TuiCase, sse  # noqa: E402


WORDS = ("the", "stream", "answer", "model", "window", "terminal", "line", "wraps", "across", "cells",
         "screen", "curses", "draws", "only", "what", "changed", "since", "last", "frame", "and", "then",
         "some", "more", "ordinary", "words", "follow", "here", "with", "a", "few", "numbers", "too")


def answer(tag, size):
    """Markdown of about size bytes: paragraphs of varied sentences, a list
    and a code block now and then."""
    out, n, k = [], 0, 0
    while n < size:
        if k % 7 == 3:
            part = "- item %d of the list with `code` in it\n- another item, **bold** words\n\n" % k
        elif k % 11 == 5:
            part = "```\nint value_%d = compute(%d);\nreturn value_%d;\n```\n\n" % (k, k, k)
        else:
            words = [WORDS[(k * 7 + i * i * 3 + i) % len(WORDS)] for i in range(30 + k % 13)]
            part = "Paragraph %d of %s: %s.\n\n" % (k, tag, " ".join(words))
        out.append(part)
        n += len(part)
        k += 1
    return "".join(out)


def pieces(text, size=40, pause_every=8, pause_ms=15):
    """The answer as text deltas of size bytes, pausing now and then so that
    the program draws many frames while it streams."""
    evs = []
    for i in range(0, len(text), size):
        evs.append(sse.text(text[i:i + size]))
        if (i // size) % pause_every == pause_every - 1:
            evs.append({"delay_ms": pause_ms})
    return evs


class StreamOutput(TuiCase):
    def test_bytes_written_per_byte_of_answer(self):
        first = answer("the first turn", 20000)
        second = answer("the second turn", 30000) + "The end of the second answer.\n"
        self.serve(sse.reply(*pieces(first, size=4000, pause_every=1000)),
                   sse.reply(*pieces(second, pause_every=1, pause_ms=12)))
        ui = self.ready()
        ui.say("first")
        ui.wait(lambda s: s.count("▣ Build") >= 1, "the first turn to end", timeout=60)
        log = os.path.join(self.sb.root, "pane.out")
        ui.tmux("pipe-pane", "-t", "0", "-O", "cat > %s" % log)
        time.sleep(0.2)
        ui.say("second")
        # The footer under the second answer, below its last line.
        tail = "The end of the second answer."
        ui.wait(lambda s: tail in s and "▣ Build" in s.split(tail, 1)[1], "the second turn to end", timeout=120)
        time.sleep(0.5)
        ui.tmux("pipe-pane", "-t", "0")
        time.sleep(0.2)
        written = os.path.getsize(log)
        ratio = written / len(second.encode("utf-8"))
        print("stream output: %d bytes written for an answer of %d bytes: %.2f per byte"
              % (written, len(second.encode("utf-8")), ratio), file=sys.stderr)
        # Redrawing the whole window whenever the text moved up cost about 5
        # bytes per byte here; sending only the changed cells costs under 3.
        self.assertLess(ratio, 4)


if __name__ == "__main__":
    unittest.main()
