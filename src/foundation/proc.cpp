#include "foundation/proc.h"

#include "foundation/console.h"
#include "foundation/files.h"
#include "foundation/handles.h"
#include "foundation/paths.h"
#include "foundation/thread.h"
#include "foundation/utf8.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <pthread.h>
#include <condition_variable>
#include <mutex>
#include <sys/stat.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/mount.h>
#include <linux/seccomp.h>
#include <memory>
#include <poll.h>
#include <sched.h>
#include <string>
#include <string_view>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <cstddef>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

constexpr unsigned kCloseRangeCloexec = 1U << 2;
constexpr long kSysLandlockAddRule = 445;
constexpr long kSysLandlockRestrictSelf = 446;
constexpr long kSysPidfdOpen = 434;
constexpr size_t kReadChunk = 65536;
constexpr size_t kFirstCapture = 4096;

const char kNoteTruncated[] = "\n...(output truncated)\n";
const char kNoteBackground[] = "\n[kiv: background processes left running were stopped]\n";
const char kNoteCancelled[] = "\n[kiv: cancelled]\n";
const char kDefaultConfineFail[] = "[kiv: sandbox unavailable; command not run]\n";

// What the child reports through the error pipe before it gives up.
enum ChildStage : int { STAGE_SETUP = 1, STAGE_CHDIR = 2, STAGE_CONFINE = 3, STAGE_EXEC = 4, STAGE_JOIN = 5 };
struct ChildError {
    int stage;
    int err;
};

std::string_view env_name(std::string_view entry)
{
    size_t eq = entry.find('=');
    return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

// Every process a job starts carries "KIV_JOB_<job>=1" in its environment, so
// one that moved to a session of its own (setsid, a daemon's double fork)
// is still found and stopped with the job. A mark this process inherited is
// not passed on: its job may be long gone and its id given to a new one.
constexpr char kJobMarkPrefix[] = "KIV_JOB_";

// The child's environment: the current one with every overridden name
// replaced (the last override of a name wins) or, for "NAME" alone, removed.
void build_env(const char *const *overrides, std::vector<std::string> &store, std::vector<char *> &ptrs)
{
    std::vector<std::string_view> ov;
    for (const char *const *o = overrides; *o; o++)
        if (**o && **o != '=')
            ov.push_back(*o);
    auto overridden = [&](std::string_view name) {
        for (std::string_view o : ov)
            if (env_name(o) == name)
                return true;
        return false;
    };
    for (char **e = environ; e && *e; e++)
        if (strncmp(*e, kJobMarkPrefix, sizeof kJobMarkPrefix - 1) != 0 && !overridden(env_name(*e)))
            store.emplace_back(*e);
    for (size_t i = 0; i < ov.size(); i++) {
        if (ov[i].find('=') == std::string_view::npos)
            continue;
        bool later = false;
        for (size_t j = i + 1; j < ov.size(); j++)
            if (env_name(ov[j]) == env_name(ov[i]))
                later = true;
        if (!later)
            store.emplace_back(ov[i]);
    }
    for (std::string &s : store)
        ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
}

constexpr int kJobMarkDigits = 10;

// Writes the digits of job into mark, which holds kJobMarkPrefix, ten
// digits and "=1". Async-signal-safe: the child calls it before exec.
void put_job_mark(char *mark, long job)
{
    char *d = mark + sizeof kJobMarkPrefix - 1;
    for (int i = kJobMarkDigits - 1; i >= 0; i--) {
        d[i] = static_cast<char>('0' + job % 10);
        job /= 10;
    }
}

std::string job_mark(long job)
{
    std::string m = std::string(kJobMarkPrefix) + std::string(kJobMarkDigits, '0') + "=1";
    put_job_mark(m.data(), job);
    return m;
}

// Does the process's environment (as it was started) carry the job's mark?
bool carries_job_mark(int proc_fd, const char *pid, long job)
{
    char path[48];
    snprintf(path, sizeof path, "%s/environ", pid);
    int fd = openat(proc_fd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const std::string want = job_mark(job);
    // Entries are NUL-terminated; keep the tail of each chunk so a mark that
    // spans two reads is still seen.
    char buf[8192];
    size_t have = 0;
    bool found = false;
    bool at_start = true;
    for (;;) {
        ssize_t n = read(fd, buf + have, sizeof buf - have);
        if (n <= 0)
            break;
        have += static_cast<size_t>(n);
        size_t start = 0;
        for (;;) {
            const char *nul = static_cast<const char *>(memchr(buf + start, '\0', have - start));
            if (!nul)
                break;
            size_t end = static_cast<size_t>(nul - buf);
            if (at_start && end - start == want.size() && memcmp(buf + start, want.data(), want.size()) == 0) {
                found = true;
                break;
            }
            at_start = true;
            start = end + 1;
        }
        if (found)
            break;
        if (start == 0 && have == sizeof buf) {
            // An entry longer than the buffer cannot be the mark: skip it.
            at_start = false;
            have = 0;
            continue;
        }
        memmove(buf, buf + start, have - start);
        have -= start;
    }
    close(fd);
    return found;
}

// Every process a job starts also carries the job in its soft limit of
// RLIMIT_LOCKS, a limit the kernel has not enforced since 2.4. Unlike the
// mark it survives a cleared environment (env -i) as well as a new session.
constexpr uint64_t kJobTagBase = 0x6b69760000000000ULL;

struct Limit64 {
    uint64_t cur, max;
};

uint64_t job_tag(long job)
{
    return kJobTagBase + static_cast<uint64_t>(job);
}

// In the child, before exec: only system calls. A hard limit below the tag
// (set by the user) leaves the child untagged.
void put_job_tag(long job)
{
    Limit64 old{}, nw{};
    if (syscall(SYS_prlimit64, 0, RLIMIT_LOCKS, nullptr, &old) != 0 || old.max < job_tag(job))
        return;
    nw.cur = job_tag(job);
    nw.max = old.max;
    syscall(SYS_prlimit64, 0, RLIMIT_LOCKS, &nw, nullptr);
}

// One read of /proc/<pid>/<leaf>, NUL-terminated; false when nothing came.
bool read_proc_file(int proc_fd, const char *pid, const char *leaf, char *buf, size_t cap)
{
    char path[48];
    snprintf(path, sizeof path, "%s/%s", pid, leaf);
    int fd = openat(proc_fd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n = read(fd, buf, cap - 1);
    close(fd);
    if (n <= 0)
        return false;
    buf[n] = '\0';
    return true;
}

// The soft RLIMIT_LOCKS of a process (also of a zombie), through prlimit or,
// for a process of another user, its world-readable limits file.
bool read_lock_limit(int proc_fd, const char *pid_name, long pid, uint64_t *value)
{
    Limit64 old{};
    if (syscall(SYS_prlimit64, pid, RLIMIT_LOCKS, nullptr, &old) == 0) {
        *value = old.cur;
        return true;
    }
    if (errno == ESRCH)
        return false;
    char buf[4096];
    if (!read_proc_file(proc_fd, pid_name, "limits", buf, sizeof buf))
        return false;
    const char *line = strstr(buf, "Max file locks");
    if (!line)
        return false;
    line += sizeof "Max file locks" - 1;
    while (*line == ' ')
        line++;
    if (strncmp(line, "unlimited", 9) == 0) {
        *value = ~0ULL;
        return true;
    }
    char *end = nullptr;
    *value = strtoull(line, &end, 10);
    return end != line;
}

// This process's own value: a tag it inherited names no job of its own.
uint64_t own_lock_limit()
{
    Limit64 old{};
    return syscall(SYS_prlimit64, 0, RLIMIT_LOCKS, nullptr, &old) == 0 ? old.cur : ~0ULL;
}

// The files execvp would try for prog, computed before the fork.
void exec_candidates(const char *prog, char *const *envp, std::vector<std::string> &out)
{
    if (strchr(prog, '/')) {
        out.emplace_back(prog);
        return;
    }
    const char *path = nullptr;
    for (char *const *e = envp; e && *e; e++)
        if (strncmp(*e, "PATH=", 5) == 0) {
            path = *e + 5;
            break;
        }
    std::string_view p = path ? path : "/bin:/usr/bin";
    for (;;) {
        size_t colon = p.find(':');
        std::string_view dir = p.substr(0, colon);
        std::string c(dir.empty() ? std::string_view(".") : dir);
        c += '/';
        c += prog;
        out.push_back(std::move(c));
        if (colon == std::string_view::npos)
            break;
        p.remove_prefix(colon + 1);
    }
}

// Code that runs on a stack of its own (a child cloned sharing memory) is
// not instrumented by the address sanitizer, which knows no such stack.
#define KIV_OWN_STACK __attribute__((no_sanitize("address")))

[[noreturn]] KIV_OWN_STACK void child_fail(int fd, int stage, int err)
{
    ChildError ce{stage, err};
    ssize_t w;
    do
        w = write(fd, &ce, sizeof ce);
    while (w < 0 && errno == EINTR);
    _exit(127);
}

KIV_OWN_STACK int move_high(int fd)
{
    return fd >= 0 && fd < 3 ? fcntl(fd, F_DUPFD_CLOEXEC, 3) : fd;
}

// Takes the capabilities in caps (bit n = capability n) out of the bounding
// set and the effective, permitted and inheritable sets (the ambient set
// follows). Runs in the child after no_new_privs: only system calls.
KIV_OWN_STACK bool drop_capabilities(uint64_t caps)
{
    if (caps == 0)
        return true;
    __user_cap_header_struct hdr = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2];
    if (syscall(SYS_capget, &hdr, data) != 0)
        return false;
    const bool may_shrink_bounding = (data[0].effective >> CAP_SETPCAP) & 1;
    for (int c = 0; c < 64; c++) {
        if (!((caps >> c) & 1))
            continue;
        int in_set = prctl(PR_CAPBSET_READ, c, 0, 0, 0);
        if (in_set < 0 && errno == EINVAL)
            continue;  // a capability this kernel does not know
        if (in_set < 0)
            return false;
        // Without CAP_SETPCAP the bounding set cannot shrink; with no_new_privs
        // and the permitted set cleared below, exec can never raise it again.
        if (in_set == 1 && prctl(PR_CAPBSET_DROP, c, 0, 0, 0) != 0 && (errno != EPERM || may_shrink_bounding))
            return false;
    }
    for (int i = 0; i < 2; i++) {
        const uint32_t keep = ~static_cast<uint32_t>(caps >> (32 * i));
        data[i].effective &= keep;
        data[i].permitted &= keep;
        data[i].inheritable &= keep;
    }
    if (syscall(SYS_capset, &hdr, data) != 0 || syscall(SYS_capget, &hdr, data) != 0)
        return false;
    for (int i = 0; i < 2; i++)
        if ((data[i].effective | data[i].permitted | data[i].inheritable) & static_cast<uint32_t>(caps >> (32 * i)))
            return false;
    return true;
}

// The system calls a confined child may not make, or may make only on
// itself: a session of its own (the job is its session, and a process that
// left it would outlive the kill at the end of the run), and every call that
// acts on another process by its id (resource limits, priorities, scheduling,
// another's memory), which would reach the agent or its other children.
struct SysRule {
    unsigned nr;
    enum Kind { DENY, PID_ARG0_SELF, PRIORITY, IOPRIO } kind;
};

// Appends one architecture's rules after the load of the call number; each
// rule's block ends in a return.
void add_rules(std::vector<sock_filter> &f, const SysRule *rules, size_t n)
{
    constexpr unsigned kErr = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
    constexpr unsigned kArg0 = offsetof(struct seccomp_data, args);      // low word on little-endian
    constexpr unsigned kArg1 = offsetof(struct seccomp_data, args) + 8;
    for (size_t i = 0; i < n; i++) {
        std::vector<sock_filter> b;
        switch (rules[i].kind) {
        case SysRule::DENY:
            b.push_back(BPF_STMT(BPF_RET | BPF_K, kErr));
            break;
        case SysRule::PID_ARG0_SELF:  // pid 0 names the caller
            b.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArg0));
            b.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1));
            b.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
            b.push_back(BPF_STMT(BPF_RET | BPF_K, kErr));
            break;
        case SysRule::PRIORITY:  // PRIO_PROCESS or PRIO_PGRP of the caller's own; never PRIO_USER
        case SysRule::IOPRIO: {  // IOPRIO_WHO_PROCESS or _PGRP of the caller's own; never _USER
            const unsigned lo = rules[i].kind == SysRule::PRIORITY ? 0 : 1;
            b.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArg0));
            b.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, lo, 1, 0));
            b.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, lo + 1, 0, 3));
            b.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArg1));
            b.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1));
            b.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
            b.push_back(BPF_STMT(BPF_RET | BPF_K, kErr));
            break;
        }
        }
        f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, rules[i].nr, 0, static_cast<unsigned char>(b.size())));
        f.insert(f.end(), b.begin(), b.end());
    }
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
}

// Built before the fork (it allocates); installed by the child.
std::vector<sock_filter> job_filter()
{
    std::vector<sock_filter> f;
#if defined(__x86_64__)
    // x32 calls carry bit 30; cleared, they share the numbers below but for
    // the two x32-only numbers of process_vm_readv and _writev.
    constexpr unsigned kX32Bit = 0x40000000U;
    static const SysRule k64[] = {
        {112, SysRule::DENY},           // setsid
        {310, SysRule::DENY},           // process_vm_readv
        {311, SysRule::DENY},           // process_vm_writev
        {539, SysRule::DENY},           // process_vm_readv, x32
        {540, SysRule::DENY},           // process_vm_writev, x32
        {302, SysRule::PID_ARG0_SELF},  // prlimit64
        {142, SysRule::PID_ARG0_SELF},  // sched_setparam
        {144, SysRule::PID_ARG0_SELF},  // sched_setscheduler
        {203, SysRule::PID_ARG0_SELF},  // sched_setaffinity
        {314, SysRule::PID_ARG0_SELF},  // sched_setattr
        {141, SysRule::PRIORITY},       // setpriority
        {251, SysRule::IOPRIO},         // ioprio_set
    };
    static const SysRule k32[] = {
        {66, SysRule::DENY},            // setsid
        {347, SysRule::DENY},           // process_vm_readv
        {348, SysRule::DENY},           // process_vm_writev
        {340, SysRule::PID_ARG0_SELF},  // prlimit64
        {154, SysRule::PID_ARG0_SELF},  // sched_setparam
        {156, SysRule::PID_ARG0_SELF},  // sched_setscheduler
        {241, SysRule::PID_ARG0_SELF},  // sched_setaffinity
        {351, SysRule::PID_ARG0_SELF},  // sched_setattr
        {97, SysRule::PRIORITY},        // setpriority
        {289, SysRule::IOPRIO},         // ioprio_set
    };
    std::vector<sock_filter> a64, a32;
    a64.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)));
    a64.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, ~kX32Bit));
    add_rules(a64, k64, sizeof k64 / sizeof k64[0]);
    a32.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)));
    add_rules(a32, k32, sizeof k32 / sizeof k32[0]);
    f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)));
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, static_cast<unsigned char>(a64.size())));
    f.insert(f.end(), a64.begin(), a64.end());
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_I386, 0, static_cast<unsigned char>(a32.size())));
    f.insert(f.end(), a32.begin(), a32.end());
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)));
#endif
    return f;
}

// In the child: only the system call.
KIV_OWN_STACK bool install_filter(const std::vector<sock_filter> &f)
{
    if (f.empty())
        return true;
    struct sock_fprog prog = {static_cast<unsigned short>(f.size()), const_cast<sock_filter *>(f.data())};
    return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0;
}

bool write_all(const char *path, const char *text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    size_t n = strlen(text);
    ssize_t w = write(fd, text, n);
    close(fd);
    return w == static_cast<ssize_t>(n);
}

bool set_readonly(int dirfd, const char *path, unsigned flags)
{
    struct mount_attr attr;
    memset(&attr, 0, sizeof attr);
    attr.attr_set = MOUNT_ATTR_RDONLY;
    return syscall(SYS_mount_setattr, dirfd, path, flags, &attr, sizeof attr) == 0;
}

// Builds the child's private view of the file system (see ProcWall). Only
// system calls: it runs between fork and exec. Must come before Landlock,
// which forbids every change of mounts.
bool build_wall(const ProcWall *w)
{
    if (w->join_mnt_fd >= 0) {
        // The user namespace first: its owner may then enter its mount namespace.
        if (w->user_ns && setns(w->join_user_fd, CLONE_NEWUSER) != 0)
            return false;
        return setns(w->join_mnt_fd, CLONE_NEWNS) == 0;
    }
    if (w->user_ns) {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return false;
        // A process that changed its ids is not dumpable and may not write
        // its own maps; nothing it holds is opened to others by this.
        if (prctl(PR_GET_DUMPABLE) != 1)
            prctl(PR_SET_DUMPABLE, 1);
        if ((!write_all("/proc/self/setgroups", "deny") && errno != ENOENT) ||
            !write_all("/proc/self/uid_map", w->uid_map) || !write_all("/proc/self/gid_map", w->gid_map))
            return false;
    } else if (unshare(CLONE_NEWNS) != 0) {
        return false;
    }
    // Nothing done here may reach the agent's view of the mounts.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    // Copies of the writable trees are taken before everything turns
    // read-only, then put back in place.
    constexpr int kMaxWritable = 8;
    int trees[kMaxWritable];
    int ntrees = 0;
    bool ok = true;
    for (const char *const *p = w->writable; p && *p && ok; p++) {
        if (ntrees == kMaxWritable)
            ok = false;
        else if ((trees[ntrees] = static_cast<int>(syscall(SYS_open_tree, AT_FDCWD, *p,
                                                           OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE))) < 0)
            ok = false;
        else
            ntrees++;
    }
    ok = ok && set_readonly(AT_FDCWD, "/", AT_RECURSIVE);
    for (int i = 0; i < ntrees; i++) {
        if (ok && syscall(SYS_move_mount, trees[i], "", AT_FDCWD, w->writable[i], MOVE_MOUNT_F_EMPTY_PATH) != 0)
            ok = false;
        close(trees[i]);
    }
    for (const char *const *p = w->readonly; p && *p && ok; p++)
        ok = mount(*p, *p, nullptr, MS_BIND | MS_REC, nullptr) == 0 && set_readonly(AT_FDCWD, *p, AT_RECURSIVE);
    for (const char *const *p = w->hidden_dirs; p && *p && ok; p++)
        ok = mount("kiv-hidden", *p, "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=4k,mode=0500") == 0;
    for (const char *const *p = w->hidden_files; p && *p && ok; p++)
        ok = mount("/dev/null", *p, nullptr, MS_BIND, nullptr) == 0;
    return ok;
}

// Everything a child needs, prepared before the fork.
struct ChildCtx {
    int errfd;
    int std_fds[3];
    const char *dir;
    const ProcConfine *confine;
    const std::vector<sock_filter> *filter;
    char *const *argv;
    char *const *envp;
    char *const *cands;
    size_t ncands;
    pid_t agent;      // the process that forks, for the parent-death check
    char *stacks;     // two stacks for the processes of a PID namespace
    size_t stack_size;
    int status_fd;    // in the namespace's first process: where the shell's status goes
    int leader_fd;    // and a pidfd of the leader outside, which it outlives only after the shell
    // A namespace prepared ahead (see Spare): joined instead of made.
    int spare_user_fd;
    int spare_mnt_fd;
    int spare_pid_fd;
    int agent_fd;     // a pidfd of the agent, for the parent-death check
    pid_t shell_pid;  // the shell, as the joining process started it
};

constexpr size_t kChildStack = 256 * 1024;

// Closes every descriptor but keep_a and keep_b: a process that stays
// holds no copy of the agent's pipes and sockets. Only system calls.
KIV_OWN_STACK void close_all_but(int keep_a, int keep_b)
{
    int lo = keep_a < keep_b ? keep_a : keep_b;
    int hi = keep_a < keep_b ? keep_b : keep_a;
    int from = 0;
    for (int k : {lo, hi}) {
        if (k < from)
            continue;
        if (k > from)
            syscall(SYS_close_range, static_cast<unsigned>(from), static_cast<unsigned>(k - 1), 0U);
        from = k + 1;
    }
    syscall(SYS_close_range, static_cast<unsigned>(from), ~0U, 0U);
}

// Every signal back to its default action. Only system calls.
KIV_OWN_STACK void default_signals()
{
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; sig++)
        if (sig != SIGKILL && sig != SIGSTOP)
            sigaction(sig, &dfl, nullptr);
}

// The rest of the child, in the process that execs: folder, confinement, exec.
[[noreturn]] KIV_OWN_STACK void child_exec(ChildCtx *c)
{
    const int errfd = c->errfd;
    const ProcConfine *confine = c->confine;
    if (c->dir && *c->dir && chdir(c->dir) != 0)
        child_fail(errfd, STAGE_CHDIR, errno);
    // Landlock looks for rules on the way up from a file but skips mount
    // points, so the rule on the old /proc does not cover the command's own.
    if (confine && confine->wall && confine->proc_rights) {
        struct __attribute__((packed)) {
            uint64_t allowed_access;
            int32_t parent_fd;
        } rule = {confine->proc_rights, open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC)};
        if (rule.parent_fd < 0 || syscall(kSysLandlockAddRule, confine->ruleset_fd, 1, &rule, 0) != 0)
            child_fail(errfd, STAGE_CONFINE, errno);
        close(rule.parent_fd);
    }
    if (confine) {
        if (confine->ruleset_fd < 0)
            child_fail(errfd, STAGE_CONFINE, EBADF);
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
            child_fail(errfd, STAGE_CONFINE, errno);
        if (!drop_capabilities(confine->drop_caps))
            child_fail(errfd, STAGE_CONFINE, errno ? errno : EPERM);
        if (!install_filter(*c->filter))
            child_fail(errfd, STAGE_CONFINE, errno);
        if (syscall(kSysLandlockRestrictSelf, confine->ruleset_fd, 0) != 0)
            child_fail(errfd, STAGE_CONFINE, errno);
    }
    // Only 0-2 survive the exec; the error pipe closes with it.
    if (syscall(SYS_close_range, 3U, ~0U, kCloseRangeCloexec) != 0) {
        long max = sysconf(_SC_OPEN_MAX);
        if (max < 0 || max > 65536)
            max = 65536;
        for (int fd = 3; fd < max; fd++)
            fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    int err = ENOENT;
    bool saw_eacces = false;
    for (size_t i = 0; i < c->ncands; i++) {
        execve(c->cands[i], c->argv, c->envp);
        err = errno;
        if (err == EACCES)
            saw_eacces = true;
        else if (err != ENOENT && err != ENOTDIR && err != ESTALE && err != ENODEV && err != ETIMEDOUT)
            break;
    }
    if (saw_eacces && (err == ENOENT || err == ENOTDIR))
        err = EACCES;
    child_fail(errfd, STAGE_EXEC, err);
}

KIV_OWN_STACK int shell_entry(void *arg)
{
    child_exec(static_cast<ChildCtx *>(arg));
}

// The first process of the command's PID namespace: it mounts the
// namespace's /proc, starts the shell and then reaps whatever is handed to
// it. When it ends, the kernel ends everything else in the namespace.
// Its memory is the agent's as forked, so it is never dumpable: nothing in
// the namespace may read it.
KIV_OWN_STACK int init_entry(void *arg)
{
    ChildCtx *c = static_cast<ChildCtx *>(arg);
    const int errfd = c->errfd;
    // Ends with the leader outside (which ends with the agent) while the
    // shell runs; the leader may have gone before the signal was asked for.
    struct pollfd leader = {c->leader_fd, POLLIN, 0};
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || c->leader_fd < 0 || poll(&leader, 1, 0) != 0)
        _exit(127);
    if (prctl(PR_SET_DUMPABLE, 0) != 0)
        child_fail(errfd, STAGE_CONFINE, errno);
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_RDONLY, nullptr) != 0)
        child_fail(errfd, STAGE_CONFINE, errno);
    // The shell shares this memory until its exec; this process waits meanwhile.
    pid_t sh = static_cast<pid_t>(clone(shell_entry, c->stacks + 2 * c->stack_size, CLONE_VM | CLONE_VFORK | SIGCHLD, c));
    if (sh < 0)
        child_fail(errfd, STAGE_CONFINE, errno);
    close_all_but(c->status_fd, c->leader_fd);
    for (;;) {
        int st = 0;
        pid_t p = waitpid(-1, &st, __WALL);
        if (p < 0 && errno == EINTR)
            continue;
        if (p < 0)
            break;
        if (p == sh) {
            // The shell's end is the command's end; what it left running
            // is the runner's to let finish or stop. With nothing left this
            // process ends now, and the leader waits for that: the runner
            // then finds no one still there.
            int report[2] = {st, 1};
            for (;;) {
                int z;
                pid_t q = waitpid(-1, &z, WNOHANG | __WALL);
                if (q > 0 || (q < 0 && errno == EINTR))
                    continue;
                report[1] = q < 0 ? 1 : 0;
                break;
            }
            prctl(PR_SET_PDEATHSIG, 0);
            ssize_t w;
            do
                w = write(c->status_fd, report, sizeof report);
            while (w < 0 && errno == EINTR);
            close(c->status_fd);
            if (report[1])
                _exit(0);
        }
    }
    _exit(0);
}

// Puts the command in a PID namespace of its own, with its own /proc in a
// mount namespace of its own on top of the joined view: nothing inside can
// name a process outside, and when this process or the agent dies so does
// everything inside. This process stays outside as the job's leader and
// ends with the shell's status; it never returns.
[[noreturn]] void enter_own_pids(ChildCtx *c)
{
    const int errfd = c->errfd;
    // The forking thread blocks until this process ends, so the signal
    // comes only with the agent's death.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != c->agent)
        _exit(127);
    int status[2];
    if (pipe2(status, O_CLOEXEC) != 0)
        child_fail(errfd, STAGE_CONFINE, errno);
    c->status_fd = status[1];
    c->leader_fd = static_cast<int>(syscall(kSysPidfdOpen, getpid(), 0));
    pid_t init = static_cast<pid_t>(clone(init_entry, c->stacks + c->stack_size,
                                          CLONE_VM | CLONE_NEWPID | CLONE_NEWNS | SIGCHLD, c));
    if (init < 0)
        child_fail(errfd, STAGE_CONFINE, errno);
    close_all_but(status[0], status[0]);
    int report[2] = {0, 0};  // the shell's wait status; whether nothing else is left
    ssize_t n;
    do
        n = read(status[0], report, sizeof report);
    while (n < 0 && errno == EINTR);
    const bool whole = n == static_cast<ssize_t>(sizeof report);
    int reaped;
    while (waitpid(init, &reaped, whole && report[1] ? 0 : WNOHANG) < 0 && errno == EINTR) {
    }
    if (!whole)
        _exit(127);
    const int st = report[0];
    _exit(WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : 1);
}

// The start of every child: a session of its own (the job), default
// signals, the standard descriptors. Only system calls.
KIV_OWN_STACK void child_setup(ChildCtx *c)
{
    default_signals();
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    c->errfd = move_high(c->errfd);
    const int errfd = c->errfd;
    int src[3];
    for (int i = 0; i < 3; i++) {
        src[i] = move_high(c->std_fds[i]);
        if (c->std_fds[i] >= 0 && src[i] < 0)
            child_fail(errfd, STAGE_SETUP, errno);
    }
    for (int i = 0; i < 3; i++) {
        if (src[i] < 0) {
            close(i);
            continue;
        }
        if (dup2(src[i], i) < 0)
            child_fail(errfd, STAGE_SETUP, errno);
    }
}

// Runs in the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void child_main(ChildCtx *c)
{
    setsid();
    put_job_tag(getpid());
    child_setup(c);
    const int errfd = c->errfd;
    // The folder is entered after the wall is up, so it is the writable copy.
    if (c->confine && c->confine->wall) {
        if (!build_wall(c->confine->wall))
            child_fail(errfd, STAGE_CONFINE, errno);
        enter_own_pids(c);
    }
    child_exec(c);
}

// The shell of a command in a prepared namespace: the agent's own child
// (started by the joining process on its behalf), the job's leader.
KIV_OWN_STACK int spare_shell_entry(void *arg)
{
    ChildCtx *c = static_cast<ChildCtx *>(arg);
    setsid();
    // Its parent is the agent's thread that waits for it.
    struct pollfd agent = {c->agent_fd, POLLIN, 0};
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || poll(&agent, 1, 0) != 0)
        _exit(127);
    child_setup(c);
    child_exec(c);
}

// Joins the view and the prepared namespace, then starts the shell as the
// agent's child. Shares the agent's memory until it ends, which the agent
// waits for (it ends once the shell has exec'd): only system calls.
KIV_OWN_STACK int join_entry(void *arg)
{
    ChildCtx *c = static_cast<ChildCtx *>(arg);
    // The user namespace first: its owner may then enter the others.
    if ((c->spare_user_fd >= 0 && setns(c->spare_user_fd, CLONE_NEWUSER) != 0) ||
        setns(c->spare_mnt_fd, CLONE_NEWNS) != 0 || setns(c->spare_pid_fd, CLONE_NEWPID) != 0)
        child_fail(c->errfd, STAGE_JOIN, errno);
    pid_t sh = static_cast<pid_t>(
        clone(spare_shell_entry, c->stacks + 2 * c->stack_size, CLONE_VM | CLONE_VFORK | CLONE_PARENT | SIGCHLD, c));
    if (sh < 0)
        child_fail(c->errfd, STAGE_JOIN, errno);
    c->shell_pid = sh;
    _exit(0);
}

// A PID namespace with its /proc, in a mount namespace of its own on top of
// the kept view, made ahead of the command that will use it: its first
// process only reaps what is handed to it until the runner ends it, which
// ends everything inside. Made by a thread of its own, the parent of every
// such first process, so they end with the agent.
struct Spare {
    pid_t init = 0;
    int pid_fd = -1;
    int mnt_fd = -1;
    std::string key;  // the kept view's namespaces it was made on, by inode;
    int src_user_fd = -1;  // held open, so no later view gets those inodes
    int src_mnt_fd = -1;
    void drop()
    {
        for (int *fd : {&pid_fd, &mnt_fd, &src_user_fd, &src_mnt_fd}) {
            if (*fd >= 0)
                close(*fd);
            *fd = -1;
        }
        init = 0;
        key.clear();
    }
};

struct SpareOrder {
    std::string key;
    int user_fd = -1;
    int mnt_fd = -1;
};

struct SpareMake {
    int user_fd, mnt_fd;
    int ready_fd;
    int agent_fd;
    char *stack;
    pid_t init;
};

KIV_OWN_STACK int spare_init_entry(void *arg)
{
    SpareMake *m = static_cast<SpareMake *>(arg);
    setsid();
    struct pollfd agent = {m->agent_fd, POLLIN, 0};
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || poll(&agent, 1, 0) != 0)
        _exit(1);
    default_signals();
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_SETMASK, &chld, nullptr);
    // Its memory is the agent's as copied: nothing inside may read it.
    if (prctl(PR_SET_DUMPABLE, 0) != 0 ||
        mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_RDONLY, nullptr) != 0)
        _exit(1);
    close_all_but(m->ready_fd, m->ready_fd);
    const char ok = 1;
    if (write(m->ready_fd, &ok, 1) != 1)
        _exit(1);
    close(m->ready_fd);
    for (;;) {
        int st;
        while (waitpid(-1, &st, WNOHANG | __WALL) > 0) {
        }
        sigwaitinfo(&chld, nullptr);
    }
}

// Shares the making thread's memory until it ends: only system calls.
KIV_OWN_STACK int spare_join_entry(void *arg)
{
    SpareMake *m = static_cast<SpareMake *>(arg);
    if ((m->user_fd >= 0 && setns(m->user_fd, CLONE_NEWUSER) != 0) || setns(m->mnt_fd, CLONE_NEWNS) != 0)
        _exit(1);
    pid_t init = static_cast<pid_t>(clone(spare_init_entry, m->stack + 2 * kChildStack,
                                          CLONE_NEWPID | CLONE_NEWNS | CLONE_PARENT | SIGCHLD, m));
    m->init = init > 0 ? init : 0;
    _exit(0);
}

std::mutex g_spare_mu;
// Never destroyed: the making thread waits on it until the program ends.
std::condition_variable &g_spare_cv = *new std::condition_variable;
// One ready namespace for each of the last two views (read-only and
// workspace commands have views of their own).
Spare g_spares[2];
int g_spare_next = 0;  // the slot given up when both hold one
SpareOrder g_order;
bool g_ordered = false;
bool g_spare_thread = false;
std::vector<pid_t> g_spent;

// A process forked from the agent has no making thread and none of its
// namespaces: it starts with none of this.
void spare_before_fork()
{
    g_spare_mu.lock();
}
void spare_after_fork_parent()
{
    g_spare_mu.unlock();
}
void spare_after_fork_child()
{
    for (Spare &sp : g_spares)
        sp.drop();
    if (g_order.user_fd >= 0)
        close(g_order.user_fd);
    if (g_order.mnt_fd >= 0)
        close(g_order.mnt_fd);
    g_order = SpareOrder();
    g_ordered = false;
    g_spare_thread = false;
    g_spent.clear();
    g_spare_mu.unlock();
}

void end_init(pid_t init)
{
    kill(init, SIGKILL);
    int st;
    while (waitpid(init, &st, __WALL) < 0 && errno == EINTR) {
    }
}

Spare make_spare(const SpareOrder &o)
{
    Spare sp;
    static std::unique_ptr<char[]> stack(new (std::nothrow) char[3 * kChildStack]);
    int ready[2];
    if (!stack || pipe2(ready, O_CLOEXEC) != 0)
        return sp;
    SpareMake m{o.user_fd, o.mnt_fd, ready[1], static_cast<int>(syscall(kSysPidfdOpen, getpid(), 0)), stack.get(), 0};
    pid_t x = m.agent_fd < 0 ? -1
                             : static_cast<pid_t>(clone(spare_join_entry, stack.get() + kChildStack,
                                                        CLONE_VM | CLONE_VFORK | SIGCHLD, &m));
    if (x > 0) {
        int st;
        while (waitpid(x, &st, 0) < 0 && errno == EINTR) {
        }
    }
    close(ready[1]);
    if (m.agent_fd >= 0)
        close(m.agent_fd);
    char ok = 0;
    ssize_t n = -1;
    if (m.init > 0) {
        do
            n = read(ready[0], &ok, 1);
        while (n < 0 && errno == EINTR);
    }
    close(ready[0]);
    if (m.init <= 0)
        return sp;
    if (n != 1 || ok != 1) {
        end_init(m.init);
        return sp;
    }
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/ns/pid", static_cast<int>(m.init));
    sp.pid_fd = open(path, O_RDONLY | O_CLOEXEC);
    snprintf(path, sizeof path, "/proc/%d/ns/mnt", static_cast<int>(m.init));
    sp.mnt_fd = open(path, O_RDONLY | O_CLOEXEC);
    sp.init = m.init;
    sp.key = o.key;
    if (sp.pid_fd < 0 || sp.mnt_fd < 0) {
        end_init(m.init);
        sp.drop();
    }
    return sp;
}

void spare_maker()
{
    std::unique_lock<std::mutex> lk(g_spare_mu);
    for (;;) {
        g_spare_cv.wait(lk, [] { return g_ordered || !g_spent.empty(); });
        std::vector<pid_t> spent;
        spent.swap(g_spent);
        if (!spent.empty()) {
            lk.unlock();
            for (pid_t p : spent)
                end_init(p);
            lk.lock();
            continue;
        }
        SpareOrder o = g_order;
        g_order = SpareOrder();
        g_ordered = false;
        bool need = true;
        for (const Spare &have : g_spares)
            if (have.init && have.key == o.key)
                need = false;
        lk.unlock();
        Spare sp = need ? make_spare(o) : Spare();
        if (sp.init) {
            sp.src_user_fd = o.user_fd;
            sp.src_mnt_fd = o.mnt_fd;
        } else {
            if (o.user_fd >= 0)
                close(o.user_fd);
            if (o.mnt_fd >= 0)
                close(o.mnt_fd);
        }
        if (sp.init)
            proc_job_track(sp.init);
        lk.lock();
        if (sp.init) {
            int slot = !g_spares[0].init ? 0 : !g_spares[1].init ? 1 : g_spare_next;
            if (g_spares[slot].init) {
                // Made for a view no longer asked for first: ended by this thread.
                g_spent.push_back(g_spares[slot].init);
                proc_job_untrack(g_spares[slot].init);
                g_spares[slot].drop();
            }
            g_spares[slot] = sp;
            g_spare_next = slot ^ 1;
        }
    }
}

// The kept view's namespaces, by their inodes.
std::string view_key(const ProcWall *w)
{
    struct stat a {}, b {};
    if (fstat(w->join_mnt_fd, &a) != 0 || (w->user_ns && fstat(w->join_user_fd, &b) != 0))
        return std::string();
    return std::to_string(a.st_ino) + ":" + std::to_string(w->user_ns ? b.st_ino : 0);
}

// Takes the prepared namespace for this view, if one is ready, and orders
// the next one. Called with the lock free.
Spare take_spare(const ProcWall *w)
{
    Spare sp;
    const std::string key = view_key(w);
    if (key.empty())
        return sp;
    std::lock_guard<std::mutex> lk(g_spare_mu);
    for (Spare &have : g_spares)
        if (have.init && have.key == key) {
            sp = have;
            have = Spare();
            g_spare_next = static_cast<int>(&have - g_spares) ^ 1;
            break;
        }
    if (!g_ordered || g_order.key != key) {
        if (g_ordered) {
            if (g_order.user_fd >= 0)
                close(g_order.user_fd);
            if (g_order.mnt_fd >= 0)
                close(g_order.mnt_fd);
        }
        g_order.key = key;
        g_order.mnt_fd = fcntl(w->join_mnt_fd, F_DUPFD_CLOEXEC, 3);
        g_order.user_fd = w->user_ns ? fcntl(w->join_user_fd, F_DUPFD_CLOEXEC, 3) : -1;
        g_ordered = g_order.mnt_fd >= 0 && (!w->user_ns || g_order.user_fd >= 0);
        if (!g_spare_thread && g_ordered) {
            static const int registered =
                pthread_atfork(spare_before_fork, spare_after_fork_parent, spare_after_fork_child);
            (void)registered;
            try {
                std::thread(spare_maker).detach();
                g_spare_thread = true;
            } catch (...) {
                g_ordered = false;
            }
        }
        g_spare_cv.notify_all();
    }
    return sp;
}

// Ends a prepared namespace that was used, off the caller's path.
void spend_spare(pid_t init)
{
    if (init <= 0)
        return;
    kill(init, SIGKILL);
    proc_job_untrack(init);
    std::lock_guard<std::mutex> lk(g_spare_mu);
    g_spent.push_back(init);
    g_spare_cv.notify_all();
}

// Whether a child that built or joined a view can also make a PID namespace
// and mount its /proc there: forks, nothing outside changes.
bool own_pids_work(char *stack)
{
    pid_t p = static_cast<pid_t>(clone(
        [](void *) -> int {
            return mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_RDONLY, nullptr) == 0 ? 0 : 1;
        },
        stack + kChildStack, CLONE_VM | CLONE_VFORK | CLONE_NEWPID | CLONE_NEWNS | SIGCHLD, nullptr));
    if (p < 0)
        return false;
    int st = 0;
    while (waitpid(p, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

struct ProcStat {
    char state = 0;
    long ppid = 0, pgrp = 0, sid = 0;
    unsigned long long start = 0;
};

// State, parent, group, session and start time of one process, from
// /proc/<pid>/stat.
bool read_stat(int proc_fd, const char *pid, ProcStat *ps)
{
    char buf[512];
    if (!read_proc_file(proc_fd, pid, "stat", buf, sizeof buf))
        return false;
    const char *rp = strrchr(buf, ')');
    if (!rp)
        return false;
    // Fields 3 to 6, then 17 unread ones up to the start time (field 22).
    return sscanf(rp + 1,
                  " %c %ld %ld %ld %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu",
                  &ps->state, &ps->ppid, &ps->pgrp, &ps->sid, &ps->start) == 5;
}

// Reaps a zombie child that is a member of a job (never its leader, which
// the runner waits for itself). The pidfd pins the pid, so the process
// reaped is the one seen in the scan and never a newer one under its number.
void reap_stray(int proc_fd, const char *pid_name, long pid, const ProcStat &seen)
{
    int fd = static_cast<int>(syscall(kSysPidfdOpen, pid, 0));
    if (fd < 0)
        return;
    ProcStat now;
    if (read_stat(proc_fd, pid_name, &now) && now.start == seen.start && now.ppid == seen.ppid) {
        siginfo_t si;
        memset(&si, 0, sizeof si);
        while (waitid(P_PIDFD, static_cast<id_t>(fd), &si, WEXITED | WNOHANG) < 0 && errno == EINTR) {
        }
    }
    close(fd);
}

// Where this process is no subreaper, what left the job went to another
// reaper, out of reach of the walk below: look through every process by
// group, session, mark and tag. Pids are handed out in cyclic order, so a
// member started after the leader mostly has a pid from the leader's on up
// to the last one given out; only those entries need their stat read.
template <class Fn> bool scan_job_window(int job, Fn fn)
{
    const uint64_t own = own_lock_limit();
    long last = -1;
    int lf = open("/proc/sys/kernel/ns_last_pid", O_RDONLY | O_CLOEXEC);
    if (lf >= 0) {
        char b[32];
        ssize_t n = read(lf, b, sizeof b - 1);
        close(lf);
        if (n > 0) {
            b[n] = '\0';
            last = strtol(b, nullptr, 10);
        }
    }
    DirPtr proc(opendir("/proc"));
    if (!proc)
        return true;
    DIR *d = proc.get();
    long self = getpid();
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9')
            continue;
        long pid = strtol(e->d_name, nullptr, 10);
        auto since_job = [&](long p) {
            return last < 0 || (last >= job ? (p >= job && p <= last) : (p >= job || p <= last));
        };
        bool candidate = since_job(pid);
        if (!candidate)
            continue;
        ProcStat ps;
        if (pid == self || !read_stat(dirfd(d), e->d_name, &ps) || ps.state == 'X')
            continue;
        const bool zombie = ps.state == 'Z';
        bool member = ps.pgrp == job || ps.sid == job;
        // A process that left the job is in a session begun since the job
        // began; only those are worth the (slower) look at tag and environment.
        if (!member && since_job(ps.sid)) {
            uint64_t tag = 0;
            member = (read_lock_limit(dirfd(d), e->d_name, pid, &tag) && tag == job_tag(job) && tag != own) ||
                     (!zombie && carries_job_mark(dirfd(d), e->d_name, job));
        }
        if (!member)
            continue;
        if (zombie) {
            if (ps.ppid == self && pid != job)
                reap_stray(dirfd(d), e->d_name, pid, ps);
            continue;
        }
        if (!fn(static_cast<int>(pid)))
            return false;
    }
    return true;
}

// The children of one process, from every thread's children list (a
// child belongs to the thread that forked it). False when the process is gone.
bool children_of(int proc_fd, long pid, std::vector<long> &out)
{
    char path[300];
    snprintf(path, sizeof path, "%ld/task", pid);
    int tfd = openat(proc_fd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tfd < 0)
        return false;
    DIR *d = fdopendir(tfd);
    if (!d) {
        close(tfd);
        return false;
    }
    std::string text;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9')
            continue;
        snprintf(path, sizeof path, "%s/children", e->d_name);
        int fd = openat(dirfd(d), path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        char buf[4096];
        ssize_t n;
        text.clear();
        while ((n = read(fd, buf, sizeof buf)) > 0)
            text.append(buf, static_cast<size_t>(n));
        close(fd);
        const char *p = text.c_str();
        while (*p) {
            char *end = nullptr;
            long c = strtol(p, &end, 10);
            if (end == p)
                break;
            out.push_back(c);
            p = end;
        }
    }
    closedir(d);
    return true;
}

// Calls fn(pid) for each live process of the job; stops when fn returns
// false. The job is its leader and everything below it, whatever its pid,
// group or session, and what was handed to this process (the subreaper of
// all it starts) from the job: found by its group, session, mark or tag,
// and then everything below that. A command in a PID namespace of its own
// is below its leader as a whole. Zombies of the job handed to this process
// are reaped on the way, the leader excepted, which its waiter reaps.
// With init, the first process of the job's prepared PID namespace: what
// was handed to it is the job's too (it is not; its runner ends it).
template <class Fn> void for_each_job_member(int job, Fn fn, pid_t init = 0)
{
    int proc_fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc_fd < 0)
        return;
    const long self = getpid();
    const uint64_t own = own_lock_limit();
    char name[24];
    std::vector<long> kids, next;
    children_of(proc_fd, self, kids);
    if (init > 0)
        children_of(proc_fd, init, next);
    std::vector<long> seen;
    bool go_on = true;
    auto visit = [&](long pid, bool root) {
        snprintf(name, sizeof name, "%ld", pid);
        ProcStat ps;
        if (!read_stat(proc_fd, name, &ps) || ps.state == 'X')
            return;
        const bool zombie = ps.state == 'Z';
        if (root && pid != job && ps.pgrp != job && ps.sid != job) {
            uint64_t tag = 0;
            const bool member = (read_lock_limit(proc_fd, name, pid, &tag) && tag == job_tag(job) && tag != own) ||
                                (!zombie && carries_job_mark(proc_fd, name, job));
            if (!member)
                return;
        }
        if (zombie) {
            if (ps.ppid == self && pid != job)
                reap_stray(proc_fd, name, pid, ps);
            return;
        }
        // Its children are read before fn may kill it: once it dies they
        // are handed up and would have to be told by their marks alone.
        children_of(proc_fd, pid, next);
        seen.push_back(pid);
        go_on = fn(static_cast<int>(pid));
    };
    for (long k : kids) {
        visit(k, true);
        if (!go_on)
            break;
    }
    while (go_on && !next.empty()) {
        std::vector<long> level;
        level.swap(next);
        for (long p : level) {
            if (std::find(seen.begin(), seen.end(), p) != seen.end())
                continue;
            visit(p, false);
            if (!go_on)
                break;
        }
    }
    close(proc_fd);
    int subreaper = 0;
    if (go_on && prctl(PR_GET_CHILD_SUBREAPER, &subreaper) == 0 && !subreaper)
        scan_job_window(job, [&](int p) {
            if (std::find(seen.begin(), seen.end(), static_cast<long>(p)) != seen.end())
                return true;
            return fn(p);
        });
}

int child_exit_code(const siginfo_t &si)
{
    if (si.si_code == CLD_EXITED)
        return si.si_status;
    if (si.si_code == CLD_KILLED || si.si_code == CLD_DUMPED)
        return 128 + si.si_status;
    return 1;
}

// Looks at the child without reaping it, so its pid (and so the group id)
// stays reserved until the job has been dealt with.
bool child_ended(int pid)
{
    siginfo_t si;
    memset(&si, 0, sizeof si);
    int r;
    do
        r = waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT);
    while (r < 0 && errno == EINTR);
    if (r < 0)
        return errno == ECHILD;
    return si.si_pid == pid;
}

// Waits up to ms for the child to end (ms < 0: no limit).
bool wait_child(int pid, int pidfd, double ms)
{
    double until = plat_now_ms() + ms;
    for (;;) {
        if (child_ended(pid))
            return true;
        double left = until - plat_now_ms();
        if (ms >= 0 && left <= 0)
            return false;
        int step = ms < 0 || left > 20 ? 20 : static_cast<int>(left) + 1;
        if (pidfd >= 0) {
            struct pollfd pf = {pidfd, POLLIN, 0};
            poll(&pf, 1, step);
        } else {
            usleep(static_cast<useconds_t>(step < 5 ? step : 5) * 1000);
        }
    }
}

// Reaps the child and returns its exit code (1 when it cannot be read).
int reap_child(int pid)
{
    siginfo_t si;
    memset(&si, 0, sizeof si);
    int r;
    do
        r = waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r < 0 || si.si_pid != pid)
        return 1;
    return child_exit_code(si);
}

struct Capture {
    char *buf = nullptr;
    size_t len = 0;
    size_t cap = 0;
    bool truncated = false;
    ~Capture() { free(buf); }
    void add(const char *p, size_t n, size_t limit)
    {
        if (len + n > limit) {
            n = limit - len;
            truncated = true;
        }
        if (n == 0)
            return;
        if (len + n + 1 > cap) {
            size_t nc = cap;
            while (nc < len + n + 1)
                nc *= 2;
            if (nc > limit + 1)
                nc = limit + 1;
            char *nb = static_cast<char *>(realloc(buf, nc));
            if (!nb) {
                truncated = true;
                return;
            }
            buf = nb;
            cap = nc;
        }
        memcpy(buf + len, p, n);
        len += n;
        buf[len] = '\0';
    }
};

bool set_text(ProcOutput *out, const char *text, int code)
{
    size_t n = strlen(text);
    out->data = static_cast<char *>(malloc(n + 1));
    if (!out->data)
        return false;
    memcpy(out->data, text, n + 1);
    out->len = n;
    out->exit_code = code;
    return true;
}

} // namespace

int shell_path(char *buf, size_t cap)
{
    if (!buf || cap < 2)
        return -1;
    const char *env = getenv("KIV_SHELL");
    if (env && *env) {
        if (strlen(env) >= cap)
            return -1;
        strcpy(buf, env);
        return 0;
    }
    char exe[4096];
    char cand[4096];
    FileStat st;
    if (plat_exe_dir(exe, sizeof exe) == 0 && plat_path_join(cand, sizeof cand, exe, "busybox") == 0 &&
        plat_stat(cand, &st) == 0 && !st.is_dir) {
        if (strlen(cand) >= cap)
            return -1;
        strcpy(buf, cand);
        return 0;
    }
    if (cap < sizeof "busybox")
        return -1;
    strcpy(buf, "busybox");
    return 0;
}

int proc_wall_hold(const ProcWall *w, int *user_fd, int *mnt_fd)
{
    *user_fd = -1;
    *mnt_fd = -1;
    if (!w)
        return -1;
    int built[2], done[2];
    if (pipe2(built, O_CLOEXEC) != 0)
        return -1;
    if (pipe2(done, O_CLOEXEC) != 0) {
        close(built[0]);
        close(built[1]);
        return -1;
    }
    pid_t child = fork();
    if (child == 0) {
        close(built[0]);
        close(done[1]);
        char ok = build_wall(w) ? 1 : 0;
        ssize_t wr = write(built[1], &ok, 1);
        char c;
        // Stays until the namespaces have been opened (the pipe closes).
        while (wr == 1 && read(done[0], &c, 1) < 0 && errno == EINTR) {
        }
        _exit(0);
    }
    close(built[1]);
    close(done[0]);
    char ok = 0;
    ssize_t n = -1;
    if (child > 0) {
        do
            n = read(built[0], &ok, 1);
        while (n < 0 && errno == EINTR);
    }
    int rc = -1;
    if (n == 1 && ok == 1) {
        char path[64];
        snprintf(path, sizeof path, "/proc/%d/ns/mnt", static_cast<int>(child));
        *mnt_fd = open(path, O_RDONLY | O_CLOEXEC);
        if (w->user_ns) {
            snprintf(path, sizeof path, "/proc/%d/ns/user", static_cast<int>(child));
            *user_fd = open(path, O_RDONLY | O_CLOEXEC);
        }
        rc = *mnt_fd >= 0 && (!w->user_ns || *user_fd >= 0) ? 0 : -1;
    }
    close(done[1]);
    close(built[0]);
    if (child > 0) {
        int st;
        while (waitpid(child, &st, 0) < 0 && errno == EINTR) {
        }
    }
    if (rc != 0) {
        if (*mnt_fd >= 0)
            close(*mnt_fd);
        if (*user_fd >= 0)
            close(*user_fd);
        *mnt_fd = *user_fd = -1;
    }
    return rc;
}

int proc_wall_try(const ProcWall *w)
{
    if (!w)
        return 0;
    std::unique_ptr<char[]> stack(new (std::nothrow) char[kChildStack]);
    if (!stack)
        return 0;
    pid_t child = fork();
    if (child < 0)
        return 0;
    if (child == 0)
        _exit(build_wall(w) && own_pids_work(stack.get()) ? 0 : 1);
    int st = 0;
    while (waitpid(child, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? 1 : 0;
}

namespace {

// proc_create; with init, a confined child with a wall may run in a
// namespace prepared ahead, whose first process *init gets (0 otherwise):
// the caller ends it with spend_spare once the job is over.
int create_child(const char *dir, const char *const *argv, const char *const *env, const ProcConfine *confine,
                 int fd_in, int fd_out, int fd_err, int *pid, int *job, int *err, pid_t *init)
{
    if (init)
        *init = 0;
    int dummy_err = 0;
    if (!err)
        err = &dummy_err;
    *err = 0;
    if (pid)
        *pid = 0;
    if (job)
        *job = 0;
    if (!argv || !argv[0] || !*argv[0]) {
        *err = EINVAL;
        return PROC_FAIL;
    }
    // Everything the child needs is built here, before the fork.
    std::vector<std::string> env_store;
    std::vector<char *> env_ptrs;
    static const char *const kNoOverrides[] = {nullptr};
    build_env(env && env[0] ? env : kNoOverrides, env_store, env_ptrs);
    // The mark's digits are filled in by the child, which alone knows its pid.
    env_ptrs.pop_back();
    std::string mark = job_mark(0);
    env_ptrs.push_back(mark.data());
    env_ptrs.push_back(nullptr);
    char *const *envp = env_ptrs.data();
    std::vector<std::string> cand_store;
    exec_candidates(argv[0], envp, cand_store);
    std::vector<char *> cands;
    for (std::string &c : cand_store)
        cands.push_back(c.data());
    std::vector<char *> args;
    for (const char *const *a = argv; *a; a++)
        args.push_back(const_cast<char *>(*a));
    args.push_back(nullptr);
    const std::vector<sock_filter> filter = confine ? job_filter() : std::vector<sock_filter>();
    // The stacks of a PID namespace's two processes, one block per thread.
    char *stacks = nullptr;
    if (confine && confine->wall) {
        static thread_local std::unique_ptr<char[]> kept;
        if (!kept)
            kept.reset(new (std::nothrow) char[2 * kChildStack]);
        if (!kept) {
            *err = ENOMEM;
            return PROC_FAIL;
        }
        stacks = kept.get();
    }
    const pid_t agent = getpid();

    Spare sp;
    if (init && stacks && confine->wall->join_mnt_fd >= 0)
        sp = take_spare(confine->wall);
    if (sp.init) {
        int ep[2];
        if (pipe2(ep, O_CLOEXEC) == 0) {
            ChildCtx c{ep[1], {fd_in, fd_out, fd_err}, dir, confine, &filter, args.data(), envp, cands.data(),
                       cands.size(), agent, stacks, kChildStack, -1, -1,
                       confine->wall->user_ns ? confine->wall->join_user_fd : -1, sp.mnt_fd, sp.pid_fd,
                       static_cast<int>(syscall(kSysPidfdOpen, agent, 0)), 0};
            // Shares this memory, and this thread waits, until the shell has exec'd.
            pid_t joiner = c.agent_fd < 0 ? -1
                                          : static_cast<pid_t>(clone(join_entry, stacks + kChildStack,
                                                                     CLONE_VM | CLONE_VFORK | SIGCHLD, &c));
            close(ep[1]);
            ChildError ce{0, 0};
            ssize_t n = -1;
            if (joiner > 0) {
                do
                    n = read(ep[0], &ce, sizeof ce);
                while (n < 0 && errno == EINTR);
                int st;
                while (waitpid(joiner, &st, 0) < 0 && errno == EINTR) {
                }
            }
            close(ep[0]);
            if (c.agent_fd >= 0)
                close(c.agent_fd);
            const pid_t used = sp.init;
            sp.drop();
            if (joiner > 0 && n != static_cast<ssize_t>(sizeof ce) && c.shell_pid > 0) {
                if (pid)
                    *pid = c.shell_pid;
                if (job)
                    *job = c.shell_pid;
                *init = used;
                return 0;
            }
            if (c.shell_pid > 0) {
                int st;
                while (waitpid(c.shell_pid, &st, 0) < 0 && errno == EINTR) {
                }
            }
            spend_spare(used);
            if (joiner > 0 && n == static_cast<ssize_t>(sizeof ce) && ce.stage != STAGE_JOIN) {
                *err = ce.err;
                if (ce.stage == STAGE_CONFINE)
                    return PROC_FAIL_CONFINE;
                if (ce.stage == STAGE_EXEC)
                    return PROC_FAIL_EXEC;
                return PROC_FAIL;
            }
        } else {
            spend_spare(sp.init);
            sp.drop();
        }
        // The prepared namespace could not be joined: make one as below.
    }

    int ep[2];
    if (pipe2(ep, O_CLOEXEC) != 0) {
        *err = errno;
        return PROC_FAIL;
    }
    pid_t child = fork();
    if (child < 0) {
        *err = errno;
        close(ep[0]);
        close(ep[1]);
        return PROC_FAIL;
    }
    if (child == 0) {
        close(ep[0]);
        put_job_mark(mark.data(), getpid());
        ChildCtx c{ep[1], {fd_in, fd_out, fd_err}, dir, confine, &filter, args.data(), envp, cands.data(), cands.size(),
                   agent, stacks, kChildStack, -1, -1, -1, -1, -1, -1, 0};
        child_main(&c);
    }
    close(ep[1]);
    ChildError ce{0, 0};
    ssize_t n;
    do
        n = read(ep[0], &ce, sizeof ce);
    while (n < 0 && errno == EINTR);
    close(ep[0]);
    if (n == static_cast<ssize_t>(sizeof ce)) {
        int st;
        while (waitpid(child, &st, 0) < 0 && errno == EINTR) {
        }
        *err = ce.err;
        if (ce.stage == STAGE_CONFINE)
            return PROC_FAIL_CONFINE;
        if (ce.stage == STAGE_EXEC)
            return PROC_FAIL_EXEC;
        return PROC_FAIL;
    }
    if (pid)
        *pid = child;
    if (job)
        *job = child;
    return 0;
}

} // namespace

int proc_create(const char *dir, const char *const *argv, const char *const *env,
                const ProcConfine *confine, int fd_in, int fd_out, int fd_err,
                int *pid, int *job, int *err)
{
    return create_child(dir, argv, env, confine, fd_in, fd_out, fd_err, pid, job, err, nullptr);
}

int proc_become_subreaper(void)
{
    return prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0 ? 0 : -1;
}

namespace {

int job_kill(int job, pid_t init)
{
    if (job <= 0)
        return 0;
    // Counted before the group is signalled: a member killed by that would
    // be a zombie by the time the scan looks.
    bool stopped = false;
    for_each_job_member(
        job,
        [&](int p) {
            stopped = true;
            kill(p, SIGKILL);
            return true;
        },
        init);
    kill(-job, SIGKILL);
    // A killed process takes a moment to die; wait for that (bounded, for
    // processes stuck in the kernel), killing again what is still there.
    double until = plat_now_ms() + 1000;
    for (;;) {
        bool any = false;
        for_each_job_member(
            job,
            [&](int p) {
                any = true;
                kill(p, SIGKILL);
                return true;
            },
            init);
        if (!any || plat_now_ms() >= until)
            break;
        usleep(2000);
    }
    return stopped ? 1 : 0;
}

int job_active(int job, pid_t init)
{
    if (job <= 0)
        return 0;
    bool any = false;
    for_each_job_member(
        job,
        [&](int) {
            any = true;
            return false;
        },
        init);
    return any ? 1 : 0;
}

} // namespace

int proc_job_kill(int job)
{
    return job_kill(job, 0);
}

int proc_job_active(int job)
{
    return job_active(job, 0);
}

namespace {

constexpr int kTracked = 256;
std::atomic<int> g_tracked[kTracked];
std::atomic<void (*)(void)> g_exit_hook{nullptr};
int g_signal_pipe[2] = {-1, -1};

std::atomic<int> g_exit_signal{0};

void on_exit_signal(int sig)
{
    const int saved = errno;
    int none = 0;
    g_exit_signal.compare_exchange_strong(none, sig);
    const unsigned char b = static_cast<unsigned char>(sig);
    ssize_t w = write(g_signal_pipe[1], &b, 1);
    (void)w;
    errno = saved;
}

constexpr int kExitSignals[] = {SIGTERM, SIGHUP, SIGINT};

void exit_signal_watcher()
{
    unsigned char b = 0;
    ssize_t n;
    do
        n = read(g_signal_pipe[0], &b, 1);
    while (n < 0 && errno == EINTR);
    if (n != 1)
        return;
    proc_stop_all_jobs();
    if (void (*hook)(void) = g_exit_hook.load())
        hook();
    const int sig = b;
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigaction(sig, &dfl, nullptr);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    kill(getpid(), sig);
    // Blocked in another thread or not deliverable: end all the same.
    _exit(128 + sig);
}

// The program must not end normally once such a signal came, whatever
// thread gets there first (a turn that ends because its job was stopped):
// the watcher ends it by the signal.
void wait_for_exit_signal()
{
    const int sig = g_exit_signal.load();
    if (sig == 0)
        return;
    for (int i = 0; i < 500; i++) {
        struct timespec ts = {0, 10 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    _exit(128 + sig);
}

} // namespace

namespace {

int g_keeper_fd = -1;

void keeper_send(int v)
{
    if (g_keeper_fd < 0)
        return;
    ssize_t w;
    do
        w = write(g_keeper_fd, &v, sizeof v);
    while (w < 0 && errno == EINTR);
}

constexpr int kKeeperJobs = 4096;

// Whether a process belongs to one of jobs: group, session or tag. The
// keeper is no subreaper; what the agent left went to another reaper.
bool keeper_member(int proc_fd, const char *name, long pid, const ProcStat &ps, const int *jobs, int njobs,
                   uint64_t own)
{
    uint64_t tag = 0;
    const bool tagged = read_lock_limit(proc_fd, name, pid, &tag) && tag != own && tag >= kJobTagBase &&
                        tag < kJobTagBase + (1ULL << 32);
    for (int i = 0; i < njobs; i++)
        if (ps.pgrp == jobs[i] || ps.sid == jobs[i] || (tagged && tag == job_tag(jobs[i])))
            return true;
    return false;
}

// Stays until the agent's end of the pipe closes, however the agent ended,
// then ends every job still listed: for 2 s, kills each member and what
// descends from one, until none is left.
// Zeroes this process's copy of the command line and the environment block,
// so that /proc/<pid>/cmdline and environ of a process forked before the
// agent blanked its --api-key and dropped its token show neither.
void wipe_own_args_and_env()
{
    char buf[1024];
    if (!read_proc_file(AT_FDCWD, "/proc/self", "stat", buf, sizeof buf))
        return;
    const char *rp = strrchr(buf, ')');
    if (!rp)
        return;
    // Fields 48 to 51: where the arguments and the environment lie.
    const char *p = rp + 1;
    for (int field = 3; field < 48 && p; field++)
        p = strchr(p + 1, ' ');
    unsigned long arg_start, arg_end, env_start, env_end;
    if (!p || sscanf(p, " %lu %lu %lu %lu", &arg_start, &arg_end, &env_start, &env_end) != 4)
        return;
    if (arg_end > arg_start)
        explicit_bzero(reinterpret_cast<void *>(arg_start), arg_end - arg_start);
    if (env_end > env_start)
        explicit_bzero(reinterpret_cast<void *>(env_start), env_end - env_start);
}

[[noreturn]] void keeper_main(int rd)
{
    setsid();
    prctl(PR_SET_DUMPABLE, 0);
    wipe_own_args_and_env();
    close_all_but(rd, rd);
    for (int i = 0; i < 3; i++)
        if (open("/dev/null", O_RDWR | O_CLOEXEC) != i)
            _exit(1);
    static int jobs[kKeeperJobs];
    int njobs = 0;
    for (;;) {
        int v = 0;
        ssize_t n = read(rd, &v, sizeof v);
        if (n < 0 && errno == EINTR)
            continue;
        if (n != static_cast<ssize_t>(sizeof v))
            break;
        if (v > 0 && njobs < kKeeperJobs) {
            jobs[njobs++] = v;
        } else if (v < 0) {
            for (int i = 0; i < njobs; i++)
                if (jobs[i] == -v) {
                    jobs[i] = jobs[--njobs];
                    break;
                }
        }
    }
    if (njobs == 0)
        _exit(0);
    const uint64_t own = own_lock_limit();
    const long self = getpid();
    const double until = plat_now_ms() + 2000;
    static long members[65536];
    static long parents[65536];
    static long pids[65536];
    for (;;) {
        int proc_fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR *d = proc_fd >= 0 ? fdopendir(dup(proc_fd)) : nullptr;
        if (!d)
            _exit(1);
        int nm = 0, np = 0;
        while (struct dirent *e = readdir(d)) {
            if (e->d_name[0] < '1' || e->d_name[0] > '9')
                continue;
            long pid = strtol(e->d_name, nullptr, 10);
            ProcStat ps;
            if (pid == self || !read_stat(proc_fd, e->d_name, &ps) || ps.state == 'Z' || ps.state == 'X')
                continue;
            if (keeper_member(proc_fd, e->d_name, pid, ps, jobs, njobs, own)) {
                if (nm < 65536)
                    members[nm++] = pid;
            } else if (np < 65536) {
                pids[np] = pid;
                parents[np++] = ps.ppid;
            }
        }
        closedir(d);
        close(proc_fd);
        // What descends from a member is the job's too, whatever it changed.
        for (bool grew = true; grew;) {
            grew = false;
            for (int i = 0; i < np; i++) {
                for (int j = 0; j < nm; j++)
                    if (parents[i] == members[j] && nm < 65536) {
                        members[nm++] = pids[i];
                        pids[i] = pids[--np];
                        parents[i] = parents[np];
                        i--;
                        grew = true;
                        break;
                    }
            }
        }
        for (int i = 0; i < nm; i++)
            kill(static_cast<pid_t>(members[i]), SIGKILL);
        if (nm == 0 || plat_now_ms() >= until)
            break;
        usleep(5000);
    }
    _exit(0);
}

} // namespace

int proc_start_keeper(void)
{
    if (g_keeper_fd >= 0)
        return 0;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return -1;
    pid_t k = fork();
    if (k < 0) {
        close(p[0]);
        close(p[1]);
        return -1;
    }
    if (k == 0) {
        close(p[1]);
        keeper_main(p[0]);
    }
    close(p[0]);
    g_keeper_fd = p[1];
    return 0;
}

void proc_job_track(int job)
{
    if (job <= 0)
        return;
    keeper_send(job);
    for (std::atomic<int> &slot : g_tracked) {
        int empty = 0;
        if (slot.compare_exchange_strong(empty, job))
            return;
    }
}

void proc_job_untrack(int job)
{
    if (job <= 0)
        return;
    keeper_send(-job);
    for (std::atomic<int> &slot : g_tracked) {
        int want = job;
        if (slot.compare_exchange_strong(want, 0))
            return;
    }
}

void proc_stop_all_jobs(void)
{
    for (std::atomic<int> &slot : g_tracked)
        if (int job = slot.load())
            proc_job_kill(job);
}

void proc_set_exit_hook(void (*hook)(void))
{
    g_exit_hook.store(hook);
}

int proc_watch_exit_signals(void)
{
    if (g_signal_pipe[0] >= 0)
        return 0;
    if (pipe2(g_signal_pipe, O_CLOEXEC) != 0)
        return -1;
    fcntl(g_signal_pipe[1], F_SETFL, O_NONBLOCK);
    try {
        std::thread(exit_signal_watcher).detach();
    } catch (...) {
        close(g_signal_pipe[0]);
        close(g_signal_pipe[1]);
        g_signal_pipe[0] = g_signal_pipe[1] = -1;
        return -1;
    }
    atexit(wait_for_exit_signal);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_exit_signal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (int sig : kExitSignals)
        sigaction(sig, &sa, nullptr);
    return 0;
}

int proc_run_capture(const char *dir, const char *const *argv, size_t cap, ProcOutput *out,
                     const ProcConfine *confine, const char *const *env)
{
    if (!argv || !argv[0] || !out)
        return -1;
    out->data = nullptr;
    out->len = 0;
    out->exit_code = 0;

    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return -1;
    UniqueFd rd(p[0]);
    UniqueFd wr(p[1]);
    fcntl(rd.get(), F_SETPIPE_SZ, static_cast<int>(kReadChunk));
    UniqueFd null_in(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (null_in.get() < 0)
        return -1;
    int pid = 0, job = 0, err = 0;
    pid_t init = 0;
    int rc = create_child(dir, argv, env, confine, null_in.get(), wr.get(), wr.get(), &pid, &job, &err, &init);
    wr.reset();
    null_in.reset();
    if (rc == PROC_FAIL_EXEC && (err == ENOENT || err == ENOTDIR)) {
        std::string t = std::string(argv[0]) + ": command not found\n";
        return set_text(out, t.c_str(), 127) ? 0 : -1;
    }
    if (rc == PROC_FAIL_CONFINE) {
        const char *t = confine && confine->fail_text ? confine->fail_text : kDefaultConfineFail;
        return set_text(out, t, 126) ? 0 : -1;
    }
    if (rc != 0)
        return -1;
    proc_job_track(job);
    // The job ends with the call; a prepared namespace it ran in goes then too.
    struct Untrack {
        int job;
        pid_t init;
        ~Untrack()
        {
            proc_job_untrack(job);
            spend_spare(init);
        }
    } untrack{job, init};

    UniqueFd pidfd(static_cast<int>(syscall(kSysPidfdOpen, pid, 0)));
    Capture cp;
    std::unique_ptr<char[]> chunk(new (std::nothrow) char[kReadChunk]);
    cp.buf = static_cast<char *>(malloc(kFirstCapture));
    if (!cp.buf || !chunk) {
        job_kill(job, init);
        wait_child(pid, pidfd.get(), 2000);
        reap_child(pid);
        return -1;
    }
    cp.cap = kFirstCapture;
    cp.buf[0] = '\0';
    const size_t limit = cap ? cap : PROC_DEFAULT_CAP;
    const int timeout_s = shell_timeout_seconds();
    const double deadline = timeout_s > 0 ? plat_now_ms() + timeout_s * 1000.0 : -1;

    enum Kill { KILL_NONE, KILL_TIMEOUT, KILL_CANCEL, KILL_BACKGROUND };
    Kill killed = KILL_NONE;
    bool ended = false;
    bool background = false;
    double end_time = 0, kill_time = 0;
    int idle = 0;
    auto check_limits = [&]() {
        if (ended || killed != KILL_NONE)
            return;
        bool cancel = plat_cancel_requested() != 0;
        if (cancel || (deadline >= 0 && plat_now_ms() >= deadline)) {
            job_kill(job, init);
            killed = cancel ? KILL_CANCEL : KILL_TIMEOUT;
            kill_time = plat_now_ms();
        }
    };

    for (;;) {
        struct pollfd pf[2] = {{rd.get(), POLLIN, 0}, {pidfd.get(), POLLIN, 0}};
        int nfds = (!ended && pidfd.get() >= 0) ? 2 : 1;
        int wait_ms = (pidfd.get() >= 0 && !ended) ? 20 : (idle < 50 ? 1 : 20);
        int pr = poll(pf, static_cast<nfds_t>(nfds), wait_ms);
        if (pr < 0 && errno != EINTR)
            break;
        bool stop = false;
        if (pr > 0 && (pf[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t n = read(rd.get(), chunk.get(), kReadChunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                stop = true;  // every writer has closed the pipe
            else {
                cp.add(chunk.get(), static_cast<size_t>(n), limit);
                idle = 0;
            }
        } else {
            idle += ended ? 2 : 1;
        }
        if (!ended && child_ended(pid)) {
            ended = true;
            end_time = plat_now_ms();
        }
        if (stop)
            break;
        check_limits();
        double now = plat_now_ms();
        if (killed != KILL_NONE && now - kill_time > 3000)
            break;
        if (ended && killed == KILL_NONE && now - end_time > 1000) {
            // Something the command started still holds the pipe open.
            background = job_kill(job, init) != 0;
            killed = KILL_BACKGROUND;
            kill_time = now;
        }
    }
    rd.reset();

    int code = 1;
    if (killed == KILL_TIMEOUT || killed == KILL_CANCEL) {
        wait_child(pid, pidfd.get(), 5000);
    } else {
        // The child may have closed its output and still run: keep the limits.
        while (!ended) {
            if (wait_child(pid, pidfd.get(), 20)) {
                ended = true;
                break;
            }
            check_limits();
            if (killed != KILL_NONE) {
                wait_child(pid, pidfd.get(), 5000);
                break;
            }
        }
    }
    bool alive = true;
    if (killed == KILL_NONE) {
        // Half a second by the clock: each look scans every process, which
        // takes its own time on a busy machine.
        alive = job_active(job, init) != 0;
        const double give_up = plat_now_ms() + 500;
        while (alive && plat_now_ms() < give_up) {
            usleep(10000);
            alive = job_active(job, init) != 0;
        }
    }
    // The job ends with the call: nothing outlives it. The note tells only
    // of processes that were still there to stop.
    if (alive && job_kill(job, init) != 0 && killed == KILL_NONE)
        background = true;
    code = reap_child(pid);
    if (killed == KILL_TIMEOUT)
        code = 124;
    else if (killed == KILL_CANCEL)
        code = 130;

    // Output cut by the cap goes whole to the re-decoding, which drops a
    // character the cut split in the encoding it finds (a GBK pair cut after
    // its lead byte), not only in UTF-8.
    cp.buf[cp.len] = '\0';
    size_t dec_len = 0;
    if (char *dec = cp.truncated ? cp_cut_output_to_utf8(cp.buf, cp.len, &dec_len)
                                 : cp_output_to_utf8(cp.buf, cp.len, &dec_len)) {
        free(cp.buf);
        cp.buf = dec;
        cp.len = dec_len;
        cp.cap = dec_len + 1;
    } else if (cp.truncated) {
        cp.len = utf8_complete_len(cp.buf, cp.len);
        cp.buf[cp.len] = '\0';
    }

    std::string notes;
    if (cp.truncated)
        notes += kNoteTruncated;
    if (background) {
        notes += kNoteBackground;
    } else if (killed == KILL_TIMEOUT) {
        char t[64];
        snprintf(t, sizeof t, "\n[kiv: killed after %ds timeout]\n", shell_timeout_seconds());
        notes += t;
    } else if (killed == KILL_CANCEL) {
        notes += kNoteCancelled;
    }
    if (!notes.empty()) {
        char *nb = static_cast<char *>(realloc(cp.buf, cp.len + notes.size() + 1));
        if (nb) {
            cp.buf = nb;
            memcpy(cp.buf + cp.len, notes.data(), notes.size());
            cp.len += notes.size();
            cp.buf[cp.len] = '\0';
        }
    }
    out->data = cp.buf;
    out->len = cp.len;
    out->exit_code = code;
    cp.buf = nullptr;
    return 0;
}

int shell_run_as(const char *dir, const char *cmd, size_t cap, ProcOutput *out,
                 const ProcConfine *confine, const char *const *env)
{
    if (!cmd || !out)
        return -1;
    char sh[4096];
    if (shell_path(sh, sizeof sh) != 0)
        return -1;
    const char *base = strrchr(sh, '/');
    base = base ? base + 1 : sh;
    if (strncmp(base, "busybox", 7) == 0) {
        const char *argv[] = {sh, "sh", "-c", cmd, nullptr};
        return proc_run_capture(dir, argv, cap, out, confine, env);
    }
    const char *argv[] = {sh, "-c", cmd, nullptr};
    return proc_run_capture(dir, argv, cap, out, confine, env);
}

int shell_run(const char *dir, const char *cmd, size_t cap, ProcOutput *out)
{
    return shell_run_as(dir, cmd, cap, out, nullptr, nullptr);
}

void proc_env_wipe(const char *name)
{
    if (!name || !*name || strchr(name, '='))
        return;
    const size_t nl = strlen(name);
    // The block the program was started with: fields 50 and 51 of stat.
    unsigned long long start = 0, end = 0;
    int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char buf[2048];
        ssize_t n = read(fd, buf, sizeof buf - 1);
        close(fd);
        const char *rp = n > 0 ? (buf[n] = '\0', strrchr(buf, ')')) : nullptr;
        // After ")" comes field 3; skip to field 50.
        for (int field = 2; rp && *rp && field < 50; field++)
            rp = strchr(rp + 1, ' ');
        if (rp && sscanf(rp, " %llu %llu", &start, &end) != 2)
            start = end = 0;
    }
    std::vector<char *> found;
    for (char **e = environ; e && *e; e++)
        if (strncmp(*e, name, nl) == 0 && (*e)[nl] == '=')
            found.push_back(*e);
    unsetenv(name);
    // Only text inside that block is overwritten: a value set later lives in
    // memory the C library keeps and may hand out again.
    for (char *entry : found) {
        const auto at = reinterpret_cast<uintptr_t>(entry);
        const size_t len = strlen(entry);
        if (start && at >= start && at + len < end)
            explicit_bzero(entry, len);
    }
}

void proc_output_free(ProcOutput *out)
{
    if (!out)
        return;
    free(out->data);
    out->data = nullptr;
    out->len = 0;
}
