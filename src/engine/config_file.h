// Changing a file of the configuration folder without losing a concurrent
// change or leaving a half-written file: one process-wide mutex plus flock on
// "<file>.lock" around each load-change-save, and a unique temporary file
// beside the target that is renamed over it.
#pragma once
#include <cstddef>

struct ConfigFileLock {
    int fd;        // the flocked "<file>.lock", -1 when not held
    int held;      // the process-wide mutex is held
};

// Takes the process-wide mutex, then an exclusive flock on "<path>.lock"
// (created 0600 when missing). 0, or -1 with nothing held.
int config_file_lock(const char *path, ConfigFileLock *lock);
void config_file_unlock(ConfigFileLock *lock);

// Writes the bytes to a new file beside path ("<name>.<pid>.<n>.tmp",
// created with O_CREAT|O_EXCL|O_NOFOLLOW and the given mode), syncs it and
// renames it over path. On any failure the temporary file is removed, path is untouched and
// -1 is returned. The caller holds the lock.
int config_file_replace(const char *path, const void *data, size_t len, int mode);

// Reads at most max bytes of a regular file into a heap NUL-terminated buffer
// (length in *len when given). NULL when the file is missing or unreadable.
// The buffer is meant for config_file_free, which wipes it first.
char *config_file_read(const char *path, size_t max, size_t *len);
void config_file_free(char *data, size_t len);

// The configuration folder (plat_config_dir), created with mode 0700 when it
// is missing. 0, or -1 when it is unknown or cannot be made.
int config_dir_ensure(char *out, size_t cap);
// Creates one folder with mode 0700 when missing; 0 when it exists afterwards.
int config_subdir_ensure(const char *path);
