// Reads keys out of an arbitrary skill or role file with buffers of every
// size the first byte picks, and requires values that stay inside their
// buffer, never cut a character of valid text in two, and a body that lies
// inside the text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/utf8.h"
#include "extensions/skills.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    size_t cap = 1 + data[0] % 64;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    const char *c = text.c_str();   // the readers see the text up to its first NUL
    size_t len = strlen(c);
    bool valid = utf8_is_valid(c, len) != 0;

    static const char *const keys[] = {"name", "description", "tools", "readonly", "x"};
    for (const char *key : keys) {
        for (size_t n : {cap, static_cast<size_t>(1024)}) {
            std::vector<char> buf(n + 1, '\x7f');
            int found = skill_fm_get(c, key, buf.data(), n);
            if (found != 0 && found != 1)
                abort();
            if (buf[n] != '\x7f')
                abort();   // wrote past the buffer
            size_t got = strnlen(buf.data(), n);
            if (got >= n)
                abort();   // not terminated inside the buffer
            if (valid && !utf8_is_valid(buf.data(), got))
                abort();
            if (!found && got != 0)
                abort();
        }
    }
    const char *body = skill_fm_body(c);
    if (body < c || body > c + len)
        abort();
    return 0;
}
