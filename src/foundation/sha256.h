// SHA-256 digests.
#pragma once
#include <cstddef>

void sha256(const void *data, size_t len, unsigned char out[32]);
// The digest as 64 lower-case hexadecimal digits.
void sha256_hex(const void *data, size_t len, char out[65]);
// HMAC-SHA-256 of data under key.
void hmac_sha256(const void *key, size_t key_len, const void *data, size_t len, unsigned char out[32]);
