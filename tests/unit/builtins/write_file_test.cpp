#include "builtins/write_file.h"

#include "builtins/apply_patch.h"
#include "builtins/file_tools.h"
#include "foundation/files.h"
#include "foundation/safe_files.h"
#include "foundation/sha256.h"

#include <filesystem>
#include <string>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <random>
#include <set>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "tool_test_util.h"

using kivtest::read_file;
using kivtest::TempDir;
using kivtest::tree_of;
using tooltest::Call;
using tooltest::Result;
namespace fs = std::filesystem;

namespace {

Result write(const TempDir &ws, const std::string &path, const std::string &content)
{
    Call c("write_file", {{"path", path}, {"content", content}});
    Result r;
    EXPECT_EQ(write_file_exec(ws.path().c_str(), c.get(), &r.r), 0);
    return r;
}

std::string preview(const TempDir &ws, const std::string &path, const std::string &content, int *rc = nullptr)
{
    Call c("write_file", {{"path", path}, {"content", content}});
    char *out = nullptr;
    int r = write_file_preview(ws.path().c_str(), c.get(), &out);
    if (rc)
        *rc = r;
    return tooltest::take(out);
}

} // namespace

TEST(WriteFile, CreatesWithFoldersAndReports)
{
    TempDir ws;
    Result r = write(ws, "a/b/new.txt", "one\ntwo\n");
    EXPECT_EQ(r.r.is_error, 0);
    EXPECT_EQ(r.text(), "wrote a/b/new.txt (8 bytes)\n--- a/a/b/new.txt\n+++ b/a/b/new.txt\n@@ -0,0 +1,2 @@\n+one\n+two\n");
    EXPECT_EQ(read_file(ws.at("a/b/new.txt")), "one\ntwo\n");
}

TEST(WriteFile, OverwriteAdaptsLineEnds)
{
    TempDir ws;
    const std::string bom = "\xEF\xBB\xBF";
    struct Case {
        std::string old, content, stored;
    } cases[] = {
        {"a\r\nb\r\n", "a\nc\n", "a\r\nc\r\n"},
        {"a\r\nb\n", "a\nc\n", "a\nc\n"},
        {bom + "a\n", "c\n", bom + "c\n"},
        {"plain\n", "", ""},
    };
    for (auto &c : cases) {
        ws.write("f.txt", c.old);
        Result r = write(ws, "f.txt", c.content);
        EXPECT_EQ(r.r.is_error, 0) << r.text();
        EXPECT_EQ(read_file(ws.at("f.txt")), c.stored);
        EXPECT_EQ(r.text().substr(0, r.text().find('\n') + 1),
                  "wrote f.txt (" + std::to_string(c.stored.size()) + " bytes)\n");
    }
    ws.write("same.txt", "x\n");
    EXPECT_EQ(write(ws, "same.txt", "x\n").text(), "wrote same.txt (2 bytes)\n(no textual diff — identical)\n");
}

TEST(WriteFile, Refusals)
{
    TempDir ws, outside;
    outside.write("secret.txt", "keep");
    fs::create_symlink(outside.at("secret.txt"), ws.at("link.txt"));
    fs::create_symlink(outside.at("made.txt"), ws.at("dangling.txt"));
    fs::create_directory_symlink(outside.path(), ws.at("outdir"));
    struct Case {
        std::string path, want;
    } cases[] = {
        {"link.txt", "error: path outside workspace: link.txt"},
        {"dangling.txt", "error: path outside workspace: dangling.txt"},
        {"outdir/x.txt", "error: path outside workspace: outdir/x.txt"},
        {"outdir/sub/x.txt", "error: path outside workspace: outdir/sub/x.txt"},
        {"../x.txt", "error: path outside workspace: ../x.txt"},
        {outside.at("abs.txt"), "error: path outside workspace: " + outside.at("abs.txt")},
        {"no/../../x.txt", "error: path outside workspace: no/../../x.txt"},
        {"../" + std::string(300, 'p'), "error: path outside workspace: ../" + std::string(197, 'p')},
    };
    for (auto &c : cases) {
        Result r = write(ws, c.path, "pwned");
        EXPECT_EQ(r.text(), c.want);
        EXPECT_EQ(r.r.is_error, 1);
    }
    EXPECT_EQ(read_file(outside.at("secret.txt")), "keep");
    std::vector<std::string> names;
    for (auto &e : fs::directory_iterator(outside.path()))
        names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"secret.txt"});
    EXPECT_FALSE(fs::exists(ws.at("no")));
}

TEST(WriteFile, DotDotInsideAndNonFiles)
{
    TempDir ws;
    fs::create_directory(ws.at("sub"));
    Result r = write(ws, "sub/../top.txt", "t");
    EXPECT_EQ(r.r.is_error, 0) << r.text();
    EXPECT_EQ(read_file(ws.at("top.txt")), "t");
    ASSERT_EQ(mkfifo(ws.at("pipe").c_str(), 0600), 0);
    EXPECT_EQ(write(ws, "pipe", "x").text(), "error: cannot write pipe: Invalid argument");
    EXPECT_EQ(write(ws, "sub", "x").text(), "error: cannot write sub: Is a directory");
    struct stat st;
    ASSERT_EQ(lstat(ws.at("pipe").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// The old content shown in the diff is never read through a folder that
// became a link out of the workspace after the path was checked.
TEST(WriteFile, FolderSwappedForALinkIsNotReadThrough)
{
    tooltest::SwapCase c;
    c.rounds(1500, [&] {
        std::string t = write(c.ws, "a/f.txt", "inside\n").text();
        EXPECT_EQ(t.find("SECRET"), std::string::npos) << t;
    });
    EXPECT_EQ(read_file(c.outside.at("f.txt")), "SECRET\n");
}

TEST(WriteFile, MissingArguments)
{
    TempDir ws;
    for (auto args : std::vector<std::vector<std::pair<std::string, std::string>>>{
             {{"content", "x"}}, {{"path", ""}, {"content", "x"}}, {{"path", "a"}}}) {
        Call c("write_file", args);
        Result r;
        write_file_exec(ws.path().c_str(), c.get(), &r.r);
        EXPECT_EQ(r.text(), "error: missing path or content");
        char *out = nullptr;
        EXPECT_EQ(write_file_preview(ws.path().c_str(), c.get(), &out), -1);
        EXPECT_EQ(tooltest::take(out), "error: missing path or content");
    }
    // A valueless content counts as empty.
    Call c("write_file", {{"path", "e.txt"}, {"content", ""}});
    free(c.c.args[1].value);
    c.c.args[1].value = nullptr;
    Result r;
    write_file_exec(ws.path().c_str(), c.get(), &r.r);
    EXPECT_EQ(r.text(), "wrote e.txt (0 bytes)\n(no textual diff — identical)\n");
}

TEST(WriteFile, Preview)
{
    TempDir ws;
    int rc = -1;
    EXPECT_EQ(preview(ws, "new/dir/f.txt", "a\n", &rc), "create new/dir/f.txt (2 bytes)\n--- a/new/dir/f.txt\n+++ "
                                                          "b/new/dir/f.txt\n@@ -0,0 +1 @@\n+a\n");
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(fs::exists(ws.at("new")));
    ws.write("c.txt", "a\r\n");
    EXPECT_EQ(preview(ws, "c.txt", "b\n"), "overwrite c.txt (3 bytes)\n--- a/c.txt\n+++ b/c.txt\n@@ -1 +1 @@\n-a\r\n+b\r\n");
    EXPECT_EQ(read_file(ws.at("c.txt")), "a\r\n");
}

namespace {

// One change of the file at path by each writing tool: "old" becomes "new".
struct Writer {
    const char *tool;
    Result (*run)(const std::string &ws, const std::string &path);
};

Result by_write(const std::string &ws, const std::string &path)
{
    std::string text = kivtest::read_file(ws + "/" + path);
    if (text.compare(0, 3, "old") == 0)
        text.replace(0, 3, "new");
    else
        text = "new\n";
    Call c("write_file", {{"path", path}, {"content", text}});
    Result r;
    EXPECT_EQ(write_file_exec(ws.c_str(), c.get(), &r.r), 0);
    return r;
}

Result by_edit(const std::string &ws, const std::string &path)
{
    Call c("edit_file", {{"path", path}, {"old_string", "old"}, {"new_string", "new"}});
    ToolEnv env = {};
    env.workspace = ws.c_str();
    Result r;
    EXPECT_EQ(edit_file_tool(&env, c.get(), &r.r), 0);
    return r;
}

Result by_patch(const std::string &ws, const std::string &path)
{
    Call c("apply_patch", {{"patch", "--- a/" + path + "\n+++ b/" + path + "\n@@ -1 +1 @@\n-old\n+new\n"}});
    Result r;
    EXPECT_EQ(apply_patch_exec(ws.c_str(), c.get(), &r.r), 0);
    return r;
}

Result by_new_patch(const std::string &ws, const std::string &path)
{
    Call c("apply_patch", {{"patch", "--- /dev/null\n+++ b/" + path + "\n@@\n+new\n"}});
    Result r;
    EXPECT_EQ(apply_patch_exec(ws.c_str(), c.get(), &r.r), 0);
    return r;
}

const Writer kWriters[] = {{"write_file", by_write}, {"edit_file", by_edit}, {"apply_patch", by_patch}};

} // namespace

// A name that shares its file with one outside the workspace gets a file of
// its own; the outside name keeps its bytes, and the permission bits stay.
TEST(WriteFile, HardLinkToAFileOutsideIsReplacedNotWrittenThrough)
{
    for (const Writer &w : kWriters) {
        TempDir ws, outside;
        std::string secret = outside.write("secret", "old\n");
        ASSERT_EQ(chmod(secret.c_str(), 0750), 0);
        std::error_code ec;
        fs::create_hard_link(secret, ws.at("link"), ec);
        if (ec)
            GTEST_SKIP() << "no hard links between the two folders: " << ec.message();
        Result r = w.run(ws.path(), "link");
        EXPECT_EQ(r.r.is_error, 0) << w.tool << ": " << r.text();
        EXPECT_EQ(read_file(ws.at("link")), "new\n") << w.tool;
        EXPECT_EQ(read_file(secret), "old\n") << w.tool;
        struct stat st;
        ASSERT_EQ(stat(ws.at("link").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0750u) << w.tool;
        EXPECT_EQ(st.st_nlink, 1u) << w.tool;
        // No temporary file is left beside it.
        EXPECT_EQ(kivtest::tree_of(ws.path()).size(), 1u) << w.tool;
    }
}

// A dangling link inside the workspace is never written through: the file
// it names would be created without an undo record.
TEST(WriteFile, DanglingLinkAsTheLastNameIsRefused)
{
    const Writer writers[] = {{"write_file", by_write}, {"apply_patch (update)", by_patch},
                              {"apply_patch (new)", by_new_patch}, {"edit_file", by_edit}};
    for (const Writer &w : writers) {
        TempDir ws;
        fs::create_symlink("target.txt", ws.at("dang"));
        Result r = w.run(ws.path(), "dang");
        EXPECT_EQ(r.r.is_error, 1) << w.tool;
        if (std::string(w.tool) != "edit_file") {
            EXPECT_EQ(r.text(), "error: path outside workspace: dang") << w.tool;
        }
        EXPECT_FALSE(fs::exists(ws.at("target.txt"))) << w.tool;
        EXPECT_TRUE(fs::is_symlink(ws.at("dang"))) << w.tool;
    }
}

// On a full file system every tool fails with the system's reason, and the
// file it was changing keeps every byte; no temporary file is left.
TEST(WriteFile, FullFileSystemLeavesTheOldFileByteForByte)
{
    for (const Writer &w : kWriters) {
        std::string got = kivtest::in_small_tmpfs(1024, [&](const std::string &dir) -> std::string {
            std::string ws = dir + "/ws";
            mkdir(ws.c_str(), 0755);
            std::string old = "old\n";
            for (int i = 0; old.size() < 300000; i++)
                old += "line " + std::to_string(i) + " of the file as it was\n";
            FILE *f = fopen((ws + "/big.txt").c_str(), "wb");
            if (!f || fwrite(old.data(), 1, old.size(), f) != old.size() || fclose(f) != 0)
                return std::string("cannot set up");
            kivtest::fill_file_system(dir);
            Result r = w.run(ws, "big.txt");
            return r.text() + "\n" + (kivtest::read_file(ws + "/big.txt") == old ? "same" : "changed") + "\n" +
                   std::to_string(kivtest::tree_of(ws).size());
        });
        if (got.rfind("no namespaces:", 0) == 0)
            GTEST_SKIP() << got;
        EXPECT_EQ(got, "error: cannot write big.txt: No space left on device\nsame\n1") << w.tool;
    }
}

namespace {

constexpr uid_t kNobody = 65534;

// Runs fn as the ordinary user 65534 in a child process (the test runs as root).
std::string as_nobody(const std::function<std::string()> &fn)
{
    return kivtest::in_child([&]() -> std::string {
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)
            return std::string("cannot drop to 65534: ") + strerror(errno);
        return fn();
    });
}

std::string mode_owner(const std::string &path, mode_t mask = 07777)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return "missing";
    char buf[64];
    snprintf(buf, sizeof buf, "%04o %u:%u", static_cast<unsigned>(st.st_mode & mask), static_cast<unsigned>(st.st_uid),
             static_cast<unsigned>(st.st_gid));
    return buf;
}

// Every extended attribute of path, name=value, sorted.
std::string xattrs_of(const std::string &path)
{
    char names[4096];
    ssize_t n = llistxattr(path.c_str(), names, sizeof names);
    if (n < 0)
        return std::string("error: ") + strerror(errno);
    std::vector<std::string> all;
    for (ssize_t off = 0; off < n; off += static_cast<ssize_t>(strlen(names + off)) + 1) {
        char value[4096];
        ssize_t v = lgetxattr(path.c_str(), names + off, value, sizeof value);
        all.push_back(std::string(names + off) + "=" + kivtest::escaped(value, v < 0 ? 0 : static_cast<size_t>(v)));
    }
    std::sort(all.begin(), all.end());
    std::string out;
    for (const std::string &s : all)
        out += s + "\n";
    return out;
}

} // namespace

// The file's own permissions decide, as for any program of that user: a
// read-only file and a file of another user (in a folder the user may write)
// are refused by every tool and stay as they were.
TEST(WriteFile, AnOrdinaryUserIsRefusedWhatItCannotOpenForWriting)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to set up another user's files";
    for (const Writer &w : kWriters) {
        TempDir ws;
        ASSERT_EQ(chmod(ws.path().c_str(), 0777), 0);
        std::string ro = ws.write("ro.txt", "old\n"), theirs = ws.write("theirs.txt", "old\n");
        ASSERT_EQ(chown(ro.c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(chmod(ro.c_str(), 0444), 0);
        ASSERT_EQ(chmod(theirs.c_str(), 0644), 0);
        std::string got = as_nobody([&]() {
            std::string out;
            for (const char *name : {"ro.txt", "theirs.txt"}) {
                Result r = w.run(ws.path(), name);
                out += std::to_string(r.r.is_error) + " " + r.text() + "\n";
            }
            return out;
        });
        std::string want = "1 error: cannot write ro.txt: Permission denied\n"
                           "1 error: cannot write theirs.txt: Permission denied\n";
        if (std::string(w.tool) == "apply_patch")
            want = "1 error: cannot write ro.txt: Permission denied (nothing was written)\n"
                   "1 error: cannot write theirs.txt: Permission denied (nothing was written)\n";
        EXPECT_EQ(got, want) << w.tool;
        EXPECT_EQ(read_file(ro), "old\n") << w.tool;
        EXPECT_EQ(read_file(theirs), "old\n") << w.tool;
        EXPECT_EQ(mode_owner(ro), "0444 65534:65534") << w.tool;
        EXPECT_EQ(mode_owner(theirs), "0644 0:0") << w.tool;
        EXPECT_EQ(tree_of(ws.path()).size(), 2u) << w.tool;
    }
}

// A file of another user that this user may write (0666) keeps its owner:
// it cannot be given away, so it is written in place.
TEST(WriteFile, AnotherUsersWritableFileIsWrittenInPlaceAndKeepsItsOwner)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to set up another user's files";
    for (const Writer &w : kWriters) {
        TempDir ws;
        ASSERT_EQ(chmod(ws.path().c_str(), 0777), 0);
        std::string shared = ws.write("shared.txt", "old\n");
        ASSERT_EQ(chmod(shared.c_str(), 0666), 0);
        struct stat before;
        ASSERT_EQ(stat(shared.c_str(), &before), 0);
        std::string got = as_nobody([&]() {
            Result r = w.run(ws.path(), "shared.txt");
            return std::to_string(r.r.is_error) + " " + r.text().substr(0, r.text().find('\n'));
        });
        EXPECT_EQ(got.substr(0, 2), "0 ") << w.tool << ": " << got;
        EXPECT_EQ(read_file(shared), "new\n") << w.tool;
        EXPECT_EQ(mode_owner(shared), "0666 0:0") << w.tool;
        struct stat after;
        ASSERT_EQ(stat(shared.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << w.tool;
        EXPECT_EQ(tree_of(ws.path()).size(), 1u) << w.tool;
    }
}

// The replacement is the same file to everyone who looks: owner and group,
// the set-user-id, set-group-id and sticky bits, extended attributes and
// the access control list.
TEST(WriteFile, OwnerFullModeXattrsAndAclSurviveEveryTool)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to set owners and the set-user-id bit";
    struct Case {
        const char *what;
        mode_t mode;
        bool acl;
    };
    const Case cases[] = {{"set-user-id", 04755, false}, {"set-group-id and sticky", 03750, false},
                          {"acl", 0640, true}, {"all", 07770, true}};
    for (const Writer &w : kWriters) {
        for (const Case &c : cases) {
            TempDir ws;
            std::string f = ws.write("f.txt", "old\n");
            ASSERT_EQ(chown(f.c_str(), kNobody, kNobody), 0);
            if (setxattr(f.c_str(), "user.kiv.note", "kept", 4, 0) != 0)
                GTEST_SKIP() << "no user xattrs here: " << strerror(errno);
            if (c.acl) {
                std::string cmd = "setfacl -m u:1234:rw,g:5678:r " + f;
                ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
            }
            ASSERT_EQ(chmod(f.c_str(), c.mode), 0);
            std::string meta = mode_owner(f), attrs = xattrs_of(f);
            if (c.acl) {
                ASSERT_NE(attrs.find("system.posix_acl_access="), std::string::npos) << attrs;
            }
            Result r = w.run(ws.path(), "f.txt");
            EXPECT_EQ(r.r.is_error, 0) << w.tool << " " << c.what << ": " << r.text();
            EXPECT_EQ(read_file(f), "new\n") << w.tool << " " << c.what;
            EXPECT_EQ(mode_owner(f), meta) << w.tool << " " << c.what;
            EXPECT_EQ(xattrs_of(f), attrs) << w.tool << " " << c.what;
            EXPECT_EQ(tree_of(ws.path()).size(), 1u) << w.tool << " " << c.what;
        }
    }
}

// A default ACL of the folder is no attribute of the file: the replacement
// does not pick one up that the old file did not have.
TEST(WriteFile, AFoldersDefaultAclDoesNotComeWithTheReplacement)
{
    if (system("command -v setfacl >/dev/null") != 0)
        GTEST_SKIP() << "no setfacl";
    TempDir ws;
    std::string f = ws.write("f.txt", "old\n");
    std::string attrs = xattrs_of(f);
    std::string cmd = "setfacl -d -m u:1234:rwx " + ws.path();
    if (system(cmd.c_str()) != 0)
        GTEST_SKIP() << "no ACLs here";
    for (const Writer &w : kWriters) {
        ws.write("f.txt", "old\n");
        Result r = w.run(ws.path(), "f.txt");
        EXPECT_EQ(r.r.is_error, 0) << w.tool << ": " << r.text();
        EXPECT_EQ(xattrs_of(f), attrs) << w.tool;
    }
}

// A write killed after its temporary file was named leaves it behind; an
// older build named them .kiv-<pid>-<n>.tmp. The next write in that folder
// removes those of no live writer (also one of this very pid, as when the
// agent is pid 1 in a container and the earlier run had it too), and never
// fails because a name is taken.
TEST(WriteFile, LeftoverTemporaryFilesAreRemovedByTheNextWrite)
{
    for (const Writer &w : kWriters) {
        TempDir ws;
        std::string me = std::to_string(getpid());
        pid_t dead = fork();
        if (dead == 0)
            _exit(0);
        waitpid(dead, nullptr, 0);
        ws.write("f.txt", "old\n");
        const std::string planted[] = {".kiv-" + me + "-0.tmp", ".kiv-" + me + "-1.tmp", ".kiv-" + me + "-2.tmp",
                                       ".kiv-" + std::to_string(dead) + "-5.tmp", ".kiv-" + me + "-0a1b2c3d.tmp"};
        for (const std::string &p : planted)
            ws.write(p, "old\nstale\n");
        // Not ours: other names, a folder, a link, a file of a live process.
        ws.write(".kiv-x-1.tmp", "keep");
        ws.write("a.kiv-" + me + "-3.tmp", "keep");
        fs::create_directories(ws.at(".kiv-" + me + "-4.tmp"));
        fs::create_symlink("f.txt", ws.at(".kiv-" + me + "-6.tmp"));
        ws.write(".kiv-1-9.tmp", "keep");   // pid 1 lives (it is not this test)
        Result r = w.run(ws.path(), "f.txt");
        EXPECT_EQ(r.r.is_error, 0) << w.tool << ": " << r.text();
        EXPECT_EQ(read_file(ws.at("f.txt")), "new\n") << w.tool;
        for (const std::string &p : planted)
            EXPECT_FALSE(fs::exists(ws.at(p))) << w.tool << " " << p;
        std::set<std::string> names;
        for (const auto &e : fs::directory_iterator(ws.path()))
            names.insert(e.path().filename().string());
        std::string left;
        for (const std::string &name : names)
            left += name + " ";
        std::string want = ".kiv-1-9.tmp .kiv-" + me + "-4.tmp .kiv-" + me + "-6.tmp .kiv-x-1.tmp a.kiv-" + me +
                           "-3.tmp f.txt ";
        if (getpid() == 1)
            want = ".kiv-1-4.tmp .kiv-1-6.tmp .kiv-x-1.tmp a.kiv-1-3.tmp f.txt ";
        EXPECT_EQ(left, want) << w.tool;
    }
}

namespace {

// One generated case of the differential test below.
struct DiffCase {
    bool exists;
    std::string old_content, new_content;
    mode_t mode;
    uid_t uid;
    gid_t gid;
    std::vector<std::pair<std::string, std::string>> xattrs;
    bool acl;
    bool hard_link;   // a second name shares the file
    bool sym_link;    // the name written is a link to the file
};

DiffCase make_case(std::mt19937 &rng)
{
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    auto text = [&]() {
        std::string s;
        int n = pick(4) == 0 ? 0 : pick(3) == 0 ? 5000 + pick(70000) : pick(200);
        for (int i = 0; i < n; i++)
            s += pick(10) == 0 ? '\n' : static_cast<char>(pick(4) == 0 ? pick(256) : 'a' + pick(26));
        return s;
    };
    DiffCase c;
    c.exists = pick(5) != 0;
    c.old_content = text();
    c.new_content = text();
    const mode_t modes[] = {0644, 0600, 0444, 0755, 04755, 02755, 01777, 06711, 0640, 0000, 0222, 07777};
    c.mode = modes[pick(12)];
    const uid_t ids[] = {0, 65534, 1234};
    c.uid = ids[pick(3)];
    c.gid = ids[pick(3)];
    for (int i = pick(4); i > 0; i--)
        c.xattrs.push_back({"user.k" + std::to_string(pick(5)), text().substr(0, 64)});
    c.acl = pick(3) == 0;
    c.hard_link = c.exists && pick(6) == 0;
    c.sym_link = c.exists && !c.hard_link && pick(6) == 0;
    return c;
}

void set_up(const TempDir &ws, const DiffCase &c)
{
    if (!c.exists)
        return;
    std::string f = ws.write(c.sym_link ? "real.txt" : "f.txt", c.old_content);
    if (c.sym_link)
        fs::create_symlink("real.txt", ws.at("f.txt"));
    if (c.hard_link)
        fs::create_hard_link(f, ws.at("other.txt"));
    for (auto &[k, v] : c.xattrs)
        setxattr(f.c_str(), k.c_str(), v.data(), v.size(), 0);
    if (c.acl) {
        std::string cmd = "setfacl -m u:4321:r,g:4321:rw " + f;
        if (system(cmd.c_str()) != 0)
            ADD_FAILURE() << cmd;
    }
    if (chown(f.c_str(), c.uid, c.gid) != 0 || chmod(f.c_str(), c.mode) != 0)
        ADD_FAILURE() << "cannot set up " << f;
}

std::string sha_of(const std::string &s)
{
    char hex[65];
    sha256_hex(s.data(), s.size(), hex);
    return hex;
}

// What a write left: its answer, then every name with its bytes, mode,
// owner and attributes.
std::string outcome(const TempDir &ws, int rc, int err, mode_t mask = 07777)
{
    std::string out = rc == 0 ? "ok\n" : std::string("failed: ") + strerror(err) + "\n";
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(ws.path()))
        names.insert(e.path().filename().string());
    for (const std::string &n : names) {
        std::string p = ws.at(n);
        out += n + " " + mode_owner(p, mask) + " ";
        if (fs::is_symlink(p)) {
            out += "-> " + fs::read_symlink(p).string() + "\n";
            continue;
        }
        std::string bytes = read_file(p);
        out += std::to_string(bytes.size()) + " " + sha_of(bytes) + "\n" + xattrs_of(p);
    }
    return out;
}

// The write in place the tools used before the rename-over writer: open
// beneath the root (created 0666 less the umask), refuse anything but a
// regular file, truncate and write. Kept here only as the reference the
// differential test below compares against.
int write_in_place_beneath(const char *root, const char *path, const void *data, size_t len)
{
    if (!root || !path || !*path || (!data && len))
        return -1;
    int fd = plat_open_beneath(root, path, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY, 0666);
    if (fd < 0)
        return -1;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok) {
        int fl = fcntl(fd, F_GETFL);
        ok = fl >= 0 && fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == 0 && ftruncate(fd, 0) == 0;
    }
    if (ok)
        ok = safe_write_fd(fd, data, len) == 0;
    if (close(fd) != 0)
        ok = false;
    return ok ? 0 : -1;
}

} // namespace

// The rename-over write against the write in place it replaced, on the same
// generated cases (content, mode bits, owners, extended attributes, ACLs,
// missing targets, links), as root and as an ordinary user. They agree on
// everything but what the new path means to change: a hard link gets a file
// of its own, and a link as the last name is refused.
TEST(WriteFile, SameOutcomeAsTheWriteInPlaceOnGeneratedCases)
{
    if (geteuid() != 0 || system("command -v setfacl >/dev/null") != 0)
        GTEST_SKIP() << "needs root and setfacl";
    {
        TempDir probe;
        std::string f = probe.write("x", "");
        if (setxattr(f.c_str(), "user.k", "v", 1, 0) != 0)
            GTEST_SKIP() << "no user xattrs here";
    }
    std::mt19937 rng(20261227);
    int compared = 0, linked = 0, kept_mode = 0;
    for (int i = 0; i < 400; i++) {
        DiffCase c = make_case(rng);
        bool as_user = i % 3 == 2;
        TempDir before, after;
        for (const TempDir *ws : {&before, &after}) {
            ASSERT_EQ(chmod(ws->path().c_str(), 0777), 0);
            set_up(*ws, c);
        }
        auto run = [&](const TempDir &ws, bool old_path) {
            auto go = [&]() {
                errno = 0;
                int rc = old_path ? write_in_place_beneath(ws.path().c_str(), "f.txt", c.new_content.data(),
                                                           c.new_content.size())
                                  : safe_write_beneath(ws.path().c_str(), "f.txt", c.new_content.data(),
                                                       c.new_content.size());
                return std::to_string(rc) + " " + std::to_string(errno);
            };
            std::string got = as_user ? as_nobody(go) : go();
            return std::make_pair(std::stoi(got), std::stoi(got.substr(got.find(' ') + 1)));
        };
        auto [old_rc, old_err] = run(before, true);
        auto [new_rc, new_err] = run(after, false);
        // The kernel clears the set-id bits when an unprivileged user writes
        // a file in place; the new file is given them back.
        mode_t mask = as_user ? 01777 : 07777;
        std::string old_way = outcome(before, old_rc, old_err, mask), new_way = outcome(after, new_rc, new_err);
        std::string what = "case " + std::to_string(i) + (as_user ? " as 65534" : " as root") +
                           " mode " + std::to_string(c.mode) + (c.hard_link ? " hard link" : "") +
                           (c.sym_link ? " symlink" : "") + (c.exists ? "" : " new");
        if (c.sym_link) {
            // Written through before; now refused, the link and its file untouched.
            EXPECT_EQ(new_way.substr(0, new_way.find('\n')), "failed: Too many levels of symbolic links") << what;
            TempDir untouched;
            set_up(untouched, c);
            EXPECT_EQ(new_way.substr(new_way.find('\n') + 1), outcome(untouched, 0, 0).substr(3)) << what;
            linked++;
            continue;
        }
        if (c.hard_link && old_way.rfind("ok\n", 0) == 0) {
            // The other name kept the old bytes (unless the file had to be
            // written in place, as the write in place did).
            std::string other_before = read_file(before.at("other.txt")), other_after = read_file(after.at("other.txt"));
            EXPECT_EQ(other_before, c.new_content) << what;
            struct stat a, b;
            ASSERT_EQ(stat(after.at("f.txt").c_str(), &a), 0);
            ASSERT_EQ(stat(after.at("other.txt").c_str(), &b), 0);
            if (a.st_ino != b.st_ino) {
                EXPECT_EQ(other_after, c.old_content) << what;
                // Apart from the other name, the same.
                fs::remove(before.at("other.txt"));
                fs::remove(after.at("other.txt"));
                EXPECT_EQ(outcome(after, 0, 0, mask), outcome(before, 0, 0, mask)) << what;
                linked++;
                continue;
            }
        }
        EXPECT_EQ(outcome(after, new_rc, new_err, mask), old_way) << what;
        // The whole mode stays wherever the writer may set it: as root, or
        // as the owner in the file's group (elsewhere the file is written in
        // place, and the kernel's rule for that applies).
        struct stat st;
        if (c.exists && new_rc == 0 && (!as_user || (c.uid == kNobody && c.gid == kNobody))) {
            ASSERT_EQ(stat(after.at("f.txt").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, c.mode) << what;
            kept_mode++;
        }
        compared++;
    }
    EXPECT_GT(compared, 250);
    EXPECT_GT(linked, 20);
    EXPECT_GT(kept_mode, 100);
}

namespace {

std::string lsattr_of(const std::string &path)
{
    std::string cmd = "lsattr -d '" + path + "' 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    char buf[256] = "";
    if (!p || !fgets(buf, sizeof buf, p))
        buf[0] = '\0';
    if (p)
        pclose(p);
    std::string s = buf;
    return s.substr(0, s.find(' '));
}

} // namespace

// Inode flags: an immutable or append-only file is refused by every tool
// and stays as it is (also the flag); the flags a user sets for other
// reasons (no dump, no access times) stay with the replacement.
TEST(WriteFile, InodeFlagsAreKeptOrRefuse)
{
    TempDir probe;
    std::string p = probe.write("p", "");
    if (geteuid() != 0 || system(("chattr +d '" + p + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "needs root and a file system with inode flags";
    for (const Writer &w : kWriters) {
        TempDir ws;
        std::string imm = ws.write("imm.txt", "old\n"), app = ws.write("app.txt", "old\n"),
                    flags = ws.write("flags.txt", "old\n");
        ASSERT_EQ(system(("chattr +i '" + imm + "' && chattr +a '" + app + "' && chattr +dA '" + flags + "'").c_str()),
                  0);
        std::string imm_attr = lsattr_of(imm), app_attr = lsattr_of(app), flags_attr = lsattr_of(flags);
        Result r = w.run(ws.path(), "imm.txt");
        std::string tail = std::string(w.tool) == "apply_patch" ? " (nothing was written)" : "";
        EXPECT_EQ(r.text(), "error: cannot write imm.txt: Operation not permitted" + tail) << w.tool;
        r = w.run(ws.path(), "app.txt");
        EXPECT_EQ(r.text(), "error: cannot write app.txt: Operation not permitted") << w.tool;
        r = w.run(ws.path(), "flags.txt");
        EXPECT_EQ(r.r.is_error, 0) << w.tool << ": " << r.text();
        EXPECT_EQ(read_file(imm), "old\n") << w.tool;
        EXPECT_EQ(read_file(app), "old\n") << w.tool;
        EXPECT_EQ(read_file(flags), "new\n") << w.tool;
        EXPECT_EQ(lsattr_of(imm), imm_attr) << w.tool;
        EXPECT_EQ(lsattr_of(app), app_attr) << w.tool;
        EXPECT_EQ(lsattr_of(flags), flags_attr) << w.tool;
        EXPECT_EQ(tree_of(ws.path()).size(), 3u) << w.tool;
        EXPECT_EQ(system(("chattr -i '" + imm + "' && chattr -a '" + app + "'").c_str()), 0);
    }
}
