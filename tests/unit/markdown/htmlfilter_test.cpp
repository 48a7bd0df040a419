/*
 * Checks the allow-list filter for HTML and the Markdown conversion that feeds it. mdhtml_sanitize
 * and mdhtml_from_markdown work in one go and return a NUL-terminated string the caller frees. The
 * streaming form holds back what follows the last complete tag in pending and passes the rest to a
 * sink callback; a refusal by the sink sets failed, which then stays set. Split and chunked input
 * must give the same bytes as one piece.
 */
#include "markdown/htmlfilter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string sanitize(const std::string &html)
{
    char *s = mdhtml_sanitize(html.data(), html.size());
    if (!s)
        return "<null>";
    // Built up to the first NUL, so a NUL byte let through would show as a cut result.
    std::string r(s);
    free(s);
    return r;
}

// Keeps NUL bytes inside the literal, where a plain conversion would stop at the first. sizeof
// counts the closing NUL, hence the minus one; it works on literals and arrays, not on pointers.
#define BIN(s) std::string(s, sizeof(s) - 1)

const std::string TR = " target=\"_blank\" rel=\"noopener noreferrer\"";

struct Case {
    std::string in;
    std::string out;
};

TEST(MdHtmlFilter, Links)
{
    // A refused address removes the opening tag, while the link text and the closing tag stay.
    // Accepted here are https, mailto, a fragment and a path with one leading slash. A character
    // reference straight after that slash is refused, even &amp;, but &lt; passes. Further along
    // the path &amp; is kept as written.
    const Case cases[] = {
        {"<a href=\"javascript:alert(1)\">x</a>", "x</a>"},
        {"<a href=\"JavaScript:alert(1)\">x</a>", "x</a>"},
        {"<a href=\"data:text/html,<b>\">x</a>", "\">x</a>"}, // the tag ends at its first ">"
        {"<a href=\"//host/x\">x</a>", "x</a>"},
        {"<a href=\"/\\host\">x</a>", "x</a>"},
        // The browser decodes references and drops tabs and line ends in an
        // address, so these are //host or /\host too.
        {"<a href=\"/&#x2f;host\">x</a>", "x</a>"},
        {"<a href=\"/&sol;host\">x</a>", "x</a>"},
        {"<a href=\"/&bsol;host\">x</a>", "x</a>"},
        {"<a href=\"/&Tab;/host\">x</a>", "x</a>"},
        {"<a href=\"/\t/host\">x</a>", "x</a>"},
        {"<a href=\"/\r\n\\host\">x</a>", "x</a>"},
        {"<a href=\"/\tapi/x\">x</a>", "<a href=\"/\tapi/x\"" + TR + ">x</a>"},
        {"<a href=\"/api/&amp;x\">x</a>", "<a href=\"/api/&amp;x\"" + TR + ">x</a>"},
        {"<a href=\"/&amp;x\">x</a>", "x</a>"},
        // What the filter writes for "<" passes the filter again.
        {"<a href=/<x>t", "<a href=\"/&lt;x\"" + TR + ">t"},
        {"<a href=\"/&lt;x\">t", "<a href=\"/&lt;x\"" + TR + ">t"},
        {"<a href=\" https://x\">x</a>", "x</a>"},
        {"<a href=\"&#106;avascript:x\">x</a>", "x</a>"},
        {"<a>x</a>", "x</a>"},
        {"<a href>x</a>", "x</a>"},
        {"<a href=\"/api/x\">x</a>", "<a href=\"/api/x\"" + TR + ">x</a>"},
        {"<a href=\"/\">x</a>", "<a href=\"/\"" + TR + ">x</a>"},
        {"<a href=\"#top\">x</a>", "<a href=\"#top\"" + TR + ">x</a>"},
        {"<a href=\"mailto:a@b.c\">m</a>", "<a href=\"mailto:a@b.c\"" + TR + ">m</a>"},
        {"<a href='https://x' title=\"t\" target=_self rel=opener>x</a>",
         "<a href=\"https://x\"" + TR + ">x</a>"},
        {"<a href=https://x/y>x</a>", "<a href=\"https://x/y\"" + TR + ">x</a>"},
        // A kept href gets target and rel even when a later href failed.
        {"<a href=\"https://ok\" href=\"javascript:x\">x</a>", "<a href=\"https://ok\"" + TR + ">x</a>"},
        {"<a href=\"https://x/?a=\"b\">x</a>", "<a href=\"https://x/?a=\"" + TR + ">x</a>"},
        {"<a href=\"https://x/?q=<b\">x</a>", "<a href=\"https://x/?q=&lt;b\"" + TR + ">x</a>"},
        {"<a href=\"https://x/&quot;onclick=y\">x</a>", "<a href=\"https://x/&quot;onclick=y\"" + TR + ">x</a>"},
        {"<a href=\"https://x\" onclick=\"alert(1)\" class=\"language-js\">x</a>",
         "<a href=\"https://x\" class=\"language-js\"" + TR + ">x</a>"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sanitize(c.in), c.out) << c.in;
}

TEST(MdHtmlFilter, Images)
{
    // An image needs a data:image/ address with something after it, or /api/attach/ and one plain
    // file name; otherwise the whole tag goes. In the last case the unquoted value runs up to ">",
    // so its final slash belongs to the address and also marks the tag as self-closing.
    const Case cases[] = {
        {"<img src=\"data:image/png;base64,AAAA\" alt=\"p\">", "<img src=\"data:image/png;base64,AAAA\" alt=\"p\">"},
        {"<img src=\"data:image/\" alt=\"p\">", ""},
        {"<img src=\"https://x/y.png\" alt=\"p\">", ""},
        {"<img src=\"data:text/html;base64,AAAA\">", ""},
        {"<img src=\"/api/attach/img-0001.png\" alt />", "<img src=\"/api/attach/img-0001.png\" alt=\"\" />"},
        {"<img src=\"/api/attach/\">", ""},
        {"<img src=\"/api/attach/../x\">", ""},
        {"<img src=\"/api/attach/..\">", ""},
        {"<img src=\"/api/attach/a/b\">", ""},
        {"<img src=\"/api/attach/a%2Fb\">", ""},
        {"<img src=\"/api/attach/a?x=1\">", ""},
        {"<img src=\"data:image/png;base64,AAAA\" onerror=\"alert(1)\">", "<img src=\"data:image/png;base64,AAAA\">"},
        {"<img alt=x src=data:image/gif;base64,R0lG/>", "<img alt=\"x\" src=\"data:image/gif;base64,R0lG/\" />"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sanitize(c.in), c.out) << c.in;
}

TEST(MdHtmlFilter, TagsAndClasses)
{
    // Removing a tag leaves the text after it, even for script, so the first case gives abd. Names
    // must match in lower case, which is why P goes. A class is kept only as language- plus one
    // name of 1 to 40 characters; at 41 the attribute is dropped and the tag stays. The literal is
    // split after \xbd because a following b would be read as another hex digit.
    const Case cases[] = {
        {"<P>a</P><script>b</script><input type=checkbox><!-- c -->d", "abd"},
        {"<svg onload=alert(1)><circle/></svg>", ""},
        {"<scr<script>ipt>alert(1)</script>", "ipt>alert(1)"},
        {"<iframe src=x></iframe><style>x</style>", "x"},
        {"<code class=\"language-c\">x</code>", "<code class=\"language-c\">x</code>"},
        {"<code class=\"language-c++\">x</code>", "<code class=\"language-c++\">x</code>"},
        {"<code class=\"language-\">x</code>", "<code>x</code>"},
        {"<code class=\"language-c evil\">x</code>", "<code>x</code>"},
        {"<code class=\"language-c\" class=\"x\">x</code>", "<code class=\"language-c\">x</code>"},
        {"<span class=\"language-" + std::string(41, 'a') + "\">x</span>", "<span>x</span>"},
        {"<span class=\"language-" + std::string(40, 'a') + "\">x</span>",
         "<span class=\"language-" + std::string(40, 'a') + "\">x</span>"},
        {"<div class=\"language-x\\\" onmouseover=\\\"y\">", "<div>"},
        {"<p style=\"x\" id=y onclick=z>t</p>", "<p>t</p>"},
        {"<br/><hr /><br>", "<br /><hr /><br>"},
        {"</p foo=bar>", "</p>"},
        {"<>a<b>", "a<b>"},
        {"< p>x", "x"},
        {"<strong\tclass=\"language-x\"\nid=1>", "<strong class=\"language-x\">"},
        {"<li\x01>x", "<li>x"},
        {BIN("<scr\0ipt>x"), "x"},
        // NUL bytes would cut the NUL-terminated result short.
        {BIN("a\0b<em>c"), "a\xef\xbf\xbd" "b<em>c"},
        {BIN("<a href=\"https://x\0\" title=y>"), "<a href=\"https://x\xef\xbf\xbd\"" + TR + ">"},
        {BIN("<a href=\"java\0script:x\">t"), "t"},
        {BIN("<code class=\"language-c\0\">x</code>"), "<code>x</code>"},
        {"text only & more", "text only & more"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sanitize(c.in), c.out) << c.in;
}

TEST(MdHtmlFilter, UnfinishedTagAtTheEnd)
{
    EXPECT_EQ(sanitize("x<em"), "x<em>");
    EXPECT_EQ(sanitize("x<a"), "x");     // two bytes: dropped
    // Both the quote and the tag are still open at the end of the text, and the output closes
    // them.
    EXPECT_EQ(sanitize("x<a href=\"https://y"), "x<a href=\"https://y\"" + TR + ">");
    EXPECT_EQ(sanitize("x<script"), "x");
    EXPECT_EQ(sanitize(""), "");
    // A null pointer gives an empty string, whatever the length says, and it must be freed like
    // any other.
    char *n = mdhtml_sanitize(nullptr, 5);
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(n, "");
    free(n);
}

// Records each sink call on its own; with refuse set it takes nothing.
struct Pieces {
    std::vector<std::string> got;
    bool refuse = false;
};

// Sink callback: u is the pointer stored as the stream's user, and a nonzero return makes the
// stream fail.
int take(const char *b, size_t n, void *u)
{
    Pieces *p = static_cast<Pieces *>(u);
    if (p->refuse)
        return 1;
    p->got.emplace_back(b, n);
    return 0;
}

std::string joined(const Pieces &p)
{
    std::string s;
    for (const auto &g : p.got)
        s += g;
    return s;
}

TEST(MdHtmlFilter, SplitTagIsOutputOnceWhenComplete)
{
    Pieces p;
    // One stream serves all split points, which works because the flushing call leaves pending
    // empty.
    MdHtmlStream hs{};
    hs.sink = take;
    hs.user = &p;
    const std::string in = "<p>one <a href=\"https://x\">two</a> <em>three</em></p>\n";
    // Every split point of the input gives the same output as one piece.
    for (size_t cut = 0; cut <= in.size(); cut++) {
        p.got.clear();
        ASSERT_EQ(sb_append(&hs.pending, in.data(), cut), 0);
        mdhtml_filter(&hs, 0);
        // Out so far: everything up to the last complete tag; the text after
        // it and any unfinished tag wait.
        size_t gt = cut ? in.rfind('>', cut - 1) : std::string::npos;
        // With cut at 5 the input so far is "<p>on": the last ">" is at index 2, so only the first
        // three bytes are out. At cut 0 the index cut - 1 would wrap, hence the separate case.
        EXPECT_EQ(joined(p), gt == std::string::npos ? "" : sanitize(in.substr(0, gt + 1))) << cut;
        ASSERT_EQ(sb_append(&hs.pending, in.data() + cut, in.size() - cut), 0);
        mdhtml_filter(&hs, 1);
        EXPECT_EQ(joined(p), sanitize(in)) << cut;
        EXPECT_EQ(hs.pending.len, 0u);
    }
    sb_free(&hs.pending);
}

TEST(MdHtmlFilter, SinkRefusalFails)
{
    Pieces p;
    p.refuse = true;
    MdHtmlStream hs{};
    hs.sink = take;
    hs.user = &p;
    ASSERT_EQ(sb_append_str(&hs.pending, "<p>x</p>\n"), 0);
    mdhtml_filter(&hs, 0);
    EXPECT_EQ(hs.failed, 1u);
    sb_free(&hs.pending);
}

std::string from_md(const std::string &md)
{
    char *s = mdhtml_from_markdown(md.data(), md.size());
    if (!s)
        return "<null>";
    std::string r(s);
    free(s);
    return r;
}

TEST(MdHtmlFromMarkdown, RendersAndFilters)
{
    // The checkbox tag is not on the list, so only the space after it is left. The script address
    // ends at its first closing bracket, and the second one stays as text.
    EXPECT_EQ(from_md("- [x] done\n[js](javascript:alert(1)) [ok](https://x)\n"),
              "<ul>\n<li> done</li>\n</ul>\n<p>js</a>) <a href=\"https://x\"" + TR + ">ok</a></p>\n");
    EXPECT_EQ(from_md("```c++ x\nint a;\n```\n"), "<pre><code class=\"language-c++\">int a;\n</code></pre>\n");
    // The renderer writes the "<" in the language name as a reference, which the filter does not
    // accept in a class, so the attribute goes.
    EXPECT_EQ(from_md("```c<x\ny\n```\n"), "<pre><code>y\n</code></pre>\n");
    EXPECT_EQ(from_md("<script>alert(1)</script>"), "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>\n");
    EXPECT_EQ(from_md("![x](/api/attach/img-1.png) ![y](/api/attach/../secret)"),
              "<p><img src=\"/api/attach/img-1.png\" alt=\"x\" /> </p>\n");
    // Null input gives null here, unlike the empty string from the sanitizer.
    EXPECT_EQ(mdhtml_from_markdown(nullptr, 3), nullptr);
}

TEST(MdHtmlFromMarkdown, GrowsItsBufferUpTo8MiB)
{
    // 50000 "<" become 200000 bytes of "&lt;": the third buffer (256 KiB) fits.
    std::string md(50000, '<');
    std::string out = from_md(md);
    ASSERT_NE(out, "<null>");
    EXPECT_EQ(out.size(), 200000u + strlen("<p></p>\n"));
    // Beyond 8 MiB of HTML the conversion gives up.
    std::string huge((8u << 20) / 4 + 16, '<');
    // 2097168 signs of 4 bytes each give 8388672 bytes, already 64 over the limit of 8388608
    // before the paragraph tags.
    EXPECT_EQ(mdhtml_from_markdown(huge.data(), huge.size()), nullptr);
}

struct StreamOut {
    std::string html;
    int calls = 0;
};

int stream_sink(const char *b, size_t n, void *u)
{
    StreamOut *o = static_cast<StreamOut *>(u);
    o->html.append(b, n);
    o->calls++;
    return 0;
}

TEST(MdHtmlStream, ChunkedFeedGivesTheOneShotHtml)
{
    // Covers what chunking could upset: a kept and a dropped link, a task list, a fence holding
    // "<", a table, and a last line with no newline.
    const std::string md =
        "# T *x*\n\npara <b> [l](https://a \"t\") [bad](javascript:x)\n\n- [ ] a\n- b\n\n"
        "```py\nif a<b: pass\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\nend line";
    const std::string want = from_md(md);
    for (size_t chunk = 1; chunk <= md.size(); chunk++) {
        StreamOut o;
        MdHtmlStream *hs = mdhtml_stream_new(stream_sink, &o);
        ASSERT_NE(hs, nullptr);
        for (size_t p = 0; p < md.size(); p += chunk)
            ASSERT_EQ(mdhtml_stream_feed(hs, md.data() + p, std::min(chunk, md.size() - p)), 0);
        // finish brings out the end of the last paragraph, so it must run before the comparison
        // and before the stream is freed.
        ASSERT_EQ(mdhtml_stream_finish(hs), 0);
        mdhtml_stream_free(hs);
        ASSERT_EQ(o.html, want) << "chunk " << chunk;
    }
}

TEST(MdHtmlStream, FailuresStick)
{
    EXPECT_EQ(mdhtml_stream_feed(nullptr, "x", 1), -1);
    EXPECT_EQ(mdhtml_stream_finish(nullptr), -1);
    mdhtml_stream_free(nullptr);

    Pieces p;
    p.refuse = true;
    MdHtmlStream *hs = mdhtml_stream_new(take, &p);
    ASSERT_NE(hs, nullptr);
    // Two whole paragraphs make output reach the sink during the feed, so the refusal comes back
    // from this call.
    EXPECT_EQ(mdhtml_stream_feed(hs, "a\n\nb\n\n", 6), -1);
    EXPECT_EQ(hs->failed, 1u);
    // Once failed is set, both feed and finish report it; the stream still has to be freed.
    EXPECT_EQ(mdhtml_stream_feed(hs, "c", 1), -1);
    EXPECT_EQ(mdhtml_stream_finish(hs), -1);
    mdhtml_stream_free(hs);

    // Without a sink the stream still accepts text.
    MdHtmlStream *quiet = mdhtml_stream_new(nullptr, nullptr);
    ASSERT_NE(quiet, nullptr);
    EXPECT_EQ(mdhtml_stream_feed(quiet, "a\n\n", 3), 0);
    EXPECT_EQ(mdhtml_stream_finish(quiet), 0);
    mdhtml_stream_free(quiet);
}

TEST(MdHtmlFilter, AllowListHas32LowerCaseNames)
{
    for (const char *t : mdhtml_allowed_tags) {
        // A null entry would mean the array is declared longer than its list.
        ASSERT_NE(t, nullptr);
        for (const char *c = t; *c; c++)
            EXPECT_FALSE(*c >= 'A' && *c <= 'Z') << t;
        if (strcmp(t, "a") && strcmp(t, "img")) { // these need their address
            EXPECT_EQ(sanitize(std::string("<") + t + ">"), std::string("<") + t + ">") << t;
        }
    }
    // input is not on the list in either case and Em differs in case from em, so all three vanish.
    EXPECT_EQ(sanitize("<input><INPUT><Em>"), "");
}

} // namespace
