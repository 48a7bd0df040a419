/*
 * Builds device-independent bitmaps byte by byte, converts them to PNG and checks the result
 * against hand-computed bytes and an outside decoder. dib_header and pixels make the input,
 * convert turns the returned buffer into a string, and decode and expected_rows meet in one common
 * text form. Bitmaps that do not become PNG are expected back as a BMP file, or as NULL when their
 * header and data do not fit together. The reading tests put scripts first on PATH and pick
 * between them through the display variables, so the real clipboard stays out of play. The last
 * test covers splitting text into file paths.
 */
#include "foundation/clip_image.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

using kivtest::bytes;
using kivtest::read_file;
using kivtest::ScopedEnv;
using kivtest::TempDir;

namespace {

// BMP fields are little-endian: le32(40) gives 28 00 00 00. A negative height is cast to uint32_t
// first and so comes out in two's complement.
std::string le32(uint32_t v)
{
    return bytes({int(v & 255), int((v >> 8) & 255), int((v >> 16) & 255), int(v >> 24)});
}
// The second byte is not masked, so callers keep v below 65536.
std::string le16(unsigned v) { return bytes({int(v & 255), int(v >> 8)}); }
// PNG stores its numbers big-endian. The bytes are read as unsigned and widened before the shift,
// because a signed char of 0x80 or more would spread ones over the upper bits. Nothing checks the
// range: four bytes must exist from i on.
uint32_t be32_at(const std::string &s, size_t i)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s.data()) + i;
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// The fields add up to 40 bytes. A negative h marks rows stored top-down, and used is the number
// of palette colours, where 0 at 8 bits or fewer stands for the full 2^bpp.
std::string dib_header(int32_t w, int32_t h, unsigned bpp, uint32_t compression, uint32_t used = 0)
{
    return le32(40) + le32((uint32_t)w) + le32((uint32_t)h) + le16(1) + le16(bpp) + le32(compression) + le32(0) +
           le32(2835) + le32(2835) + le32(used) + le32(0);
}

// A pixel value that tells row and column apart: B = x, G = y, R = 0xA0 + x + y.
std::string pixel(int x, int y, unsigned bpp)
{
    // Pixel (1, 0) becomes 01 00 A1, which a decoder must show as red A1, green 00, blue 01.
    // Swapped channels or swapped axes therefore change the text that is compared.
    std::string p = bytes({x, y, 0xA0 + x + y});
    // The fourth byte is not zero, so a converter that took it for colour would be noticed.
    if (bpp == 32)
        p.push_back('\x7f');
    return p;
}

// Bitmap rows in storage order (bottom-up when bottom_up), each padded to 4 bytes.
std::string pixels(int w, int h, unsigned bpp, bool bottom_up)
{
    std::string out;
    // Rounds the row up to a multiple of 4: two 24-bit pixels take 6 bytes and (6 + 3) & ~3 = 8,
    // so two zero bytes follow them.
    size_t stride = ((size_t)bpp * w / 8 + 3) & ~size_t(3);
    for (int r = 0; r < h; r++) {
        int y = bottom_up ? h - 1 - r : r;
        std::string row;
        for (int x = 0; x < w; x++)
            row += pixel(x, y, bpp);
        row.resize(stride, '\0');
        out += row;
    }
    return out;
}

// A refusal becomes the text "NULL", which cannot be mistaken for a result, since a PNG starts
// with 0x89 and a BMP with "BM". The buffer belongs to the caller and goes back through free once
// it is copied.
std::string convert(const std::string &dib)
{
    size_t n = 0;
    unsigned char *p = clip_dib_to_png(reinterpret_cast<const unsigned char *>(dib.data()), dib.size(), &n);
    if (!p)
        return "NULL";
    std::string s(reinterpret_cast<char *>(p), n);
    free(p);
    return s;
}

// What the independent decoder makes of a PNG file.
std::string decode(const TempDir &d, const std::string &png)
{
    // The same name is used on each call, so a second decode in one test replaces the first
    // picture.
    std::string f = d.write("check.png", png);
    // Error output is merged into the pipe, so that a failing decoder explains itself in the test
    // message.
    std::string cmd = "python3 " KIV_SOURCE_DIR "/tests/support/png_check.py " + f + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int rc = pclose(p);
    // The prefix makes a failed run unequal to the expected rows, even if the decoder had already
    // printed them.
    return rc == 0 ? out : "decoder failed: " + out;
}

// Gives the size line, then one line per row of RRGGBB values: 2x2 starts with "a00000 a10001". It
// holds while 0xA0 + x + y stays within one byte, that is x + y up to 95; beyond that %02x would
// print three digits.
std::string expected_rows(int w, int h)
{
    char tmp[16];
    std::string out = std::to_string(w) + "x" + std::to_string(h) + "\n";
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            snprintf(tmp, sizeof tmp, "%s%02x%02x%02x", x ? " " : "", 0xA0 + x + y, y, x);
            out += tmp;
        }
        out += "\n";
    }
    return out;
}

} // namespace

TEST(ClipImage, TwoByTwoBottomUpExactBytes)
{
    TempDir d;
    std::string dib = dib_header(2, 2, 24, 0) + pixels(2, 2, 24, true);
    std::string png = convert(dib);
    // Raw scan lines: top row first, each with filter byte 0.
    std::string raw = bytes({0}) + bytes({0xA0, 0, 0}) + bytes({0xA1, 0, 1}) + bytes({0}) + bytes({0xA1, 1, 0}) +
                      bytes({0xA2, 1, 1});
    ASSERT_EQ(raw.size(), 14u);
    // The zlib header 78 01 is followed by one stored block: 01 marks it as the last, 0E 00 is the
    // length 14, and F1 FF is that length with its bits inverted.
    std::string expect_zlib = bytes({0x78, 0x01, 0x01, 0x0E, 0x00, 0xF1, 0xFF}) + raw;
    // 57 bytes are fixed: 8 of signature, 25 for the IHDR chunk, 12 around the IDAT data and 12
    // for IEND. The assertion stops the test before the substr and be32_at calls below could reach
    // past a short string.
    ASSERT_GT(png.size(), 57u);
    EXPECT_EQ(png.substr(0, 8), bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}));
    EXPECT_EQ(png.substr(8, 8 + 13), bytes({0, 0, 0, 13}) + "IHDR" + bytes({0, 0, 0, 2, 0, 0, 0, 2, 8, 2, 0, 0, 0}));
    // The IDAT length stands at 8 + 25 = 33, its type at 37 and its data at 41.
    uint32_t idat_len = be32_at(png, 33);
    // Two bytes of zlib header, five of block header, 14 raw bytes and four of Adler-32 make 25,
    // so the whole file has 82 bytes.
    EXPECT_EQ(idat_len, 2u + 5 + 14 + 4);
    EXPECT_EQ(png.size(), idat_len + 57u);
    EXPECT_EQ(png.substr(37, 4), "IDAT");
    EXPECT_EQ(png.substr(41, expect_zlib.size()), expect_zlib);
    // Adler-32 of the raw lines, big-endian.
    uint32_t a = 1, b = 0;
    for (unsigned char c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    EXPECT_EQ(be32_at(png, 41 + (uint32_t)expect_zlib.size()), (b << 16) | a);
    EXPECT_EQ(png.substr(png.size() - 12), bytes({0, 0, 0, 0}) + "IEND" + bytes({0xAE, 0x42, 0x60, 0x82}));
    EXPECT_EQ(decode(d, png), expected_rows(2, 2));
}

TEST(ClipImage, ThirtyTwoBitTopDownWithMasks)
{
    TempDir d;
    // BI_BITFIELDS: three masks after the 40-byte header; the fourth byte of each pixel goes.
    std::string masks = le32(0xFF0000) + le32(0xFF00) + le32(0xFF);
    // The height of -2 says that the top row comes first, which is why pixels gets false here.
    // Rows flipped by mistake would swap the green values 00 and 01.
    std::string dib = dib_header(3, -2, 32, 3) + masks + pixels(3, 2, 32, false);
    std::string png = convert(dib);
    EXPECT_EQ(be32_at(png, 33) + 57u, png.size());
    EXPECT_EQ(decode(d, png), expected_rows(3, 2));
    // A palette announced by "colours used" is skipped as well.
    std::string pal = dib_header(3, 2, 24, 0, 2) + std::string(8, '\x55') + pixels(3, 2, 24, true);
    EXPECT_EQ(decode(d, convert(pal)), expected_rows(3, 2));
}

TEST(ClipImage, StoredBlocksSplitAt65535)
{
    TempDir d;
    // (3 * 21848 + 1) * 1 = 65545 raw bytes: blocks of 65535 and 10.
    std::string dib = dib_header(21848, 1, 24, 0) + pixels(21848, 1, 24, true);
    std::string png = convert(dib);
    // Without this stop a refusal would make the substr at offset 65583 throw instead of failing
    // with a clear message.
    ASSERT_NE(png, "NULL");
    size_t z = 41;
    // The first block starts with 00, as another follows; its length FFFF is the most a stored
    // block can hold, with 0000 as the inverse.
    EXPECT_EQ(png.substr(z, 7), bytes({0x78, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x00}));
    EXPECT_EQ(png.substr(z + 2 + 5 + 65535, 5), bytes({0x01, 0x0A, 0x00, 0xF5, 0xFF}));
    // The 10 stands for two block headers of five bytes each.
    EXPECT_EQ(be32_at(png, 33), 2u + 65545 + 10 + 4);
    std::string out = decode(d, png);
    // Just the size line is compared, because x runs far past what one colour byte can hold.
    EXPECT_EQ(out.substr(0, out.find('\n')), "21848x1");
}

TEST(ClipImage, BmpFallbackAndMalformed)
{
    struct Case {
        const char *what;
        std::string dib;
        int64_t offset;     // expected pixel offset of the BMP file; -1: NULL
    };
    // With used at 0 an 8-bit bitmap has 256 colours of four bytes, hence 1024. Its two rows of 2
    // bytes are padded to 4 each, which gives the last 8.
    std::string pal8 = dib_header(2, 2, 8, 0) + std::string(1024, '\0') + std::string(8, '\0');
    std::string bf16 = dib_header(2, 2, 16, 3) + std::string(12, '\0') + std::string(8, '\0');
    // The row takes 32769 * 3 = 98307 bytes, padded to 98308. The data is complete and well below
    // the size limit, so the width alone sends it to the fallback.
    std::string wide = dib_header(32769, 1, 24, 0) + std::string(98308, '\0');
    std::string short24 = dib_header(2, 2, 24, 0) + std::string(15, '\0');   // rows need 16
    std::string pal4used = dib_header(2, 2, 4, 0, 3) + std::string(12, '\0') + std::string(8, '\0');
    std::string rle = dib_header(2, 2, 24, 1) + std::string(16, '\0');
    std::string bigraw = dib_header(4096, 1366, 24, 0);   // (3*4096+1)*1366 > 16777215
    // 12289 * 1366 = 16786774, while one row less gives 16774485 and would still fit, so this is
    // the smallest height over the limit at this width.
    bigraw.resize(bigraw.size() + (size_t)12288 * 1366, '\0');
    // An offset is 14 bytes of file header plus the DIB header, masks and palette. In the -1 cases
    // that offset cannot be trusted: the palette runs past the data, or the header is short. The
    // 257-colour case has 2000 bytes, more than the 1028 it needs, so the count itself is what
    // gets it refused.
    const Case cases[] = {
        {"8-bit palette", pal8, 14 + 40 + 1024},
        {"16-bit bitfields", bf16, 14 + 52},
        {"too wide", wide, 14 + 40},
        {"rows cut short", short24, 14 + 40},
        {"4-bit, 3 colours used", pal4used, 14 + 40 + 12},
        {"compressed", rle, 14 + 40},
        {"raw too big", bigraw, 14 + 40},
        {"palette missing", dib_header(2, 2, 8, 0) + std::string(100, '\0'), -1},
        {"too many colours", dib_header(2, 2, 24, 0, 257) + std::string(2000, '\0'), -1},
        {"colours beyond data", dib_header(2, 2, 24, 0, 8) + std::string(10, '\0'), -1},
        {"short header field", le32(39) + std::string(60, '\0'), -1},
        {"header beyond data", le32(124) + std::string(60, '\0'), -1},
        {"under 40 bytes", dib_header(1, 1, 24, 0).substr(0, 39), -1},
    };
    for (const Case &c : cases) {
        std::string out = convert(c.dib);
        if (c.offset < 0) {
            EXPECT_EQ(out, "NULL") << c.what;
            continue;
        }
        // The size must match before the pieces are cut out, since substr throws when it starts
        // past the end.
        ASSERT_EQ(out.size(), c.dib.size() + 14) << c.what;
        EXPECT_EQ(out.substr(0, 2), "BM") << c.what;
        EXPECT_EQ(out.substr(2, 4), le32((uint32_t)c.dib.size() + 14)) << c.what;
        EXPECT_EQ(out.substr(6, 4), le32(0)) << c.what;
        EXPECT_EQ(out.substr(10, 4), le32((uint32_t)c.offset)) << c.what;
        // The DIB follows the new file header unchanged, even when its rows are incomplete.
        EXPECT_EQ(out.substr(14), c.dib) << c.what;
    }
    EXPECT_EQ(clip_dib_to_png(nullptr, 100, nullptr), nullptr);
}

namespace {

// Fake clipboard helpers on PATH: they serve <dir>/image.png and <dir>/image.bmp
// for the matching type and log their arguments.
struct FakeClipboard {
    TempDir dir;
    std::string old_path = getenv("PATH") ? getenv("PATH") : "";
    FakeClipboard()
    {
        // The loop leaves the last argument in t, and "${t#image/}" cuts it to "png" or "bmp",
        // which picks the file. A missing file makes the script exit with 1, as if the clipboard
        // had no such type. The log is appended to, so it shows the order of calls.
        std::string script = "#!/bin/sh\n"
                             "echo \"$(basename \"$0\") $*\" >> " +
                             dir.at("log") +
                             "\n"
                             "for a in \"$@\"; do t=$a; done\n"
                             "f=" +
                             dir.at("image.") +
                             "${t#image/}\n"
                             "[ -f \"$f\" ] || { echo 'no such type' >&2; exit 1; }\n"
                             "exec cat \"$f\"\n";
        for (const char *name : {"bin/xclip", "bin/wl-paste"}) {
            std::string p = dir.write(name, script);
            chmod(p.c_str(), 0755);
        }
    }
    // The fakes come first and win over installed helpers; the old PATH stays behind them because
    // the scripts need basename and cat.
    std::string path_with_helpers() const { return dir.at("bin") + ":" + old_path; }
};

struct ReadResult {
    int rc;
    std::string data;
    std::string err;
};

// p, n and err start out empty, so the result can be read even after a failure that writes to none
// of them; free accepts the null pointer.
ReadResult read_clip()
{
    unsigned char *p = nullptr;
    size_t n = 0;
    char err[128] = "";
    ReadResult r;
    r.rc = clip_read_image(&p, &n, err, sizeof err);
    if (p)
        r.data.assign(reinterpret_cast<char *>(p), n);
    free(p);
    r.err = err;
    return r;
}

} // namespace

TEST(ClipImage, ReadsPngBeforeBitmapThroughHelpers)
{
    FakeClipboard fc;
    ScopedEnv path("PATH", fc.path_with_helpers());
    ScopedEnv wl("WAYLAND_DISPLAY", std::nullopt);
    ScopedEnv x("DISPLAY", ":99");
    // The steps below share one folder and build on each other: each changes what the scripts can
    // serve, then reads again.
    std::string dib = dib_header(2, 2, 24, 0) + pixels(2, 2, 24, true);
    std::string pngfile = "\x89PNG\r\n\x1a\n-not-checked-just-passed-on";
    fc.dir.write("image.png", pngfile);
    // The file header is filled with 'h', so the result can equal convert(dib) only if those 14
    // bytes are skipped without being used.
    fc.dir.write("image.bmp", "BM" + std::string(12, 'h') + dib);

    ReadResult r = read_clip();
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.data, pngfile);
    EXPECT_EQ(read_file(fc.dir.at("log")), "xclip -selection clipboard -o -t image/png\n");

    unlink(fc.dir.at("image.png").c_str());
    r = read_clip();
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.data, convert(dib));

    // Thirty bytes end inside the 40-byte header, so there is a bitmap but nothing can be made of
    // it.
    fc.dir.write("image.bmp", "BM" + std::string(12, 'h') + dib.substr(0, 30));
    r = read_clip();
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, "clipboard bitmap is malformed");

    unlink(fc.dir.at("image.bmp").c_str());
    r = read_clip();
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, "no image on the clipboard");
    EXPECT_TRUE(r.data.empty());

    // This is 16 MiB plus one byte. It has to end in an error of its own, not in a shortened
    // picture.
    std::string big(16777217, 'x');
    fc.dir.write("image.png", big);
    r = read_clip();
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, "clipboard image is too large");
}

TEST(ClipImage, WaylandFirstAndNoClipboard)
{
    FakeClipboard fc;
    ScopedEnv path("PATH", fc.path_with_helpers());
    ScopedEnv wl("WAYLAND_DISPLAY", "wayland-0");
    ScopedEnv x("DISPLAY", ":99");
    fc.dir.write("image.png", "\x89PNG\r\n\x1a\nxx");
    ReadResult r = read_clip();
    EXPECT_EQ(r.rc, 0) << r.err;
    // Both displays are set, and the log holds this one line: xclip was not asked.
    EXPECT_EQ(read_file(fc.dir.at("log")), "wl-paste --no-newline --type image/png\n");
    {
        ScopedEnv nowl("WAYLAND_DISPLAY", std::nullopt);
        ScopedEnv nox("DISPLAY", std::nullopt);
        r = read_clip();
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.err, "could not open the clipboard");
    }
    {
        // Nothing in this test creates that folder, so a display is set but no helper can be
        // found, which gives the same message as having no display.
        ScopedEnv nobin("PATH", fc.dir.at("empty"));
        r = read_clip();
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.err, "could not open the clipboard");
    }
}

TEST(ClipImage, HelperGetsOnlyTheStandardDescriptors)
{
    kivtest::FdLeakProbe probe;
    probe.helper("wl-paste", "exit 1");
    ScopedEnv path("PATH", probe.bin_dir() + ":/usr/bin:/bin"), wl("WAYLAND_DISPLAY", "wayland-0");
    // The helper exits with 1, so this message shows that it was started and gave no picture.
    EXPECT_EQ(read_clip().err, "no image on the clipboard");
    // Finding standard input in the listing also proves that the probe recorded something; an
    // empty listing could not show a leak.
    EXPECT_NE(probe.listing().find(" 0 -> /dev/null"), std::string::npos) << probe.listing();
    EXPECT_FALSE(probe.leaked()) << probe.listing();
}

TEST(ClipImage, SplitPaths)
{
    struct Case {
        std::string text;
        int n;
        std::vector<std::string> want;   // empty: -1
    };
    // With the closing NUL, 1023 characters fill a slot of 1024 exactly; the case with "q" added
    // is one too long.
    std::string long_path(1023, 'p');
    const Case cases[] = {
        {"a.png b.png", 8, {"a.png", "b.png"}},
        {"  \t\r\n a.png\n\n", 8, {"a.png"}},
        {"'/tmp/My Shots/one.png' \"/tmp/x y/two.png\"", 8, {"/tmp/My Shots/one.png", "/tmp/x y/two.png"}},
        {"/tmp/a'b c'd\"e f\"g", 8, {"/tmp/ab cde fg"}},
        {"file://localhost/C:/My%20Files/a.png", 8, {"/C:/My Files/a.png"}},
        {"file:///home/u/a%2Fb%zz%4.png", 8, {"/home/u/a/b%zz%4.png"}},
        {"file:///x%41%6a", 8, {"/xAj"}},
        {"file://other/a.png", 8, {}},
        {"file://", 8, {}},
        {"file:///a%00b", 8, {}},
        {"'unfinished", 8, {}},
        {"''", 8, {}},
        {"   \n\t", 8, {}},
        {"", 8, {}},
        {long_path, 8, {long_path}},
        {long_path + "q", 8, {}},
        {"1 2 3 4 5 6 7 8", 8, {"1", "2", "3", "4", "5", "6", "7", "8"}},
        {"1 2 3 4 5 6 7 8 9", 8, {}},
        {std::string("a\0b", 3), 8, {}},
    };
    for (const Case &c : cases) {
        // There is one row more than the limit of 8 that the cases pass.
        char out[9][1024];
        int got = clip_split_paths(c.text.data(), c.text.size(), out, c.n);
        if (c.want.empty()) {
            EXPECT_EQ(got, -1) << c.text;
            continue;
        }
        ASSERT_EQ(got, (int)c.want.size()) << c.text;
        for (int i = 0; i < got; i++)
            EXPECT_EQ(out[i], c.want[i]) << c.text;
    }
}
