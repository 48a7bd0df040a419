// Markdown rendering throughput on a generated 5 MB corpus, against cmark's
// HTML renderer on the same input in the same run.
#include <benchmark/benchmark.h>
#include <cmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "markdown/htmlfilter.h"
#include "markdown/render.h"

namespace {

// A fixed-seed corpus of answers as a model writes them: headings,
// paragraphs with inline markup, lists, tables, code, quotes and formulas.
const std::string &corpus()
{
    static const std::string text = [] {
        // The fixed seed gives the same corpus in every run. It must not be zero, since the
        // xorshift steps below would then yield zero forever. Adding, removing or reordering a
        // call to rnd changes the text that follows, and so makes results incomparable with
        // earlier ones.
        uint64_t x = 0x9E3779B97F4A7C15ull;
        auto rnd = [&x](uint64_t n) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            return x % n;
        };
        // The order matters: the first 18 words are plain ASCII letters and serve link targets and
        // table headers through rnd(18). The last ten add underscores, multi-byte characters and
        // the HTML specials < and &, and are reached by rnd(28).
        static const char *words[] = {
            "the", "renderer", "streams", "tokens", "into", "blocks", "while", "answers", "arrive",
            "config", "value", "function", "returns", "buffer", "offset", "line", "table", "cell",
            "snake_case_name", "parser", "state", "résumé", "naïve", "数据", "模型", "→", "x<y", "a&b",
        };
        auto sentence = [&](std::string &s, int n) {
            for (int i = 0; i < n; i++) {
                if (i)
                    s += ' ';
                const char *w = words[rnd(28)];
                // Five of the 14 outcomes add markup, so on average 9 words in 14 stay plain.
                switch (rnd(14)) {
                case 0: s.append("**").append(w).append("**"); break;
                case 1: s.append("*").append(w).append("*"); break;
                case 2: s.append("`").append(w).append("()`"); break;
                case 3: s.append("[").append(w).append("](https://example.com/").append(words[rnd(18)]).append(")"); break;
                case 4: s.append("~~").append(w).append("~~"); break;
                default: s.append(w); break;
                }
            }
            s += '.';
        };
        std::string s;
        // The size is checked before a block is added, so the text ends a little above 5000000;
        // the reserve leaves room for that last block.
        s.reserve(5300000);
        while (s.size() < 5000000) {
            // Cases 1 to 3 share a body, which makes paragraphs three times as likely as any other
            // block. The value 8 falls to the default, the formula.
            switch (rnd(9)) {
            case 0:
                // Heading levels run from 1 to 3.
                s.append(1 + rnd(3), '#').append(" ");
                sentence(s, 3 + static_cast<int>(rnd(5)));
                s += "\n\n";
                break;
            case 1:
            case 2:
            case 3:
                // n is drawn once, in the initializer; a call to rnd in the loop condition would
                // draw a new limit on every pass.
                for (int l = 0, n = 1 + static_cast<int>(rnd(4)); l < n; l++) {
                    sentence(s, 8 + static_cast<int>(rnd(12)));
                    s += '\n';
                }
                s += '\n';
                break;
            case 4:
                for (int l = 0, n = 2 + static_cast<int>(rnd(5)); l < n; l++) {
                    // The marker is drawn per item, so bullets and numbers can mix in one run of
                    // lines. A number follows the item's position: the third line gets "3. " even
                    // after two bullets.
                    if (rnd(2))
                        s.append("- ");
                    else
                        s.append(std::to_string(l + 1)).append(". ");
                    // About one item in five becomes a task, checked or open with equal chance.
                    if (rnd(5) == 0)
                        s += rnd(2) ? "[x] " : "[ ] ";
                    sentence(s, 4 + static_cast<int>(rnd(8)));
                    s += '\n';
                }
                s += '\n';
                break;
            case 5: {
                int cols = 2 + static_cast<int>(rnd(4));
                for (int c = 0; c < cols; c++)
                    s.append("| ").append(words[rnd(18)]).append(" ");
                s += "|\n";
                // The delimiter row needs as many cells as the header, or the lines are not a
                // table. With cols = 2 the rows are "| the | tokens |" and "|---|---|".
                for (int c = 0; c < cols; c++)
                    s += "|---";
                s += "|\n";
                for (int r = 0, n = 2 + static_cast<int>(rnd(6)); r < n; r++) {
                    for (int c = 0; c < cols; c++)
                        s.append("| ").append(words[rnd(28)]).append(" ");
                    s += "|\n";
                }
                s += '\n';
                break;
            }
            case 6:
                s += "```cpp\n";
                for (int l = 0, n = 3 + static_cast<int>(rnd(10)); l < n; l++)
                    s.append("    if (a < b && c > d) { return buffer[").append(std::to_string(rnd(1000))).append("]; }\n");
                s += "```\n\n";
                break;
            case 7:
                s += "> ";
                sentence(s, 10);
                s += "\n> ";
                sentence(s, 6);
                s += "\n\n";
                break;
            default:
                s += "$$\nE = mc^2 + \\sum_{i<n} x_i\n$$\n\n";
                break;
            }
        }
        return s;
    }();
    return text;
}

// Renders the whole corpus per iteration into one buffer of four times its size, allocated before
// the loop so that it is not timed. Throughput counts input bytes; out_bytes is the output size of
// the last pass.
void render(benchmark::State &st, MdRenderKind kind)
{
    const std::string &t = corpus();
    std::vector<char> buf(t.size() * 4);
    size_t n = 0;
    for (auto _ : st) {
        if (md_render(t.data(), t.size(), buf.data(), buf.size(), &n, kind) != 0)
            st.SkipWithError("render failed");
        benchmark::DoNotOptimize(n);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * t.size()));
    st.counters["out_bytes"] = static_cast<double>(n);
}

void BM_kiv_html(benchmark::State &st) { render(st, MD_RENDER_HTML); }
void BM_kiv_ansi(benchmark::State &st) { render(st, MD_RENDER_ANSI); }

// A sink for the stream that drops the output and adds its length to the size_t behind user.
int count_bytes(const char *, size_t len, void *user)
{
    *static_cast<size_t *>(user) += len;
    return 0;
}

// The WebUI's path: deltas of 64 bytes through the stream.
void BM_kiv_stream_html(benchmark::State &st)
{
    const std::string &t = corpus();
    size_t out = 0;
    for (auto _ : st) {
        // Reset per iteration, so out_bytes reports one pass and not the sum of them.
        out = 0;
        MdStreamConfig cfg{count_bytes, &out, 0};
        MdStream *s = md_stream_new(&cfg);
        // Cuts fall wherever 64 bytes end, even inside a character or a marker, and the last piece
        // is what remains: 100 bytes would go in as 64 and 36.
        for (size_t p = 0; p < t.size(); p += 64)
            md_stream_feed(s, t.data() + p, std::min<size_t>(64, t.size() - p));
        // Finishing comes before freeing and is part of the measured time, as is creating the
        // stream.
        md_stream_finish(s);
        md_stream_free(s);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * t.size()));
    st.counters["out_bytes"] = static_cast<double>(out);
}

// Markdown to filtered HTML for a stored message, buffer retries included.
void BM_kiv_safe_html(benchmark::State &st)
{
    const std::string &t = corpus();
    for (auto _ : st) {
        char *h = mdhtml_from_markdown(t.data(), t.size());
        if (!h)
            st.SkipWithError("conversion failed");
        benchmark::DoNotOptimize(h);
        free(h);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * t.size()));
}

// The filter alone over the HTML of the corpus.
void BM_kiv_filter(benchmark::State &st)
{
    const std::string &t = corpus();
    std::vector<char> buf(t.size() * 4);
    size_t n = 0;
    // Rendered once, outside the loop; n is then the HTML length. The byte rate below is therefore
    // per byte of HTML, not of Markdown as in the other benchmarks here.
    md_render(t.data(), t.size(), buf.data(), buf.size(), &n, MD_RENDER_HTML);
    for (auto _ : st) {
        char *h = mdhtml_sanitize(buf.data(), n);
        benchmark::DoNotOptimize(h);
        free(h);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * n));
}

// The corpus also has tables, ~~ and $$, which core CommonMark does not define, so cmark treats
// them as ordinary text.
void BM_cmark_html(benchmark::State &st)
{
    const std::string &t = corpus();
    size_t n = 0;
    for (auto _ : st) {
        char *h = cmark_markdown_to_html(t.data(), t.size(), CMARK_OPT_DEFAULT);
        // cmark returns a NUL-terminated string without its length, so this scan is part of the
        // measured time. The string is the caller's to free.
        n = strlen(h);
        benchmark::DoNotOptimize(h);
        free(h);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * t.size()));
    st.counters["out_bytes"] = static_cast<double>(n);
}

// Long lines of openers that never close: each renderer must stay linear.
void BM_kiv_unclosed(benchmark::State &st)
{
    static const char *pieces[] = {"*a ", "_a ", "**a ", "[a](", "![a", "<", "<http://", "<a@", "`", "$"};
    std::string t;
    for (const char *p : pieces) {
        size_t line = t.size();
        // Repeats one piece until its line reaches 256 KiB: the 3 bytes of "*a " go in 87382
        // times, for 262146 bytes. Ten pieces make about 2.6 MB.
        while (t.size() - line < (256u << 10))
            t += p;
        t += '\n';
    }
    std::vector<char> buf(t.size() * 8);
    size_t n = 0;
    // Argument 0 selects HTML and 1 the ANSI renderer, as registered below.
    MdRenderKind kind = st.range(0) ? MD_RENDER_ANSI : MD_RENDER_HTML;
    for (auto _ : st) {
        if (md_render(t.data(), t.size(), buf.data(), buf.size(), &n, kind) != 0)
            st.SkipWithError("render failed");
        benchmark::DoNotOptimize(n);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * t.size()));
}

} // namespace

BENCHMARK(BM_kiv_unclosed)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_kiv_html)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_kiv_ansi)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_kiv_stream_html)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_kiv_safe_html)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_kiv_filter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_cmark_html)->Unit(benchmark::kMillisecond);
