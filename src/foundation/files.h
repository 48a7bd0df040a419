// File access: real paths, containment, directory listing, stat, rename and
// the resolution of a tool's path inside the workspace.
#pragma once
#include <sys/stat.h>
#include <cstddef>
#include <cstdint>

struct DirEntry {
    const char *name;
    uint32_t is_dir;
    uint32_t is_link;   // a symbolic link; then is_dir is 0
    uint32_t is_file;   // a regular file
};

struct DirIter;

struct FileStat {
    uint32_t is_dir;
    uint32_t is_file;   // a regular file only
    uint32_t is_link;   // then is_dir and is_file are 0
    uint64_t size;
    double mtime;       // seconds since 1970, with fractions
};

int plat_realpath(const char *path, char *out, size_t cap);
int plat_path_within(const char *base, const char *path);
DirIter *plat_dir_open(const char *path);
const DirEntry *plat_dir_next(DirIter *it);
void plat_dir_close(DirIter *it);
int plat_stat(const char *path, FileStat *st);
// 0 with *st filled when the open descriptor fd is a regular file; else fd
// is closed and -1 returned (also for fd < 0).
int plat_fd_regular_or_close(int fd, struct stat *st);
// Reads fd to its end in blocks of up to 64 KiB, retrying interrupted reads;
// fn(bytes, n, ctx) gets each block and returns 0 to stop early. -1 on a
// read error, else 0.
int plat_read_blocks(int fd, int (*fn)(const char *bytes, size_t n, void *ctx), void *ctx);
// plat_stat of the entry name in an open folder (a descriptor).
int plat_stat_at(int dir_fd, const char *name, FileStat *st);
int plat_rename(const char *from, const char *to);
int plat_resolve_in_workspace(const char *ws, const char *path, char *out, size_t cap);
// Opens path (absolute, or relative to root) for a write or read that must stay
// inside root: ".." above the root, absolute links and links (dangling or not,
// the last component included) that lead outside are refused with EXDEV;
// relative links that stay inside are followed, so O_CREAT through a dangling
// link inside creates its target. Pass O_NOFOLLOW to refuse a link as the last
// component (ELOOP). flags and mode as for open(2); O_CLOEXEC is added.
// Returns the descriptor or -1 with errno set.
int plat_open_beneath(const char *root, const char *path, int flags, int mode);
// plat_open_beneath below a root already open (an O_PATH folder descriptor),
// for callers that open many files under one root; rel is relative to it.
int plat_open_beneath_fd(int root_fd, const char *rel, int flags, int mode);
