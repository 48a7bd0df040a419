#include "foundation/console.h"

#include "foundation/utf8.h"

#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

// A NUL-terminated heap copy of s, its length in out_len; NULL when memory
// runs out.
char *heap_copy(const std::string &s, size_t *out_len)
{
    char *r = static_cast<char *>(malloc(s.size() + 1));
    if (!r)
        return nullptr;
    memcpy(r, s.data(), s.size());
    r[s.size()] = '\0';
    if (out_len)
        *out_len = s.size();
    return r;
}

bool is_utf8_name(const char *cs)
{
    return cs && (!strcasecmp(cs, "UTF-8") || !strcasecmp(cs, "UTF8"));
}

bool locale_is_utf8() { return is_utf8_name(nl_langinfo(CODESET)); }

// The character set the environment's locale asks for, whatever the process
// switched to at start-up; empty when it names no usable locale. Read afresh
// on each use: it is needed only for output that is not UTF-8.
std::string environment_charset()
{
    std::string r;
    locale_t l = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
    if (l) {
        if (const char *c = nl_langinfo_l(CODESET, l))
            r = c;
        freelocale(l);
    }
    return r;
}

bool has_high_byte(const char *s, size_t len)
{
    for (size_t i = 0; i < len; i++)
        if (static_cast<unsigned char>(s[i]) >= 0x80)
            return true;
    return false;
}

// Converts the input from cs to UTF-8; false when any byte does not fit.
// With cut set the input was cut short (by a cap), and a multi-byte sequence
// cut at its very end is left out, so that the cut does not decide the guess.
bool convert(const char *cs, const char *in, size_t len, bool cut, std::string *out)
{
    iconv_t cd = iconv_open("UTF-8", cs);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    std::string buf(len * 4 + 16, '\0');
    char *ip = const_cast<char *>(in);
    size_t il = len;
    size_t used = 0;
    bool ok = true;
    // A last round with no input flushes any shift state.
    for (bool flush = false;;) {
        char *op = buf.data() + used;
        size_t ol = buf.size() - used;
        size_t r = flush ? iconv(cd, nullptr, nullptr, &op, &ol) : iconv(cd, &ip, &il, &op, &ol);
        used = static_cast<size_t>(op - buf.data());
        if (r == static_cast<size_t>(-1)) {
            if (errno == E2BIG) {
                buf.resize(buf.size() * 2);
                continue;
            }
            if (errno == EINVAL && !flush && cut) {
                flush = true;   // the sequence cut at the end is left out
                continue;
            }
            ok = false;   // EILSEQ, or EINVAL for a sequence cut at the end
            break;
        }
        if (flush)
            break;
        if (il == 0)
            flush = true;
    }
    iconv_close(cd);
    if (!ok)
        return false;
    buf.resize(used);
    *out = std::move(buf);
    return true;
}

// Runs argv[0] (found on PATH) with the text on its standard input.
int run_with_input(const std::vector<std::string> &args, const char *text, size_t len)
{
    // Everything the child needs is ready before the fork.
    std::string prog;
    const char *path = getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    for (size_t i = 0; i <= dirs.size();) {
        size_t j = dirs.find(':', i);
        if (j == std::string::npos)
            j = dirs.size();
        std::string d = j > i ? dirs.substr(i, j - i) : ".";
        std::string cand = d + "/" + args[0];
        struct stat st;
        if (stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(cand.c_str(), X_OK) == 0) {
            prog = cand;
            break;
        }
        i = j + 1;
    }
    if (prog.empty())
        return -1;
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull < 0)
        return -1;
    int pfd[2];
    if (pipe2(pfd, O_CLOEXEC) != 0) {
        close(devnull);
        return -1;
    }
    sigset_t none;
    sigemptyset(&none);
    long max_fd = sysconf(_SC_OPEN_MAX);
    if (max_fd < 0 || max_fd > 65536)
        max_fd = 65536;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pfd[0], 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        // Only 0-2 reach the helper.
        if (syscall(SYS_close_range, 3U, ~0U, 0U) != 0)
            for (long fd = 3; fd < max_fd; fd++)
                close(static_cast<int>(fd));
        // The helper outlives us to serve the clipboard; keep it out of the
        // terminal's signals.
        setsid();
        signal(SIGPIPE, SIG_DFL);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execv(prog.c_str(), argv.data());
        _exit(127);
    }
    close(pfd[0]);
    close(devnull);
    if (pid < 0) {
        close(pfd[1]);
        return -1;
    }

    // Write with SIGPIPE held back, so a helper that quits early is an error
    // and not the end of the program.
    sigset_t pipe_set, old_mask;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    bool was_pending = sigismember(&pending, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
    fcntl(pfd[1], F_SETFL, O_NONBLOCK);
    constexpr int kLimitMs = 5000;
    struct timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    auto elapsed_ms = [&] {
        struct timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        return static_cast<int>((t.tv_sec - t0.tv_sec) * 1000 + (t.tv_nsec - t0.tv_nsec) / 1000000);
    };
    bool ok = true;
    size_t off = 0;
    while (off < len) {
        ssize_t w = write(pfd[1], text + off, len - off);
        if (w > 0) {
            off += static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && errno == EAGAIN) {
            int left = kLimitMs - elapsed_ms();
            struct pollfd p = {pfd[1], POLLOUT, 0};
            if (left > 0 && poll(&p, 1, left) >= 0)
                continue;
        }
        ok = false;
        break;
    }
    close(pfd[1]);
    if (!was_pending) {
        struct timespec zero = {0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            break;
        if (r < 0 && errno != EINTR) {
            ok = false;
            break;
        }
        if (elapsed_ms() > kLimitMs) {
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        struct timespec nap = {0, 10 * 1000 * 1000};
        nanosleep(&nap, nullptr);
    }
    return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

std::once_flag g_console_once;

} // namespace

int cp_console_init(void)
{
    std::call_once(g_console_once, [] {
        setlocale(LC_ALL, "");
        if (!locale_is_utf8() && !setlocale(LC_ALL, "C.UTF-8"))
            setlocale(LC_ALL, "C.utf8");
        // Numbers are written and parsed with "." whatever the user's locale.
        setlocale(LC_NUMERIC, "C");
        setenv("PYTHONUTF8", "1", 0);
        setenv("PYTHONIOENCODING", "utf-8", 0);
    });
    return locale_is_utf8() ? 0 : -1;
}

// The terminal keeps its own encoding; there is nothing to give back at exit.
void cp_restore_console(void) {}

namespace {

// Candidates, in order: the character set of the environment's locale when it
// is not UTF-8; GB18030 (a superset of GBK/code page 936, what Chinese
// Windows-era tools and files most often write); Windows-1252 (Western
// European; it leaves five bytes undefined, so not everything fits).
char *redecode(const char *bytes, size_t len, bool cut, size_t *out_len)
{
    if (!bytes || utf8_is_valid(bytes, len))
        return nullptr;
    // UTF-8 whose only fault is a sequence cut at the very end (`head -c`)
    // stays UTF-8 without those bytes, when the rest shows it is UTF-8 by
    // holding more than ASCII; a lone high byte after ASCII is no evidence.
    size_t whole = utf8_complete_len(bytes, len);
    if (whole < len && (cut || has_high_byte(bytes, whole)) && utf8_is_valid(bytes, whole))
        return heap_copy(std::string(bytes, whole), out_len);
    std::vector<std::string> cands;
    const std::string env = environment_charset();
    if (!env.empty() && !is_utf8_name(env.c_str()))
        cands.push_back(env);
    for (const char *c : {"GB18030", "WINDOWS-1252"})
        if (strcasecmp(env.c_str(), c) != 0)
            cands.emplace_back(c);
    for (const std::string &cs : cands) {
        std::string out;
        if (!convert(cs.c_str(), bytes, len, cut, &out) || !utf8_is_valid(out.data(), out.size()))
            continue;
        return heap_copy(out, out_len);
    }
    return nullptr;
}

} // namespace

char *cp_output_to_utf8(const char *bytes, size_t len, size_t *out_len)
{
    return redecode(bytes, len, false, out_len);
}

char *cp_cut_output_to_utf8(const char *bytes, size_t len, size_t *out_len)
{
    return redecode(bytes, len, true, out_len);
}

char *cp_terminal_text(const char *text, size_t len, size_t *out_len)
{
    if (!text)
        len = 0;
    std::string out;
    out.reserve(len);
    size_t i = 0;
    while (i < len) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            if (c == '\n' || c == '\t' || (c == '\r' && i + 1 < len && text[i + 1] == '\n')) {
                out += static_cast<char>(c);
            } else {
                out += '^';
                out += static_cast<char>(c ^ 0x40);
            }
            i++;
            continue;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
            i++;
            continue;
        }
        uint32_t cp = 0;
        int n = utf8_read_cp(text + i, len - i, &cp);
        if (n <= 0 || (cp >= 0x80 && cp <= 0x9F)) {
            // An 8-bit control (CSI, OSC ...) or a byte some terminals
            // would take as one.
            out += '?';
            i += n > 0 ? static_cast<size_t>(n) : 1;
            continue;
        }
        out.append(text + i, static_cast<size_t>(n));
        i += static_cast<size_t>(n);
    }
    return heap_copy(out, out_len);
}

int cp_printf(FILE *out, const char *fmt, ...)
{
    if (!out || !fmt)
        return -1;
    va_list ap;
    va_start(ap, fmt);
    char *text = nullptr;
    int n = vasprintf(&text, fmt, ap);
    va_end(ap);
    if (n < 0)
        return -1;
    std::unique_ptr<char, decltype(&free)> own(text, free);
    size_t len = static_cast<size_t>(n);
    if (isatty(fileno(out))) {
        char *safe = cp_terminal_text(text, len, &len);
        if (!safe)
            return -1;
        own.reset(safe);
    }
    if (len && fwrite(own.get(), 1, len, out) != len)
        return -1;
    return static_cast<int>(len);
}

int clip_set_text(const char *text, size_t len)
{
    if (!text)
        len = 0;
    const char *wl = getenv("WAYLAND_DISPLAY");
    const char *x = getenv("DISPLAY");
    if (wl && *wl)
        return run_with_input({"wl-copy"}, text ? text : "", len);
    if (x && *x)
        return run_with_input({"xclip", "-selection", "clipboard"}, text ? text : "", len);
    return -1;
}

int plat_os_version(char *buf, size_t size)
{
    struct utsname u;
    if (uname(&u) != 0)
        return snprintf(buf, size, "Linux");
    return snprintf(buf, size, "Linux %s %s", u.release, u.machine);
}
