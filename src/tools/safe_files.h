// The program's own files below a workspace (remembered permissions, undo
// snapshots), reached one folder at a time without ever following a symbolic
// link, so that a link planted by a cloned repository or a tool cannot carry
// a read, a write or a removal out of the workspace.
#pragma once
#include <cstddef>
#include <sys/types.h>

struct StrBuf;

// Opens the folder rel ("a/b/c"; empty or "." is root itself) below the
// folder root (a real path, opened as given). Empty and "." components are
// skipped; ".." refuses. With create set, missing folders are made with mode
// 0755. Returns an O_DIRECTORY descriptor (close-on-exec) or -1 with errno:
// ELOOP when a component is a symbolic link, ENOTDIR when it is no folder,
// ENOENT when it is missing, EINVAL for "..".
int safe_dir_open(const char *root, const char *rel, int create);

// Opens the folder holding the last component of rel the same way and points
// *leaf at that component inside rel. -1 as above; EINVAL when rel ends in
// "/", ".", ".." or is empty.
int safe_parent_open(const char *root, const char *rel, int create, const char **leaf);

// Appends the descriptor's bytes to out, in blocks of 4096, while fewer than
// limit bytes are held (so at most limit + 4095 are read). 0, or -1 when a
// read fails or memory runs out.
int safe_read_fd(int fd, size_t limit, StrBuf *out);

// Writes all bytes; 0 or -1.
int safe_write_fd(int fd, const void *data, size_t len);

// Puts a file named name into the folder dirfd holding exactly data: a new
// temporary file beside it, synced, then renamed over it, so readers see the
// old file or the new one and never a part. The permission bits are mode.
// 0, or -1 (the temporary file removed, the old file untouched).
int safe_replace_file(int dirfd, const char *name, const void *data, size_t len, mode_t mode);
