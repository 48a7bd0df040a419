// HTML filter: the result keeps to the allow list, filtering it again
// changes nothing, and feeding it in pieces gives the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_split.h"
#include "html_check.h"
#include "markdown/htmlfilter.h"

namespace {

int append(const char *b, size_t n, void *u)
{
    static_cast<std::string *>(u)->append(b, n);
    return 0;
}

// The filter fed piece by piece as the Markdown stream feeds it.
std::string filter_pieces(const uint8_t *data, size_t size, const std::vector<size_t> &pieces)
{
    std::string out;
    MdHtmlStream hs{};
    hs.sink = append;
    hs.user = &out;
    fuzz_feed_pieces(data, size, pieces, [&hs](const char *b, size_t n) {
        if (sb_append(&hs.pending, b, n) < 0)
            abort();
        mdhtml_filter(&hs, 0);
    });
    mdhtml_filter(&hs, 1);
    sb_free(&hs.pending);
    if (hs.failed)
        abort();
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char *once = mdhtml_sanitize(reinterpret_cast<const char *>(data), size);
    if (!once)
        abort();
    std::string a(once);
    free(once);
    fuzzcheck::check_filtered(a);

    char *twice = mdhtml_sanitize(a.data(), a.size());
    if (!twice || a != twice)
        abort();
    free(twice);

    if (filter_pieces(data, size, {}) != a)
        abort();
    return fuzz_same_in_pieces(data, size, 23, filter_pieces);
}
