/*
 * Computes SHA-256 digests, their hexadecimal text and HMAC-SHA-256 over data held whole in
 * memory. One hashing object carries the running state: bytes gather in a 64-byte block, full
 * blocks are folded into eight 32-bit words, and finishing pads the message and writes those words
 * out. An object serves one message, fed in any number of pieces and finished once, because the
 * padding changes the same state. The keyed hash runs two such objects in turn, the second taking
 * the digest of the first.
 */
#include "foundation/sha256.h"

#include "foundation/text.h"

#include <cstdint>
#include <cstring>

namespace {

class Sha256 {
  public:
    Sha256() {
        static const uint32_t init[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                         0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
        std::memcpy(h_, init, sizeof h_);
    }
    // With 60 bytes waiting and 10 arriving, the first pass takes 4 and compresses, the second
    // keeps 6; fill_ is below 64 between calls. p is not read when n is 0.
    void update(const unsigned char *p, size_t n) {
        total_ += n;
        while (n > 0) {
            size_t take = 64 - fill_ < n ? 64 - fill_ : n;
            std::memcpy(block_ + fill_, p, take);
            fill_ += take;
            p += take;
            n -= take;
            if (fill_ == 64) {
                compress(block_);
                fill_ = 0;
            }
        }
    }
    void finish(unsigned char out[32]) {
        // Taken before padding, because update counts the padding bytes in total_ too. For a
        // 3-byte message bits is 24, and 0x80, 52 zeros and the 8 length bytes complete one block.
        // If 0x80 leaves fill_ above 56, the zeros run on into a further block.
        uint64_t bits = total_ * 8;
        unsigned char pad = 0x80;
        update(&pad, 1);
        unsigned char zero = 0;
        while (fill_ != 56) update(&zero, 1);
        unsigned char len[8];
        for (int i = 0; i < 8; i++) len[i] = (unsigned char)(bits >> (56 - 8 * i));
        update(len, 8);
        for (int i = 0; i < 8; i++)
            for (int j = 0; j < 4; j++) out[4 * i + j] = (unsigned char)(h_[i] >> (24 - 8 * j));
    }

  private:
    uint32_t h_[8];
    unsigned char block_[64];
    size_t fill_ = 0;
    uint64_t total_ = 0;

    static uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

    void compress(const unsigned char *b) {
        static const uint32_t k[64] = {
            0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
            0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
            0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
            0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
            0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
            0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
            0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
            0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
        uint32_t w[64];
        for (int i = 0; i < 16; i++)
            w[i] = (uint32_t)b[4 * i] << 24 | (uint32_t)b[4 * i + 1] << 16 | (uint32_t)b[4 * i + 2] << 8 | b[4 * i + 3];
        for (int i = 16; i < 64; i++) {
            uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        // bb is the second working word; the name b already belongs to the block.
        uint32_t a = h_[0], bb = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
        for (int i = 0; i < 64; i++) {
            uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
            uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & bb) ^ (a & c) ^ (bb & c));
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = bb;
            bb = a;
            a = t1 + t2;
        }
        uint32_t add[8] = {a, bb, c, d, e, f, g, h};
        // Adding to the old state, not replacing it, chains each block to those before it.
        for (int i = 0; i < 8; i++) h_[i] += add[i];
    }
};

} // namespace

void sha256(const void *data, size_t len, unsigned char out[32])
{
    Sha256 s;
    s.update(static_cast<const unsigned char *>(data), len);
    s.finish(out);
}

void sha256_hex(const void *data, size_t len, char out[65])
{
    unsigned char d[32];
    sha256(data, len, d);
    text_hex_encode(d, sizeof d, out);
}

void hmac_sha256(const void *key, size_t key_len, const void *data, size_t len, unsigned char out[32])
{
    // Zero-filled, so a shorter key is padded to the block size. A key over 64 bytes is replaced
    // by its 32-byte digest, and an empty one is not read.
    unsigned char k[64] = {};
    if (key_len > sizeof k)
        sha256(key, key_len, k);
    else if (key_len)
        memcpy(k, key, key_len);
    unsigned char pad[64], inner[32];
    for (int i = 0; i < 64; i++) pad[i] = k[i] ^ 0x36;
    Sha256 in;
    in.update(pad, sizeof pad);
    in.update(static_cast<const unsigned char *>(data), len);
    in.finish(inner);
    for (int i = 0; i < 64; i++) pad[i] = k[i] ^ 0x5c;
    Sha256 o;
    o.update(pad, sizeof pad);
    o.update(inner, sizeof inner);
    o.finish(out);
    // A plain memset of a dying array could be optimised away, leaving key material on the stack.
    explicit_bzero(k, sizeof k);
    explicit_bzero(pad, sizeof pad);
}
