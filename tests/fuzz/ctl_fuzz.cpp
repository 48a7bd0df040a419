// Feeds the input to the CTL parser whole and in pieces whose sizes come from
// the first bytes, and requires the same events and counters both ways.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_split.h"

#include "engine/ctl.h"

namespace {

// Appends one event to the trace as a type character, its content and a separator. The separator
// makes event borders part of the comparison: one text event and the same bytes in two events give
// different traces.
void record(const CtlEvent *ev, void *user)
{
    std::string &out = *static_cast<std::string *>(user);
    out += static_cast<char>('0' + ev->type);
    switch (ev->type) {
    case CTL_EV_CALL:
        out += ev->call->id;
        out += '|';
        out += ev->call->name;
        break;
    case CTL_EV_ARG: {
        // The argument just completed is the last one, so argc must already count it when the
        // event fires.
        const ToolArg &a = ev->call->args[ev->call->argc - 1];
        if (a.value[a.len] != '\0')
            abort();
        out += a.name;
        out += '=';
        out.append(a.value, a.len);
        break;
    }
    case CTL_EV_END:
        out += std::to_string(ev->call->argc);
        break;
    case CTL_EV_TEXT:
        // A text event holds 1 to 4096 bytes and ends with a line end, however the input was cut.
        if (ev->len == 0 || ev->len > 4096 || ev->data[ev->len - 1] != '\n')
            abort();
        out.append(ev->data, ev->len);
        break;
    case CTL_EV_ERROR:
        out += ev->message;
        break;
    default:
        abort();
    }
    out += '\x1f';
}

std::string run(const uint8_t *data, size_t size, const std::vector<size_t> &pieces)
{
    std::string out;
    CtlParser *p = ctl_parser_new(record, &out);
    fuzz_feed_pieces(data, size, pieces, [&](const char *b, size_t n) {
        ctl_parser_feed(p, b, n);
    });
    out += "finish" + std::to_string(ctl_parser_finish(p));
    CtlStats st;
    ctl_parser_stats(p, &st);
    // The counters join the trace, so even pending_peak must not depend on the piece sizes.
    out += "|" + std::to_string(st.calls_open) + "," + std::to_string(st.calls_ready) + "," +
           std::to_string(st.args_nbytes) + "," + std::to_string(st.args_inline) + "," +
           std::to_string(st.args_heredoc) + "," + std::to_string(st.pending_peak) + "," +
           std::to_string(st.error_kind);
    ctl_parser_free(p);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Pieces are 1 to 17 bytes long: a size byte of 20 gives 20 % 17 + 1 = 4.
    return fuzz_same_in_pieces(data, size, 17, run);
}
