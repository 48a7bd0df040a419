/*
 * Finds, saves and prompts for provider API keys. Keys are kept one per line as
 * "<provider>.api_key=<key>" in the credentials file; older "api_key=" and "api_base=" lines are
 * still understood on lookup. cred_resolve_key tries the file first and then the provider's
 * environment variable. cred_save rewrites the file under the config file lock, and
 * cred_prompt_key reads a key with echo off, sharing the terminal state with a signal handler
 * through globals. Buffers that held keys are wiped on most paths before they are released.
 */
#include "engine/credentials.h"

#include "engine/config_file.h"
#include "engine/models.h"
#include "foundation/paths.h"
#include "foundation/sandbox.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr size_t CRED_LINE_MAX = 1023;
constexpr size_t CRED_FILE_MAX = 1u << 20;

// Trailing blanks, tabs, CR and LF.
size_t trim_end(const char *s, size_t n)
{
    while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\r' || s[n - 1] == '\n'))
        n--;
    return n;
}

bool starts_with(const char *s, size_t n, const char *prefix, size_t plen)
{
    return n >= plen && memcmp(s, prefix, plen) == 0;
}

// Lets two base addresses match when they differ only in closing slashes, such as one ending in
// "/v1/" and one in "/v1".
size_t strip_slashes(const char *s, size_t n)
{
    while (n > 0 && s[n - 1] == '/')
        n--;
    return n;
}

// Returns the prefix length, or -1 when it does not fit, since a cut prefix could match another
// provider's line. "minimax" gives "minimax.api_key=", 16 bytes.
int key_prefix(const char *provider, char *out, size_t cap)
{
    int n = snprintf(out, cap, "%s.api_key=", provider);
    return (n < 0 || static_cast<size_t>(n) >= cap) ? -1 : n;
}

// The console prompt's saved terminal state, restored by the signal handler.
struct termios g_saved_tty;
// Set while echo may be off; tells the handler and the normal exit whether g_saved_tty has to be
// put back.
volatile sig_atomic_t g_tty_changed = 0;
volatile sig_atomic_t g_interrupted = 0;
const int g_prompt_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// Holds the previous action for the signal at the same index in g_prompt_signals, so both arrays
// must keep the same length.
struct sigaction g_old_actions[4];

// Calls only functions that POSIX allows in a signal handler. The flag it sets matters when the
// old action does not end the process: the interrupted read then stops instead of being retried.
void restore_tty_on_signal(int sig)
{
    if (g_tty_changed) {
        tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_tty);
        g_tty_changed = 0;
    }
    g_interrupted = 1;
    // Let the signal do what it would have done: put the old action back and
    // raise it again (delivered once this handler returns).
    for (size_t i = 0; i < sizeof g_prompt_signals / sizeof g_prompt_signals[0]; i++)
        if (g_prompt_signals[i] == sig)
            sigaction(sig, &g_old_actions[i], nullptr);
    raise(sig);
}

} // namespace

int cred_path(char *out, size_t cap)
{
    char dir[4096];
    if (!out || plat_config_dir(dir, sizeof dir) != 0)
        return -1;
    int n = snprintf(out, cap, "%s/credentials", dir);
    return (n < 0 || static_cast<size_t>(n) >= cap) ? -1 : 0;
}

int cred_lookup(const char *provider, char *key, size_t cap)
{
    if (!provider || !*provider || !key || cap <= 1)
        return -1;
    char path[4200], prefix[128];
    int plen = key_prefix(provider, prefix, sizeof prefix);
    if (plen < 0 || cred_path(path, sizeof path) != 0)
        return -1;
    size_t len = 0;
    char *text = config_file_read(path, CRED_FILE_MAX, &len);
    if (!text)
        return -1;
    char legacy_key[CRED_LINE_MAX + 1] = "", legacy_base[CRED_LINE_MAX + 1] = "";
    int found = -1;
    const char *p = text, *end = text + len;
    while (p < end && found != 0) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
        size_t n = nl ? static_cast<size_t>(nl - p) : static_cast<size_t>(end - p);
        const char *next = nl ? nl + 1 : end;
        // Only the part looked at is cut; next already points past the real line end, so the tail
        // of a long line is not taken for a new one. The cut also keeps the legacy copies within
        // their buffers.
        if (n > CRED_LINE_MAX)
            n = CRED_LINE_MAX;
        n = trim_end(p, n);
        if (starts_with(p, n, prefix, static_cast<size_t>(plen))) {
            size_t kn = n - static_cast<size_t>(plen);
            // An empty key, or one that does not fit with its NUL, is passed over and the search
            // goes on; the first usable line wins.
            if (kn > 0 && kn < cap) {
                memcpy(key, p + plen, kn);
                key[kn] = 0;
                found = 0;
            }
        } else if (starts_with(p, n, "api_key=", 8)) {
            memcpy(legacy_key, p + 8, n - 8);
            legacy_key[n - 8] = 0;
        } else if (starts_with(p, n, "api_base=", 9)) {
            memcpy(legacy_base, p + 9, n - 9);
            legacy_base[n - 9] = 0;
        }
        p = next;
    }
    config_file_free(text, len);
    // The legacy key names no provider, so it is used only without a matching line, and only for
    // the provider whose base equals the legacy base. With no base given it belongs to "minimax".
    if (found != 0 && legacy_key[0]) {
        const ProviderInfo *info = provider_find(provider);
        if (info) {
            bool applies;
            if (legacy_base[0]) {
                size_t a = strip_slashes(legacy_base, strlen(legacy_base));
                size_t b = strip_slashes(info->api_base, strlen(info->api_base));
                applies = a == b && memcmp(legacy_base, info->api_base, a) == 0;
            } else {
                applies = strcmp(provider, "minimax") == 0;
            }
            size_t kn = strlen(legacy_key);
            if (applies && kn < cap) {
                memcpy(key, legacy_key, kn + 1);
                found = 0;
            }
        }
    }
    explicit_bzero(legacy_key, sizeof legacy_key);
    explicit_bzero(legacy_base, sizeof legacy_base);
    return found;
}

int cred_save(const char *provider, const char *key)
{
    // A line feed in the key, or in the provider below, would start another line in the file.
    if (!provider || !*provider || !key || !*key || strchr(key, '\n'))
        return -1;
    char prefix[128];
    int plen = key_prefix(provider, prefix, sizeof prefix);
    if (plen < 0 || strchr(provider, '\n'))
        return -1;
    char dir[4096], path[4200];
    if (config_dir_ensure(dir, sizeof dir) != 0 || cred_path(path, sizeof path) != 0)
        return -1;
    ConfigFileLock lock;
    if (config_file_lock(path, &lock) != 0)
        return -1;
    size_t old_len = 0;
    char *old = config_file_read(path, CRED_FILE_MAX, &old_len);
    // A file that is there but could not be read whole holds keys that the
    // new file would lose: refuse rather than drop them.
    struct stat st;
    // config_file_read stops at 1 MiB, so a larger file shows here as a size above old_len.
    if (lstat(path, &st) == 0 && S_ISREG(st.st_mode) && (!old || static_cast<uint64_t>(st.st_size) > old_len)) {
        config_file_free(old, old_len);
        config_file_unlock(&lock);
        return -1;
    }
    size_t klen = strlen(key);
    // The 2 covers two line feeds: one for an old last line that had none, and one after the new
    // key. Old "a=1" without a line feed grows from 3 to 4 bytes.
    size_t cap = old_len + static_cast<size_t>(plen) + klen + 2;
    char *out = static_cast<char *>(malloc(cap));
    int rc = -1;
    if (out) {
        size_t n = 0;
        const char *p = old, *end = old ? old + old_len : nullptr;
        while (p && p < end) {
            const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
            size_t ln = nl ? static_cast<size_t>(nl - p) : static_cast<size_t>(end - p);
            // Drops each earlier line of this provider, so the key appended below is the only one,
            // and also empty lines. Other lines are copied as they are.
            if (!starts_with(p, ln, prefix, static_cast<size_t>(plen)) && ln > 0) {
                memcpy(out + n, p, ln);
                n += ln;
                out[n++] = '\n';
            }
            p = nl ? nl + 1 : end;
        }
        memcpy(out + n, prefix, static_cast<size_t>(plen));
        n += static_cast<size_t>(plen);
        memcpy(out + n, key, klen);
        n += klen;
        out[n++] = '\n';
        rc = config_file_replace(path, out, n, 0600);
        // The final file is made private again (the sandbox never reads it).
        if (rc == 0)
            rc = sandbox_protect_file(path);
        explicit_bzero(out, cap);
        free(out);
    }
    config_file_free(old, old_len);
    config_file_unlock(&lock);
    return rc;
}

int cred_resolve_key(const char *provider, char *key, size_t cap, const char **source)
{
    if (source)
        *source = nullptr;
    if (!key || cap < 1)
        return -1;
    key[0] = 0;
    if (cred_lookup(provider, key, cap) == 0 && key[0]) {
        if (source)
            *source = "saved";
        return 0;
    }
    // Clears whatever the failed lookup may have left before the environment is tried.
    explicit_bzero(key, cap);
    const ProviderInfo *p = provider_find(provider);
    if (p && p->key_env[0]) {
        const char *v = getenv(p->key_env);
        // A value too long for the buffer is treated as absent rather than cut, since a shortened
        // key would be useless.
        if (v && *v && strlen(v) < cap) {
            memcpy(key, v, strlen(v) + 1);
            if (source)
                *source = p->key_env;
            return 0;
        }
    }
    return -1;
}

int cred_prompt_key(const char *provider, char *buf, size_t size)
{
    if (!buf || size <= 1)
        return -1;
    buf[0] = 0;
    fprintf(stderr, "API key for %s (input hidden, saved to the config dir): ", provider ? provider : "?");
    fflush(stderr);

    const size_t nsig = sizeof g_prompt_signals / sizeof g_prompt_signals[0];
    bool tty = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &g_saved_tty) == 0;
    g_interrupted = 0;
    if (tty) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = restore_tty_on_signal;
        // The handlers go in before echo is turned off, so a signal in between cannot leave the
        // terminal silent.
        sigemptyset(&sa.sa_mask);
        // No SA_RESTART: a signal that a handler survives ends the read.
        for (size_t i = 0; i < nsig; i++)
            sigaction(g_prompt_signals[i], &sa, &g_old_actions[i]);
        struct termios quiet = g_saved_tty;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // Set before the call for the same reason: a signal arriving right after the change must
        // find the flag on. Restoring an unchanged terminal does no harm.
        g_tty_changed = 1;
        if (tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0)
            g_tty_changed = 0;
    }

    // Byte by byte, so no stdio buffer keeps a copy and nothing past the line is taken.
    size_t n = 0;
    bool got_any = false, overflow = false;
    for (;;) {
        char c;
        ssize_t r = read(STDIN_FILENO, &c, 1);
        if (r < 0) {
            // Signals unrelated to the prompt just repeat the read; one of the four prompt signals
            // ends it.
            if (errno == EINTR && !g_interrupted)
                continue;
            break;
        }
        if (r == 0)
            break;
        got_any = true;
        if (c == '\n')
            break;
        // Keeps one byte for the NUL. An overlong line is still read to its end, so its rest is
        // not left for the next reader, and is then refused as a whole.
        if (n + 1 < size)
            buf[n++] = c;
        else
            overflow = true;
        c = 0;
    }
    buf[n] = 0;

    if (tty) {
        // The terminal is restored before the old signal actions return, so the handler stays in
        // charge while echo is off.
        if (g_tty_changed) {
            tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_tty);
            g_tty_changed = 0;
        }
        for (size_t i = 0; i < nsig; i++)
            sigaction(g_prompt_signals[i], &g_old_actions[i], nullptr);
        fputc('\n', stderr);
        fflush(stderr);
    }
    // Removes the CR of a CRLF line and stray blanks from pasting, so a line of blanks counts as
    // empty.
    n = trim_end(buf, n);
    buf[n] = 0;
    // End of input without a line feed is accepted when bytes came before it; on refusal the whole
    // buffer is wiped.
    if (!got_any || n == 0 || overflow || g_interrupted) {
        explicit_bzero(buf, size);
        return -1;
    }
    return 0;
}
