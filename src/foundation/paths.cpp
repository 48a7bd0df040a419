/*
 * Builds paths in caller-supplied buffers, makes folders and temporary files, and fetches random
 * bytes. The folder lookups read the environment on every call, so a changed variable takes effect
 * at once. Their results go through put, which refuses text that does not fit, and plat_temp_file
 * builds on plat_temp_dir.
 */
#include "foundation/paths.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kWork = 4096;

// Copies s (length n) into out when it fits with its NUL.
int put(char *out, size_t cap, const char *s, size_t n)
{
    // n leaves out the NUL, so n equal to cap is already too long: 4 characters need a cap of 5.
    if (!out || n >= cap)
        return -1;
    memmove(out, s, n);
    out[n] = '\0';
    return 0;
}

int put(char *out, size_t cap, std::string_view s) { return put(out, cap, s.data(), s.size()); }

bool is_dir(const char *path)
{
    // stat follows links, so a link to a folder counts as a folder.
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Drops trailing "/" but keeps a lone "/".
std::string_view trim_slashes(std::string_view s)
{
    while (s.size() > 1 && s.back() == '/')
        s.remove_suffix(1);
    return s;
}

const char *env_nonempty(const char *name)
{
    const char *v = getenv(name);
    return v && *v ? v : nullptr;
}

} // namespace

int plat_path_is_absolute(const char *path)
{
    return path && path[0] == '/' ? 1 : 0;
}

int plat_path_join(char *out, size_t cap, const char *base, const char *rel)
{
    if (!out || !base || cap < 2)
        return -1;
    if (!rel || !*rel)
        return put(out, cap, base, strlen(base));
    // An empty base leaves a relative path relative instead of rooting it at "/".
    if (plat_path_is_absolute(rel) || !*base)
        return put(out, cap, rel, strlen(rel));
    std::string_view b(base);
    // Dropping every trailing slash makes "a//" and "b" give "a/b"; a base of "/" becomes empty,
    // so "etc" gives "/etc".
    while (!b.empty() && b.back() == '/')
        b.remove_suffix(1);
    size_t rn = strlen(rel);
    size_t n = b.size() + 1 + rn;
    if (n >= cap)
        return -1;
    // out may alias base; move base first, then the rest.
    memmove(out, b.data(), b.size());
    // rel is read only after out has been partly written, so here it must not lie inside out.
    out[b.size()] = '/';
    memmove(out + b.size() + 1, rel, rn);
    out[n] = '\0';
    return 0;
}

int plat_mkdir(const char *path)
{
    if (!path || !*path)
        return -1;
    if (mkdir(path, 0777) == 0)
        return 0;
    // Something else of that name is not a folder.
    return errno == EEXIST && is_dir(path) ? 0 : -1;
}

int plat_mkdir_p(const char *path)
{
    if (!path || !*path)
        return -1;
    char buf[kWork];
    if (put(buf, sizeof buf, path, strlen(path)) != 0)
        return -1;
    // Starting at the second character keeps a leading "/" from being cut to an empty path. "/a/b"
    // makes "/a", then "/a/b". The mkdir results are ignored because parents often exist already;
    // the folder check at the end decides.
    for (char *p = buf + 1; *p; p++) {
        if (*p != '/')
            continue;
        *p = '\0';
        (void)mkdir(buf, 0777);
        *p = '/';
    }
    (void)mkdir(buf, 0777);
    return is_dir(buf) ? 0 : -1;
}

int plat_config_dir(char *out, size_t cap)
{
    if (!out || cap <= 7)
        return -1;
    std::string base;
    const char *xdg = getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME counts as unset and the next variable is tried.
    if (plat_path_is_absolute(xdg)) {
        base = xdg;
    } else if (const char *a = env_nonempty("APPDATA")) {
        base = a;
    } else if (const char *l = env_nonempty("LOCALAPPDATA")) {
        base = l;
    } else if (const char *h = env_nonempty("HOME")) {
        std::string_view hb = trim_slashes(h);
        // A home of "/" becomes empty, giving "/.config" rather than "//.config".
        base = hb == "/" ? "" : hb;
        base += "/.config";
    } else {
        return -1;
    }
    std::string_view b = trim_slashes(base);
    std::string dir(b == "/" ? "" : b);
    dir += "/kiv-agent";
    return put(out, cap, dir);
}

int plat_temp_dir(char *out, size_t cap)
{
    if (!out || cap <= 1)
        return -1;
    const char *t = env_nonempty("TMPDIR");
    return put(out, cap, trim_slashes(t ? t : "/tmp"));
}

// The whole prefix is kept in the name (mkstemps style) rather than only its
// first three characters, so "kiv-mcp-" and "kiv-plugin-" files are told apart.
int plat_temp_file(char *out, size_t cap, const char *prefix)
{
    if (!out || cap <= 15)
        return -1;
    if (!prefix)
        prefix = "kiv";
    // A slash would move the file out of the temporary folder.
    if (strchr(prefix, '/'))
        return -1;
    char dir[kWork];
    if (plat_temp_dir(dir, sizeof dir) != 0)
        return -1;
    std::string_view d(dir);
    std::string name(d == "/" ? "" : d);
    name += '/';
    name += prefix;
    name += "XXXXXX.tmp";
    // Checked before the file exists, so the later copy into out cannot fail and leave a file
    // behind with its descriptor open. The 4 passed below is the length of ".tmp", which tells
    // mkostemps where the six X's end.
    if (name.size() >= cap || name.size() >= kWork)
        return -1;
    // mkostemps creates with O_EXCL and mode 0600.
    int fd = mkostemps(name.data(), 4, O_CLOEXEC);
    if (fd < 0)
        return -1;
    put(out, cap, name);
    return fd;
}

int plat_exe_dir(char *out, size_t cap)
{
    if (!out || cap <= 1)
        return -1;
    if (const char *e = env_nonempty("KIV_EXE_DIR"))
        return put(out, cap, e, strlen(e));
    char buf[kWork];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    // readlink adds no NUL and cuts silently, so a completely filled buffer may hold a shortened
    // path and is refused.
    if (n <= 0 || n > static_cast<ssize_t>(kWork) - 1)
        return -1;
    std::string_view p(buf, static_cast<size_t>(n));
    size_t slash = p.rfind('/');
    if (slash == std::string_view::npos)
        return -1;
    // For a program directly in the root the slash is at 0, and an empty result would not name a
    // folder.
    return put(out, cap, slash == 0 ? std::string_view("/") : p.substr(0, slash));
}

int plat_random_bytes(void *buf, size_t len)
{
    unsigned char *p = static_cast<unsigned char *>(buf);
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted, so the loop goes on from
    // what it has. A zero len succeeds without touching buf.
    while (got < len) {
        ssize_t n = getrandom(p + got, len - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        got += static_cast<size_t>(n);
    }
    return 0;
}
