/*
 * Compares the HTML that Markdown renders to with the exact bytes wanted. The tables use html(), a
 * single full pass through md_render. Later tests call md_html_inline and md_html_blocks directly,
 * because open spans, block state and the read position live in variables the caller keeps between
 * calls. For blocks, a last call with the final flag set closes what is still open.
 */
#include "markdown/html.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "markdown/render.h"

namespace {

std::string html(const std::string &md)
{
    // The fixed part matters for tiny input: a single "-" gives 21 bytes of list markup, more than
    // 16 times its length.
    std::vector<char> buf(md.size() * 16 + 4096);
    size_t n = 0;
    if (md_render(md.data(), md.size(), buf.data(), buf.size(), &n, MD_RENDER_HTML) != 0)
        return "<render failed>";
    return std::string(buf.data(), n);
}

struct Case {
    const char *md;
    const char *html;
};

TEST(MdHtml, Blocks)
{
    // An underline turns only the last line of the paragraph above it into a heading, so a, T, ---
    // leaves a as its own paragraph. Each quoted line is a paragraph by itself. Ten digits are too
    // many for a list number, and seven # signs are plain text.
    const Case cases[] = {
        {"a\nb\n", "<p>a\nb</p>\n"},
        {"a  \nb\n", "<p>a<br />\nb</p>\n"},
        {"a\\\nb", "<p>a<br />\nb</p>\n"},
        {"a\r\nb\r\n", "<p>a\nb</p>\n"},
        {"a\n\nb", "<p>a</p>\n<p>b</p>\n"},
        {"# T\n", "<h1>T</h1>\n"},
        {"#\n", "<h1></h1>\n"},
        {"###### six", "<h6>six</h6>\n"},
        {"  # x", "<p>  # x</p>\n"},
        {"####### x", "<p>####### x</p>\n"},
        {"T\n===\n", "<h1>T</h1>\n"},
        {"T\n-\n", "<h2>T</h2>\n"},
        {"a\nT\n---\nb", "<p>a</p>\n<h2>T</h2>\n<p>b</p>\n"},
        {"***\n", "<hr />\n"},
        {"> a\n> b\n", "<blockquote>\n<p>a</p>\n<p>b</p>\n</blockquote>\n"},
        {"> q\npara", "<blockquote>\n<p>q</p>\n</blockquote>\n<p>para</p>\n"},
        {"1. a\n2. b\n", "<ol>\n<li>a</li>\n<li>b</li>\n</ol>\n"},
        {"- a\n1. b\n- c", "<ul>\n<li>a</li>\n</ul>\n<ol>\n<li>b</li>\n</ol>\n<ul>\n<li>c</li>\n</ul>\n"},
        {"- a\n\n- b\n", "<ul>\n<li>a</li>\n</ul>\n<ul>\n<li>b</li>\n</ul>\n"},
        {"a\n- b\n", "<p>a</p>\n<ul>\n<li>b</li>\n</ul>\n"},
        {"- [x] done", "<ul>\n<li><input type=\"checkbox\" disabled=\"\" checked=\"\" /> done</li>\n</ul>\n"},
        {"- [ ] todo", "<ul>\n<li><input type=\"checkbox\" disabled=\"\" /> todo</li>\n</ul>\n"},
        {"-", "<ul>\n<li></li>\n</ul>\n"},
        {"1.", "<ol>\n<li></li>\n</ol>\n"},
        {"1234567890. x", "<p>1234567890. x</p>\n"},
        {"  $$x^2$$\n", "<p>$$x^2$$</p>\n"},
        {"$$\na<b\n$$\nafter", "<p>$$\na&lt;b\n$$</p>\n<p>after</p>\n"},
        {"$$x$$ tail", "<p>$$x$$</p>\n<p> tail</p>\n"},
        {"$$\nopen", "<p>$$\nopen$$</p>\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(html(c.md), c.html) << c.md;
}

TEST(MdHtml, Fences)
{
    // A fence closes only on a line with the same character, no shorter than the opener and with
    // no text after it. Other lines are content, kept with their indentation and carriage returns.
    // Only the first word after the opener goes into the class, with quotes escaped.
    const Case cases[] = {
        {"```python extra\nx < y\n```\n", "<pre><code class=\"language-python\">x &lt; y\n</code></pre>\n"},
        {"```\na\n``` x\n```\n", "<pre><code>a\n``` x\n</code></pre>\n"},
        {"```\na", "<pre><code>a</code></pre>\n"},
        {"```\n", "<pre><code></code></pre>\n"},
        {"~~~\n  keep\r\n~~~", "<pre><code>  keep\r\n</code></pre>\n"},
        {"````\n```\n````\n", "<pre><code>```\n</code></pre>\n"},
        {"```\n~~~\n```", "<pre><code>~~~\n</code></pre>\n"},
        {"```a\"b\n```", "<pre><code class=\"language-a&quot;b\"></code></pre>\n"},
        {"para\n```\nx\n```", "<p>para</p>\n<pre><code>x\n</code></pre>\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(html(c.md), c.html) << c.md;
}

TEST(MdHtml, Tables)
{
    // Rows are fitted to the header: with three headings, the row 1, 2 gets an empty third cell
    // and 1, 2, 3, 4 loses its last. Colons in the delimiter line are accepted but leave no trace
    // in the output.
    const Case cases[] = {
        {"|a|b|c|\n|-|-|-|\n|1|2|\n|1|2|3|4|\n",
         "<table>\n<thead>\n<tr><th>a</th><th>b</th><th>c</th></tr>\n</thead>\n<tbody>\n"
         "<tr><td>1</td><td>2</td><td></td></tr>\n<tr><td>1</td><td>2</td><td>3</td></tr>\n"
         "</tbody>\n</table>\n"},
        {"| *x* |  y |\n|:--|--:|\n| `c` | |\n\nafter",
         "<table>\n<thead>\n<tr><th><em>x</em></th><th>y</th></tr>\n</thead>\n<tbody>\n"
         "<tr><td><code>c</code></td><td></td></tr>\n</tbody>\n</table>\n<p>after</p>\n"},
        {"a|b\n-|-\nno pipe here",
         "<table>\n<thead>\n<tr><th>a</th><th>b</th></tr>\n</thead>\n<tbody>\n</tbody>\n</table>\n"
         "<p>no pipe here</p>\n"},
        {"para\n|a|\n|-|\n",
         "<p>para</p>\n<table>\n<thead>\n<tr><th>a</th></tr>\n</thead>\n<tbody>\n</tbody>\n</table>\n"},
        {"|a|b|\nnot a delimiter", "<p>|a|b|\nnot a delimiter</p>\n"},
        {"|a|b|", "<p>|a|b|</p>\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(html(c.md), c.html) << c.md;
}

TEST(MdHtml, Inline)
{
    // Unlike the terminal output, emphasis here may cross a line, opens in the middle of
    // snake_case_name, and is closed at the end of the block when no closer comes. Formulas keep
    // their dollar signs and the stars inside them.
    const Case cases[] = {
        {"snake_case_name", "<p>snake<em>case</em>name</p>\n"},
        {"**a*b**", "<p><strong>a*b</strong></p>\n"},
        {"__a__ *b* _c_", "<p><strong>a</strong> <em>b</em> <em>c</em></p>\n"},
        {"~~x~~ ~y", "<p><del>x</del> ~y</p>\n"},
        {"*a\nb*", "<p><em>a\nb</em></p>\n"},
        {"*open", "<p><em>open</em></p>\n"},
        {"`a<b&c`", "<p><code>a&lt;b&amp;c</code></p>\n"},
        {"`a *b*", "<p><code>a *b*</code></p>\n"},
        {"$a<b$ c", "<p>$a&lt;b$ c</p>\n"},
        {"x $$a*b$$ y", "<p>x $$a*b$$ y</p>\n"},
        {"a $\nb$ c", "<p>a $\nb$ c</p>\n"},
        {"\\*a\\* \\< \\\" \\q", "<p>*a* &lt; &quot; \\q</p>\n"},
        {"# end\\", "<h1>end\\</h1>\n"},
        {"a & b > c \"q\"", "<p>a &amp; b &gt; c \"q\"</p>\n"},
        {"<script>alert(1)</script>", "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>\n"},
        {"<https://x.org/a>", "<p><a href=\"https://x.org/a\">https://x.org/a</a></p>\n"},
        {"<ftp://h/f>", "<p><a href=\"ftp://h/f\">ftp://h/f</a></p>\n"},
        {"<me@example.com>", "<p><a href=\"mailto:me@example.com\">me@example.com</a></p>\n"},
        {"<a@b.c>", "<p>&lt;a@b.c&gt;</p>\n"},
        {"<https://x y>", "<p>&lt;https://x y&gt;</p>\n"},
        {"[a] (b)", "<p>[a] (b)</p>\n"},
        {"[t](http://a \"T\")", "<p><a href=\"http://a\" title=\"T\">t</a></p>\n"},
        {"[*t*](<a b>)", "<p><a href=\"a b\"><em>t</em></a></p>\n"},
        {"[t](http://a", "<p>[t](http://a</p>\n"},
        {"![al](/x.png)", "<p><img src=\"/x.png\" alt=\"al\" /></p>\n"},
        {"![a*l](u \"T<\")", "<p><img src=\"u\" alt=\"a*l\" title=\"T&lt;\" /></p>\n"},
        {"!x ![", "<p>!x ![</p>\n"},
        {"[a](http://\xc3\xa9\"x)", "<p>[a](http://\xc3\xa9\"x)</p>\n"},
        {"[a](http://\xc3\xa9<)", "<p><a href=\"http://%C3%A9&lt;\">a</a></p>\n"},
        {"caf\xc3\xa9 \xe2\x82\xac", "<p>caf\xc3\xa9 \xe2\x82\xac</p>\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(html(c.md), c.html) << c.md;
}

TEST(MdHtml, BrokenUtf8NeverSwallowsTheNextByte)
{
    // A lead byte announcing more bytes than follow is copied alone, so the
    // "<" after it is still escaped.
    EXPECT_EQ(html("\xc3<b>"), "<p>\xc3&lt;b&gt;</p>\n");
    EXPECT_EQ(html("\xe2\x82<"), "<p>\xe2\x82&lt;</p>\n");
    // The text ends inside a four-byte sequence, so the copy must stop at the end of the input.
    EXPECT_EQ(html("a\xf0\x9f\x98"), "<p>a\xf0\x9f\x98</p>\n");
    EXPECT_EQ(html("\xed\xa0\x80*x*"), "<p>\xed\xa0\x80<em>x</em></p>\n"); // surrogate
}

TEST(MdHtml, InlineSpansCloseOnlyWhenAsked)
{
    std::string t = "**a `b";
    std::vector<char> buf(256);
    MdOut o{};
    o.start = buf.data();
    o.cap = buf.size();
    MdSpans sp{};
    // The last argument 0 leaves strong and code open and recorded in sp, so that a later call can
    // go on with them.
    ASSERT_EQ(md_html_inline(&o, t.data(), t.size(), 0, t.size(), &sp, 0), 0);
    EXPECT_EQ(std::string(buf.data(), o.len), "<strong>a <code>b");
    EXPECT_TRUE(sp.strong && sp.code);
    std::string m = "$x";
    o.len = 0;
    MdSpans sp2{};
    ASSERT_EQ(md_html_inline(&o, m.data(), m.size(), 0, m.size(), &sp2, 1), 0);
    EXPECT_EQ(std::string(buf.data(), o.len), "$x");
    EXPECT_EQ(sp2.math, 1); // a formula is neither closed nor cleared
}

TEST(MdHtml, OverflowFailsThePass)
{
    std::string t = "# heading\n\nsome *text* here\n";
    std::string full = html(t);
    // Each capacity up to the full length fails, so a pass needs at least one byte more than it
    // writes.
    for (size_t cap = 1; cap <= full.size(); cap++) {
        std::vector<char> buf(cap);
        EXPECT_EQ(md_render(t.data(), t.size(), buf.data(), cap, nullptr, MD_RENDER_HTML), -1) << cap;
    }
}

// Block state carried between passes: a caller that renders line by line
// with the final flag clear gets the same bytes as one pass.
TEST(MdHtml, ResumableBlocksMatchOnePass)
{
    // The sample holds a paragraph, fence, table, formula and list that each run over several
    // lines, so pass boundaries fall inside all of them.
    std::string t = "# h\n\npara *em\nstill* on\n\n```c\nint x;\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n"
                    "$$\nx\n$$\n\n- a\n- b\n\nend\n";
    MdLines idx;
    ASSERT_EQ(md_lines_init(&idx, 0), 0);
    ASSERT_EQ(md_lines_build(t.data(), t.size(), &idx), 0);
    std::vector<char> buf(8192);
    MdOut o{};
    o.start = buf.data();
    o.cap = buf.size();
    o.lines = &idx;
    MdHtmlState st{};
    uint64_t pos = 0;
    std::string out;
    for (uint64_t limit = 0; limit <= t.size(); limit++) {
        // Passes stop only at 0 or just after a newline; the one at 0 has nothing to read and must
        // write nothing that changes the result.
        if (limit && t[limit - 1] != '\n')
            continue;
        // Each pass writes from the start of the buffer again, and out collects the pieces.
        o.len = 0;
        md_out_begin(&o);
        ASSERT_EQ(md_html_blocks(&o, &st, t.data(), t.size(), &pos, limit, 0), 0);
        md_out_end(&o);
        // pos may lag behind limit when a block cannot be settled yet; the next pass starts from
        // there.
        EXPECT_LE(pos, limit);
        out.append(buf.data(), o.len);
    }
    o.len = 0;
    md_out_begin(&o);
    ASSERT_EQ(md_html_blocks(&o, &st, t.data(), t.size(), &pos, t.size(), 1), 0);
    md_out_end(&o);
    out.append(buf.data(), o.len);
    EXPECT_EQ(out, html(t));
    md_lines_free(&idx);
}

TEST(MdHtml, StreamingKeepsAListWhoseNextItemArrived)
{
    std::string t = "- a\n\n- b\n";
    std::vector<char> buf(1024);
    MdOut o{};
    o.start = buf.data();
    o.cap = buf.size();
    MdHtmlState st{};
    uint64_t pos = 0;
    md_out_begin(&o);
    // The next item is already in the text, so this pass, not being final, keeps one list across
    // the blank line. The same text given as a single final pass yields two lists.
    ASSERT_EQ(md_html_blocks(&o, &st, t.data(), t.size(), &pos, t.size(), 0), 0);
    // len is not reset, so this output follows that of the first pass.
    ASSERT_EQ(md_html_blocks(&o, &st, t.data(), t.size(), &pos, t.size(), 1), 0);
    md_out_end(&o);
    EXPECT_EQ(std::string(buf.data(), o.len), "<ul>\n<li>a</li>\n<li>b</li>\n</ul>\n");
}

} // namespace
