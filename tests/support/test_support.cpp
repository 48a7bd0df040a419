/*
 * Gives tests throwaway folders, scoped environment variables, child processes, a scripted model
 * server and probes for leaked descriptors, surviving processes and running time. Cleanup hangs on
 * object lifetime: destructors restore variables, close descriptors, stop the server and delete
 * folders. The temporary folder is the base for much of the rest, as the descriptor probe, the
 * model server and the small file system keep their files in one. Work that changes a whole
 * process, such as entering namespaces, runs in a forked child that hands its result back as a
 * string through a pipe.
 */
#include "test_support.h"


#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <cstddef>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace kivtest {

TempDir::TempDir()
{
    const char *t = getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/kivtest-XXXXXX";
    // mkdtemp writes the final name into its argument, so it needs a writable copy with its own
    // NUL.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed");
    // Real path, so tests compare with what the program resolves.
    path_ = fs::canonical(buf.data()).string();
}

TempDir::~TempDir()
{
    // Errors go into ec instead of being thrown, since a destructor must not throw.
    std::error_code ec;
    // Restore permissions that a test may have taken away, then remove.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // The iterator opens a folder only on the next increment, so rights added here let it
        // descend. Links are left out because the change would land on their target.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
}

std::string TempDir::at(const std::string &rel) const { return path_ + "/" + rel; }

// Creates missing parent folders and replaces the content of an existing file.
std::string TempDir::write(const std::string &rel, const std::string &content) const
{
    std::string p = at(rel);
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream f(p, std::ios::binary);
    f << content;
    return p;
}

ScopedEnv::ScopedEnv(const char *name, std::optional<std::string> value) : name_(name)
{
    // old_ stays empty only when the variable was unset, so an empty value is later restored as
    // empty, not removed.
    const char *o = getenv(name);
    if (o)
        old_ = o;
    if (value)
        setenv(name, value->c_str(), 1);
    else
        unsetenv(name);
}

ScopedEnv::~ScopedEnv()
{
    if (old_)
        setenv(name_.c_str(), old_->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

// A file that cannot be opened reads as an empty string; the wait for the model server's port
// relies on this.
std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

FdLeakProbe::FdLeakProbe()
{
    std::string marker = dir_.write("leak-marker", "x");
    fd_ = open(marker.c_str(), O_RDONLY);  // not close-on-exec on purpose
}

FdLeakProbe::~FdLeakProbe()
{
    if (fd_ >= 0)
        close(fd_);
}

// The script lists its own shell's descriptors. ls -l prints link targets, so an inherited
// descriptor shows up with the marker's path. Appending keeps the listings of several runs, and
// tail then does the helper's pretended work.
void FdLeakProbe::helper(const std::string &name, const std::string &tail) const
{
    std::string p = dir_.write("bin/" + name, "#!/bin/sh\nls -l /proc/$$/fd/ >> '" + dir_.at("fds") + "'\n" + tail + "\n");
    chmod(p.c_str(), 0755);
}

std::string FdLeakProbe::listing() const { return read_file(dir_.at("fds")); }

// Also false when no helper has run, as the listing is then empty.
bool FdLeakProbe::leaked() const { return listing().find("leak-marker") != std::string::npos; }

bool file_exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

std::map<std::string, std::string> tree_of(const std::string &root)
{
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = fs::relative(it->path(), root).string();
        // Links are tested first, because is_regular_file and is_directory follow them and would
        // report the target instead.
        if (it->is_symlink())
            out[rel] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_regular_file())
            out[rel] = read_file(it->path().string());
        else
            out[rel] = it->is_directory() ? "<dir>" : "<other>";
    }
    return out;
}

// Runs fn in a fork, so its changes to the process do not reach the test. The text "child failed"
// stands for a failed pipe or fork, a non-zero exit and a death by signal alike.
std::string in_child(const std::function<std::string()> &fn)
{
    int pfd[2];
    if (pipe(pfd) != 0)
        return "child failed";
    pid_t pid = fork();
    if (pid < 0) {
        close(pfd[0]);
        close(pfd[1]);
        return "child failed";
    }
    if (pid == 0) {
        close(pfd[0]);
        std::string s = fn();
        for (size_t off = 0; off < s.size();) {
            ssize_t w = write(pfd[1], s.data() + off, s.size() - off);
            if (w <= 0)
                _exit(2);
            off += static_cast<size_t>(w);
        }
        // _exit skips the exit handlers and static destructors copied from the parent, which would
        // otherwise run twice.
        _exit(0);
    }
    // While the parent holds a write end, read would never report the end of the data.
    close(pfd[1]);
    std::string got;
    char buf[4096];
    ssize_t n;
    // Reads to the end before waiting: a child with more output than the pipe holds would block in
    // write and never exit.
    while ((n = read(pfd[0], buf, sizeof buf)) > 0)
        got.append(buf, static_cast<size_t>(n));
    close(pfd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? got : "child failed";
}

bool deny_namespaces()
{
#if defined(__x86_64__)
    // Jump counts start at the following instruction, so adding or removing one means recounting.
    // From index 4, unshare skips 5 and lands on 10, the EPERM return; setns reaches the same
    // place, and clone3 lands on 12, the ENOSYS return. Calls of another architecture are allowed,
    // since their numbers mean something else.
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_unshare, 5, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_setns, 4, 0),
        // clone3 hides its flags in memory: "not here", and the C library falls back to clone.
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 5, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args)),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x7e020000, 0, 1),  // any CLONE_NEW* flag
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
    };
    struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // Without no_new_privs an unprivileged process may not install a filter. The filter cannot be
    // taken off again and passes to children, so the caller should be a process that can be thrown
    // away.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0;
#else
    return false;
#endif
}

int live_processes_with(const std::string &marker)
{
    int count = 0;
    std::error_code ec;
    // Only processes started from this test's folder: test runs of other
    // build folders on the same machine start the same commands.
    fs::path here = fs::current_path(ec);
    for (const auto &e : fs::directory_iterator("/proc", ec)) {
        std::string name = e.path().filename().string();
        if (name.empty() || name[0] < '1' || name[0] > '9')
            continue;
        // A process may end while it is being read: its files then fail to
        // read (the stream throws ESRCH), which only means it is gone.
        std::string stat, cmd;
        try {
            std::ifstream st(e.path() / "stat");
            stat.assign(std::istreambuf_iterator<char>(st), {});
            std::ifstream cl(e.path() / "cmdline");
            cmd.assign(std::istreambuf_iterator<char>(cl), {});
        } catch (const std::exception &) {
            continue;
        }
        // The command name stands in parentheses and may itself hold one, so the last is searched
        // for. In "12 (a) b) S" it is at index 8 and the state at 10. Zombies, state Z, do not
        // count as live.
        size_t rp = stat.rfind(')');
        if (rp == std::string::npos || rp + 2 >= stat.size() || stat[rp + 2] == 'Z')
            continue;
        // Arguments are separated by NULs in cmdline; as spaces they let a marker such as "sleep
        // 300" match across two arguments.
        for (char &c : cmd)
            if (c == '\0')
                c = ' ';
        if (cmd.find(marker) == std::string::npos)
            continue;
        std::error_code cwd_ec;
        fs::path cwd = fs::read_symlink(e.path() / "cwd", cwd_ec);
        // A process whose working folder cannot be read is still counted.
        if (!cwd_ec && cwd != here)
            continue;
        count++;
    }
    return count;
}

std::string bytes(std::initializer_list<int> b)
{
    std::string s;
    for (int c : b)
        s.push_back(static_cast<char>(c));
    return s;
}

// Reads s up to its first NUL, and gives an empty JSON string if cJSON runs out of memory.
std::string json_quote(const std::string &s)
{
    cJSON *j = cJSON_CreateString(s.c_str());
    char *p = j ? cJSON_PrintUnformatted(j) : nullptr;
    std::string out = p ? p : "\"\"";
    cJSON_free(p);
    cJSON_Delete(j);
    return out;
}

// Makes bytes printable for comparison: a tab becomes \x09, and a backslash is doubled so that it
// cannot be mistaken for an escape.
std::string escaped(const char *s, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\\')
            out += "\\\\";
        else if (c < 0x20 || c >= 0x7f) {
            char b[8];
            snprintf(b, sizeof b, "\\x%02x", c);
            out += b;
        } else
            out += static_cast<char>(c);
    }
    return out;
}

ModelServer::ModelServer(const std::string &script_json) : ModelServer(script_json, false) {}

ModelServer::ModelServer(const std::string &script_json, bool tls) : tls_(tls)
{
    // The script must be in place before the fork, as the server is given its path at start.
    set_script(script_json);
    std::string server = std::string(KIV_SOURCE_DIR) + "/tests/fakes/model_server.py";
    std::string port_file = dir_.at("port"), script = dir_.at("script.json"), log = dir_.at("requests.jsonl");
    std::string cert = dir_.at("cert.pem"), key = dir_.at("key.pem");
    if (tls) {
        std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                          "-addext subjectAltName=IP:127.0.0.1 -keyout '" + key + "' -out '" + cert +
                          "' >/dev/null 2>&1";
        if (system(cmd.c_str()) != 0)
            throw std::runtime_error("openssl could not make a certificate");
    }
    pid_t pid = fork();
    if (pid == 0) {
        if (tls)
            execlp("python3", "python3", server.c_str(), "--port-file", port_file.c_str(), "--script",
                   script.c_str(), "--log", log.c_str(), "--tls-cert", cert.c_str(), "--tls-key", key.c_str(),
                   static_cast<char *>(nullptr));
        else
            execlp("python3", "python3", server.c_str(), "--port-file", port_file.c_str(), "--script",
                   script.c_str(), "--log", log.c_str(), static_cast<char *>(nullptr));
        // Reached only when exec fails; the parent notices it as a port that never appears.
        _exit(127);
    }
    if (pid < 0)
        throw std::runtime_error("fork failed");
    pid_ = pid;
    // Waits about ten seconds at most, 1000 rounds of 10 ms. The trailing newline shows that the
    // number is complete, so "81" of "8123" is never taken as the port.
    for (int i = 0; i < 1000 && port_ == 0; i++) {
        std::string p = read_file(port_file);
        if (!p.empty() && p.back() == '\n')
            port_ = std::stoi(p);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (port_ == 0)
        throw std::runtime_error("model server did not start");
}

ModelServer::~ModelServer()
{
    if (pid_ > 0) {
        // Waiting after the signal reaps the child and ensures it is gone before dir_ removes the
        // files it uses.
        kill(pid_, SIGTERM);
        int st;
        waitpid(pid_, &st, 0);
    }
}

std::string ModelServer::url(const std::string &path) const
{
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

void ModelServer::set_script(const std::string &script_json)
{
    // Written beside and renamed, so the server never reads half a script.
    dir_.write("script.json.new", script_json);
    fs::rename(dir_.at("script.json.new"), dir_.at("script.json"));
}

// Reads the log anew on each call, so a later call also returns requests that arrived since.
std::vector<std::string> ModelServer::requests() const
{
    std::vector<std::string> out;
    std::istringstream in(read_file(dir_.at("requests.jsonl")));
    std::string line;
    while (std::getline(in, line))
        if (!line.empty())
            out.push_back(line);
    return out;
}

bool write_existing(const char *path, const std::string &text)
{
    // No O_CREAT, so a missing path fails. The text goes out in a single write, as the kernel's id
    // map files require.
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0)
        close(fd);
    return ok;
}

std::string in_small_tmpfs(size_t kib, const std::function<std::string(const std::string &dir)> &fn)
{
    TempDir base;
    std::string mnt = base.at("fs");
    if (mkdir(mnt.c_str(), 0700) != 0)
        return "no namespaces: mkdir";
    // The mount lives only in the child's namespace and vanishes with it, while base outlasts the
    // child because in_child waits. Setup failures come back as text starting with "no
    // namespaces:", which callers can tell from fn's own result.
    return in_child([&]() -> std::string {
        // Read before unshare, because afterwards the ids show as unmapped until the maps are
        // written.
        uid_t uid = geteuid();
        gid_t gid = getegid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return std::string("no namespaces: ") + strerror(errno);
        // An unprivileged process may write gid_map only after setgroups is denied. The result is
        // not checked here, since the map writes below show whether setup worked.
        write_existing("/proc/self/setgroups", "deny");
        // For user 1000 the line is "0 1000 1": id 0 inside stands for 1000 outside, for one id.
        if (!write_existing("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
            !write_existing("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n"))
            return "no namespaces: id maps";
        if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("no namespaces: private mounts: ") + strerror(errno);
        std::string opts = "size=" + std::to_string(kib) + "k,mode=0755";
        if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, opts.c_str()) != 0)
            return std::string("no namespaces: tmpfs: ") + strerror(errno);
        // Any TempDir that fn makes now lands on the small file system too.
        setenv("TMPDIR", mnt.c_str(), 1);
        return fn(mnt);
    });
}

size_t fill_file_system(const std::string &dir, const char *name)
{
    std::string path = dir + "/" + name;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return 0;
    static const std::string block(4096, 'f');
    size_t total = 0;
    // Halving the chunk from 4096 down to 1 uses up the space too small for a whole block. The
    // file stays behind and keeps the file system full until it is removed.
    for (size_t chunk = block.size(); chunk > 0; chunk /= 2) {
        for (;;) {
            ssize_t n = write(fd, block.data(), chunk);
            if (n <= 0)
                break;
            total += static_cast<size_t>(n);
        }
    }
    close(fd);
    return total;
}

} // namespace kivtest

namespace kivtest {

// Compares the cost of 2n with that of n: about 2 means linear growth, about 4 quadratic. Work
// that run hands to other threads is not measured.
double growth_ratio(const std::function<void(size_t n)> &run, size_t n)
{
    // The calling thread's CPU time, not the wall clock: on a loaded machine
    // a sample that waits for a core would otherwise count the wait.
    auto now = [] {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    };
    auto timed = [&](size_t size, int reps) {
        double t0 = now();
        for (int r = 0; r < reps; r++)
            run(size);
        return now() - t0;
    };
    // The larger size first, so that both sizes find the heap already grown.
    run(2 * n);
    // Each sample lasts at least 20 ms, so that the clock and the scheduler's
    // slices do not decide the result.
    int reps = 1;
    double first = timed(n, 1);
    // A first run of 3 ms gives 0.02 / 0.003, cut to 6, plus 1: 7 runs or 21 ms. The cap limits
    // very fast runs to 51, and the 1e-6 floor avoids dividing by zero.
    if (first < 0.02)
        reps = static_cast<int>(std::min(50.0, 0.02 / std::max(first, 1e-6))) + 1;
    // The two sizes in turn, so that a change of load hits both alike, and
    // the median of the pairs' ratios, so that one slow sample decides nothing.
    std::vector<double> ratios;
    for (int i = 0; i < 7; i++) {
        double one = timed(n, reps);
        double two = timed(2 * n, reps);
        ratios.push_back(two / std::max(one, 1e-9));
    }
    std::sort(ratios.begin(), ratios.end());
    return ratios[ratios.size() / 2];
}

} // namespace kivtest
