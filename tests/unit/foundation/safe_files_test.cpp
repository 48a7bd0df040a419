/*
 * Checks the file helpers on real temporary folders, above all that paths below a workspace's
 * .agent folder are not led elsewhere by links. Most tests plant files, links or FIFOs, call a
 * helper, then compare the return value, errno and the contents on disk, since a refused call must
 * also leave no trace. Other tests race threads over the same missing folders, or block system
 * calls in a child process to force the fallback for temporary files. The two folders used in many
 * tests stand for the workspace (ws) and the world outside it (out).
 */
#include "foundation/safe_files.h"

#include <cerrno>
#include <cstddef>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support.h"

namespace fs = std::filesystem;
using kivtest::read_file;
using kivtest::TempDir;
using kivtest::tree_of;

namespace {

// Opens a path as a store file and leaves "x\n" in it, so that a caller can tell from the contents
// which file was really reached. The error is saved before the write and the close, which could
// change errno.
int open_store(const std::string &path, int flags, int *err)
{
    errno = 0;
    int fd = safe_store_open(path.c_str(), flags, 0644);
    *err = errno;
    if (fd >= 0) {
        // The write is tried on read-only descriptors too, where it has to fail, so a failure is
        // reported only for the other modes.
        if (write(fd, "x\n", 2) != 2 && (flags & O_ACCMODE) != O_RDONLY)
            ADD_FAILURE() << "write failed";
        close(fd);
    }
    return fd;
}

} // namespace

// Links planted below a workspace's .agent folder: on the way, as the file,
// dangling, or pointing back inside. Each is refused and nothing outside
// changes; a FIFO never blocks the open.
TEST(SafeFiles, StoreOpenRefusesEveryLinkBelowAgent)
{
    // One planted obstacle: plant builds it in the workspace or points it at the outside folder,
    // rel is then opened with flags, and err is the errno expected with the -1.
    struct Case {
        const char *what;
        std::function<void(const TempDir &ws, const TempDir &out)> plant;
        const char *rel;
        int flags;
        int err;
    };
    const int append = O_WRONLY | O_APPEND | O_CREAT;
    const Case cases[] = {
        {".agent links out", [](auto &ws, auto &out) { fs::create_directory_symlink(out.path(), ws.at(".agent")); },
         ".agent/sessions/s.jsonl", append, ELOOP},
        {"sessions links out",
         [](auto &ws, auto &out) {
             fs::create_directories(ws.at(".agent"));
             fs::create_directory_symlink(out.at("sessions"), ws.at(".agent/sessions"));
         },
         ".agent/sessions/s.jsonl", append, ELOOP},
        {"the file links out",
         [](auto &ws, auto &out) {
             fs::create_directories(ws.at(".agent/sessions"));
             fs::create_symlink(out.at("target.txt"), ws.at(".agent/sessions/s.jsonl"));
         },
         ".agent/sessions/s.jsonl", append, ELOOP},
        {"the file dangles out",
         [](auto &ws, auto &out) {
             fs::create_directories(ws.at(".agent/sessions"));
             // The target does not exist, so an open with O_CREAT that followed the link would
             // create new.txt outside.
             fs::create_symlink(out.at("new.txt"), ws.at(".agent/sessions/s.jsonl"));
         },
         ".agent/sessions/s.jsonl", append, ELOOP},
        {"the file links inside",
         [](auto &ws, auto &) {
             ws.write("notes.txt", "mine\n");
             fs::create_directories(ws.at(".agent/metrics"));
             // A relative target is resolved from the folder that holds the link: two steps up
             // from .agent/metrics is the workspace itself. The link is refused even though it
             // does not leave the workspace.
             fs::create_symlink("../../notes.txt", ws.at(".agent/metrics/s.jsonl"));
         },
         ".agent/metrics/s.jsonl", append, ELOOP},
        {".agent links inside",
         [](auto &ws, auto &) {
             fs::create_directories(ws.at("real"));
             fs::create_directory_symlink("real", ws.at(".agent"));
         },
         ".agent/s.jsonl", append, ELOOP},
        {"a FIFO for reading",
         [](auto &ws, auto &) {
             fs::create_directories(ws.at(".agent"));
             // The FIFO has no writer, so an ordinary blocking open for reading would hang the
             // test here.
             ASSERT_EQ(mkfifo(ws.at(".agent/CURRENT").c_str(), 0644), 0);
         },
         ".agent/CURRENT", O_RDONLY, EINVAL},
        {"a folder as the file",
         [](auto &ws, auto &) { fs::create_directories(ws.at(".agent/x.jsonl")); }, ".agent/x.jsonl", O_RDONLY,
         EINVAL},
    };
    for (const Case &c : cases) {
        TempDir ws, out;
        out.write("target.txt", "precious\n");
        // Made before planting, so that the "sessions links out" case points at a real folder and
        // would succeed if the link were followed.
        fs::create_directories(out.at("sessions"));
        c.plant(ws, out);
        // Taken after planting, so the obstacle itself belongs to the expected state and only
        // changes made by the open show up.
        auto before = tree_of(out.path());
        auto ws_before = tree_of(ws.path());
        int err = 0;
        EXPECT_EQ(open_store(ws.at(c.rel), c.flags, &err), -1) << c.what;
        EXPECT_EQ(err, c.err) << c.what << ": " << strerror(err);
        EXPECT_EQ(tree_of(out.path()), before) << c.what;
        EXPECT_EQ(tree_of(ws.path()), ws_before) << c.what;
    }
}

TEST(SafeFiles, StoreOpenMakesFoldersAndTakesOtherPathsAsGiven)
{
    TempDir ws, out;
    int err = 0;
    // Inside: missing folders are made, the file created.
    ASSERT_GE(open_store(ws.at(".agent/metrics/s.jsonl"), O_WRONLY | O_APPEND | O_CREAT, &err), 0);
    EXPECT_EQ(read_file(ws.at(".agent/metrics/s.jsonl")), "x\n");
    // A workspace reached through a link is the user's own way in.
    fs::create_directory_symlink(ws.path(), out.at("ws-link"));
    // There is no O_CREAT here: the open succeeds only if the path through the link reaches the
    // file made above, and the second "x" confirms it.
    ASSERT_GE(open_store(out.at("ws-link/.agent/metrics/s.jsonl"), O_WRONLY | O_APPEND, &err), 0);
    EXPECT_EQ(read_file(ws.at(".agent/metrics/s.jsonl")), "x\nx\n");
    // Only the last ".agent" counts: the folders above it belong to the workspace.
    fs::create_directories(ws.at("sub"));
    // The link lies above .agent, so it is followed and the store is made in sub.
    fs::create_directory_symlink(ws.at("sub"), ws.at("deep"));
    ASSERT_GE(open_store(ws.at("deep/.agent/t.jsonl"), O_WRONLY | O_CREAT, &err), 0);
    EXPECT_EQ(read_file(ws.at("sub/.agent/t.jsonl")), "x\n");
    // Elsewhere (an explicit session file): links are followed, folders not made.
    out.write("target.txt", "");
    fs::create_symlink(out.at("target.txt"), out.at("mine.jsonl"));
    ASSERT_GE(open_store(out.at("mine.jsonl"), O_WRONLY | O_APPEND | O_CREAT, &err), 0);
    EXPECT_EQ(read_file(out.at("target.txt")), "x\n");
    EXPECT_EQ(open_store(out.at("no/such/f.jsonl"), O_WRONLY | O_CREAT, &err), -1);
    // Even the first missing folder must not have been made by the failed open.
    EXPECT_FALSE(kivtest::file_exists(out.at("no")));
    // ".agentx" and a file named ".agent" are no store.
    fs::create_directories(out.at(".agentx"));
    fs::create_symlink(out.at("target.txt"), out.at(".agentx/f"));
    ASSERT_GE(open_store(out.at(".agentx/f"), O_WRONLY | O_APPEND, &err), 0);
    fs::create_symlink(out.at("target.txt"), out.at(".agent"));
    ASSERT_GE(open_store(out.at(".agent"), O_WRONLY | O_APPEND, &err), 0);
    // Three appends reached the same target: through mine.jsonl, through .agentx/f and through the
    // link named .agent.
    EXPECT_EQ(read_file(out.at("target.txt")), "x\nx\nx\n");

    const char *leaf = nullptr;
    int inside = -1;
    std::string deep = out.at("a/b/c.txt");   // *leaf points into it
    // With 1 as second argument the missing folders are made outside a store as well, unlike in
    // safe_store_open; inside then tells the caller which kind of path it was.
    int fd = safe_store_parent(deep.c_str(), 1, &leaf, &inside);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_STREQ(leaf, "c.txt");
    EXPECT_EQ(inside, 0);
    EXPECT_TRUE(fs::is_directory(out.at("a/b")));
    // The path string may be gone once the call returns, so leaf is not looked at this time.
    fd = safe_store_parent(ws.at(".agent/sessions/attachments").c_str(), 1, &leaf, &inside);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(inside, 1);
    // None of these ends in a name that a file could have: empty, a trailing slash, or one of the
    // two dot entries.
    for (const char *bad : {"", "x/", "x/.", "x/.."})
        EXPECT_EQ(safe_store_parent(bad, 0, &leaf, &inside), -1) << bad;
}

TEST(SafeFiles, ReplaceRegularRefusesWhatIsNoFile)
{
    TempDir d, out;
    out.write("target.txt", "precious\n");
    fs::create_symlink(out.at("target.txt"), d.at("link"));
    fs::create_symlink(out.at("new.txt"), d.at("dangling"));
    ASSERT_EQ(mkfifo(d.at("fifo").c_str(), 0644), 0);
    d.write("file", "old\n");
    // The helper takes an open folder and a bare name, so one descriptor serves all the calls
    // below.
    int dir = open(d.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    const struct {
        const char *name;
        int err;
    } refused[] = {{"link", ELOOP}, {"dangling", ELOOP}, {"fifo", EINVAL}};
    for (const auto &r : refused) {
        // Cleared so that a value left by the previous name cannot pass for this one's error.
        errno = 0;
        EXPECT_EQ(safe_replace_regular(dir, r.name, "new\n", 4, 0644), -1) << r.name;
        EXPECT_EQ(errno, r.err) << r.name;
    }
    EXPECT_EQ(safe_replace_regular(dir, "file", "new\n", 4, 0644), 0);
    EXPECT_EQ(safe_replace_regular(dir, "fresh", "new\n", 4, 0644), 0);
    close(dir);
    EXPECT_EQ(read_file(d.at("file")), "new\n");
    EXPECT_EQ(read_file(d.at("fresh")), "new\n");
    EXPECT_TRUE(fs::is_symlink(d.at("link")));
    // The outside folder still holds just the one untouched file, so the dangling link did not
    // create new.txt either.
    EXPECT_EQ(tree_of(out.path()), (std::map<std::string, std::string>{{"target.txt", "precious\n"}}));
}

TEST(SafeFiles, DirOpenAtMakesFoldersWithTheModeGiven)
{
    TempDir d, out;
    int dir = open(d.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    // With a umask of 077 a folder wrongly made with 0777 would also come out as 0700, so the mask
    // is cleared to let the requested mode show. It belongs to the whole process and is put back
    // before the first assertion that could leave the test.
    mode_t old = umask(0);
    int fd = safe_dir_open_at(dir, "a/b", 1, 0700);
    umask(old);
    ASSERT_GE(fd, 0);
    close(fd);
    for (const char *p : {"a", "a/b"}) {
        struct stat st;
        ASSERT_EQ(stat(d.at(p).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
    }
    fs::create_directory_symlink(out.path(), d.at("a/out"));
    errno = 0;
    // The link sits in the middle of the path, so following it would create c in the outside
    // folder.
    EXPECT_EQ(safe_dir_open_at(dir, "a/out/c", 1, 0700), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_TRUE(fs::is_empty(out.path()));
    // The folder given stays open for the caller.
    EXPECT_EQ(fcntl(dir, F_GETFD), FD_CLOEXEC);
    close(dir);
}

// Threads that make the same folders at once: whichever loses the race to
// mkdirat must still open what the winner made, never fail with ENOENT.
TEST(SafeFiles, ConcurrentCreatorsAllOpenTheFolder)
{
    TempDir t;
    // A fresh root each round means that .agent, sessions and s1 are all missing again, giving the
    // threads three folders to race for.
    for (int round = 0; round < 200; round++) {
        std::string root = t.at("r" + std::to_string(round));
        ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
        constexpr int kThreads = 8;
        int errs[kThreads] = {};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; i++)
            threads.emplace_back([&, i] {
                int fd = safe_dir_open(root.c_str(), ".agent/sessions/s1", 1);
                // errno belongs to the thread, so it has to be saved here. Each thread writes only
                // its own slot and the slots are read after the joins, so no lock is needed.
                errs[i] = fd >= 0 ? 0 : errno;
                if (fd >= 0)
                    close(fd);
            });
        // All threads are joined before any assertion can return, because destroying a thread that
        // is still joinable ends the program.
        for (auto &th : threads)
            th.join();
        for (int i = 0; i < kThreads; i++)
            ASSERT_EQ(errs[i], 0) << "round " << round << " thread " << i << ": " << strerror(errs[i]);
    }
}

namespace {

// From now on, in this process, openat with O_TMPFILE fails with EOPNOTSUPP
// (a file system without unnamed files), or else linkat fails with EPERM
// (no /proc and no right to link by handle).
bool refuse(bool tmpfile)
{
#if defined(__x86_64__)
    // System call numbers differ between architectures, so the architecture is checked first and a
    // foreign one is let through. Jump counts start at the next instruction: a match on linkat
    // goes on to the EPERM line, another number skips that one line and is allowed.
    struct sock_filter no_link[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_linkat, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    // The flags are the third argument of openat, and arguments are 8 bytes each, hence the offset
    // 2 * 8 = 16. Only the bit particular to O_TMPFILE is tested, because O_TMPFILE also contains
    // O_DIRECTORY, and ordinary folder opens must keep working. A call other than openat skips
    // three lines, straight to the final allow.
    struct sock_filter no_tmpfile[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args) + 2 * 8),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 020000000, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EOPNOTSUPP & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    // The length counts instructions, not bytes.
    struct sock_fprog prog = tmpfile ? sock_fprog{static_cast<unsigned short>(std::size(no_tmpfile)), no_tmpfile}
                                     : sock_fprog{static_cast<unsigned short>(std::size(no_link)), no_link};
    // The order matters: without extra rights the kernel accepts a filter only after no_new_privs
    // is set. Neither can be undone, so this must run in a child process.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0;
#else
    (void)tmpfile;
    return false;
#endif
}

} // namespace

// Where a temporary file cannot be made unnamed, or not be linked once made,
// it gets a random name from the start: the write still replaces the file
// whole, keeps what the file was, and leaves no name behind.
TEST(SafeFiles, WritesWithoutUnnamedTemporaryFiles)
{
    // Round 0 refuses unnamed files, round 1 refuses linking them, and round 2 has no filter, so
    // the usual way must give the same results.
    for (int which = 0; which < 3; which++) {
        TempDir ws;
        std::string f = ws.write("f.txt", "old\n");
        // An unusual mode, so that keeping it cannot be confused with a default for new files.
        ASSERT_EQ(chmod(f.c_str(), 0751), 0);
        // The filter stays for the life of the process, so the child takes it along when it ends.
        // Its results come back as text and are checked in the parent.
        std::string got = kivtest::in_child([&]() -> std::string {
            if (which < 2 && !refuse(which == 0))
                return "no filter";
            int dfd = open(ws.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            std::string out;
            // The -1 gives no mode for the file that exists, which must keep its 0751; the two new
            // files get theirs from the call.
            out += std::to_string(safe_write_at(dfd, "f.txt", "new\n", 4, -1)) + " ";
            out += std::to_string(safe_write_at(dfd, "g.txt", "made\n", 5, 0640)) + " ";
            out += std::to_string(safe_replace_file(dfd, "h.txt", "store\n", 6, 0600));
            close(dfd);
            return out;
        });
        if (got == "no filter")
            GTEST_SKIP() << "cannot install a seccomp filter here";
        EXPECT_EQ(got, "0 0 0") << which;
        EXPECT_EQ(read_file(f), "new\n") << which;
        EXPECT_EQ(read_file(ws.at("g.txt")), "made\n") << which;
        EXPECT_EQ(read_file(ws.at("h.txt")), "store\n") << which;
        struct stat st;
        ASSERT_EQ(stat(f.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0751u) << which;
        ASSERT_EQ(stat(ws.at("g.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u) << which;
        ASSERT_EQ(stat(ws.at("h.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << which;
        // Exactly f.txt, g.txt and h.txt remain; a temporary file left behind would raise the
        // count.
        EXPECT_EQ(tree_of(ws.path()).size(), 3u) << which;
    }
}

// The temporary names: this build's and an older build's, nothing else.
TEST(SafeFiles, TemporaryNames)
{
    // The cases mark out the pattern: the whole name must match, the first part is decimal and
    // must fit 32 bits (4294967296 is one too many), and the second is not empty and takes
    // lower-case hex digits, so "2A" fails.
    const struct {
        const char *name;
        int is;
    } cases[] = {{".kiv-1-2.tmp", 1},     {".kiv-123-0a1b2c3d4e5f6789.tmp", 1}, {".kiv-1-.tmp", 0},
                 {".kiv--2.tmp", 0},      {".kiv-1-2.tmp~", 0},                 {"x.kiv-1-2.tmp", 0},
                 {".kiv-1-2A.tmp", 0},    {".kiv-a-2.tmp", 0},                  {".kiv-1-2-3.tmp", 0},
                 {".kiv-12345678901-2.tmp", 0}, {".kiv-4294967296-2.tmp", 0}, {"", 0}};
    for (const auto &c : cases)
        EXPECT_EQ(safe_is_temp_name(c.name), c.is) << c.name;
    EXPECT_EQ(safe_is_temp_name(nullptr), 0);
}
