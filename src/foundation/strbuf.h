// The growable byte buffer that builds all text.
#pragma once
#include <cstddef>
#include <cstdint>

// All-zero is a valid empty buffer; once storage exists data[len] is NUL.
struct StrBuf {
    char *data;
    uint64_t len;
    uint64_t cap;
};

int sb_append(StrBuf *sb, const void *bytes, size_t n);
int sb_append_str(StrBuf *sb, const char *s);
int sb_appendf(StrBuf *sb, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void sb_free(StrBuf *sb);
// Hands the storage over as a NUL-terminated heap string and leaves the buffer
// all zero; NULL (buffer unchanged) when memory runs out.
char *sb_detach(StrBuf *sb);
