// Feeds the input to the XML call parser whole and in pieces whose sizes come
// from the first bytes, and requires the same prose and calls both ways.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_split.h"

#include "engine/xml_calls.h"

namespace {

struct Rec {
    std::string prose;   // all prose since the last call
    std::string out;
    bool open = false;
};

void record(const CtlEvent *ev, void *user)
{
    Rec &r = *static_cast<Rec *>(user);
    switch (ev->type) {
    case CTL_EV_TEXT:
        if (r.open || ev->len == 0)
            abort();
        r.prose.append(ev->data, ev->len);
        break;
    case CTL_EV_CALL:
        if (r.open)
            abort();
        r.open = true;
        break;
    case CTL_EV_END:
        if (!r.open)
            abort();
        r.open = false;
        r.out += "T" + r.prose + "\x1f";
        r.prose.clear();
        r.out += std::string("C") + ev->call->id + "|" + ev->call->name;
        for (int i = 0; i < ev->call->argc; i++) {
            const ToolArg &a = ev->call->args[i];
            if (a.value[a.len] != '\0')
                abort();
            r.out += std::string("|") + a.name + "=";
            r.out.append(a.value, a.len);
        }
        r.out += '\x1f';
        break;
    default:
        abort();
    }
}

std::string run(const uint8_t *data, size_t size, const std::vector<size_t> &pieces)
{
    Rec r;
    XmlCallParser *p = xmlcall_parser_new(record, &r);
    fuzz_feed_pieces(data, size, pieces, [&](const char *b, size_t n) {
        if (xmlcall_feed(p, b, n) != 0)
                abort();
    });
    xmlcall_finish(p);
    xmlcall_parser_free(p);
    return r.out + "T" + r.prose;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz_same_in_pieces(data, size, 23, run);
}
