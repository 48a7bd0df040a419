// Byte-order marks, line endings, blanks, case-insensitive search and the
// FNV-1a hash.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

// The start value every caller of util_fnv1a64 uses.
constexpr uint64_t UTIL_FNV_START = 0x14650FB0739D0383ULL;

size_t text_bom_len(const char *s, size_t len);
void text_strip_bom(char *s, size_t *len);
size_t text_crlf_to_lf(char *s, size_t len);
int text_uses_crlf(const char *s, size_t len);
char *text_with_line_endings(const char *s, size_t len, int crlf, int bom, size_t *out_len);
const char *util_strcasestr(const char *haystack, const char *needle);
uint64_t util_fnv1a64(uint64_t h, const void *bytes, size_t len);
// The value of one hexadecimal digit (either case), -1 for any other byte.
int text_hex_digit(char c);
// n bytes as 2n lower-case hexadecimal digits and a NUL in out.
void text_hex_encode(const void *data, size_t n, char *out);

// A space or a tab.
inline bool is_blank(char c) { return c == ' ' || c == '\t'; }
// A space, a tab, a CR or an LF.
inline bool is_space(char c) { return is_blank(c) || c == '\r' || c == '\n'; }
// s past its leading spaces and tabs.
const char *skip_blanks(const char *s);
std::string_view skip_blanks(std::string_view s);
// s past its leading spaces, tabs, CRs and LFs; "" for NULL.
const char *skip_spaces(const char *s);
// s without spaces, tabs, CRs and LFs at either end.
std::string_view trim(std::string_view s);
