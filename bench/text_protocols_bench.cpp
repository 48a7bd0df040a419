// CTL frame and MiniMax XML block parsing of a streamed reply, against a plain
// memchr line splitter over the same bytes fed in the same chunks.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "engine/ctl.h"
#include "engine/xml_calls.h"

namespace {

constexpr size_t CHUNK = 64;   // about one streamed delta

// Each line's number is i * 100 + k with k below 40, so bodies never share a name: i = 2 gives
// value_200 to value_239. The text ends in a newline.
std::string code_body(int i)
{
    std::string s;
    for (int k = 0; k < 40; k++)
        s += "    int value_" + std::to_string(i * 100 + k) + " = compute(x, y) + " + std::to_string(k) + ";\n";
    return s;
}

// About 4 MiB of prose and calls with inline, counted and heredoc values.
const std::string &ctl_reply()
{
    // Built once, on the first call. The benchmarks fetch the text before their timing loop, so
    // generating it is not measured.
    static std::string s = [] {
        std::string out;
        // The size is tested only between rounds, so the text ends with a whole call and runs
        // slightly past 4 MiB.
        for (int i = 0; out.size() < (4u << 20); i++) {
            out += "I will now update the file number " + std::to_string(i) + " and check the result.\n";
            std::string body = code_body(i);
            out += "call c" + std::to_string(i) + " write_file\narg path src/file_" + std::to_string(i) + ".c\n";
            // Odd rounds announce the body's exact byte count and put a line break before end.
            // Even rounds use a heredoc, whose closing EOF_1 starts its own line because the body
            // already ends in a newline.
            if (i % 2)
                out += "arg content " + std::to_string(body.size()) + "\n" + body + "\nend\n";
            else
                out += "arg content <<EOF_1\n" + body + "EOF_1\nend\n";
        }
        return out;
    }();
    return s;
}

const std::string &xml_reply()
{
    static std::string s = [] {
        std::string out;
        for (int i = 0; out.size() < (4u << 20); i++) {
            out += "I will now update the file number " + std::to_string(i) + " and check the result.\n";
            out += "<minimax:tool_call>\n<invoke name=\"write_file\">\n<parameter name=\"path\">src/file_" +
                   std::to_string(i) + ".c</parameter>\n<parameter name=\"content\">" + code_body(i) +
                   "</parameter>\n</invoke>\n</minimax:tool_call>\n";
        }
        return out;
    }();
    return s;
}

// Adds up the numeric event types rather than counting events. The sum depends on what the parser
// reported and gives DoNotOptimize a result to keep. Both parsers report through this callback.
void count_event(const CtlEvent *ev, void *user)
{
    *static_cast<size_t *>(user) += static_cast<size_t>(ev->type);
}

void BM_CtlParse(benchmark::State &st)
{
    const std::string &in = ctl_reply();
    for (auto _ : st) {
        size_t n = 0;
        // The parser holds the address of n, so it is created and freed inside the iteration,
        // while n is alive.
        CtlParser *p = ctl_parser_new(count_event, &n);
        // The last chunk is cut to what is left: 130 bytes would be fed as 64, 64 and 2.
        for (size_t i = 0; i < in.size(); i += CHUNK)
            ctl_parser_feed(p, in.data() + i, std::min(CHUNK, in.size() - i));
        ctl_parser_finish(p);
        ctl_parser_free(p);
        benchmark::DoNotOptimize(n);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
}
BENCHMARK(BM_CtlParse)->Unit(benchmark::kMillisecond);

void BM_XmlParse(benchmark::State &st)
{
    const std::string &in = xml_reply();
    for (auto _ : st) {
        size_t n = 0;
        XmlCallParser *p = xmlcall_parser_new(count_event, &n);
        for (size_t i = 0; i < in.size(); i += CHUNK)
            xmlcall_feed(p, in.data() + i, std::min(CHUNK, in.size() - i));
        xmlcall_finish(p);
        xmlcall_parser_free(p);
        benchmark::DoNotOptimize(n);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
}
BENCHMARK(BM_XmlParse)->Unit(benchmark::kMillisecond);

// The baseline: split the same chunks into lines with memchr, carrying a
// partial line over into a std::string as a streaming splitter must.
void BM_MemchrLines(benchmark::State &st)
{
    // The same text as BM_CtlParse, so the two byte rates compare directly; the XML benchmark has
    // its own text.
    const std::string &in = ctl_reply();
    for (auto _ : st) {
        std::string carry;
        size_t lines = 0, bytes = 0;
        for (size_t i = 0; i < in.size(); i += CHUNK) {
            const char *p = in.data() + i;
            const char *end = p + std::min(CHUNK, in.size() - i);
            while (p < end) {
                const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
                if (!nl) {
                    // No newline in the rest of this chunk: keep the piece and let the next chunk
                    // finish the line.
                    carry.append(p, static_cast<size_t>(end - p));
                    break;
                }
                // Lines that lie whole within a chunk pass through carry too, so each line is
                // copied once. The byte total leaves out the newlines.
                carry.append(p, static_cast<size_t>(nl - p));
                bytes += carry.size();
                lines++;
                carry.clear();
                p = nl + 1;
            }
        }
        benchmark::DoNotOptimize(lines);
        benchmark::DoNotOptimize(bytes);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
}
BENCHMARK(BM_MemchrLines)->Unit(benchmark::kMillisecond);

} // namespace
