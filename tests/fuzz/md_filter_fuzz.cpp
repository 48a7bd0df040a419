// HTML filter: the result keeps to the allow list, filtering it again
// changes nothing, and feeding it in pieces gives the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "html_check.h"
#include "markdown/htmlfilter.h"

namespace {

int append(const char *b, size_t n, void *u)
{
    static_cast<std::string *>(u)->append(b, n);
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    size_t step = data[0] % 23 + 1;
    const char *t = reinterpret_cast<const char *>(data + 1);
    size_t n = size - 1;

    char *once = mdhtml_sanitize(t, n);
    if (!once)
        abort();
    std::string a(once);
    free(once);
    fuzzcheck::check_filtered(a);

    char *twice = mdhtml_sanitize(a.data(), a.size());
    if (!twice || a != twice)
        abort();
    free(twice);

    std::string pieces;
    MdHtmlStream hs{};
    hs.sink = append;
    hs.user = &pieces;
    for (size_t p = 0; p < n; p += step) {
        if (sb_append(&hs.pending, t + p, std::min(step, n - p)) < 0)
            abort();
        mdhtml_filter(&hs, 0);
    }
    mdhtml_filter(&hs, 1);
    sb_free(&hs.pending);
    if (hs.failed || pieces != a)
        abort();
    return 0;
}
