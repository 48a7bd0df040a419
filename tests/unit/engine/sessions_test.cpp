#include "engine/sessions.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

using kivtest::file_exists;
using kivtest::read_file;
using kivtest::ScopedEnv;
using kivtest::TempDir;

namespace {

void set_mtime(const std::string &path, time_t t)
{
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

// A transcript with the given lines and modification time.
std::string add_session(const TempDir &d, const std::string &name, time_t mtime, const std::string &lines = "")
{
    std::string p = d.write(".agent/sessions/" + name + ".jsonl", lines);
    set_mtime(p, mtime);
    return p;
}

std::vector<std::string> list(const TempDir &d, int n)
{
    auto names = std::make_unique<char[][128]>(n > 0 ? n : 1);
    int got = session_list(d.path().c_str(), names.get(), n);
    std::vector<std::string> v;
    for (int i = 0; i < got; i++)
        v.push_back(names[i]);
    return v;
}

// Runs f with a FILE and returns what it printed.
template <class F> std::string captured(F f)
{
    FILE *tmp = tmpfile();
    f(tmp);
    fflush(tmp);
    rewind(tmp);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, tmp)) > 0)
        out.append(buf, n);
    fclose(tmp);
    return out;
}

} // namespace

TEST(Sessions, IdsAreWellFormedAndDistinct)
{
    char id[24];
    EXPECT_EQ(session_new_id(id, 23), -1);
    ASSERT_EQ(session_new_id(id, sizeof id), 0);
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9]{8}-[0-9]{6}-[0-9a-f]{4}"))) << id;
    // Many threads at once: the shared counter keeps every id apart.
    std::vector<std::thread> threads;
    std::vector<std::vector<std::string>> got(4);
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; i++) {
                char b[32];
                session_new_id(b, sizeof b);
                got[t].push_back(b);
            }
        });
    for (auto &th : threads)
        th.join();
    std::set<std::string> all;
    for (auto &v : got)
        all.insert(v.begin(), v.end());
    EXPECT_EQ(all.size(), 8000u);
}

TEST(Sessions, FolderAndGitignore)
{
    TempDir d;
    ASSERT_EQ(session_dir_ensure(d.path().c_str()), 0);
    EXPECT_EQ(read_file(d.at(".agent/.gitignore")), "*\n");
    struct stat st;
    ASSERT_EQ(stat(d.at(".agent/sessions").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // An existing .gitignore is left alone.
    d.write(".agent/.gitignore", "mine\n");
    ASSERT_EQ(session_dir_ensure(d.path().c_str()), 0);
    EXPECT_EQ(read_file(d.at(".agent/.gitignore")), "mine\n");
    EXPECT_EQ(session_dir_ensure(d.at("missing/ws").c_str()), -1);
    d.write("file-ws/.agent", "");
    EXPECT_EQ(session_dir_ensure(d.at("file-ws").c_str()), -1);
    char small[15];
    EXPECT_EQ(session_dir(d.path().c_str(), small, sizeof small), -1);
}

// The folders are 0755 whatever the umask allows: other users must not be
// able to plant or change transcripts.
TEST(Sessions, FoldersAre0755UnderAWideUmask)
{
    TempDir d;
    mode_t old = umask(0);
    int rc = session_dir_ensure(d.path().c_str());
    umask(old);
    ASSERT_EQ(rc, 0);
    for (const char *dir : {".agent", ".agent/sessions"}) {
        struct stat st;
        ASSERT_EQ(stat(d.at(dir).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u) << dir;
    }
}

TEST(Sessions, NamesAndPaths)
{
    const char *ws = "/w";
    char out[4096];
    ASSERT_EQ(session_file_path(ws, "abc", ".title", out), 0);
    EXPECT_STREQ(out, "/w/.agent/sessions/abc.title");
    ASSERT_EQ(session_file_path(ws, "abc", "", out), 0);
    EXPECT_STREQ(out, "/w/.agent/sessions/abc");
    for (const char *bad : {"", "a/b", "a\\b"})
        EXPECT_EQ(session_file_path(ws, bad, ".jsonl", out), -1) << bad;
    EXPECT_EQ(session_file_path(ws, std::string(160, 'n').c_str(), ".jsonl", out), -1);
    ASSERT_EQ(session_file_path(ws, std::string(159, 'n').c_str(), ".jsonl", out), 0);

    ASSERT_EQ(session_path_for(ws, "abc", out, sizeof out), 0);
    EXPECT_STREQ(out, "/w/.agent/sessions/abc.jsonl");
    ASSERT_EQ(session_path_for(ws, "other/dir/x.jsonl", out, sizeof out), 0);
    EXPECT_STREQ(out, "other/dir/x.jsonl");
    ASSERT_EQ(session_path_for(ws, "a\\b", out, sizeof out), 0);
    EXPECT_STREQ(out, "a\\b");
    EXPECT_EQ(session_path_for(ws, "", out, sizeof out), -1);
    EXPECT_EQ(session_path_for(ws, "abc", out, 10), -1);
}

TEST(Sessions, CurrentAndResolve)
{
    TempDir d;
    const char *ws = d.path().c_str();
    char buf[128], path[4096], id[64];
    EXPECT_EQ(session_get_current(ws, buf, sizeof buf), -1);

    // No CURRENT: a new id becomes current (its file is not created yet).
    ASSERT_EQ(session_resolve_current(ws, path, sizeof path, id, sizeof id), 0);
    EXPECT_EQ(std::string(path), d.at(".agent/sessions/") + id + ".jsonl");
    EXPECT_EQ(read_file(d.at(".agent/sessions/CURRENT")), std::string(id) + "\n");
    EXPECT_EQ(read_file(d.at(".agent/.gitignore")), "*\n");

    // CURRENT naming an existing transcript is used; CRLF is dropped.
    add_session(d, "mine", 100);
    d.write(".agent/sessions/CURRENT", "mine\r\nignored\n");
    ASSERT_EQ(session_get_current(ws, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "mine");
    ASSERT_EQ(session_resolve_current(ws, path, sizeof path, id, sizeof id), 0);
    EXPECT_STREQ(id, "mine");
    EXPECT_EQ(std::string(path), d.at(".agent/sessions/mine.jsonl"));

    // CURRENT naming a missing transcript: a fresh session.
    ASSERT_EQ(session_set_current(ws, "gone"), 0);
    EXPECT_EQ(read_file(d.at(".agent/sessions/CURRENT")), "gone\n");
    ASSERT_EQ(session_resolve_current(ws, path, sizeof path, id, sizeof id), 0);
    EXPECT_STRNE(id, "gone");
    EXPECT_EQ(read_file(d.at(".agent/sessions/CURRENT")), std::string(id) + "\n");

    d.write(".agent/sessions/CURRENT", "\n");
    EXPECT_EQ(session_get_current(ws, buf, sizeof buf), -1);
    EXPECT_EQ(session_resolve_current(d.at("nowhere").c_str(), path, sizeof path, id, sizeof id), -1);
}

TEST(Sessions, ListNewestFirstFromEveryEntry)
{
    TempDir d;
    add_session(d, "old", 1000);
    add_session(d, "new", 3000);
    add_session(d, "mid", 2000);
    add_session(d, "tie-a", 2500);
    add_session(d, "tie-b", 2500);
    d.write(".agent/sessions/notes.txt", "");
    d.write(".agent/sessions/x.jsonl.tmp", "");
    d.write(".agent/sessions/.jsonl", "");
    d.write(".agent/sessions/folder.jsonl/inner", "");
    d.write(".agent/sessions/CURRENT", "old\n");
    std::vector<std::string> want = {"new", "tie-b", "tie-a", "mid", "old"};
    EXPECT_EQ(list(d, 10), want);
    EXPECT_EQ(list(d, 2), std::vector<std::string>({"new", "tie-b"}));
    EXPECT_TRUE(list(d, 0).empty());
    TempDir empty;
    EXPECT_TRUE(list(empty, 5).empty());
}

TEST(Sessions, ListKeepsNewestAmongThousands)
{
    TempDir d;
    // 2500 transcripts, the newest ones created last (so they are likely late
    // in the folder's order): every entry must be looked at.
    for (int i = 0; i < 2500; i++) {
        char name[32];
        snprintf(name, sizeof name, "s%04d", i);
        add_session(d, name, 100000 + i);
    }
    std::vector<std::string> got = list(d, 500);
    ASSERT_EQ(got.size(), 500u);
    EXPECT_EQ(got.front(), "s2499");
    EXPECT_EQ(got.back(), "s2000");
}

TEST(Sessions, InfoCountsTitleAndPreview)
{
    TempDir d;
    std::string big(70000, 'x');
    std::string lines = "{\"role\":\"system\",\"content\":\"sys\"}\n"
                        "\n"
                        "{\"role\":\"user\",\"content\":\"[kiv] note\",\"meta\":{\"kind\":\"note\"}}\n"
                        "{\"role\":\"user\",\"content\":\"\"}\n"
                        "{\"role\":\"user\",\"content\":\"" +
                        big +
                        "\"}\n"
                        "garbage\n"
                        "{\"role\":\"user\",\"content\":\"fix\\tthe\\nbug\\r\",\"meta\":{\"kind\":\"x\"}}\n"
                        "{\"role\":\"user\",\"content\":\"later\"}";
    add_session(d, "s1", 1234567);
    d.write(".agent/sessions/s1.jsonl", lines);
    d.write(".agent/sessions/s1.title", "My title\r\nsecond\n");
    SessionInfo info;
    ASSERT_EQ(session_info(d.path().c_str(), "s1", &info), 0);
    EXPECT_STREQ(info.name, "s1");
    EXPECT_EQ(info.count, 7);
    EXPECT_STREQ(info.title, "My title");
    EXPECT_STREQ(info.preview, "fix the bug ");

    // Only notes: no preview. A long prompt is cut before a character that does not fit.
    std::string cjk;
    for (int i = 0; i < 50; i++)
        cjk += "\xE4\xB8\xAD";   // 150 bytes
    d.write(".agent/sessions/s2.jsonl", "{\"role\":\"user\",\"content\":\"n\",\"meta\":{\"kind\":\"note\"}}\n");
    ASSERT_EQ(session_info(d.path().c_str(), "s2", &info), 0);
    EXPECT_STREQ(info.preview, "");
    EXPECT_STREQ(info.title, "");
    EXPECT_EQ(info.count, 1);
    d.write(".agent/sessions/s3.jsonl", "{\"role\":\"user\",\"content\":\"" + cjk + "\"}\n");
    ASSERT_EQ(session_info(d.path().c_str(), "s3", &info), 0);
    EXPECT_EQ(std::string(info.preview), cjk.substr(0, 126));

    EXPECT_EQ(session_info(d.path().c_str(), "missing", &info), -1);
    // Unreadable transcript: still a session, with nothing counted.
    std::string p = d.write(".agent/sessions/locked.jsonl", "{\"role\":\"user\",\"content\":\"x\"}\n");
    chmod(p.c_str(), 0);
    if (access(p.c_str(), R_OK) != 0) {
        ASSERT_EQ(session_info(d.path().c_str(), "locked", &info), 0);
        EXPECT_EQ(info.count, 0);
        EXPECT_STREQ(info.preview, "");
    }
}

TEST(Sessions, TitlesAndDelete)
{
    TempDir d;
    const char *ws = d.path().c_str();
    add_session(d, "s1", 100);
    ASSERT_EQ(session_set_title(ws, "s1", "two\nlines\r"), 0);
    EXPECT_EQ(read_file(d.at(".agent/sessions/s1.title")), "two lines \n");
    ASSERT_EQ(session_set_title(ws, "s1", ""), 0);
    EXPECT_FALSE(file_exists(d.at(".agent/sessions/s1.title")));
    EXPECT_EQ(session_set_title(ws, "s1", nullptr), 0);
    EXPECT_EQ(session_set_title(ws, "a/b", "t"), -1);

    session_set_title(ws, "s1", "t");
    d.write(".agent/sessions/s1/sub-1.jsonl", "x");
    d.write(".agent/sessions/s1/sub-1.status", "x");
    d.write(".agent/sessions/attachments/s1/img-00000001.png", "x");
    session_set_current(ws, "s1");
    ASSERT_EQ(session_delete(ws, "s1"), 0);
    EXPECT_FALSE(file_exists(d.at(".agent/sessions/s1.jsonl")));
    EXPECT_FALSE(file_exists(d.at(".agent/sessions/s1.title")));
    EXPECT_FALSE(file_exists(d.at(".agent/sessions/s1")));
    EXPECT_FALSE(file_exists(d.at(".agent/sessions/CURRENT")));
    EXPECT_TRUE(file_exists(d.at(".agent/sessions/attachments/s1/img-00000001.png")));
    EXPECT_EQ(session_delete(ws, "s1"), -1);

    // Deleting another session leaves CURRENT alone.
    add_session(d, "a", 1);
    add_session(d, "b", 2);
    session_set_current(ws, "a");
    ASSERT_EQ(session_delete(ws, "b"), 0);
    EXPECT_EQ(read_file(d.at(".agent/sessions/CURRENT")), "a\n");
}

TEST(Sessions, CliListing)
{
    ScopedEnv tz("TZ", "UTC");
    tzset();
    TempDir d;
    const char *ws = d.path().c_str();
    EXPECT_EQ(captured([&](FILE *f) { EXPECT_EQ(session_cli_list(ws, f), 0); }),
              "no sessions under " + d.path() + "/.agent/sessions\n");
    add_session(d, "20250102-030405-beef", 1735787045,
                "{\"role\":\"system\",\"content\":\"s\"}\n{\"role\":\"user\",\"content\":\"hello there\"}\n");
    add_session(d, "older", 1700000000, "{\"role\":\"user\",\"content\":\"x\"}\n");
    d.write(".agent/sessions/older.title", "Titled\n");
    set_mtime(d.at(".agent/sessions/older.jsonl"), 1700000000);
    session_set_current(ws, "older");
    EXPECT_EQ(captured([&](FILE *f) { session_cli_list(ws, f); }),
              "  20250102-030405-beef     2025-01-02 03:04    2 msgs  hello there\n"
              "* older                    2023-11-14 22:13    1 msgs  Titled\n");
    tzset();
}

TEST(Sessions, CliSelect)
{
    TempDir d;
    const char *ws = d.path().c_str();
    char file[4096];
    auto select = [&](const char *resume, int fresh, int *rc) {
        return captured([&](FILE *f) { *rc = session_cli_select(ws, resume, fresh, file, sizeof file, f); });
    };
    int rc = -1;
    // Default: the current session, created when there is none.
    std::string out = select(nullptr, 0, &rc);
    EXPECT_EQ(rc, 0);
    char cur[128];
    ASSERT_EQ(session_get_current(ws, cur, sizeof cur), 0);
    EXPECT_EQ(out, "session " + std::string(cur) + "\n");
    EXPECT_EQ(std::string(file), d.at(".agent/sessions/") + cur + ".jsonl");

    add_session(d, "abcd", 10);
    add_session(d, "abce", 20);
    add_session(d, "xyz1", 30);
    out = select("abc", 0, &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(out, "ambiguous session: abc (see --list-sessions)\n");
    out = select("nope", 0, &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(out, "no such session: nope (see --list-sessions)\n");
    out = select("xy", 0, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "session xyz1\n");
    EXPECT_EQ(std::string(file), d.at(".agent/sessions/xyz1.jsonl"));
    EXPECT_EQ(read_file(d.at(".agent/sessions/CURRENT")), "xyz1\n");
    // An exact id wins over the prefixes it shares.
    add_session(d, "abc", 5);
    out = select("abc", 0, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "session abc\n");
    // --new beats --resume.
    out = select("abc", 1, &rc);
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(session_get_current(ws, cur, sizeof cur), 0);
    EXPECT_EQ(out, "session " + std::string(cur) + " (new)\n");
    EXPECT_STRNE(cur, "abc");
    EXPECT_FALSE(file_exists(file));

    // A workspace whose sessions folder cannot be made.
    TempDir bad;
    bad.write(".agent", "");
    ws = bad.path().c_str();
    out = select(nullptr, 0, &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(out, "failed to init .agent/sessions under " + bad.path() + "\n");
    out = select(nullptr, 1, &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(out, "");
}

// --new never opens an existing transcript: when every id it may try is
// taken, it fails. The next ids of this process are predictable within one
// second (the tag moves by 40503 per id), so their files are made first.
TEST(Sessions, CliNewSessionNeverReusesATakenId)
{
    TempDir d;
    const char *ws = d.path().c_str();
    ASSERT_EQ(session_dir_ensure(ws), 0);
    for (int attempt = 0; attempt < 5; attempt++) {
        char first[24], last[24];
        ASSERT_EQ(session_new_id(first, sizeof first), 0);
        std::string prefix(first, 16);   // "YYYYmmdd-HHMMSS-"
        unsigned tag = (unsigned)strtoul(first + 16, nullptr, 16);
        std::vector<std::string> taken;
        for (unsigned k = 1; k <= 16; k++) {
            char name[32];
            snprintf(name, sizeof name, "%s%04x", prefix.c_str(), (tag + k * 40503u) % 65536u);
            taken.push_back(add_session(d, name, 100, "{\"role\":\"user\",\"content\":\"keep me\"}\n"));
        }
        char file[4096] = "";
        int rc = -1;
        std::string out = captured([&](FILE *f) { rc = session_cli_select(ws, nullptr, 1, file, sizeof file, f); });
        ASSERT_EQ(session_new_id(last, sizeof last), 0);
        if (std::string(last, 16) != prefix) {   // the second turned meanwhile: try again
            for (auto &p : taken)
                unlink(p.c_str());
            // That attempt may have opened a session of the next second.
            if (file[0])
                unlink(file);
            unlink(d.at(".agent/sessions/CURRENT").c_str());
            continue;
        }
        EXPECT_EQ(rc, 1) << out;
        EXPECT_EQ(out, "");
        EXPECT_FALSE(file_exists(d.at(".agent/sessions/CURRENT")));
        return;
    }
    GTEST_SKIP() << "the clock kept turning the second";
}

TEST(Sessions, ResumeAmongThousands)
{
    TempDir d;
    const char *ws = d.path().c_str();
    for (int i = 0; i < 2100; i++) {
        char name[32];
        snprintf(name, sizeof name, "20240101-%06d-%04x", i, i);
        add_session(d, name, 100000 + i);
    }
    char file[4096];
    int rc = -1;
    // The oldest session is not among the 500 newest, but its exact id still opens it.
    std::string out = captured([&](FILE *f) { rc = session_cli_select(ws, "20240101-000000-0000", 0, file, sizeof file, f); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "session 20240101-000000-0000\n");
    // A prefix is looked for among the 500 newest only.
    out = captured([&](FILE *f) { rc = session_cli_select(ws, "20240101-0000", 0, file, sizeof file, f); });
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(out, "no such session: 20240101-0000 (see --list-sessions)\n");
    out = captured([&](FILE *f) { rc = session_cli_select(ws, "20240101-00209", 0, file, sizeof file, f); });
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(out, "ambiguous session: 20240101-00209 (see --list-sessions)\n");
    out = captured([&](FILE *f) { rc = session_cli_select(ws, "20240101-002099", 0, file, sizeof file, f); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "session 20240101-002099-0833\n");
}

// A cloned repository may carry links below .agent. Whatever is planted, no
// session operation reads, writes or removes anything outside, and a link or
// FIFO where the program keeps its files is refused rather than followed.
TEST(Sessions, PlantedLinksAreRefusedNeverFollowed)
{
    namespace fs = std::filesystem;
    struct Case {
        const char *what;
        std::function<void(const TempDir &ws, const TempDir &out)> plant;
        int ensure;                 // session_dir_ensure
        int resolve;                // session_resolve_current
        const char *listed;         // session_list, names joined by blanks
        int info;                   // session_info of s1
        int title;                  // session_set_title of s1
        int set_current;            // session_set_current of s2
        const char *note = nullptr; // why start-up makes a new session current instead
    };
    auto sessions = [](const TempDir &ws) { fs::create_directories(ws.at(".agent/sessions")); };
    const Case cases[] = {
        {".agent links out", [](auto &ws, auto &out) { fs::create_directory_symlink(out.path(), ws.at(".agent")); },
         -1, -1, "", -1, -1, -1},
        {"sessions links out",
         [](auto &ws, auto &out) {
             fs::create_directories(ws.at(".agent"));
             fs::create_directory_symlink(out.at("sessions"), ws.at(".agent/sessions"));
         },
         -1, -1, "", -1, -1, -1},
        {"CURRENT links out",
         [&](auto &ws, auto &out) {
             sessions(ws);
             fs::create_symlink(out.at("target.txt"), ws.at(".agent/sessions/CURRENT"));
         },
         // The link itself is replaced by a new session's CURRENT.
         0, 0, "", -1, 0, 0},
        {"the current transcript links out",
         [&](auto &ws, auto &out) {
             ws.write(".agent/sessions/CURRENT", "s1\n");
             ws.write(".agent/sessions/s0.jsonl", "");
             fs::create_symlink(out.at("target.txt"), ws.at(".agent/sessions/s1.jsonl"));
         },
         0, 0, "s0", -1, 0, 0, "its transcript is a symbolic link"},
        {"the current transcript dangles out",
         [&](auto &ws, auto &out) {
             ws.write(".agent/sessions/CURRENT", "s1\n");
             fs::create_symlink(out.at("new.jsonl"), ws.at(".agent/sessions/s1.jsonl"));
         },
         0, 0, "", -1, 0, 0, "its transcript is a symbolic link"},
        {"the title links out",
         [&](auto &ws, auto &out) {
             ws.write(".agent/sessions/s1.jsonl", "{\"role\":\"user\",\"content\":\"hi\"}\n");
             fs::create_symlink(out.at("target.txt"), ws.at(".agent/sessions/s1.title"));
         },
         0, 0, "s1", 0, -1, 0},
        {"CURRENT is a FIFO",
         [&](auto &ws, auto &) {
             sessions(ws);
             ASSERT_EQ(mkfifo(ws.at(".agent/sessions/CURRENT").c_str(), 0644), 0);
         },
         0, 0, "", -1, 0, 0},
        {"CURRENT is a folder",
         [&](auto &ws, auto &) { fs::create_directories(ws.at(".agent/sessions/CURRENT/inside")); }, 0, 0, "", -1,
         0, -1},
        {"the current transcript is a FIFO",
         [&](auto &ws, auto &) {
             ws.write(".agent/sessions/CURRENT", "s1\n");
             ASSERT_EQ(mkfifo(ws.at(".agent/sessions/s1.jsonl").c_str(), 0644), 0);
         },
         0, 0, "", -1, 0, 0, "its transcript is not a regular file"},
        {"CURRENT names a file outside",
         [&](auto &ws, auto &out) { ws.write(".agent/sessions/CURRENT", out.at("target.txt") + "\n"); }, 0, 0, "",
         -1, 0, 0, "it lies outside the workspace"},
    };
    for (const Case &c : cases) {
        TempDir ws, out;
        out.write("target.txt", "precious\n");
        out.write("sessions/s1.jsonl", "{\"role\":\"user\",\"content\":\"theirs\"}\n");
        out.write("sessions/CURRENT", "s1\n");
        c.plant(ws, out);
        auto before = kivtest::tree_of(out.path());
        const char *w = ws.path().c_str();
        EXPECT_EQ(session_dir_ensure(w), c.ensure) << c.what;
        char path[4096] = "", id[128] = "";
        if (c.note) {
            // Start-up says why, and the new session is the current one.
            char before_id[128] = "";
            session_get_current(w, before_id, sizeof before_id);
            std::string said = captured([&](FILE *f) { session_cli_select(w, nullptr, 0, path, sizeof path, f); });
            ASSERT_EQ(session_get_current(w, id, sizeof id), 0) << c.what;
            EXPECT_STRNE(id, before_id) << c.what;
            EXPECT_EQ(said, "session " + std::string(id) + "\nnote: the current session \"" + before_id +
                                "\" cannot be reopened (" + c.note + "); a new session was started\n")
                << c.what;
            EXPECT_EQ(std::string(path), ws.at(".agent/sessions/") + id + ".jsonl") << c.what;
        }
        EXPECT_EQ(session_resolve_current(w, path, sizeof path, id, sizeof id), c.resolve) << c.what;
        if (c.resolve != 0) {
            std::string said = captured([&](FILE *f) { session_cli_select(w, nullptr, 0, path, sizeof path, f); });
            EXPECT_EQ(said, "failed to init .agent/sessions under " + ws.path() + "\n") << c.what;
        }
        std::string listed;
        for (const std::string &n : list(ws, 10))
            listed += (listed.empty() ? "" : " ") + n;
        EXPECT_EQ(listed, c.listed) << c.what;
        SessionInfo info;
        EXPECT_EQ(session_info(w, "s1", &info), c.info) << c.what;
        EXPECT_STREQ(info.title, "") << c.what;
        EXPECT_EQ(session_set_title(w, "s1", "a title"), c.title) << c.what;
        EXPECT_EQ(session_set_current(w, "s2"), c.set_current) << c.what;
        session_delete(w, "s1");
        EXPECT_EQ(kivtest::tree_of(out.path()), before) << c.what;
    }
}

// Removal happens by name inside the sessions folder: a linked session folder
// or transcript goes, what it points at stays.
TEST(Sessions, DeleteRemovesLinksNotTheirTargets)
{
    namespace fs = std::filesystem;
    TempDir ws, out;
    out.write("sub-1.jsonl", "theirs\n");
    out.write("target.txt", "precious\n");
    const char *w = ws.path().c_str();
    add_session(ws, "s1", 100);
    fs::create_directory_symlink(out.path(), ws.at(".agent/sessions/s1"));
    fs::create_symlink(out.at("target.txt"), ws.at(".agent/sessions/s2.jsonl"));
    auto before = kivtest::tree_of(out.path());
    ASSERT_EQ(session_delete(w, "s1"), 0);
    ASSERT_EQ(session_delete(w, "s2"), 0);
    EXPECT_EQ(kivtest::tree_of(out.path()), before);
    EXPECT_FALSE(fs::exists(fs::symlink_status(ws.at(".agent/sessions/s2.jsonl"))));
    EXPECT_TRUE(fs::is_symlink(ws.at(".agent/sessions/s1")));
}

// A CURRENT that is a folder (or any other non-file the program cannot
// replace) does not stop start-up: a new session with the note, every time,
// and the folder stays as it is.
TEST(Sessions, ACurrentThatIsAFolderGivesANewSessionWithANote)
{
    namespace fs = std::filesystem;
    TempDir ws;
    ws.write(".agent/sessions/CURRENT/keep.txt", "k");
    const char *w = ws.path().c_str();
    std::string seen;
    for (int round = 0; round < 2; round++) {
        char path[4096] = "";
        int rc = -1;
        std::string said = captured([&](FILE *f) { rc = session_cli_select(w, nullptr, 0, path, sizeof path, f); });
        EXPECT_EQ(rc, 0) << said;
        ASSERT_EQ(said.rfind("session ", 0), 0u) << said;
        std::string id = said.substr(8, said.find('\n') - 8);
        EXPECT_NE(id, seen);
        seen = id;
        EXPECT_EQ(said, "session " + id + "\nnote: .agent/sessions/CURRENT is not a regular file; a new session was "
                                          "started\n");
        EXPECT_EQ(std::string(path), ws.at(".agent/sessions/") + id + ".jsonl");
    }
    EXPECT_EQ(kivtest::read_file(ws.at(".agent/sessions/CURRENT/keep.txt")), "k");
}
