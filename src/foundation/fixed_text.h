// Text into fixed-capacity fields: cut to fit, never overflowing.
#pragma once
#include <cstddef>

// Copies src (NULL counts as "") into dst of capacity cap, cut to cap - 1
// bytes; dst and src may overlap.
void ftext_copy(char *dst, size_t cap, const char *src);
// snprintf into an error buffer that may be absent (NULL or cap 0).
void ftext_printf(char *buf, size_t cap, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
