// Byte-order marks, line endings, case-insensitive search and the FNV-1a hash.
#pragma once
#include <cstddef>
#include <cstdint>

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
