// The locale at start-up, re-decoding of output that is not UTF-8, clipboard
// text and the one-line system description.
#pragma once
#include <cstddef>
#include <cstdio>

// Sets the locale (UTF-8, with the C.UTF-8 fallback) and the Python encoding
// variables for children; -1 when no UTF-8 locale could be had.
int cp_console_init(void);
void cp_restore_console(void);
char *cp_output_to_utf8(const char *bytes, size_t len, size_t *out_len);
// The same for output that a cap cut short: a character the cut split at the
// very end is dropped in whichever encoding is found.
char *cp_cut_output_to_utf8(const char *bytes, size_t len, size_t *out_len);
int clip_set_text(const char *text, size_t len);

// Text from outside (a model's answer, tool output, a server's message) made
// harmless for a terminal: control characters other than newline, tab and
// the CR of a CR LF are written in caret form ("^[" for ESC), C1 controls
// and bytes that are no UTF-8 as "?", so no escape sequence can reach the
// terminal. A heap copy (its length in out_len), NULL when memory runs out.
char *cp_terminal_text(const char *text, size_t len, size_t *out_len);

// fprintf that passes the formatted text through cp_terminal_text when out
// is a terminal; into a file or a pipe it goes byte for byte. The number of
// bytes written, or -1.
int cp_printf(FILE *out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int plat_os_version(char *buf, size_t size);
