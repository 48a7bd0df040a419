// The program's own files below a workspace (remembered permissions, undo
// snapshots, sessions, transcripts, attachments, metrics), reached one folder
// at a time without ever following a symbolic link, so that a link planted by
// a cloned repository or a tool cannot carry a read, a write or a removal out
// of the workspace.
#pragma once
#include <cstddef>
#include <sys/types.h>

struct stat;

struct StrBuf;

// Opens the folder rel ("a/b/c"; empty or "." is root itself) below the
// folder root (a real path, opened as given). Empty and "." components are
// skipped; ".." refuses. With create set, missing folders are made with mode
// 0755. Returns an O_DIRECTORY descriptor (close-on-exec) or -1 with errno:
// ELOOP when a component is a symbolic link, ENOTDIR when it is no folder,
// ENOENT when it is missing, EINVAL for "..".
int safe_dir_open(const char *root, const char *rel, int create);

// Like safe_dir_open, from the open folder dirfd (which stays open); missing
// folders are made with the given mode.
int safe_dir_open_at(int dirfd, const char *rel, int create, mode_t mode);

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

// Opens the regular file name inside the folder dirfd with flags and mode as
// open(2) takes them (O_CLOEXEC added), never through a link (ELOOP, also for
// a dangling one with O_CREAT) and never blocking on a FIFO; anything but a
// regular file is refused with EINVAL. The descriptor or -1.
int safe_file_open_at(int dirfd, const char *name, int flags, mode_t mode);

// Puts a file named name into the folder dirfd holding exactly data: a new
// temporary file beside it, synced, then renamed over it, so readers see the
// old file or the new one and never a part. The permission bits are mode.
// 0, or -1 (the temporary file removed, the old file untouched).
int safe_replace_file(int dirfd, const char *name, const void *data, size_t len, mode_t mode);

// safe_replace_file, refusing a name that is there already as anything but
// a regular file (ELOOP for a link, EINVAL otherwise).
int safe_replace_regular(int dirfd, const char *name, const void *data, size_t len, mode_t mode);

// Writes that never truncate a file in place. The new bytes go to a
// temporary file in the target's folder, are synced there and then renamed
// over the name, so that a full disk or an I/O error leaves the old file byte
// for byte, and a name that shares its file with another (a hard link) gets
// a file of its own instead of changing the other name's. The temporary file
// is made unnamed where the file system allows it and gets its name
// (".kiv-<pid>-<random hex>.tmp") only just before the rename; the next write
// in a folder removes such names that no live writer holds. The replacement
// keeps the old file's owner and group, its whole mode and its extended
// attributes (the ACL among them); where one of them cannot be carried over,
// the old file is rewritten in place instead.

// 1 when name is one a write's temporary file has (".kiv-<digits>-<hex
// digits>.tmp", also an older build's ".kiv-<pid>-<n>.tmp").
int safe_is_temp_name(const char *name);

// A new content staged beside its target, waiting for the rename.
struct SafeStage {
    int dirfd;       // the target's folder (owned); -1 when nothing is staged
    char name[256];  // the target's name in that folder
    char tmp[64];    // the temporary file's name there ("" when written in place)
    int fd;          // in place: the target, open for writing (owned), else -1
    const void *data;  // in place: the bytes to write at the commit (the caller's)
    size_t len;
};

// Whether name in the folder dirfd may be replaced by a write: 0 when it is
// missing or a regular file this process may open for writing; -1 with
// errno ELOOP for a symbolic link (dangling or not), EISDIR for a folder,
// EINVAL for any other kind, and access(2)'s errno (EACCES, EPERM for an
// immutable file, EROFS) for a file it may not write. With st given, it
// receives the entry's status (st_nlink 0 when it is missing).
int safe_write_check_at(int dirfd, const char *name, struct stat *st);

// Stages data for name in the folder dirfd (which stays the caller's). An
// existing file's owner, mode and extended attributes are kept (see above;
// then data must stay valid until the commit); a new file gets new_mode, or
// 0666 less the umask when new_mode is negative. 0, or -1 with errno and
// nothing left behind.
int safe_stage_at(int dirfd, const char *name, const void *data, size_t len, int new_mode, SafeStage *stage);

// Renames the staged file over its target (or writes the target in place)
// and releases the stage; 0, or -1 with errno (the temporary file removed,
// the target untouched unless written in place).
int safe_stage_commit(SafeStage *stage);

// Removes the temporary file and releases the stage; safe on a released one.
void safe_stage_abort(SafeStage *stage);

// safe_stage_at and safe_stage_commit in one.
int safe_write_at(int dirfd, const char *name, const void *data, size_t len, int new_mode);

// Opens the folder holding path (workspace-relative, or absolute inside
// root) beneath root, never leaving it, and points *leaf at the last
// component. An O_PATH descriptor, or -1 with errno (EINVAL for a path
// without a last name, ENOTDIR when the folder is a file).
int safe_beneath_parent(const char *root, const char *path, const char **leaf);

// safe_stage_at and safe_write_at for a path beneath root; new files get 0666
// less the umask.
int safe_stage_beneath(const char *root, const char *path, const void *data, size_t len, SafeStage *stage);
int safe_write_beneath(const char *root, const char *path, const void *data, size_t len);

// Paths into a workspace's store. A path whose folders include one named
// ".agent" lies inside the store of the workspace that holds the last such
// folder: the workspace is opened as given and everything from ".agent" down
// is walked as safe_dir_open does. Any other path is one the user chose (an
// explicit session file) and is used as it is.

// Opens the folder holding the last component of path and points *leaf at
// that component; *inside tells whether the path lies inside a store. With
// create set, missing folders are made (inside: mode 0755, one at a time;
// elsewhere: with their parents). An O_DIRECTORY descriptor, or -1 with errno:
// ELOOP for a link inside the store, EINVAL for a path without a last name.
int safe_store_parent(const char *path, int create, const char **leaf, int *inside);

// Opens path with flags and mode as open(2) takes them. Inside a store the
// file is opened by safe_file_open_at, and O_CREAT also makes missing
// folders; elsewhere it is a plain open of an existing folder's entry.
int safe_store_open(const char *path, int flags, mode_t mode);
