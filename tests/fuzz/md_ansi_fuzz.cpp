// ANSI renderer: one pass with and without the line index and the exact-fit rule.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "markdown/ansi.h"
#include "markdown/render.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *t = reinterpret_cast<const char *>(data);
    std::string whole;
    // Any non-zero result counts as too little room and doubles the buffer: 300 bytes of output
    // fail at 256 and fit at 512. A failure above 2^30 bytes is a real one.
    for (size_t cap = 256;; cap *= 2) {
        std::vector<char> buf(cap);
        size_t len = 0;
        if (md_render(t, size, buf.data(), cap, &len, MD_RENDER_ANSI) == 0) {
            whole.assign(buf.data(), len);
            break;
        }
        if (cap > (size_t(1) << 30))
            abort();
    }
    std::vector<char> buf(whole.size() + 1);
    size_t len = 0;
    // The stated capacity leaves no byte for the NUL, so -1 is the only right answer.
    if (md_render(t, size, buf.data(), whole.size(), &len, MD_RENDER_ANSI) != -1)
        abort();
    MdOut o{};
    o.start = buf.data();
    o.cap = buf.size();
    if (md_render_ansi_color(&o, t, size) != 0 || std::string(buf.data(), o.len) != whole)
        abort();
    return 0;
}
