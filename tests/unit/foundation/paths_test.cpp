/*
 * Checks the building of paths and the lookup of the config, temp and executable folders. The
 * lookups read environment variables, which the tests set through ScopedEnv for the length of a
 * block, so the machine's own settings do not decide the result. Buffer sizes are tried at the
 * exact fit and one byte below, because a path that does not fit must be refused and never cut.
 */
#include "foundation/paths.h"

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support.h"

using kivtest::ScopedEnv;
using kivtest::TempDir;
namespace fs = std::filesystem;

TEST(Paths, IsAbsolute)
{
    struct Case { const char *in; int want; } cases[] = {
        {"/", 1}, {"/etc", 1}, {"a/b", 0}, {"", 0}, {nullptr, 0},
        {"\\x", 0},   // a backslash is an ordinary byte
        {"C:/x", 0}, {"./a", 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(plat_path_is_absolute(c.in), c.want) << (c.in ? c.in : "(null)");
}

TEST(Paths, Join)
{
    // Slashes at the end of the base shrink to the single separator, an absolute rel replaces the
    // base, and an empty or null rel returns the base alone. With an empty base no separator is
    // added.
    struct Case { const char *base, *rel, *want; } cases[] = {
        {"/ws/", "src/a.c", "/ws/src/a.c"},
        {"/ws//", "a", "/ws/a"},
        {"/ws", "/etc", "/etc"},
        {"/", "a", "/a"},
        {"/ws", "", "/ws"},
        {"/ws", nullptr, "/ws"},
        {"ws", "a\\b", "ws/a\\b"},
        {"", "a", "a"},
    };
    for (auto &c : cases) {
        char out[64];
        ASSERT_EQ(plat_path_join(out, sizeof out, c.base, c.rel), 0) << c.base;
        EXPECT_STREQ(out, c.want) << c.base << " + " << (c.rel ? c.rel : "(null)");
    }
}

TEST(Paths, JoinNeverCuts)
{
    char out[16];
    // Filled with a visible byte, so a missing NUL would make the string comparison below fail.
    memset(out, 'x', sizeof out);
    // "/ab/c" is 5 bytes: it fits 6 and not 5.
    EXPECT_EQ(plat_path_join(out, 6, "/ab", "c"), 0);
    EXPECT_STREQ(out, "/ab/c");
    EXPECT_EQ(plat_path_join(out, 5, "/ab", "c"), -1);
    // The result would be rel alone, 5 bytes plus the NUL, so the size check has to cover this
    // shortcut as well.
    EXPECT_EQ(plat_path_join(out, 4, "/ab", "/abcd"), -1);   // absolute rel too
    EXPECT_EQ(plat_path_join(out, 4, "/abcd", ""), -1);      // base alone too
    EXPECT_EQ(plat_path_join(out, 1, "/", "a"), -1);
    EXPECT_EQ(plat_path_join(out, sizeof out, nullptr, "a"), -1);
    EXPECT_EQ(plat_path_join(nullptr, 16, "/", "a"), -1);
}

TEST(Paths, JoinInPlace)
{
    // Output and base are the same buffer, so the join must not overwrite the base before it has
    // used it.
    char buf[32] = "/ws/";
    ASSERT_EQ(plat_path_join(buf, sizeof buf, buf, "a"), 0);
    EXPECT_STREQ(buf, "/ws/a");
}

TEST(Paths, Mkdir)
{
    TempDir t;
    EXPECT_EQ(plat_mkdir(t.at("d").c_str()), 0);
    EXPECT_TRUE(fs::is_directory(t.at("d")));
    EXPECT_EQ(plat_mkdir(t.at("d").c_str()), 0);   // exists already
    t.write("f", "x");
    EXPECT_EQ(plat_mkdir(t.at("f").c_str()), -1);  // a file is not a folder
    EXPECT_EQ(plat_mkdir(t.at("no/such").c_str()), -1);
    EXPECT_EQ(plat_mkdir(""), -1);
    EXPECT_EQ(plat_mkdir(nullptr), -1);
}

TEST(Paths, MkdirP)
{
    TempDir t;
    EXPECT_EQ(plat_mkdir_p(t.at("a/b/c").c_str()), 0);
    EXPECT_TRUE(fs::is_directory(t.at("a/b/c")));
    EXPECT_EQ(plat_mkdir_p(t.at("a/b/c/").c_str()), 0);
    t.write("f", "x");
    EXPECT_EQ(plat_mkdir_p(t.at("f/g").c_str()), -1);
    EXPECT_EQ(plat_mkdir_p(""), -1);
    EXPECT_EQ(plat_mkdir_p(nullptr), -1);
    // A path longer than the work buffer is refused, not cut and created.
    std::string deep = t.at("long/") + std::string(4100, 'x');
    EXPECT_EQ(plat_mkdir_p(deep.c_str()), -1);
    EXPECT_FALSE(fs::exists(t.at("long")));
}

TEST(Paths, ConfigDir)
{
    // The sources are tried from left to right, and the first usable one wins. A relative or empty
    // XDG_CONFIG_HOME is passed over, while APPDATA is taken even when it does not start with a
    // slash. Only HOME gets .config added, and with no usable source the call fails.
    struct Case {
        const char *xdg, *appdata, *local, *home;
        int rc;
        const char *want;
    } cases[] = {
        {"/x/cfg", "/ad", "/la", "/h", 0, "/x/cfg/kiv-agent"},
        {"/x/cfg/", nullptr, nullptr, "/h", 0, "/x/cfg/kiv-agent"},
        {"/", nullptr, nullptr, "/h", 0, "/kiv-agent"},
        {"rel/cfg", "/ad", "/la", "/h", 0, "/ad/kiv-agent"},
        {"", "", "/la", "/h", 0, "/la/kiv-agent"},
        {nullptr, "C:\\Users\\u", nullptr, "/h", 0, "C:\\Users\\u/kiv-agent"},
        {nullptr, nullptr, nullptr, "/home/u", 0, "/home/u/.config/kiv-agent"},
        {nullptr, nullptr, nullptr, "/home/u/", 0, "/home/u/.config/kiv-agent"},
        {nullptr, nullptr, nullptr, "", -1, ""},
        {nullptr, nullptr, nullptr, nullptr, -1, ""},
    };
    for (auto &c : cases) {
        // Keeps a null column apart from an empty string, and avoids building a std::string from
        // null.
        auto opt = [](const char *v) { return v ? std::optional<std::string>(v) : std::nullopt; };
        // All four are set for each row, since one left over from the real environment could win
        // over the column under test.
        ScopedEnv e1("XDG_CONFIG_HOME", opt(c.xdg)), e2("APPDATA", opt(c.appdata)),
            e3("LOCALAPPDATA", opt(c.local)), e4("HOME", opt(c.home));
        char out[256] = "";
        EXPECT_EQ(plat_config_dir(out, sizeof out), c.rc) << c.want;
        if (c.rc == 0) {
            EXPECT_STREQ(out, c.want);
        }
    }
}

TEST(Paths, ConfigDirDoesNotFit)
{
    ScopedEnv e("XDG_CONFIG_HOME", "/abc");
    char out[32];
    EXPECT_EQ(plat_config_dir(out, strlen("/abc/kiv-agent") + 1), 0);
    EXPECT_EQ(plat_config_dir(out, strlen("/abc/kiv-agent")), -1);
    EXPECT_EQ(plat_config_dir(out, 7), -1);
}

TEST(Paths, TempDir)
{
    // Trailing slashes are dropped, except where the path is the root itself. An unset or empty
    // variable falls back to /tmp.
    struct Case { const char *tmpdir, *want; } cases[] = {
        {"/var/tmp//", "/var/tmp"}, {"/x", "/x"}, {"", "/tmp"}, {nullptr, "/tmp"}, {"/", "/"},
    };
    for (auto &c : cases) {
        ScopedEnv e("TMPDIR", c.tmpdir ? std::optional<std::string>(c.tmpdir) : std::nullopt);
        char out[64];
        ASSERT_EQ(plat_temp_dir(out, sizeof out), 0);
        EXPECT_STREQ(out, c.want);
    }
    ScopedEnv e("TMPDIR", "/abcdef");
    // The path has 7 bytes and needs an eighth for the NUL.
    char out[8];
    EXPECT_EQ(plat_temp_dir(out, 7), -1);
    EXPECT_EQ(plat_temp_dir(out, 8), 0);
}

TEST(Paths, TempFile)
{
    TempDir t;
    // The extra slash must not show up doubled in the name; the parent_path check below would
    // notice.
    ScopedEnv e("TMPDIR", t.path() + "/");
    char a[4096], b[4096];
    int fa = plat_temp_file(a, sizeof a, "kiv-mcp-");
    int fb = plat_temp_file(b, sizeof b, "kiv-mcp-");
    ASSERT_GE(fa, 0);
    ASSERT_GE(fb, 0);
    EXPECT_STRNE(a, b);
    std::string name = fs::path(a).filename().string();
    EXPECT_EQ(fs::path(a).parent_path().string(), t.path());
    EXPECT_EQ(name.rfind("kiv-mcp-", 0), 0u) << name;
    // The prefix has 8 characters, the varying part 6 and the ending 4, so 18 in all.
    EXPECT_EQ(name.size(), strlen("kiv-mcp-") + 6 + strlen(".tmp")) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".tmp");

    struct stat st;
    ASSERT_EQ(stat(a, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_TRUE(fcntl(fa, F_GETFD) & FD_CLOEXEC);
    // Open for reading and writing.
    ASSERT_EQ(write(fa, "hi\n", 3), 3);
    char got[4] = {};
    // pread takes its own offset, so the file need not be rewound after the write. The fourth byte
    // of got stays 0 and ends the string.
    ASSERT_EQ(pread(fa, got, 3, 0), 3);
    EXPECT_STREQ(got, "hi\n");
    close(fa);
    close(fb);

    int fd = plat_temp_file(a, sizeof a, nullptr);
    ASSERT_GE(fd, 0);
    close(fd);
    // Without a prefix the name still begins with kiv.
    EXPECT_EQ(fs::path(a).filename().string().rfind("kiv", 0), 0u);
}

TEST(Paths, TempFileRefusals)
{
    TempDir t;
    ScopedEnv e("TMPDIR", t.path());
    char out[4096];
    // A slash in the prefix would place the file outside the temp folder.
    EXPECT_EQ(plat_temp_file(out, sizeof out, "../x"), -1);
    EXPECT_EQ(plat_temp_file(out, 15, "k"), -1);
    // Too small for the name: refused before anything is created.
    EXPECT_EQ(plat_temp_file(out, t.path().size() + 8, "kiv"), -1);
    EXPECT_TRUE(fs::is_empty(t.path()));
    ScopedEnv bad("TMPDIR", t.at("missing"));
    EXPECT_EQ(plat_temp_file(out, sizeof out, "kiv"), -1);
}

TEST(Paths, ExeDir)
{
    char out[4096];
    {
        ScopedEnv e("KIV_EXE_DIR", "/opt/kiv\\x/");
        ASSERT_EQ(plat_exe_dir(out, sizeof out), 0);
        EXPECT_STREQ(out, "/opt/kiv\\x/");   // as given
        EXPECT_EQ(plat_exe_dir(out, 5), -1);
    }
    // An empty override counts as none, so the answer comes from the running program, which
    // /proc/self/exe links to.
    ScopedEnv e("KIV_EXE_DIR", "");
    ASSERT_EQ(plat_exe_dir(out, sizeof out), 0);
    EXPECT_EQ(std::string(out), fs::read_symlink("/proc/self/exe").parent_path().string());
    EXPECT_EQ(plat_exe_dir(out, 1), -1);
}
