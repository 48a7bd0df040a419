#!/usr/bin/env python3
"""Decodes an 8-bit RGB PNG with the standard library alone: checks the
signature, every chunk CRC, the zlib stream (and with it the Adler-32) and the
filter bytes, then prints "WxH" and one line of hex RGB triples per row."""
import struct
import sys
import zlib


def main(path):
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit("bad signature")
    pos, chunks = 8, []
    while pos < len(data):
        (n,) = struct.unpack(">I", data[pos:pos + 4])
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + n]
        (crc,) = struct.unpack(">I", data[pos + 8 + n:pos + 12 + n])
        if zlib.crc32(kind + body) & 0xFFFFFFFF != crc:
            sys.exit("bad CRC in " + kind.decode())
        chunks.append((kind, body))
        pos += 12 + n
    if pos != len(data):
        sys.exit("trailing bytes")
    kinds = [k for k, _ in chunks]
    if kinds[0] != b"IHDR" or kinds[-1] != b"IEND":
        sys.exit("bad chunk order: %r" % kinds)
    w, h, depth, ctype, comp, filt, inter = struct.unpack(">IIBBBBB", chunks[0][1])
    if (depth, ctype, comp, filt, inter) != (8, 2, 0, 0, 0):
        sys.exit("not 8-bit RGB")
    raw = zlib.decompress(b"".join(b for k, b in chunks if k == b"IDAT"))
    line = 3 * w + 1
    if len(raw) != line * h:
        sys.exit("raw size %d, want %d" % (len(raw), line * h))
    print("%dx%d" % (w, h))
    for y in range(h):
        row = raw[y * line:(y + 1) * line]
        if row[0] != 0:
            sys.exit("filter byte %d" % row[0])
        print(" ".join(row[1 + 3 * x:4 + 3 * x].hex() for x in range(w)))


main(sys.argv[1])
