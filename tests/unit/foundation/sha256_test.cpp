/*
 * Checks sha256_hex and hmac_sha256 against fixed digests held in tables. sha256_hex writes its
 * hex text straight into the caller's buffer, while hmac_sha256 fills 32 raw bytes that the test
 * turns into hex before the same string comparison.
 */
#include "foundation/sha256.h"

#include <gtest/gtest.h>

#include <string>

TEST(Sha256, KnownDigests)
{
    struct Case {
        std::string in;
        const char *hex;
    };
    // With 56 bytes of input the padding spills into a second block: 56 + 1 + 8 = 65, one more
    // than the 64-byte block.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case &k : cases) {
        char hex[65];
        sha256_hex(k.in.data(), k.in.size(), hex);
        EXPECT_STREQ(hex, k.hex) << k.in.size();
    }
}

TEST(Sha256, HmacKnownDigests)
{
    struct Case {
        std::string key, in;
        const char *hex;
    };
    const Case cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        // A key longer than the block is hashed first.
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const Case &k : cases) {
        unsigned char d[32];
        hmac_sha256(k.key.data(), k.key.size(), k.in.data(), k.in.size(), d);
        char hex[65];
        // Each pass writes two digits and a NUL that the next pass overwrites; the last NUL lands
        // at hex[64].
        for (int i = 0; i < 32; i++)
            snprintf(hex + 2 * i, 3, "%02x", d[i]);
        EXPECT_STREQ(hex, k.hex) << k.key.size();
    }
}
