// Images from the clipboard as image files in memory, and pasted text split
// into file paths.
#pragma once
#include <cstddef>

// The clipboard's image as a PNG file (or a BMP file for bitmaps that cannot
// be converted); heap bytes the caller frees. -1 with the reason in err.
int clip_read_image(unsigned char **out_bytes, size_t *out_len, char *err, size_t err_size);

// A device-independent bitmap (header, optional masks and palette, pixels) as
// a PNG file (24 and 32 bits per pixel) or a BMP file; NULL when malformed.
unsigned char *clip_dib_to_png(const unsigned char *dib, size_t len, size_t *out_len);

// Splits pasted text into at most n paths (blank-separated, quotes removed,
// file:// URLs decoded); the count, or -1.
int clip_split_paths(const char *text, size_t len, char (*out)[1024], int n);
