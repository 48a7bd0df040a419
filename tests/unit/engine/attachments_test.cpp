/*
 * Checks how image attachments are recognised, measured, stored, loaded, described and turned into
 * JSON, along with the base64 functions. Small builders produce just the header bytes of each
 * format, so a test can pick any dimensions without a real picture. The storage tests pass a
 * transcript path, from which the attachments folder is derived, and hand the returned record back
 * to image_load to find the file again. Error texts are compared word for word, so rewording one
 * means changing it here too.
 */
#include "engine/attachments.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include "test_support.h"

using kivtest::bytes;
using kivtest::read_file;
using kivtest::TempDir;

namespace {

// Most significant byte first, as PNG stores its numbers: 800 becomes 0, 0, 3, 32.
std::string be32(uint32_t v)
{
    return bytes({int(v >> 24), int((v >> 16) & 255), int((v >> 8) & 255), int(v & 255)});
}
// Least significant byte first: 300 becomes 44, 1. The upper part is not masked, so the value must
// fit in 16 bits.
std::string le16(unsigned v) { return bytes({int(v & 255), int(v >> 8)}); }
std::string le32(uint32_t v)
{
    return bytes({int(v & 255), int((v >> 8) & 255), int((v >> 16) & 255), int(v >> 24)});
}

// Width starts at offset 16 and height at offset 20, so 24 bytes are needed to read both. The
// checksum is left at zero, which works because the functions under test accept it.
std::string png(uint32_t w, uint32_t h)
{
    return bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}) + be32(13) + "IHDR" + be32(w) + be32(h) +
           bytes({8, 2, 0, 0, 0}) + be32(0);
}
std::string gif(unsigned w, unsigned h) { return "GIF89a" + le16(w) + le16(h) + std::string(4, '\0'); }
// Width starts at offset 18 and height at 22. A negative height, which in BMP means rows stored
// from the top down, keeps its bit pattern through the cast.
std::string bmp(int32_t w, int32_t h)
{
    return "BM" + std::string(16, '\0') + le32((uint32_t)w) + le32((uint32_t)h) + std::string(8, '\0');
}
// The RIFF size counts what follows it: 4 bytes for "WEBP", 8 for the chunk's tag and length, then
// the body.
std::string riff(const char *tag, const std::string &body)
{
    return "RIFF" + le32(4 + 8 + (uint32_t)body.size()) + "WEBP" + tag + le32((uint32_t)body.size()) + body;
}
std::string webp_vp8(unsigned w, unsigned h)
{
    // frame tag (3 bytes), start code, 14-bit sizes
    return riff("VP8 ", bytes({0, 0, 0, 0x9D, 0x01, 0x2A}) + le16(w) + le16(h) + std::string(4, '\0'));
}
std::string webp_vp8l(unsigned w, unsigned h)
{
    // Both sizes are stored minus one in 14 bits each, width lowest: 123x456 packs 122 and 455.
    // Neither may be 0 or above 16384.
    uint32_t v = (w - 1) | ((h - 1) << 14);
    return riff("VP8L", bytes({0x2F}) + le32(v) + std::string(5, '\0'));
}
std::string webp_vp8x(unsigned w, unsigned h)
{
    // This form stores each size minus one in three bytes. 70000 becomes 69999, or 0x1116F, which
    // a reader taking only two bytes would get wrong.
    auto le24 = [](unsigned v) { return bytes({int(v & 255), int((v >> 8) & 255), int(v >> 16)}); };
    return riff("VP8X", std::string(4, '\0') + le24(w - 1) + le24(h - 1));
}
// Segment lengths include their own two bytes. The sof argument picks the frame marker, so the
// same layout serves for baseline (0xC0) and progressive (0xC2) files.
std::string jpeg(unsigned w, unsigned h, int sof = 0xC0)
{
    std::string s = bytes({0xFF, 0xD8});
    s += bytes({0xFF, 0xE0, 0x00, 0x10}) + "JFIF" + std::string(10, '\0');   // APP0, 16 bytes
    // The marker 0xC4 lies among the frame markers by number, so a parser that accepts the whole
    // range would read sizes out of this table.
    s += bytes({0xFF, 0xC4, 0x00, 0x05, 1, 2, 3});                         // DHT: not a frame
    // Height comes before width here, unlike in the other formats. The length 0x11 is 17: 2 for
    // itself, 6 up to the component count and 9 for the components.
    s += bytes({0xFF, sof, 0x00, 0x11, 8, int(h >> 8), int(h & 255), int(w >> 8), int(w & 255), 3}) +
         std::string(9, '\0');
    return s;
}

std::string err_of(char *err) { return std::string(err); }

} // namespace

TEST(Attachments, SniffAndDimensions)
{
    struct Case {
        std::string data;
        const char *mime;   // nullptr: not an image
        int32_t w, h;       // -1: dimensions unknown
    };
    // Recognising a format and reading its size are separate results: a PNG cut to 23 bytes is
    // still a PNG, but its height is incomplete. The last entries come close to a known signature
    // without matching it, such as "GIF88a" or a RIFF file that is not WEBP.
    const Case cases[] = {
        {png(800, 600), "image/png", 800, 600},
        {png(1, 1).substr(0, 23), "image/png", -1, -1},
        {jpeg(640, 480), "image/jpeg", 640, 480},
        {jpeg(33, 44, 0xC2), "image/jpeg", 33, 44},
        {bytes({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01}), "image/jpeg", -1, -1},   // length below 2
        {gif(7, 9), "image/gif", 7, 9},
        {"GIF87a" + le16(300) + le16(2), "image/gif", 300, 2},
        {bmp(5, -6), "image/bmp", 5, 6},
        {webp_vp8(1000, 16383), "image/webp", 1000, 16383},
        {webp_vp8l(123, 456), "image/webp", 123, 456},
        {webp_vp8x(70000, 3), "image/webp", 70000, 3},
        {riff("ALPH", std::string(18, '\0')), "image/webp", -1, -1},
        {"BM", "image/bmp", -1, -1},
        {"GIF88a0000", nullptr, 0, 0},
        {"RIFF0000WAVE", nullptr, 0, 0},
        {bytes({0x89, 'P', 'N', 'G'}), nullptr, 0, 0},
        {"", nullptr, 0, 0},
    };
    for (const Case &c : cases) {
        char mime[32] = "";
        int rc = image_sniff_mime(c.data.data(), c.data.size(), mime, sizeof mime);
        // No case expects -7, so dimensions that were never written cannot pass for a correct
        // result.
        int32_t w = -7, h = -7;
        int drc = image_dimensions(c.data.data(), c.data.size(), &w, &h);
        if (!c.mime) {
            EXPECT_EQ(rc, -1) << c.data;
            EXPECT_EQ(drc, -1);
            continue;
        }
        EXPECT_EQ(rc, 0) << c.mime;
        EXPECT_STREQ(mime, c.mime);
        // The type was still recognised above; only the size is missing.
        if (c.w < 0) {
            EXPECT_EQ(drc, -1) << c.mime << " " << c.data.size();
        } else {
            EXPECT_EQ(drc, 0) << c.mime;
            EXPECT_EQ(w, c.w) << c.mime;
            EXPECT_EQ(h, c.h) << c.mime;
        }
    }
}

TEST(Attachments, StoreByContentIntoTranscriptFolder)
{
    TempDir d;
    // Nothing has created the sessions folder yet, and the transcript need not exist: storing
    // makes the folders it needs.
    std::string tpath = d.at("sessions/20250101-000000-abcd.jsonl");
    // The name says JPEG and the content is PNG. The type and the ending of the stored file follow
    // the content, while the shown name stays as given.
    std::string file = d.write("photo.jpg", png(3, 2));
    char err[256] = "";
    Attachment *a = image_store_file(tpath.c_str(), file.c_str(), err, sizeof err);
    ASSERT_NE(a, nullptr) << err;
    EXPECT_STREQ(a->name, "photo.jpg");
    EXPECT_STREQ(a->mime, "image/png");
    EXPECT_EQ(strncmp(a->id, "img-", 4), 0);
    // The prefix "img-" and eight more characters.
    EXPECT_EQ(strlen(a->id), 12u);
    EXPECT_EQ(std::string(a->rel), std::string(a->id) + ".png");
    EXPECT_EQ(a->bytes, (int64_t)png(3, 2).size());
    EXPECT_EQ(a->width, 3);
    EXPECT_EQ(a->height, 2);
    EXPECT_STREQ(a->detail, "auto");
    EXPECT_STREQ(a->origin, "user");
    std::string stored = d.at("sessions/attachments/20250101-000000-abcd/") + a->rel;
    EXPECT_EQ(read_file(stored), png(3, 2));
    struct stat st;
    ASSERT_EQ(stat(d.at("sessions/attachments/20250101-000000-abcd").c_str(), &st), 0);
    // Only the owner may enter or list the folder.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    size_t len = 0;
    // Finds the file from the transcript path and the record's rel. The returned buffer belongs to
    // the caller.
    unsigned char *back = image_load(tpath.c_str(), a, &len, err, sizeof err);
    ASSERT_NE(back, nullptr) << err;
    EXPECT_EQ(std::string((char *)back, len), png(3, 2));
    free(back);

    char dir[4096];
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // A transcript path without a folder gives a path relative to the working directory, so the
    // test moves into the temporary folder to keep the new directories there.
    ASSERT_EQ(chdir(d.path().c_str()), 0);
    EXPECT_EQ(image_attach_dir("plain", dir, sizeof dir), 0);
    EXPECT_STREQ(dir, "./attachments/plain");
    EXPECT_TRUE(kivtest::file_exists(d.at("attachments/plain")));
    ASSERT_EQ(chdir(cwd), 0);
    // Taking the ending off this name leaves nothing, so "session" is used as the folder name.
    ASSERT_EQ(image_attach_dir(d.at(".jsonl").c_str(), dir, sizeof dir), 0);
    EXPECT_EQ(std::string(dir), d.at("attachments/session"));
    image_free(a);
}

TEST(Attachments, SameImageStoredRepeatedlyNeverOverwrites)
{
    TempDir d;
    std::string tpath = d.at("s.jsonl");
    std::string img = gif(1, 1);
    std::set<std::string> rels;
    char err[256];
    // The content is the same each time, so a file name derived from the content alone would
    // collide. Each store must find a free name.
    for (int i = 0; i < 200; i++) {
        Attachment *a = image_store_bytes(tpath.c_str(), "same", img.data(), img.size(), err, sizeof err);
        ASSERT_NE(a, nullptr) << err;
        rels.insert(a->rel);
        image_free(a);
    }
    // The set drops duplicates, so one reused name would make it smaller.
    EXPECT_EQ(rels.size(), 200u);
    for (const std::string &r : rels)
        EXPECT_EQ(read_file(d.at("attachments/s/" + r)), img);
}

TEST(Attachments, SizeLimit)
{
    TempDir d;
    std::string tpath = d.at("s.jsonl");
    std::string big = png(1, 1);
    // Zeros after the header pad the file to exactly 16 MiB, the largest size allowed; it is still
    // recognised as a PNG.
    big.resize(16777216, '\0');
    char err[256] = "";
    Attachment *a = image_store_bytes(tpath.c_str(), "big.png", big.data(), big.size(), err, sizeof err);
    ASSERT_NE(a, nullptr) << err;
    EXPECT_EQ(a->bytes, 16777216);
    image_free(a);
    // One byte over the limit. The message rounds to one decimal, which is why it reports 16.0 MB
    // as too large.
    big.push_back('\0');
    EXPECT_EQ(image_store_bytes(tpath.c_str(), "big.png", big.data(), big.size(), err, sizeof err), nullptr);
    EXPECT_EQ(err_of(err), "image is 16.0 MB; the limit is 16 MB");
    std::string f = d.write("big.png", big);
    size_t len = 1;
    // The reader applies the limit itself and returns only null, so image_store_file cannot tell a
    // large file from an unreadable one and its message names both.
    EXPECT_EQ(image_read_file(f.c_str(), &len), nullptr);
    EXPECT_EQ(image_store_file(tpath.c_str(), f.c_str(), err, sizeof err), nullptr);
    EXPECT_EQ(err_of(err), "cannot read " + f + " (or it is larger than 16 MB)");
}

TEST(Attachments, StoreErrors)
{
    TempDir d;
    std::string tpath = d.at("s.jsonl");
    std::string img = png(1, 1);
    char err[256];
    struct Case {
        const char *tpath;
        const char *data;
        size_t len;
        const char *want;
    };
    // Null data with a length and valid data with length 0 both count as empty.
    const Case cases[] = {
        {nullptr, img.data(), img.size(), "no session to store the image in"},
        {"", img.data(), img.size(), "no session to store the image in"},
        {tpath.c_str(), nullptr, 5, "image is empty"},
        {tpath.c_str(), img.data(), 0, "image is empty"},
        {tpath.c_str(), "hello world", 11,
         "not a supported image (PNG, JPEG, GIF, WebP or BMP; checked by content, not by extension)"},
    };
    for (const Case &c : cases) {
        // Cleared so that the text of the previous case cannot satisfy the next one.
        err[0] = '\0';
        EXPECT_EQ(image_store_bytes(c.tpath, "x", c.data, c.len, err, sizeof err), nullptr);
        EXPECT_STREQ(err, c.want);
    }
    // A NULL or empty error buffer is fine.
    EXPECT_EQ(image_store_bytes(nullptr, "x", img.data(), img.size(), nullptr, 0), nullptr);
    // A file where the attachments folder must go.
    d.write("blocked/attachments", "");
    std::string blocked = d.at("blocked/s.jsonl");
    EXPECT_EQ(image_store_bytes(blocked.c_str(), "x", img.data(), img.size(), err, sizeof err), nullptr);
    EXPECT_STREQ(err, "cannot create the attachment directory");
    EXPECT_EQ(image_store_file(tpath.c_str(), d.at("nope.png").c_str(), err, sizeof err), nullptr);
    EXPECT_EQ(err_of(err), "cannot read " + d.at("nope.png") + " (or it is larger than 16 MB)");
    // A folder is not an image file.
    EXPECT_EQ(image_read_file(d.path().c_str(), nullptr), nullptr);
}

TEST(Attachments, LoadErrors)
{
    TempDir d;
    std::string tpath = d.at("s.jsonl");
    std::string img = png(1, 1);
    char err[256];
    Attachment *a = image_store_bytes(tpath.c_str(), "pic.png", img.data(), img.size(), err, sizeof err);
    ASSERT_NE(a, nullptr);
    std::string stored = d.at("attachments/s/") + a->rel;

    // Overwrites the stored file under the same name. Loading checks the content again and does
    // not rely on the type noted in the record.
    d.write("attachments/s/" + std::string(a->rel), "text now");
    // Starts at a value other than 0 to show that a failed load resets the length.
    size_t len = 9;
    EXPECT_EQ(image_load(tpath.c_str(), a, &len, err, sizeof err), nullptr);
    EXPECT_STREQ(err, "pic.png in the session store is no longer an image");
    EXPECT_EQ(len, 0u);
    unlink(stored.c_str());
    EXPECT_EQ(image_load(tpath.c_str(), a, &len, err, sizeof err), nullptr);
    EXPECT_STREQ(err, "pic.png is missing; the image was deleted from the session store");
    // This name would lead out of the session's folder to the transcript. It fails the name check,
    // so the message differs from the one for a deleted file.
    strcpy(a->rel, "../s.jsonl");
    EXPECT_EQ(image_load(tpath.c_str(), a, &len, err, sizeof err), nullptr);
    EXPECT_STREQ(err, "attachment has no stored file");
    image_free(a);
}

TEST(Attachments, SafeNames)
{
    for (const char *ok : {"img-0a.png", "A_b.c-9", "x"})
        EXPECT_EQ(image_name_ok(ok), 1) << ok;
    // A leading dot, a double dot, either kind of slash, a blank and a letter outside ASCII each
    // make a name unusable as a stored file name.
    for (const char *bad : {"", ".hidden", "a..b", "a/b", "a\\b", "a b", "é.png", "../x"})
        EXPECT_EQ(image_name_ok(bad), 0) << bad;
    EXPECT_EQ(image_name_ok(nullptr), 0);
}

TEST(Attachments, Base64BothWays)
{
    // Every byte value once, so zero bytes and values above 127 go through both directions.
    const std::string all = [] {
        std::string s;
        for (int i = 0; i < 256; i++)
            s.push_back((char)i);
        return s;
    }();
    struct Case {
        std::string raw;
        const char *b64;
    };
    // The first four cover no input and each padding length. The last reaches the two special
    // characters: the bits of FB FF split into 62, 63 and 60, which are "+", "/" and "8".
    const Case cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xfb\xff", "+/8="}};
    for (const Case &c : cases) {
        char *e = b64_encode(c.raw.data(), c.raw.size());
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(e, c.b64);
        free(e);
        // Set to 99 so that the empty case must write a 0. Empty input is not a failure: the
        // pointer is still non-null and has to be freed.
        size_t n = 99;
        unsigned char *back = b64_decode(c.b64, strlen(c.b64), &n);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(std::string((char *)back, n), c.raw);
        free(back);
    }
    char *e = b64_encode(all.data(), all.size());
    std::string std_form = e;
    free(e);
    // URL-safe alphabet, no padding, with line breaks and blanks in between.
    std::string url = std_form;
    for (char &c : url)
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!url.empty() && url.back() == '=')
        url.pop_back();
    // Position 10 is inside a group of four characters, and so is the next insertion, so blanks
    // must be skipped in the middle of a group too.
    url.insert(10, "\r\n");
    url.insert(40, " \t");
    size_t n = 0;
    unsigned char *back = b64_decode(url.data(), url.size(), &n);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::string((char *)back, n), all);
    free(back);
    // Everything after the first "=" is ignored; any other byte fails.
    back = b64_decode("Zg==*junk", 9, &n);
    // The padding ends the data, so the "*" behind it is not looked at, although the same
    // character fails below.
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::string((char *)back, n), "f");
    free(back);
    EXPECT_EQ(b64_decode("Zm*9v", 5, &n), nullptr);
    // The group before the dot is complete, but without a "=" the input has not ended and the dot
    // is an error.
    EXPECT_EQ(b64_decode("Zm9v.", 5, &n), nullptr);
}

TEST(Attachments, Describe)
{
    struct Case {
        const char *mime;
        int64_t bytes;
        int32_t w, h;
        const char *want;
    };
    // Sizes switch to MB at exactly 1048576 bytes. One byte less is still given in KB and rounds
    // up to 1024, and 1536 bytes are 1.5 KB, shown as 2. The dimensions appear only if both are
    // known, so 5x0 is left out.
    const Case cases[] = {
        {"image/jpeg", 2097152, 800, 600, "800x600 jpeg 2.0 MB"},
        {"image/png", 1048575, 0, 0, "png 1024 KB"},
        {"image/png", 1048576, 5, 0, "png 1.0 MB"},
        {"image/gif", 1536, 1, 1, "1x1 gif 2 KB"},
        {"image/*", 0, 0, 0, "* 0 KB"},
    };
    for (const Case &c : cases) {
        Attachment a{};
        strcpy(a.mime, c.mime);
        a.bytes = c.bytes;
        a.width = c.w;
        a.height = c.h;
        char out[64];
        image_describe(&a, out, sizeof out);
        EXPECT_STREQ(out, c.want);
    }
    char out[16];
    image_describe(nullptr, out, sizeof out);
    EXPECT_STREQ(out, "(none)");
}

TEST(Attachments, JsonFormAndReading)
{
    Attachment a{};
    strcpy(a.id, "img-00000001");
    strcpy(a.name, "n");
    strcpy(a.mime, "image/gif");
    strcpy(a.rel, "img-00000001.gif");
    a.bytes = 42;
    a.width = 3;   // height 0: neither is written
    cJSON *j = image_to_json(&a);
    char *s = cJSON_PrintUnformatted(j);
    // The detail and origin fields are empty in this record and are left out as well.
    EXPECT_STREQ(s, "{\"id\":\"img-00000001\",\"name\":\"n\",\"mime\":\"image/gif\",\"rel\":\"img-00000001.gif\","
                    "\"bytes\":42}");
    free(s);
    cJSON_Delete(j);

    // Six entries, of which two survive. The others have a rel that leaves the folder, are not an
    // object, lack an id, or have a number as rel. A bad entry is skipped without giving up the
    // rest.
    std::string text = std::string("[{\"id\":\"i1\",\"rel\":\"../etc.png\"},"
                             "{\"id\":\"i2\",\"rel\":\"ok.png\"},"
                             "\"str\",{\"rel\":\"x.png\"},{\"id\":\"i3\",\"rel\":7},"
                             "{\"id\":\"i4\",\"rel\":\"b.jpg\",\"name\":\"") +
                       std::string(300, 'n') +
                             "\",\"mime\":\"image/jpeg\",\"bytes\":9,\"width\":2,\"height\":4,"
                             "\"detail\":\"high\",\"origin\":\"mcp\"}]";
    cJSON *arr = cJSON_Parse(text.c_str());
    ASSERT_NE(arr, nullptr);
    int32_t n = -1;
    Attachment *list = image_list_from_json(arr, &n);
    ASSERT_EQ(n, 2);
    EXPECT_STREQ(list[0].id, "i2");
    EXPECT_STREQ(list[0].name, "i2");
    EXPECT_STREQ(list[0].mime, "image/*");
    EXPECT_STREQ(list[0].detail, "auto");
    EXPECT_STREQ(list[0].origin, "");
    EXPECT_EQ(list[0].bytes, 0);
    // The 300 letters are cut to what the field holds beside its terminator.
    EXPECT_EQ(strlen(list[1].name), 255u);
    EXPECT_STREQ(list[1].detail, "high");
    EXPECT_STREQ(list[1].origin, "mcp");
    EXPECT_EQ(list[1].width, 2);
    EXPECT_EQ(list[1].height, 4);
    EXPECT_EQ(list[1].bytes, 9);
    Attachment *copy = image_list_copy(list, n);
    // The copy is a block of its own, so both lists are freed.
    EXPECT_EQ(memcmp(copy, list, sizeof(Attachment) * 2), 0);
    image_list_free(copy);
    image_list_free(list);
    cJSON_Delete(arr);

    arr = cJSON_Parse("[{\"id\":\"x\",\"rel\":\".hidden\"}]");
    // If no entry survives, the result is null with a count of 0, not an empty list.
    EXPECT_EQ(image_list_from_json(arr, &n), nullptr);
    EXPECT_EQ(n, 0);
    cJSON_Delete(arr);
    EXPECT_EQ(image_list_copy(nullptr, 3), nullptr);
}

TEST(Attachments, ListAppendGrows)
{
    // An empty list is a null pointer with no capacity; the first append allocates it.
    Attachment *list = nullptr;
    int32_t count = 0, cap = 0;
    Attachment a{};
    for (int i = 0; i < 9; i++) {
        snprintf(a.id, sizeof a.id, "img-%d", i);
        ASSERT_EQ(image_list_append(&list, &count, &cap, &a), 0);
    }
    EXPECT_EQ(count, 9);
    // Capacity runs ahead of the count, and the entries added early must survive each time the
    // list grows.
    EXPECT_EQ(cap, 16);
    EXPECT_STREQ(list[8].id, "img-8");
    EXPECT_STREQ(list[0].id, "img-0");
    image_list_free(list);
}

// Images of a session below the workspace's .agent folder: a link on the way
// to the attachments folder or in place of a stored file is refused, so an
// image is neither written outside nor read from outside and sent on.
TEST(Attachments, LinksBelowAgentAreRefused)
{
    namespace fs = std::filesystem;
    std::string img = png(2, 2);
    struct Case {
        const char *what;
        std::function<void(const TempDir &ws, const TempDir &out)> plant;
    };
    // The link sits one level deeper in each case, so every folder between .agent and the stored
    // file has to be checked. The parents are real folders, made first because the link needs a
    // place to go.
    const Case cases[] = {
        {"sessions links out",
         [](auto &ws, auto &out) {
             fs::create_directories(ws.at(".agent"));
             fs::create_directory_symlink(out.path(), ws.at(".agent/sessions"));
         }},
        {"attachments links out",
         [](auto &ws, auto &out) {
             fs::create_directories(ws.at(".agent/sessions"));
             fs::create_directory_symlink(out.path(), ws.at(".agent/sessions/attachments"));
         }},
        {"the session's folder links out",
         [](auto &ws, auto &out) {
             fs::create_directories(ws.at(".agent/sessions/attachments"));
             fs::create_directory_symlink(out.path(), ws.at(".agent/sessions/attachments/s1"));
         }},
    };
    for (const Case &c : cases) {
        TempDir ws, out;
        // A valid image under the very name that is loaded below, so a load that followed the link
        // would succeed.
        out.write("img-00000001.png", img);
        c.plant(ws, out);
        // Taken after the link is planted and compared at the end, to show that the refused store
        // created nothing on the other side.
        auto before = kivtest::tree_of(out.path());
        std::string tpath = ws.at(".agent/sessions/s1.jsonl");
        char err[256] = "", dir[4096];
        EXPECT_EQ(image_store_bytes(tpath.c_str(), "p.png", img.data(), img.size(), err, sizeof err), nullptr)
            << c.what;
        EXPECT_STREQ(err, "cannot create the attachment directory") << c.what;
        EXPECT_EQ(image_attach_dir(tpath.c_str(), dir, sizeof dir), -1) << c.what;
        // Nothing could be stored, so the record is filled in by hand with just the name the load
        // needs.
        Attachment a{};
        strcpy(a.rel, "img-00000001.png");
        strcpy(a.name, "p.png");
        size_t len = 7;
        EXPECT_EQ(image_load(tpath.c_str(), &a, &len, err, sizeof err), nullptr) << c.what;
        EXPECT_STREQ(err, "attachment has no stored file") << c.what;
        EXPECT_EQ(len, 0u);
        EXPECT_EQ(kivtest::tree_of(out.path()), before) << c.what;
    }

    // A stored file replaced by a link to an image elsewhere is not read.
    TempDir ws, out;
    out.write("private.png", img);
    std::string tpath = ws.at(".agent/sessions/s1.jsonl");
    char err[256] = "";
    Attachment *a = image_store_bytes(tpath.c_str(), "p.png", img.data(), img.size(), err, sizeof err);
    ASSERT_NE(a, nullptr) << err;
    std::string stored = ws.at(".agent/sessions/attachments/s1/") + a->rel;
    // The name must be free before a link can be created there.
    fs::remove(stored);
    fs::create_symlink(out.at("private.png"), stored);
    size_t len = 0;
    EXPECT_EQ(image_load(tpath.c_str(), a, &len, err, sizeof err), nullptr);
    EXPECT_STREQ(err, "attachment has no stored file");
    // A FIFO in its place does not block the read.
    fs::remove(stored);
    // Opening a FIFO for reading normally waits for a writer. None ever comes here, so a plain
    // open would hang the test.
    ASSERT_EQ(mkfifo(stored.c_str(), 0600), 0);
    EXPECT_EQ(image_load(tpath.c_str(), a, &len, err, sizeof err), nullptr);
    EXPECT_STREQ(err, "attachment has no stored file");
    image_free(a);
}
