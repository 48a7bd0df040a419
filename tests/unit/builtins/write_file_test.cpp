#include "builtins/write_file.h"

#include "builtins/apply_patch.h"
#include "builtins/file_tools.h"

#include <filesystem>
#include <string>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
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
    EXPECT_EQ(edit_file_exec(&env, c.get(), &r.r), 0);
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

std::string mode_owner(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return "missing";
    char buf[64];
    snprintf(buf, sizeof buf, "%04o %u:%u", static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned>(st.st_uid),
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
