/*
 * Checks that Markdown renders to the expected HTML, and that the streaming renderer delivers the
 * same bytes however its input is cut. render produces the one-pass result that serves as
 * reference, while stream feeds a text in chunks and gathers the output through the collect
 * callback. A stream is created from a config, fed, finished and freed; the Collect object that
 * the config points to must outlive those calls. Other tests look at output after single feeds, at
 * refusals and size limits, and at the time needed for long lines.
 */
#include "markdown/render.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "markdown/ansi.h"
#include "markdown/html.h"
#include "test_support.h"

namespace {

std::string render(const std::string &md, MdRenderKind kind)
{
    // Room for sixteen output bytes per input byte, plus a fixed part for short texts whose tags
    // outweigh their content.
    std::vector<char> buf(md.size() * 16 + 4096);
    size_t n = 0;
    // A failure comes back as text that no expected output contains, so a comparison with real
    // output fails and shows the reason.
    if (md_render(md.data(), md.size(), buf.data(), buf.size(), &n, kind) != 0)
        return "<render failed>";
    return std::string(buf.data(), n);
}

// Blocks separated by blank lines; lists without blank lines inside.
const char *k_doc =
    "# Title with *emphasis*\n"
    "\n"
    "A paragraph that runs\nover two lines with `code <x>` and a [link](https://example.com \"t\").  \n"
    "A hard break above, **strong\ntext** across lines.\n"
    "\n"
    "Underlined\n"
    "==========\n"
    "\n"
    "- first item\n"
    "- [x] done item\n"
    "  - indented item\n"
    "\n"
    "1. one\n"
    "2. two\n"
    "\n"
    "> a quote\n"
    "> more\n"
    "\n"
    "```cpp x\n"
    "int main() { return a < b && c > d; }\n"
    "\n"
    "```\n"
    "\n"
    "| col a | col b |\n"
    "|:------|------:|\n"
    "| 1 | *2* |\n"
    "| 3 |\n"
    "\n"
    "$$\n"
    "e = mc^2\n"
    "$$\n"
    "\n"
    "  $$x^2$$\n"
    "\n"
    "---\n"
    "\n"
    "Autolink <https://x.org/p?q=1&r=2> and <me@example.com>, caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80.\n"
    "\n"
    "~~~\n"
    "unclosed tilde fence at the end\n";

struct Collect {
    std::string out;
    int calls = 0;
    // The number of calls to accept before refusing: 1 takes the first piece and refuses the
    // second. A negative value turns refusal off.
    int refuse_after = -1;
};

int collect(const char *bytes, size_t len, void *user)
{
    Collect *c = static_cast<Collect *>(user);
    // The check comes before the count and the append, so a refused piece leaves no trace in out
    // or calls. The nonzero return is what tells the stream to stop.
    if (c->refuse_after >= 0 && c->calls >= c->refuse_after)
        return 1;
    c->calls++;
    c->out.append(bytes, len);
    return 0;
}

// chunk must not be 0, or the feeding loop would never advance. Ten bytes in chunks of 4 are fed
// as 4, 4 and 2.
std::string stream(const std::string &md, size_t chunk, uint64_t out_size = 0, int *calls = nullptr)
{
    Collect c;
    MdStreamConfig cfg{collect, &c, out_size};
    MdStream *s = md_stream_new(&cfg);
    EXPECT_NE(s, nullptr);
    for (size_t p = 0; p < md.size(); p += chunk)
        EXPECT_EQ(md_stream_feed(s, md.data() + p, std::min(chunk, md.size() - p)), 0);
    EXPECT_EQ(md_stream_finish(s), 0);
    md_stream_free(s);
    if (calls)
        *calls = c.calls;
    return c.out;
}

TEST(MdRender, RefusesBadArguments)
{
    char buf[64];
    size_t n = 99;
    EXPECT_EQ(md_render("x", 1, buf, sizeof buf, &n, static_cast<MdRenderKind>(2)), -1);
    EXPECT_EQ(md_render("x", 1, buf, sizeof buf, &n, static_cast<MdRenderKind>(3)), -1);
    EXPECT_EQ(md_render("x", 1, buf, sizeof buf, &n, static_cast<MdRenderKind>(-1)), -1);
    EXPECT_EQ(md_render(nullptr, 0, buf, sizeof buf, &n, MD_RENDER_HTML), -1);
    EXPECT_EQ(md_render("x", 1, nullptr, sizeof buf, &n, MD_RENDER_HTML), -1);
    EXPECT_EQ(md_render("x", 1, buf, 0, &n, MD_RENDER_HTML), -1);
    // An empty text needs one byte of buffer, for the NUL. The call must also overwrite the 99 in
    // n with 0.
    EXPECT_EQ(md_render("", 0, buf, 1, &n, MD_RENDER_HTML), 0);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(buf[0], '\0');
}

TEST(MdRender, NeedsRoomForTheNul)
{
    const std::string md = "# x\n\n*y*";
    for (MdRenderKind kind : {MD_RENDER_HTML, MD_RENDER_ANSI}) {
        std::string full = render(md, kind);
        // Filled with 'Z' so that the NUL found at buf[n] must have been written by the renderer.
        std::vector<char> buf(full.size() + 1, 'Z');
        size_t n = 0;
        // The buffer is declared one byte too small here: the output itself would fit, but not its
        // NUL. The next call has that byte and must succeed in the same memory.
        EXPECT_EQ(md_render(md.data(), md.size(), buf.data(), full.size(), &n, kind), -1);
        EXPECT_EQ(md_render(md.data(), md.size(), buf.data(), full.size() + 1, &n, kind), 0);
        EXPECT_EQ(n, full.size());
        EXPECT_EQ(buf[n], '\0');
        EXPECT_EQ(md_render(md.data(), md.size(), buf.data(), full.size() + 1, nullptr, kind), 0);
    }
}

TEST(MdRender, SameOutputWithoutAValidIndex)
{
    // 20000 lines overflow the fixed index, so md_render scans for line ends;
    // a growable index over the same text must give the same bytes.
    std::string md;
    // Sixteen lines that mix blocks whose extent depends on later lines, such as lists, tables,
    // fences and underlined headings. The 20000 lines repeat the set 1250 times.
    const char *lines[] = {"text *a*", "", "- item", "| a | b |", "|---|---|", "| 1 | 2 |", "",
                           "```", "code", "```", "# h", "para", "under", "---", "> q", ""};
    for (int i = 0; i < 20000; i++)
        md += std::string(lines[i % 16]) + "\n";
    for (MdRenderKind kind : {MD_RENDER_HTML, MD_RENDER_ANSI}) {
        std::string fixed = render(md, kind);
        MdLines idx;
        ASSERT_EQ(md_lines_init(&idx, 0), 0);
        ASSERT_EQ(md_lines_build(md.data(), md.size(), &idx), 0);
        // Without a valid index both sides would scan for line ends, and the comparison would
        // prove nothing about the index.
        ASSERT_TRUE(idx.valid);
        std::vector<char> buf(md.size() * 16);
        MdOut o{};
        o.start = buf.data();
        o.cap = buf.size();
        o.lines = &idx;
        // These functions take the output record directly, so the result is read through o.len and
        // not through a NUL.
        int r = kind == MD_RENDER_HTML ? md_render_html(&o, md.data(), md.size())
                                       : md_render_ansi_color(&o, md.data(), md.size());
        ASSERT_EQ(r, 0);
        EXPECT_EQ(std::string(buf.data(), o.len), fixed);
        md_lines_free(&idx);
    }
}

TEST(MdStream, EveryChunkSizeGivesTheOnePassHtml)
{
    std::string crlf;
    // The CRLF copy gets its own reference output. With chunks of one byte, each '\r' arrives
    // apart from its '\n', and the multi-byte characters are split as well.
    for (const char *c = k_doc; *c; c++)
        crlf += *c == '\n' ? std::string("\r\n") : std::string(1, *c);
    for (const std::string &md : {std::string(k_doc), crlf}) {
        const std::string want = render(md, MD_RENDER_HTML);
        for (size_t chunk = 1; chunk <= md.size(); chunk++)
            ASSERT_EQ(stream(md, chunk), want) << "chunk " << chunk;
        // A tiny output buffer forces growth and slicing on every pass.
        for (size_t chunk : {size_t(1), size_t(7), md.size()})
            for (uint64_t out : {1u, 16u, 64u, 300u})
                ASSERT_EQ(stream(md, chunk, out), want) << "chunk " << chunk << " out " << out;
    }
}

TEST(MdStream, NothingBeforeTheFirstNewlineAndTheLastLineAtFinish)
{
    Collect c;
    MdStreamConfig cfg{collect, &c, 0};
    MdStream *s = md_stream_new(&cfg);
    ASSERT_NE(s, nullptr);
    // Without a newline the heading may still grow, so no piece may reach the sink. The next feed
    // ends the line and a heading needs no look at what follows, so it goes out at once.
    ASSERT_EQ(md_stream_feed(s, "# head", 6), 0);
    EXPECT_EQ(c.calls, 0);
    ASSERT_EQ(md_stream_feed(s, "ing\nlast line", 13), 0);
    EXPECT_EQ(c.out, "<h1>heading</h1>\n");
    ASSERT_EQ(md_stream_finish(s), 0);
    EXPECT_EQ(c.out, "<h1>heading</h1>\n<p>last line</p>\n");
    // Once finished, feeds and finishes do nothing.
    EXPECT_EQ(md_stream_feed(s, "more\n", 5), 0);
    EXPECT_EQ(md_stream_finish(s), 0);
    EXPECT_EQ(c.out, "<h1>heading</h1>\n<p>last line</p>\n");
    md_stream_free(s);
}

TEST(MdStream, FenceIsRenderedLineByLine)
{
    Collect c;
    MdStreamConfig cfg{collect, &c, 0};
    MdStream *s = md_stream_new(&cfg);
    ASSERT_NE(s, nullptr);
    // Both fence markers are split across feeds, as is the first code line. Output may grow only
    // when a piece brings the newline, so "echo " leaves the text in seen unchanged.
    const char *pieces[] = {"``", "`sh\n", "echo ", "a\n", "echo b\n", "``", "`\n", "after"};
    const char *seen[] = {"",
                          "<pre><code class=\"language-sh\">",
                          "<pre><code class=\"language-sh\">",
                          "<pre><code class=\"language-sh\">echo a\n",
                          "<pre><code class=\"language-sh\">echo a\necho b\n",
                          "<pre><code class=\"language-sh\">echo a\necho b\n",
                          "<pre><code class=\"language-sh\">echo a\necho b\n</code></pre>\n",
                          "<pre><code class=\"language-sh\">echo a\necho b\n</code></pre>\n"};
    for (size_t i = 0; i < 8; i++) {
        ASSERT_EQ(md_stream_feed(s, pieces[i], strlen(pieces[i])), 0);
        EXPECT_EQ(c.out, seen[i]) << i;
    }
    ASSERT_EQ(md_stream_finish(s), 0);
    // "after" had no newline, so its paragraph appears only at finish.
    EXPECT_EQ(c.out, std::string(seen[7]) + "<p>after</p>\n");
    md_stream_free(s);
}

TEST(MdStream, HoldsBackLinesThatDependOnTheNext)
{
    Collect c;
    MdStreamConfig cfg{collect, &c, 0};
    MdStream *s = md_stream_new(&cfg);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(md_stream_feed(s, "Title\n", 6), 0);
    EXPECT_EQ(c.out, ""); // could still be underlined
    // The dashes right under the title make it a level 2 heading, not a rule. The row behind them
    // is held, because it is a table header only if a delimiter row follows.
    ASSERT_EQ(md_stream_feed(s, "---\n| a |\n", 10), 0);
    EXPECT_EQ(c.out, "<h2>Title</h2>\n"); // "| a |" could open a table
    ASSERT_EQ(md_stream_feed(s, "|---|\n| 1 |\n", 12), 0);
    EXPECT_EQ(c.out, "<h2>Title</h2>\n<table>\n<thead>\n<tr><th>a</th></tr>\n</thead>\n<tbody>\n"
                     "<tr><td>1</td></tr>\n");
    // Body rows go out as their lines complete, but the closing tags wait for finish, since
    // another row could still have followed.
    ASSERT_EQ(md_stream_finish(s), 0);
    EXPECT_EQ(c.out, "<h2>Title</h2>\n<table>\n<thead>\n<tr><th>a</th></tr>\n</thead>\n<tbody>\n"
                     "<tr><td>1</td></tr>\n</tbody>\n</table>\n");
    md_stream_free(s);
}

TEST(MdStream, LargeOutputArrivesInSeveralPieces)
{
    std::string md;
    for (int i = 0; i < 2000; i++)
        md += "- item " + std::to_string(i) + " with <angle> & amp\n";
    std::string want = render(md, MD_RENDER_HTML);
    // The output must exceed 32768 bytes, so that the count of sink calls below is taken on a
    // result of some size.
    ASSERT_GT(want.size(), 8192u * 4);
    int calls = 0;
    EXPECT_EQ(stream(md, md.size(), 0, &calls), want);
    EXPECT_GT(calls, 1);
}

TEST(MdStream, SinkRefusalFailsTheStream)
{
    Collect c;
    c.refuse_after = 1;
    MdStreamConfig cfg{collect, &c, 0};
    MdStream *s = md_stream_new(&cfg);
    ASSERT_NE(s, nullptr);
    // The blank line completes the paragraph, so it is delivered during the feed and uses up the
    // one call the sink accepts.
    EXPECT_EQ(md_stream_feed(s, "a\n\n", 3), 0);
    EXPECT_EQ(md_stream_feed(s, "b\n\n", 3), -1);
    EXPECT_EQ(s->failed, 1u);
    // The failure is lasting: later feeds and the finish return -1 as well, and the stream still
    // has to be freed.
    EXPECT_EQ(md_stream_feed(s, "c\n", 2), -1);
    EXPECT_EQ(md_stream_finish(s), -1);
    md_stream_free(s);
}

TEST(MdStream, RefusesBadArguments)
{
    EXPECT_EQ(md_stream_new(nullptr), nullptr);
    MdStreamConfig none{nullptr, nullptr, 0};
    EXPECT_EQ(md_stream_new(&none), nullptr);
    EXPECT_EQ(md_stream_feed(nullptr, "x", 1), -1);
    EXPECT_EQ(md_stream_finish(nullptr), -1);
    md_stream_free(nullptr);

    Collect c;
    MdStreamConfig cfg{collect, &c, uint64_t(1) << 40};
    MdStream *s = md_stream_new(&cfg);
    ASSERT_NE(s, nullptr);
    // The request for 1 TiB is cut down to 64 MiB, the largest output buffer.
    EXPECT_EQ(s->out_cap, 64u << 20);
    // A null pointer with a length is refused without failing the stream: the empty feed and the
    // finish after it still succeed.
    EXPECT_EQ(md_stream_feed(s, nullptr, 3), -1);
    EXPECT_EQ(md_stream_feed(s, nullptr, 0), 0);
    EXPECT_EQ(md_stream_finish(s), 0);
    EXPECT_EQ(c.out, "");
    md_stream_free(s);
}

TEST(MdStream, OneLineTooLargeEvenAt64MiBFails)
{
    // A single line whose HTML exceeds 64 MiB cannot be cut any further.
    std::string md(17u << 20, '<');
    Collect c;
    MdStreamConfig cfg{collect, &c, 0};
    MdStream *s = md_stream_new(&cfg);
    ASSERT_NE(s, nullptr);
    // The feed succeeds because the line has no newline yet and is merely stored. Rendering starts
    // at finish, where each '<' becomes the four bytes of "&lt;", so 17 MiB turn into 68 MiB.
    EXPECT_EQ(md_stream_feed(s, md.data(), md.size()), 0);
    EXPECT_EQ(md_stream_finish(s), -1);
    // No part of the line may have been delivered before the failure.
    EXPECT_EQ(c.out, "");
    md_stream_free(s);
}

} // namespace

namespace {

// Fenced lines of '"', whose HTML ("&quot;") is six times their size.
struct QuoteFence {
    std::string md;
    // The expected HTML of one line with its newline: 6 * 65535 + 1 = 393211 bytes for lines of
    // 65535 quotes.
    std::string line_html;
    size_t lines = 0;
};

// bytes is a lower bound: whole lines are added until it is reached. No closing fence is written,
// so the end of the text has to close the block.
QuoteFence quote_fence(size_t bytes, size_t line_len)
{
    QuoteFence q;
    q.md = "```\n";
    std::string line(line_len, '"');
    for (size_t i = 0; i < line_len; i++)
        q.line_html += "&quot;";
    q.line_html += "\n";
    while (q.md.size() < bytes) {
        q.md += line + "\n";
        q.lines++;
    }
    return q;
}

TEST(MdStream, HtmlBeyond64MiBInOnePassIsDeliveredWhole)
{
    // 12 MiB whose HTML (72 MiB) overflows the largest output buffer: the
    // stream must deliver all of it in a few line-aligned pieces, not stop
    // after the first line and report success.
    QuoteFence q = quote_fence(12u << 20, 65535);
    // With the newline a line takes 65536 bytes, so 12 MiB need 192 lines. Their HTML comes to
    // 75496512 bytes, more than the 67108864 of the buffer.
    Collect c;
    MdStreamConfig cfg{collect, &c, 64u << 20};
    MdStream *s = md_stream_new(&cfg);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(md_stream_feed(s, q.md.data(), q.md.size()), 0);
    ASSERT_EQ(md_stream_finish(s), 0);
    md_stream_free(s);
    const std::string head = "<pre><code>", tail = "</code></pre>\n";
    // The total size is asserted first, because the comparisons below use offsets into the output
    // that hold only when it is complete.
    ASSERT_EQ(c.out.size(), head.size() + q.lines * q.line_html.size() + tail.size());
    EXPECT_EQ(c.out.compare(0, head.size(), head), 0);
    EXPECT_EQ(c.out.compare(c.out.size() - tail.size(), tail.size(), tail), 0);
    for (size_t i = 0; i < q.lines; i++)
        ASSERT_EQ(c.out.compare(head.size() + i * q.line_html.size(), q.line_html.size(), q.line_html), 0)
            << "line " << i;
    // The range is cut by halves, not one line per pass.
    EXPECT_LT(c.calls, 16);
}

// Inputs that once made a renderer re-scan the rest of a line at every
// step: the time for twice the input stays about twice the time.
TEST(MdRender, HostileLinesRenderInLinearTime)
{
    struct Case {
        const char *name;
        std::string (*make)(size_t n);
    };
    const Case cases[] = {
        {"a line of $ at column 0", [](size_t n) { return std::string(n, '$'); }},
        {"$$ pairs with a pipe at the end", [](size_t n) { return std::string(n, '$') + "|"; }},
        {"a line of $ after text", [](size_t n) { return "x " + std::string(n, '$'); }},
    };
    for (const Case &c : cases) {
        for (MdRenderKind kind : {MD_RENDER_HTML, MD_RENDER_ANSI}) {
            // Lives outside the timed function so that its memory can be reused between runs.
            std::vector<char> buf;
            double r = kivtest::growth_ratio(
                [&](size_t n) {
                    std::string md = c.make(n);
                    buf.resize(md.size() * 16 + 4096);
                    size_t got = 0;
                    // An ASSERT returns from the function it stands in, so a failure here leaves
                    // the lambda and not the test.
                    ASSERT_EQ(md_render(md.data(), md.size(), buf.data(), buf.size(), &got, kind), 0);
                },
                size_t(1) << 16);
            EXPECT_LT(r, 2.6) << c.name << (kind == MD_RENDER_HTML ? " (html)" : " (ansi)");
        }
    }
}

} // namespace
