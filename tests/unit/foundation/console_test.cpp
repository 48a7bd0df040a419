/*
 * Checks the console layer from outside: the locale chosen at start-up, the conversion of program
 * output to UTF-8, the clipboard, the system name and the printing of control characters. Tests
 * that change the locale run inside in_child and hand back one line of text, so their settings do
 * not reach the tests after them. Locales supplies character sets the machine may lack, and tests
 * that need it are skipped when it could not be built. The clipboard tests set PATH and the
 * display variables, then read what the fake helpers wrote down.
 */
#include "foundation/console.h"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sched.h>
#include <sys/mount.h>
#include <langinfo.h>
#include <string>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <pty.h>
#include <termios.h>

#include <gtest/gtest.h>

#include "test_support.h"

using kivtest::bytes;
using kivtest::in_child;
using kivtest::read_file;
using kivtest::ScopedEnv;
using kivtest::TempDir;
namespace fs = std::filesystem;

namespace {

// Packs the return code, character set, number format and Python variables into one line, as a
// child can hand back a string more easily than several values. The variables are read after
// cp_console_init because that call fills in the missing ones. setlocale with a null pointer asks
// for the current name and changes nothing.
std::string init_report()
{
    int rc = cp_console_init();
    const char *py = getenv("PYTHONUTF8");
    const char *pyio = getenv("PYTHONIOENCODING");
    std::string r = std::to_string(rc) + " " + nl_langinfo(CODESET) + " numeric=" +
                    setlocale(LC_NUMERIC, nullptr) + " point=" + localeconv()->decimal_point +
                    " ctype=" + setlocale(LC_CTYPE, nullptr) + " py=" + (py ? py : "-") +
                    " pyio=" + (pyio ? pyio : "-");
    // Later calls repeat the test only.
    if (cp_console_init() != rc)
        r += " second call differs";
    return r;
}

// Locales built for the tests into a folder of their own (LOCPATH), since a
// machine may have only C.UTF-8 installed.
struct Locales {
    TempDir dir;
    // Stays false unless both locales were built and C.UTF-8 was found; tests must look at it
    // before using dir.
    bool ok = false;
    Locales()
    {
        std::string d = dir.path();
        std::string cmd = "localedef -i ru_RU -f KOI8-R " + d + "/ru_RU.KOI8-R >/dev/null 2>&1 && "
                          "localedef -i de_DE -f UTF-8 " + d + "/de_DE.UTF-8 >/dev/null 2>&1";
        // The two commands are joined with &&, so the status is 0 only when both succeeded.
        ok = system(cmd.c_str()) == 0;
        // The fallback locale must be found under LOCPATH too.
        std::error_code ec;
        for (const char *c : {"/usr/lib/locale/C.utf8", "/usr/lib/locale/C.UTF-8"})
            if (fs::is_directory(c, ec)) {
                // The copy is stored under one fixed name, whichever spelling the system uses.
                // Errors go into ec instead of being thrown, and the exists check below decides.
                fs::copy(c, d + "/C.UTF-8", fs::copy_options::recursive, ec);
                break;
            }
        ok = ok && fs::exists(d + "/C.UTF-8");
    }
};

// Building locales is slow, so it happens once, at the first call, and the tests that need them
// share the folder.
Locales &locales()
{
    static Locales l;
    return l;
}

// "(null)" covers two outcomes: the text needs no conversion, or it fits no known encoding. n
// starts with an odd value, so a length that was never set cannot pass for a correct one.
std::string decode(const std::string &in)
{
    size_t n = 12345;
    char *r = cp_output_to_utf8(in.data(), in.size(), &n);
    if (!r)
        return "(null)";
    std::string s(r, n);
    // The result has to end with a NUL that n does not count.
    if (r[n] != '\0')
        s += "(not terminated)";
    free(r);
    return s;
}

} // namespace

TEST(Console, InitSwitchesToUtf8)
{
    std::string got = in_child([] {
        setenv("LC_ALL", "C", 1);
        unsetenv("PYTHONUTF8");
        setenv("PYTHONIOENCODING", "latin-1", 1);
        return init_report();
    });
    // Unset PYTHONUTF8 becomes 1, while the encoding that was already set is kept.
    EXPECT_EQ(got, "0 UTF-8 numeric=C point=. ctype=C.UTF-8 py=1 pyio=latin-1");
    got = in_child([] {
        setenv("LC_ALL", "xx_NOSUCH.UTF-8", 1);
        setenv("PYTHONUTF8", "0", 1);
        unsetenv("PYTHONIOENCODING");
        return init_report();
    });
    // An unknown locale ends at the same fallback as "C". This time PYTHONUTF8 keeps its 0 and the
    // missing encoding is filled in.
    EXPECT_EQ(got, "0 UTF-8 numeric=C point=. ctype=C.UTF-8 py=0 pyio=utf-8");
}

TEST(Console, InitKeepsAUtf8LocaleButNotItsNumbers)
{
    Locales &l = locales();
    if (!l.ok)
        GTEST_SKIP() << "localedef or the locale sources are missing";
    std::string got = in_child([&] {
        setenv("LOCPATH", l.dir.path().c_str(), 1);
        setenv("LC_ALL", "de_DE.UTF-8", 1);
        return init_report();
    });
    // German writes a decimal comma, so "numeric=C point=." shows that the character type was
    // taken over but the number format was not.
    EXPECT_EQ(got, "0 UTF-8 numeric=C point=. ctype=de_DE.UTF-8 py=1 pyio=utf-8");
}

namespace {

// Hides the installed locales from this process: a private mount namespace
// with an empty folder over /usr/lib/locale.
bool hide_installed_locales(const std::string &empty)
{
    // The plain call needs privileges. Without them, a user namespace created together with the
    // mount namespace grants the right to mount inside it.
    if (unshare(CLONE_NEWNS) != 0) {
        // The ids are read before the second unshare, because in a new user namespace they show as
        // the overflow ids until the maps are written.
        uid_t uid = getuid();
        gid_t gid = getgid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return false;
        // An unprivileged process must deny setgroups before it may write gid_map, so this line
        // comes first. Each stream is a temporary that closes at the end of its statement, so each
        // file is written before the next one is opened.
        std::ofstream("/proc/self/setgroups") << "deny";
        std::ofstream("/proc/self/uid_map") << uid << " " << uid << " 1";
        std::ofstream("/proc/self/gid_map") << gid << " " << gid << " 1";
    }
    // The mounts are made private first; otherwise the bind mount could spread back to the
    // namespace this process came from.
    return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount(empty.c_str(), "/usr/lib/locale", nullptr, MS_BIND, nullptr) == 0;
}

} // namespace

TEST(Console, InitWithoutAnyUtf8Locale)
{
    Locales &l = locales();
    if (!l.ok)
        GTEST_SKIP() << "localedef or the locale sources are missing";
    // only_koi lacks the C.UTF-8 copy that the shared folder has, so with the system folder hidden
    // no UTF-8 locale is left to fall back on.
    TempDir only_koi, empty;
    fs::copy(l.dir.path() + "/ru_RU.KOI8-R", only_koi.at("ru_RU.KOI8-R"), fs::copy_options::recursive);
    std::string got = in_child([&]() -> std::string {
        // A skip inside the child would not reach this process, so it travels as a string and is
        // turned into GTEST_SKIP below.
        if (!hide_installed_locales(empty.path()))
            return "SKIP";
        setenv("LOCPATH", only_koi.path().c_str(), 1);
        setenv("LC_ALL", "ru_RU.KOI8-R", 1);
        return init_report();
    });
    if (got == "SKIP")
        GTEST_SKIP() << "no private mount namespace";
    // The call fails and the old locale stays, yet the Python variables are set all the same.
    EXPECT_EQ(got, "-1 KOI8-R numeric=C point=. ctype=ru_RU.KOI8-R py=1 pyio=utf-8");
}

TEST(Console, OutputToUtf8)
{
    // The wanted texts show the order: valid UTF-8 is left alone, then GBK is tried, then
    // Windows-1252. The byte 81 fails in both, as it needs a second byte in GBK and is unassigned
    // in Windows-1252. In the "x" case C3 A9 and C3 78 are both whole GBK pairs, so the stray C3
    // is not taken for a cut.
    struct Case { std::string in, want; } cases[] = {
        {"plain ascii", "(null)"},
        {"中文 ok", "(null)"},                       // already UTF-8
        {"", "(null)"},
        {bytes({0xD6, 0xD0, 0xCE, 0xC4}), "中文"},     // GBK
        {"a" + bytes({0xC4, 0xE3, 0xBA, 0xC3}) + "\nb", "a你好\nb"},
        {"caf" + bytes({0xE9}), "café"},             // cut GBK pair, then Windows-1252
        {bytes({0x80}), "€"},
        {bytes({0x81}), "(null)"},                   // fits no candidate
        {bytes({'x', 0x00, 0xE9}), std::string("x\0é", 4)},
        // A sequence cut at the end is dropped when the rest shows its encoding.
        {"é\n" + bytes({0xC3}), "é\n"},
        {"€" + bytes({0xE2, 0x82}), "€"},
        {"é" + bytes({0xC3}) + "x", "\xE8\x8C\x85\xE8\x84\x81"},  // not at the end: GBK
        {bytes({0xD6, 0xD0, 0xCE, 0xC4, 0xD6}), "ÖÐÎÄÖ"},  // a cut is no cut unless told
        {"ab" + bytes({0xD6}), "abÖ"},                       // nothing before it shows GBK
    };
    for (auto &c : cases)
        EXPECT_EQ(decode(c.in), c.want) << testing::PrintToString(c.in);
    // Output a cap cut short: the character split at the end is dropped in
    // the encoding found, even after nothing but ASCII.
    struct Case cut[] = {
        {bytes({0xD6, 0xD0, 0xCE, 0xC4, 0xD6}), "中文"},
        {"ab" + bytes({0xC3}), "ab"},
        {"ab" + bytes({0xD6, 0xD0, 0x81, 0x30}), "ab中"},     // a four-byte GB18030 sequence cut
        {"ab" + bytes({0xD6, 0x20}), "abÖ "},                 // not a cut character: Windows-1252
        {"ok", "(null)"},
    };
    for (auto &c : cut) {
        size_t n = 0;
        // The five bytes that gave "ÖÐÎÄÖ" above now give "中文": told of the cut, the function
        // drops the lone D6 and keeps GBK.
        char *r = cp_cut_output_to_utf8(c.in.data(), c.in.size(), &n);
        EXPECT_EQ(r ? std::string(r, n) : "(null)", c.want) << testing::PrintToString(c.in);
        free(r);
    }
    EXPECT_EQ(cp_output_to_utf8(nullptr, 3, nullptr), nullptr);
    char *r = cp_output_to_utf8("\xE9", 1, nullptr);   // out_len may be NULL
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, "é");
    free(r);
}

// The locale's own character set is tried before the fixed list.
TEST(Console, OutputToUtf8PrefersTheLocale)
{
    Locales &l = locales();
    if (!l.ok)
        GTEST_SKIP() << "localedef or the locale sources are missing";
    // Three bytes cannot be whole GBK pairs, so without the locale's help this text falls through
    // to Windows-1252.
    const std::string koi = bytes({0xF0, 0xD2, 0xC9});   // "При" in KOI8-R
    std::string got = in_child([&] {
        setenv("LOCPATH", l.dir.path().c_str(), 1);
        setenv("LC_ALL", "ru_RU.KOI8-R", 1);
        // This call has to come before decode. It switches to C.UTF-8, found in the shared folder,
        // and so returns 0, yet the KOI8-R set is still the one decode tries first.
        int rc = cp_console_init();
        return std::to_string(rc) + " " + decode(koi);
    });
    EXPECT_EQ(got, "0 При");
    EXPECT_EQ(in_child([&] { return decode(koi); }), "ðÒÉ");   // Windows-1252 otherwise
}

namespace {

// A folder with fake clipboard helpers that record their arguments and input.
struct FakeHelpers {
    TempDir t;
    std::string bin;
    FakeHelpers(int exit_code = 0)
    {
        bin = t.at("bin");
        for (const char *name : {"wl-copy", "xclip"}) {
            // The first line of args is the full path of the helper, so a test can see which one
            // ran. cat has an absolute path because PATH may hold nothing but the fake folder.
            // Both files are overwritten on each run.
            std::string script = "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + t.path() + "/args'\n/bin/cat > '" +
                                 t.path() + "/input'\nexit " + std::to_string(exit_code) + "\n";
            std::string p = t.write(std::string("bin/") + name, script);
            chmod(p.c_str(), 0755);
        }
    }
    std::string args() const { return read_file(t.at("args")); }
    std::string input() const { return read_file(t.at("input")); }
};

} // namespace

TEST(Console, ClipboardThroughWlCopyOrXclip)
{
    const char raw[] = "line 1\nline 2\r\n'$(touch x)'\0end";
    // sizeof counts the closing NUL, which is taken off, while the NUL in the middle stays. The
    // quoted $(touch x) would come out changed if a shell ever read the text.
    const std::string text(raw, sizeof raw - 1);
    {
        FakeHelpers f;
        ScopedEnv path("PATH", f.bin), wl("WAYLAND_DISPLAY", "wayland-0"), x("DISPLAY", ":0");
        ASSERT_EQ(clip_set_text(text.data(), text.size()), 0);
        EXPECT_EQ(f.args(), f.bin + "/wl-copy\n");
        EXPECT_EQ(f.input(), text);   // bytes as given, LF kept
    }
    {
        FakeHelpers f;
        // An empty WAYLAND_DISPLAY counts as not set, so xclip is used, and a folder in PATH that
        // does not exist is passed over.
        ScopedEnv path("PATH", "/nonexistent:" + f.bin), wl("WAYLAND_DISPLAY", ""), x("DISPLAY", ":0");
        ASSERT_EQ(clip_set_text("abc", 3), 0);
        EXPECT_EQ(f.args(), f.bin + "/xclip\n-selection\nclipboard\n");
        EXPECT_EQ(f.input(), "abc");
        ASSERT_EQ(clip_set_text("", 0), 0);
        // The file held "abc" from the call before, so finding it empty proves that the helper ran
        // again for empty text.
        EXPECT_EQ(f.input(), "");
    }
}

TEST(Console, ClipboardFailures)
{
    // Keeps two cases apart: a null pointer removes the variable, while "" sets it to nothing.
    auto opt = [](const char *v) { return v ? std::optional<std::string>(v) : std::nullopt; };
    FakeHelpers working;
    struct Case { const char *wl, *x; } no_display[] = {{nullptr, nullptr}, {"", ""}};
    for (auto &c : no_display) {
        ScopedEnv path("PATH", working.bin), wl("WAYLAND_DISPLAY", opt(c.wl)), x("DISPLAY", opt(c.x));
        EXPECT_EQ(clip_set_text("abc", 3), -1);
    }
    EXPECT_FALSE(kivtest::file_exists(working.t.at("args")));   // nothing ran

    ScopedEnv wl("WAYLAND_DISPLAY", "wayland-0");
    {
        ScopedEnv path("PATH", "/nonexistent");
        EXPECT_EQ(clip_set_text("abc", 3), -1);
    }
    FakeHelpers failing(1);
    ScopedEnv path("PATH", failing.bin);
    EXPECT_EQ(clip_set_text("abc", 3), -1);
    // The helper took all the text and then exited with 1, so its exit status alone makes the call
    // fail.
    EXPECT_EQ(failing.input(), "abc");
}

// The helper may stay behind to serve the clipboard: it must hold nothing of
// ours but its standard descriptors.
TEST(Console, ClipboardHelperGetsOnlyTheStandardDescriptors)
{
    kivtest::FdLeakProbe probe;
    // The helper reads its input to the end, so the write into the pipe does not fail for lack of
    // a reader.
    probe.helper("xclip", "/bin/cat > /dev/null");
    ScopedEnv path("PATH", probe.bin_dir() + ":/usr/bin:/bin"), wl("WAYLAND_DISPLAY", std::nullopt),
        x("DISPLAY", ":0");
    ASSERT_EQ(clip_set_text("abc", 3), 0);
    EXPECT_NE(probe.listing().find(" 0 -> pipe:"), std::string::npos) << probe.listing();
    EXPECT_FALSE(probe.leaked()) << probe.listing();
}

TEST(Console, OsVersion)
{
    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    std::string want = std::string("Linux ") + u.release + " " + u.machine;
    char buf[512];
    ASSERT_EQ(plat_os_version(buf, sizeof buf), static_cast<int>(want.size()));
    EXPECT_EQ(std::string(buf), want);
    char small[8];
    // As with snprintf, the return value is the full length even when the buffer is too small.
    // Eight bytes hold seven characters and the NUL.
    EXPECT_EQ(plat_os_version(small, sizeof small), static_cast<int>(want.size()));
    EXPECT_STREQ(small, want.substr(0, 7).c_str());
}

namespace {

TEST(Console, TerminalTextNeutralisesEscapes)
{
    // ASCII controls are shown with a caret and the character 0x40 higher, so ESC (1B) becomes
    // "^[" (5B), while DEL becomes "^?". Controls from 80 to 9F and broken bytes turn into "?".
    // The literal after \x9b is split because the digit 1 would otherwise be read as part of the
    // hex number.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain text, ünïcode ✓\n\ttab", "plain text, ünïcode ✓\n\ttab"},
        {"\x1b]52;c;UFdORUQ=\x07", "^[]52;c;UFdORUQ=^G"},          // clipboard write
        {"\x1b]2;title\x1b\\", "^[]2;title^[\\"},                  // title, ended by ST
        {"\x1b[2J\x1b[H", "^[[2J^[[H"},                            // clear and cursor home
        {"a\u009b2Jb\u009d0;t\u009c", "a?2Jb?0;t?"},               // C1 controls as UTF-8
        {std::string("x\x9b" "1mz\xc3", 6), "x?1mz?"},             // bytes that are no UTF-8
        {"dos\r\nline\rover", "dos\r\nline^Mover"},                // only CR LF keeps its CR
        {std::string("nul\0del\x7f", 8), "nul^@del^?"},
    };
    for (const Case &c : cases) {
        size_t n = 0;
        char *r = cp_terminal_text(c.in.data(), c.in.size(), &n);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(std::string(r, n), c.out) << c.out;
        // A NUL in the input becomes "^@", so the result has none inside it and strlen agrees with
        // n.
        EXPECT_EQ(strlen(r), n);
        free(r);
    }
}

TEST(Console, PrintfKeepsBytesOutsideATerminal)
{
    TempDir dir;
    std::string path = dir.path() + "/out.txt";
    FILE *f = fopen(path.c_str(), "we");
    ASSERT_NE(f, nullptr);
    // Nothing is replaced in a plain file: 4 bytes of "[1] ", 5 and 4 for the colour codes, 3 for
    // "red" and the newline make 17.
    EXPECT_EQ(cp_printf(f, "[%d] %s\n", 1, "\x1b[31mred\x1b[0m"), 17);
    fclose(f);
    EXPECT_EQ(read_file(path), "[1] \x1b[31mred\x1b[0m\n");
}

TEST(Console, PrintfToATerminalShowsEscapesAsText)
{
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios tio{};
    ASSERT_EQ(tcgetattr(slave, &tio), 0);
    // Raw mode stops the terminal from turning LF into CR LF, which would change the bytes read at
    // the other end.
    cfmakeraw(&tio);
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &tio), 0);
    FILE *f = fdopen(slave, "w");
    ASSERT_NE(f, nullptr);
    // The count is taken after the replacement: ESC and BEL grow to two characters each, so 19
    // bytes become 21.
    EXPECT_EQ(cp_printf(f, "[%d] %s\n", 1, "\x1b]52;c;eA==\x07ok"), 21);
    // Closing flushes the text into the terminal and also closes slave, which the stream took
    // over; the read below needs that text to be there.
    fclose(f);
    char buf[64];
    ssize_t n = read(master, buf, sizeof buf);
    close(master);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "[1] ^[]52;c;eA==^Gok\n");
}

} // namespace
