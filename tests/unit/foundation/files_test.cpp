/*
 * Runs the plat_ file functions against real folders, links, FIFOs and mounts rather than mocks.
 * The tests build their own TempDir tree and compare what comes back, mostly from tables of cases.
 * The workspace tests share Fixture, a folder whose links stay inside or lead out, and
 * run_open_cases plays one table of opens against it, by root path or by root descriptor. Steps
 * that change the process for good, a seccomp filter or a new mount namespace, happen inside
 * in_child, whose string result the parent compares; "SKIP" in that string means the environment
 * refused the setup.
 */
#include "foundation/files.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <map>
#include <string>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

using kivtest::in_child;
using kivtest::read_file;
using kivtest::TempDir;
namespace fs = std::filesystem;

TEST(Files, Realpath)
{
    TempDir t;
    fs::create_directories(t.at("src"));
    // The target is relative to the folder that holds the link, so this leads to the sibling src.
    fs::create_directory_symlink("src", t.at("link"));
    char out[4096];
    ASSERT_EQ(plat_realpath((t.path() + "/./src/../src/").c_str(), out, sizeof out), 0);
    EXPECT_EQ(std::string(out), t.at("src"));
    ASSERT_EQ(plat_realpath(t.at("link").c_str(), out, sizeof out), 0);
    EXPECT_EQ(std::string(out), t.at("src"));
    EXPECT_EQ(plat_realpath(t.at("missing").c_str(), out, sizeof out), -1);
    EXPECT_EQ(plat_realpath("", out, sizeof out), -1);
    EXPECT_EQ(plat_realpath(nullptr, out, sizeof out), -1);
    // The size counts the closing NUL: a path of n bytes fits in n + 1 and is refused at n, not
    // cut.
    size_t n = t.at("src").size();
    EXPECT_EQ(plat_realpath(t.at("src").c_str(), out, n + 1), 0);
    EXPECT_EQ(plat_realpath(t.at("src").c_str(), out, n), -1);
}

TEST(Files, PathWithin)
{
    // Containment goes by whole components of the text: /ws2 begins with /ws, but no slash
    // follows, so it is outside. A base that ends in a slash demands that slash, so /ws/ does not
    // hold /ws. An empty base accepts the empty path and absolute ones.
    struct Case { const char *base, *path; int want; } cases[] = {
        {"/ws", "/ws", 1}, {"/ws", "/ws/a", 1}, {"/ws", "/ws/a/b", 1},
        {"/ws", "/WS/a", 0},    // case matters
        {"/ws", "/ws2", 0}, {"/ws", "/w", 0}, {"/ws", "/ws\\a", 0},
        {"/ws/", "/ws/a", 1}, {"/ws/", "/ws", 0},
        {"/", "/anything", 1}, {"/", "/", 1}, {"/", "rel", 0},
        {"", "", 1}, {"", "/a", 1}, {"", "a", 0},
        {nullptr, "/a", 0}, {"/a", nullptr, 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(plat_path_within(c.base, c.path), c.want)
            << (c.base ? c.base : "(null)") << " holds " << (c.path ? c.path : "(null)");
}

TEST(Files, DirListing)
{
    TempDir t;
    t.write("d/file.txt", "x");
    fs::create_directories(t.at("d/sub"));
    fs::create_directory_symlink("sub", t.at("d/dirlink"));
    fs::create_symlink("nowhere", t.at("d/dangling"));
    // An entry that is neither folder, link nor regular file must still be listed, with both flags
    // 0.
    ASSERT_EQ(mkfifo(t.at("d/fifo").c_str(), 0600), 0);

    DirIter *it = plat_dir_open(t.at("d").c_str());
    ASSERT_NE(it, nullptr);
    // Directory order is not defined, so the entries go into a map and are compared as a whole.
    // That also catches extra names: "." and ".." would make the maps differ.
    std::map<std::string, std::pair<unsigned, unsigned>> got;
    while (const DirEntry *e = plat_dir_next(it))
        got[e->name] = {e->is_dir, e->is_link};
    plat_dir_close(it);
    // The pairs are is_dir, then is_link. A link to a folder counts as a link only, so dirlink is
    // {0, 1} and a caller that descends by is_dir does not follow it.
    std::map<std::string, std::pair<unsigned, unsigned>> want = {
        {"file.txt", {0, 0}}, {"sub", {1, 0}}, {"dirlink", {0, 1}},
        {"dangling", {0, 1}}, {"fifo", {0, 0}},
    };
    EXPECT_EQ(got, want);

    fs::create_directories(t.at("empty"));
    it = plat_dir_open(t.at("empty").c_str());
    ASSERT_NE(it, nullptr);
    EXPECT_EQ(plat_dir_next(it), nullptr);
    // Asking again after the end gives null again.
    EXPECT_EQ(plat_dir_next(it), nullptr);
    plat_dir_close(it);

    // A missing folder, a plain file and an empty path all give a null iterator, and the next and
    // close calls accept that null.
    EXPECT_EQ(plat_dir_open(t.at("missing").c_str()), nullptr);
    EXPECT_EQ(plat_dir_open(t.at("d/file.txt").c_str()), nullptr);
    EXPECT_EQ(plat_dir_open(""), nullptr);
    EXPECT_EQ(plat_dir_next(nullptr), nullptr);
    plat_dir_close(nullptr);
}

TEST(Files, Stat)
{
    TempDir t;
    t.write("f", "hello");
    fs::create_directories(t.at("d"));
    fs::create_symlink("f", t.at("l"));
    fs::create_symlink("d", t.at("ld"));
    ASSERT_EQ(mkfifo(t.at("p").c_str(), 0600), 0);
    // Links are described themselves, not their targets: ld leads to a folder, yet its dir flag is
    // 0 and its link flag is 1.
    struct Case { const char *name; int rc; unsigned dir, file, link; } cases[] = {
        {"f", 0, 0, 1, 0}, {"d", 0, 1, 0, 0}, {"l", 0, 0, 0, 1}, {"ld", 0, 0, 0, 1},
        {"p", 0, 0, 0, 0},   // neither file nor folder
        {"missing", -1, 0, 0, 0},
    };
    for (auto &c : cases) {
        FileStat st;
        // Junk in each byte first, so that a field the call leaves unset shows up as 0xAB bytes
        // instead of passing as a zero by luck. The failing row relies on this: the struct must be
        // cleared even when -1 is returned.
        memset(&st, 0xAB, sizeof st);
        EXPECT_EQ(plat_stat(t.at(c.name).c_str(), &st), c.rc) << c.name;
        EXPECT_EQ(st.is_dir, c.dir) << c.name;
        EXPECT_EQ(st.is_file, c.file) << c.name;
        EXPECT_EQ(st.is_link, c.link) << c.name;
        if (c.rc != 0) {
            EXPECT_EQ(st.size, 0u);
            EXPECT_EQ(st.mtime, 0.0);
        }
    }
    // The second entry is the modification time. 250000000 ns is a quarter of a second, which a
    // double holds exactly next to 1700000000, so a result cut to whole seconds would fail below.
    struct timespec ts[2] = {{1700000000, 250000000}, {1700000000, 250000000}};
    ASSERT_EQ(utimensat(AT_FDCWD, t.at("f").c_str(), ts, 0), 0);
    FileStat st;
    ASSERT_EQ(plat_stat(t.at("f").c_str(), &st), 0);
    EXPECT_EQ(st.size, 5u);
    EXPECT_DOUBLE_EQ(st.mtime, 1700000000.25);
}

TEST(Files, Rename)
{
    TempDir t;
    t.write("a", "new");
    t.write("b", "old");
    ASSERT_EQ(plat_rename(t.at("a").c_str(), t.at("b").c_str()), 0);
    EXPECT_FALSE(fs::exists(t.at("a")));
    EXPECT_EQ(read_file(t.at("b")), "new");
    // The first rename has already taken a away, so this one has no source.
    EXPECT_EQ(plat_rename(t.at("a").c_str(), t.at("c").c_str()), -1);
}

TEST(Files, RenameAcrossFileSystems)
{
    TempDir t;
    struct stat a, b;
    // Only a differing st_dev forces the move to copy; on one device the plain rename would
    // succeed and the test would prove nothing.
    if (stat(t.path().c_str(), &a) != 0 || stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "needs /dev/shm on another file system";
    // The process id keeps test processes running at the same time from sharing the name.
    std::string shm = "/dev/shm/kiv-rename-" + std::to_string(getpid());
    std::string src = t.write("src.sh", "#!/bin/sh\necho hi\n");
    // A mode that a newly created file would not get by default, so it can only arrive at the
    // target by being carried over.
    ASSERT_EQ(chmod(src.c_str(), 0751), 0);
    {
        // The temporary stream is closed at the end of the statement, so the old content is on
        // disk before the move has to replace it.
        std::ofstream(shm) << "old";
    }
    ASSERT_EQ(plat_rename(src.c_str(), shm.c_str()), 0);
    EXPECT_FALSE(fs::exists(src));
    EXPECT_EQ(read_file(shm), "#!/bin/sh\necho hi\n");
    struct stat st;
    ASSERT_EQ(stat(shm.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0751u);

    // Back again; nothing is left behind.
    ASSERT_EQ(plat_rename(shm.c_str(), t.at("moved").c_str()), 0);
    EXPECT_FALSE(fs::exists(shm));
    EXPECT_EQ(read_file(t.at("moved")), "#!/bin/sh\necho hi\n");
    // A work file left by the copy, or a source not removed, would show up as a second name here.
    std::vector<std::string> names;
    for (auto &e : fs::directory_iterator(t.path()))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"moved"}));
}

namespace {

// ws/ with a.txt, sub/b.txt and links; outside/ beside it with f.
struct Fixture {
    // ws and out are absolute paths inside this tree. The outside folder is a sibling of ws, so
    // one ".." too many is enough to reach it.
    TempDir t;
    std::string ws, out;
    Fixture()
    {
        ws = t.at("ws");
        out = t.at("outside");
        t.write("ws/a.txt", "A");
        t.write("ws/sub/b.txt", "B");
        t.write("outside/f", "F");
        // Two links that stay inside, one to a file and one to a folder.
        fs::create_symlink("sub/b.txt", ws + "/in_link");
        fs::create_directory_symlink("sub", ws + "/sublink");
        // Three ways out: an absolute target, a relative one, and a folder link through which
        // further names can be reached.
        fs::create_symlink(out + "/f", ws + "/out_abs");
        fs::create_symlink("../outside/f", ws + "/out_rel");
        fs::create_directory_symlink("../outside", ws + "/out_dir");
        // Targets that do not exist yet: an O_CREAT open that followed one of these two would make
        // a file outside the workspace.
        fs::create_symlink("../outside/new", ws + "/dangling_out");
        fs::create_symlink(out + "/new2", ws + "/dangling_abs");
        // This target is inside and also missing, so an O_CREAT open through the link creates
        // ws/new_in.txt. run_open_cases looks for that file at the end.
        fs::create_symlink("new_in.txt", ws + "/dangling_in");
        fs::create_symlink("nosuch/x", ws + "/dangling_nodir");
        fs::create_symlink("loop2", ws + "/loop1");
        fs::create_symlink("loop1", ws + "/loop2");
        // The target is inside but written as an absolute path. plat_resolve_in_workspace accepts
        // this link, while plat_open_beneath refuses it with EXDEV.
        fs::create_symlink(ws + "/a.txt", ws + "/abs_in");
        fs::create_directory_symlink(ws, t.at("wslink"));
    }
};

} // namespace

TEST(Files, ResolveInWorkspace)
{
    Fixture f;
    const std::string &ws = f.ws;
    // On success the result is the real path with links and dots worked out. The last component
    // may be missing, but its parent must exist: sub/new.txt resolves and nosuch/new.txt does not.
    // The same holds for ".." after a file, so a.txt/.. fails although the plain text would reduce
    // to the workspace.
    struct Case { std::string path; int rc; std::string want; } cases[] = {
        {"new.txt", 0, ws + "/new.txt"},
        {"sub/new.txt", 0, ws + "/sub/new.txt"},
        {"nosuch/new.txt", -1, ""},
        {"a.txt", 0, ws + "/a.txt"},
        {"", 0, ws},
        {".", 0, ws},
        {ws, 0, ws},
        {ws + "/sub/../a.txt", 0, ws + "/a.txt"},
        {"sublink/b.txt", 0, ws + "/sub/b.txt"},
        {"in_link", 0, ws + "/sub/b.txt"},
        {"abs_in", 0, ws + "/a.txt"},
        {"../x", -1, ""},
        {"../outside/f", -1, ""},
        {"sub/../../outside/f", -1, ""},
        {f.out + "/f", -1, ""},
        {ws + "2/a", -1, ""},
        {"out_abs", -1, ""},
        {"out_rel", -1, ""},
        {"out_dir/new", -1, ""},
        {"dangling_out", -1, ""},
        {"dangling_abs", -1, ""},
        {"dangling_nodir", -1, ""},
        {"loop1", -1, ""},
        // A dangling link inside names itself, so it can be removed or written.
        {"dangling_in", 0, ws + "/dangling_in"},
        {"a.txt/..", -1, ""},
        {"sub/..", 0, ws},
    };
    for (auto &c : cases) {
        char out[4096] = "";
        EXPECT_EQ(plat_resolve_in_workspace(ws.c_str(), c.path.c_str(), out, sizeof out), c.rc) << c.path;
        // The buffer's content is compared only on success; after a refusal this test expects
        // nothing of it.
        if (c.rc == 0) {
            EXPECT_EQ(std::string(out), c.want) << c.path;
        }
    }
}

TEST(Files, ResolveInWorkspaceEdges)
{
    Fixture f;
    char out[4096];
    // A workspace reached through a link resolves to real paths.
    ASSERT_EQ(plat_resolve_in_workspace(f.t.at("wslink").c_str(), "a.txt", out, sizeof out), 0);
    EXPECT_EQ(std::string(out), f.ws + "/a.txt");
    EXPECT_EQ(plat_resolve_in_workspace(f.t.at("nows").c_str(), "a.txt", out, sizeof out), -1);
    // The same size rule for a file that exists and one that does not. The path of "new" is the
    // workspace plus 4 bytes for "/new", so a size of exactly that leaves no room for the NUL.
    std::string want = f.ws + "/a.txt";
    EXPECT_EQ(plat_resolve_in_workspace(f.ws.c_str(), "a.txt", out, want.size() + 1), 0);
    EXPECT_EQ(plat_resolve_in_workspace(f.ws.c_str(), "a.txt", out, want.size()), -1);
    EXPECT_EQ(plat_resolve_in_workspace(f.ws.c_str(), "new", out, f.ws.size() + 4), -1);
    EXPECT_EQ(plat_resolve_in_workspace(f.ws.c_str(), nullptr, out, sizeof out), -1);
}

namespace {

// One open and its outcome, where err is the exact errno wanted. A null content skips the read,
// while an empty string demands that the file reads as empty, as a newly created one does.
struct OpenCase {
    const char *path;   // "@" stands for the workspace's absolute path
    int flags;
    int err;            // 0: opens
    const char *content;
};

// EXDEV marks paths that leave the root, the errno openat2 gives for resolving beneath a folder.
// An absolute path in the call is accepted when it lies under the root, but an absolute link
// target is not, hence abs_in. Rows run in order on one tree, and those with O_CREAT change it for
// the rows after them. The O_TRUNC row would empty outside/f if its link were followed.
const OpenCase kOpenCases[] = {
    {"a.txt", O_RDONLY, 0, "A"},
    {"sub/../a.txt", O_RDONLY, 0, "A"},
    {"@/a.txt", O_RDONLY, 0, "A"},
    {"@", O_RDONLY | O_DIRECTORY, 0, nullptr},
    {"in_link", O_RDONLY, 0, "B"},
    {"sublink/../a.txt", O_RDONLY, 0, "A"},
    {"in_link", O_RDONLY | O_NOFOLLOW, ELOOP, nullptr},
    {"../outside/f", O_RDONLY, EXDEV, nullptr},
    {"sub/../../outside/f", O_RDONLY, EXDEV, nullptr},
    {"out_abs", O_WRONLY, EXDEV, nullptr},
    {"out_rel", O_WRONLY | O_TRUNC, EXDEV, nullptr},
    {"out_dir/f", O_RDONLY, EXDEV, nullptr},
    {"out_dir/made", O_WRONLY | O_CREAT, EXDEV, nullptr},
    {"dangling_out", O_WRONLY | O_CREAT, EXDEV, nullptr},
    {"dangling_abs", O_WRONLY | O_CREAT, EXDEV, nullptr},
    {"abs_in", O_RDONLY, EXDEV, nullptr},
    {"loop1", O_RDONLY, ELOOP, nullptr},
    {"nosuch/x", O_RDONLY, ENOENT, nullptr},
    {"a.txt/x", O_RDONLY, ENOTDIR, nullptr},
    {"a.txt", O_WRONLY | O_CREAT | O_EXCL, EEXIST, nullptr},
    {"new.txt", O_RDWR | O_CREAT | O_EXCL, 0, ""},
    {"dangling_in", O_RDWR | O_CREAT, 0, ""},
};

// Runs the table, by root path or (by_fd) below the root opened once, where
// only relative paths are taken; returns what went wrong, one line per fault.
std::string run_open_cases(bool by_fd = false)
{
    std::string faults;
    // A fresh tree for each call, so new.txt with O_EXCL and the dangling link inside find nothing
    // left by an earlier run.
    Fixture f;
    // O_PATH gives a descriptor that only marks the folder as a starting point; it cannot be used
    // to read the folder.
    int root = by_fd ? open(f.ws.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
    for (const OpenCase &c : kOpenCases) {
        std::string p = c.path;
        // "@/a.txt" becomes the workspace path plus "/a.txt", and "@" alone the workspace itself.
        // With a descriptor as root these rows are left out, and the refusal of absolute paths is
        // checked after the loop.
        if (p[0] == '@') {
            if (by_fd)
                continue;
            p = f.ws + p.substr(1);
        }
        // Cleared so that an errno left by an earlier row cannot pass as this row's error.
        errno = 0;
        int fd = by_fd ? plat_open_beneath_fd(root, p.c_str(), c.flags, 0644)
                       : plat_open_beneath(f.ws.c_str(), p.c_str(), c.flags, 0644);
        // Saved at once, because building the messages below may change errno.
        int e = errno;
        if (c.err == 0 && fd < 0) {
            faults += std::string(c.path) + ": failed with " + strerror(e) + "\n";
        } else if (c.err != 0 && (fd >= 0 || e != c.err)) {
            // A refusal must also have the right reason: a descriptor and a different errno both
            // count as faults.
            faults += std::string(c.path) + ": wanted " + strerror(c.err) + ", got " +
                      (fd >= 0 ? "a descriptor" : strerror(e)) + "\n";
        } else if (fd >= 0) {
            // No row asks for O_CLOEXEC, so the function has to add it by itself.
            if (!(fcntl(fd, F_GETFD) & FD_CLOEXEC))
                faults += std::string(c.path) + ": not close-on-exec\n";
            if (c.content) {
                // Zeroed, and read one byte short, so the content always ends in a NUL.
                char buf[16] = {};
                ssize_t n = read(fd, buf, sizeof buf - 1);
                if (n < 0 || std::string(buf) != c.content)
                    faults += std::string(c.path) + ": read \"" + buf + "\"\n";
            }
        }
        // Descriptors from rows that should have been refused are closed too.
        if (fd >= 0)
            close(fd);
    }
    if (by_fd) {
        errno = 0;
        // This path lies inside the root, so only its being absolute can be the reason for EINVAL.
        if (plat_open_beneath_fd(root, (f.ws + "/a.txt").c_str(), O_RDONLY, 0) != -1 || errno != EINVAL)
            faults += "an absolute path below an open root was not refused\n";
        close(root);
    }
    // Nothing may have appeared or changed outside.
    std::vector<std::string> names;
    // The state on disk shows what return values hide, such as an open that fails only after it
    // has created or emptied the file.
    for (auto &e : fs::directory_iterator(f.out))
        names.push_back(e.path().filename().string());
    if (names != std::vector<std::string>{"f"})
        faults += "the outside folder changed\n";
    if (read_file(f.out + "/f") != "F")
        faults += "outside/f changed\n";
    if (!fs::exists(f.ws + "/new_in.txt"))
        faults += "the dangling link inside did not create its target\n";
    return faults;
}

} // namespace

TEST(Files, OpenBeneath)
{
    // An empty string means no faults, and a failure prints the whole list. Each call works on its
    // own Fixture.
    EXPECT_EQ(run_open_cases(), "");
    EXPECT_EQ(run_open_cases(true), "");
    Fixture f;
    EXPECT_EQ(plat_open_beneath(f.ws.c_str(), (f.out + "/f").c_str(), O_RDONLY, 0), -1);
    EXPECT_EQ(errno, EXDEV);
    EXPECT_EQ(plat_open_beneath(f.t.at("nows").c_str(), "a.txt", O_RDONLY, 0), -1);
    // The root named through a link: absolute paths in either spelling.
    int fd = plat_open_beneath(f.t.at("wslink").c_str(), (f.t.at("wslink") + "/a.txt").c_str(), O_RDONLY, 0);
    EXPECT_GE(fd, 0);
    if (fd >= 0)
        close(fd);
}

// The same table where the kernel refuses openat2 (ENOSYS), or keeps seeing
// a rename race (EAGAIN), so the component walk runs.
class OpenBeneathWithoutOpenat2 : public ::testing::TestWithParam<int> {};

// The parameter is the errno that openat2 is made to fail with. The filter cannot be taken off
// again, so it is installed in a child, and later tests keep the real system call.
TEST_P(OpenBeneathWithoutOpenat2, WalksInstead)
{
    const int refusal = GetParam();
    std::string got = kivtest::in_child([refusal]() -> std::string {
        // The kernel runs this program on each system call. It loads the architecture, and
        // anything but x86-64 meets the first ALLOW. Otherwise it loads the call number: openat2
        // falls through to the ERRNO return, other calls jump over it to the last ALLOW. The two
        // numbers that end a BPF_JUMP are instructions to skip when equal and when not, so adding
        // or removing a line means counting them again.
        struct sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(refusal) & SECCOMP_RET_DATA)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
        // Without the no-new-privileges bit the kernel refuses a filter from an unprivileged
        // process, so this call has to come first.
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0)
            return "SKIP";
        // A direct call proves the filter is active before the table runs. Unfiltered, a kernel
        // that has openat2 rejects the zero size with EINVAL, which is neither of the two
        // parameters.
        if (syscall(SYS_openat2, AT_FDCWD, ".", nullptr, 0) != -1 || errno != refusal)
            return "the filter did not take\n";
        return run_open_cases() + run_open_cases(true);
    });
    // The skip has to be raised in the parent, since the child reports through its string alone.
    if (got == "SKIP")
        GTEST_SKIP() << "seccomp is not available";
    EXPECT_EQ(got, "");
}

INSTANTIATE_TEST_SUITE_P(Files, OpenBeneathWithoutOpenat2, ::testing::Values(ENOSYS, EAGAIN),
                         [](const ::testing::TestParamInfo<int> &i) {
                             // These become the last part of the test names, as in
                             // Files/OpenBeneathWithoutOpenat2.WalksInstead/NoSyscall, in place of
                             // bare indexes.
                             return std::string(i.param == ENOSYS ? "NoSyscall" : "RenameRace");
                         });

namespace {

// A private mount namespace (a user namespace too when not privileged) with
// a tmpfs of size_kb at dir, for moves that cross file systems.
bool mount_tmpfs(const std::string &dir, int size_kb)
{
    // A privileged process succeeds here. Another one needs a user namespace of its own, in which
    // it holds the right to mount.
    if (unshare(CLONE_NEWNS) != 0) {
        // Read before the unshare: inside a new user namespace without a map, both calls return
        // the overflow id instead.
        uid_t uid = getuid();
        gid_t gid = getgid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return false;
        // An unprivileged process may write gid_map only after setgroups is denied, so this line
        // has to precede the maps.
        std::ofstream("/proc/self/setgroups") << "deny";
        // Maps the id to itself, for example "1000 1000 1", so files keep their owner as seen from
        // inside. The kernel takes a map in a single write, which the buffered stream delivers
        // when it is destroyed at the end of the statement.
        std::ofstream("/proc/self/uid_map") << uid << " " << uid << " 1";
        std::ofstream("/proc/self/gid_map") << gid << " " << gid << " 1";
    }
    std::string opts = "size=" + std::to_string(size_kb) + "k";
    // Making the whole mount tree private comes first, so that the new tmpfs does not spread to
    // the namespace the process came from.
    return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) == 0;
}

// Every entry below root with its kind, permission bits and content or
// link target, one per line in name order.
std::string listing(const std::string &root)
{
    std::vector<std::string> lines;
    // The iterator does not descend into linked folders by default, and lstat describes the link
    // itself, so links appear as single entries.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        struct stat st;
        if (lstat(it->path().c_str(), &st) != 0)
            continue;
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
        std::string l = it->path().lexically_relative(root).string() + " ";
        // FIFOs are sorted out before the last branch because opening one to read would wait for a
        // writer. That branch keeps only the first 20 bytes of a file, so two large files that
        // differ later look alike here.
        if (S_ISLNK(st.st_mode))
            l += "-> " + fs::read_symlink(it->path()).string();
        else if (S_ISDIR(st.st_mode))
            l += std::string("dir ") + mode;
        else if (S_ISFIFO(st.st_mode))
            l += std::string("fifo ") + mode;
        else
            l += std::string(mode) + " " + read_file(it->path().string()).substr(0, 20);
        lines.push_back(l);
    }
    // Whole lines are sorted, not paths: "sub dir 0710" comes before "sub/deeper" because a space
    // sorts before a slash.
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (auto &l : lines)
        out += l + "\n";
    return out;
}

// Each name is followed by a space, so an empty folder gives an empty string and one entry gives
// "moved ".
std::string names_in(const std::string &dir)
{
    std::vector<std::string> names;
    for (auto &e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    std::string out;
    for (auto &n : names)
        out += n + " ";
    return out;
}

} // namespace

// A folder moved to another file system is copied whole (links as links,
// modes kept) and then removed; a copy that fails midway (a full disk) is
// removed again and the source stays as it was.
TEST(Files, FolderMoveAcrossFileSystems)
{
    TempDir t;
    std::string src = t.at("tree");
    fs::create_directories(src + "/sub/deeper");
    t.write("tree/run.sh", "#!/bin/sh\necho hi\n");
    t.write("tree/sub/notes.txt", "notes");
    t.write("tree/sub/deeper/x", "x");
    fs::create_symlink("run.sh", src + "/link");
    fs::create_symlink("/nonexistent/target", src + "/dangling");
    ASSERT_EQ(mkfifo((src + "/pipe").c_str(), 0640), 0);
    // Permissions are set last: once deeper is 0500, an unprivileged process can no longer create
    // x in it. chmod is also free of the umask, so the modes are exact.
    chmod((src + "/run.sh").c_str(), 0751);
    chmod((src + "/sub/deeper").c_str(), 0500);   // no write permission: still copied
    chmod((src + "/sub").c_str(), 0710);
    chmod(src.c_str(), 0750);
    // Taken before the move and used later as the listing expected at the target.
    const std::string before = listing(src);

    std::string big = t.at("big");
    fs::create_directories(big);
    t.write("big/small", "small");
    t.write("big/large", std::string(600 * 1024, 'z'));   // beyond the 512 KiB disk
    const std::string big_before = listing(big);

    std::string mnt = t.at("mnt");
    fs::create_directories(mnt);
    // The namespace change would last for the rest of the process, so the moves happen in a child
    // and their results are gathered into one report.
    std::string got = in_child([&]() -> std::string {
        if (!mount_tmpfs(mnt, 512))
            return "SKIP";
        std::string r;
        if (plat_rename(src.c_str(), (mnt + "/moved").c_str()) != 0)
            return std::string("move failed: ") + strerror(errno);
        r += "source left: " + std::to_string(fs::exists(fs::symlink_status(src))) + "\n";
        r += listing(mnt + "/moved");
        // The errno reported must still be ENOSPC after the partial copy has been cleaned up.
        int rc = plat_rename(big.c_str(), (mnt + "/big").c_str());
        r += "big: " + std::to_string(rc) + " " + strerror(errno) + "\n";
        r += "big source: " + listing(big);
        // Only "moved" may be listed; any other name is a remnant of the failed copy.
        r += "on the disk: " + names_in(mnt) + "\n";
        // A link on its own moves as a link.
        fs::create_symlink("some target", t.at("lone"));
        rc = plat_rename(t.at("lone").c_str(), (mnt + "/lone").c_str());
        // symlink_status looks at the link itself. Its target does not exist, so a plain exists
        // would report 0 even if the link had been left behind.
        r += "link: " + std::to_string(rc) + " " + fs::read_symlink(mnt + "/lone").string() + " " +
             std::to_string(fs::exists(fs::symlink_status(t.at("lone")))) + "\n";
        // A folder cannot go into a file system mounted inside itself.
        fs::create_directories(t.at("self/m"));
        t.write("self/keep", "k");
        // This enters a further mount namespace, which starts as a copy of the current one.
        if (!mount_tmpfs(t.at("self/m"), 64))
            return "second mount failed";
        // The target is on another device but below the source, so a copy would walk into its own
        // output. The move must fail with EINVAL, leaving keep and m in place and the inner mount
        // empty.
        rc = plat_rename(t.at("self").c_str(), t.at("self/m/x").c_str());
        r += "into itself: " + std::to_string(rc) + " " + strerror(errno) + " " + names_in(t.at("self")) + "[" +
             names_in(t.at("self/m")) + "]\n";
        return r;
    });
    if (got == "SKIP")
        GTEST_SKIP() << "no private mount namespace";
    EXPECT_EQ(got, "source left: 0\n" + before + "big: -1 " + strerror(ENOSPC) + "\nbig source: " + big_before +
                       "on the disk: moved \n" + "link: 0 some target 0\n" +
                       "into itself: -1 " + strerror(EINVAL) + " keep m []\n");
    // Checks the snapshot against fixed text, since a mistake in listing itself would appear on
    // both sides of the comparison above. The blank line comes from the newline that ends run.sh
    // plus the one listing adds.
    EXPECT_EQ(before, "dangling -> /nonexistent/target\nlink -> run.sh\npipe fifo 0640\nrun.sh 0751 #!/bin/sh\necho hi\n\n"
                      "sub dir 0710\nsub/deeper dir 0500\nsub/deeper/x 0644 x\nsub/notes.txt 0644 notes\n");
}
