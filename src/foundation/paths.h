// Paths, the configuration folder, the temporary folder and the program folder.
// Buffers are filled NUL-terminated; a path that does not fit is -1, never cut.
#pragma once
#include <cstddef>

int plat_path_is_absolute(const char *path);
int plat_path_join(char *out, size_t cap, const char *base, const char *rel);
int plat_mkdir(const char *path);
int plat_mkdir_p(const char *path);
int plat_config_dir(char *out, size_t cap);
int plat_temp_dir(char *out, size_t cap);
// Creates a new empty file "<temp>/<prefix>XXXXXX.tmp" (O_EXCL, 0600, close-on-exec)
// and returns its descriptor, its path in out; -1 on failure.
int plat_temp_file(char *out, size_t cap, const char *prefix);
int plat_exe_dir(char *out, size_t cap);
// Fills buf with len bytes from the kernel's random source; -1 when it fails.
int plat_random_bytes(void *buf, size_t len);
