// UTF-8 validation, repair and cutting, and sequences split across chunks.
#pragma once
#include <cstddef>
#include <cstdint>

// The start (1 to 3 bytes) of a sequence cut at the end of one chunk.
struct Utf8Carry {
    unsigned char bytes[8];
    uint64_t count;
};

size_t utf8_seq_len(const unsigned char *p, size_t avail);
size_t utf8_complete_len(const char *s, size_t len);
char *utf8_carry_join(Utf8Carry *carry, const char *chunk, size_t n, size_t *out_len);
char *utf8_sanitize(const char *s, size_t len, size_t *out_len);
int utf8_is_valid(const char *s, size_t len);
int utf8_write_cp(uint32_t cp, char out[4]);
int utf8_read_cp(const char *s, size_t len, uint32_t *cp);
