// The locale at start-up, re-decoding of output that is not UTF-8, clipboard
// text and the one-line system description.
#pragma once
#include <cstddef>

// Sets the locale (UTF-8, with the C.UTF-8 fallback) and the Python encoding
// variables for children; -1 when no UTF-8 locale could be had.
int cp_console_init(void);
void cp_restore_console(void);
char *cp_output_to_utf8(const char *bytes, size_t len, size_t *out_len);
int clip_set_text(const char *text, size_t len);
int plat_os_version(char *buf, size_t size);
