/*
 * Checks how transcript items turn into screen lines, and the text helpers that feed them. Most
 * tests fill a TranscriptItem by hand, render it at a fixed width into a ViewLines, and compare
 * texts, colour pairs and flags. Each ViewLines is released with tui_lines_free, after which the
 * same variable can be filled again. The last tests use a TuiRig instead, so that whole
 * transcripts and stored tool messages take part.
 */
#include "tui/items.h"

#include "tools/tool.h"
#include "tools/tool_runtime.h"
#include "tui_rig.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Copies the texts out before the list is freed, so the result outlives it. Colour pairs and flags
// are lost on the way; a test that needs them calls tui_render_item itself.
std::vector<std::string> render(const TranscriptItem &it, int width, int details = 0)
{
    ViewLines l{};
    tui_render_item(&it, width, details, &l);
    std::vector<std::string> out = line_texts(l);
    tui_lines_free(&l);
    return out;
}

// The tool name and status are copied into the item, but text and title are only borrowed: the
// casts just fit the field types. The caller's strings must outlive the card, which is why the
// tests keep each diff in a named variable.
TranscriptItem card(const char *tool, const char *status, const char *text, int expanded = 0, const char *title = "")
{
    TranscriptItem it{};
    it.kind = ITEM_TOOL;
    snprintf(it.tool_name, sizeof it.tool_name, "%s", tool);
    snprintf(it.status, sizeof it.status, "%s", status);
    it.text = const_cast<char *>(text);
    it.title = const_cast<char *>(title);
    it.expanded = expanded;
    return it;
}

// Rows come in the order context, removed, added. The old side starts at 10 and the new side at
// 20, so a row number tells which side it was counted on. The lengths 3 and 4 in the hunk header
// are fixed and do not follow the arguments.
std::string diff_of(int added, int removed, int context = 0)
{
    std::string d = "--- a/f.txt\n+++ b/f.txt\n@@ -10,3 +20,4 @@\n";
    for (int i = 0; i < context; i++)
        d += " same\n";
    for (int i = 0; i < removed; i++)
        d += "-old " + std::to_string(i) + "\n";
    for (int i = 0; i < added; i++)
        d += "+new " + std::to_string(i) + "\n";
    return d;
}

TEST(ItemsWrap, ChunksIndentsAndWrappedMarks)
{
    ViewLines l{};
    // Exactly the available width, then more: the second line is wrapped
    // and indented like the prefix.
    tui_wrap_text(&l, "  ", "abcdefghijXY", 12, 6, 0, 1);
    // Width 12 less the two-cell prefix leaves 10 cells: "abcdefghij" fills them and "XY" goes
    // over.
    ASSERT_EQ(l.count, 2);
    EXPECT_STREQ(l.lines[0].text, "  abcdefghij");
    EXPECT_STREQ(l.lines[1].text, "  XY");
    EXPECT_EQ(l.lines[0].wrapped, 0);
    EXPECT_EQ(l.lines[1].wrapped, 1);
    EXPECT_EQ(l.lines[1].wrap_indent, 2);
    EXPECT_EQ(l.lines[1].dim, 1);
    tui_lines_free(&l);

    // Newlines end chunks without marking the next line wrapped; an empty
    // line stays; the text width never drops below 8.
    tui_wrap_text(&l, "", "ab\n\ncdefghijklm", 3, 10, 0, 0);
    std::vector<std::string> t = line_texts(l);
    // The 11 letters split into 8 and 3 although the width asked for is 3.
    EXPECT_EQ(t, (std::vector<std::string>{"ab", "", "cdefghij", "klm"}));
    EXPECT_EQ(l.lines[2].wrapped, 0);
    EXPECT_EQ(l.lines[3].wrapped, 1);
    tui_lines_free(&l);

    // Escape sequences take no width; a reset that ends a full line stays on it.
    tui_wrap_text(&l, "", "\033[1mabcdefgh\033[0m", 8, 10, 0, 0);
    // Eight visible letters fill the width exactly. If the reset counted, or moved on, a second
    // line with nothing visible on it would appear.
    EXPECT_EQ(l.count, 1);
    tui_lines_free(&l);
    // A style that begins the next chunk goes with it.
    tui_wrap_text(&l, "", "abcdefgh\033[1mij", 8, 10, 0, 0);
    ASSERT_EQ(l.count, 2);
    EXPECT_STREQ(l.lines[1].text, "\033[1mij");
    tui_lines_free(&l);

    // Wide characters wrap whole; an empty text is the prefix alone.
    tui_wrap_text(&l, "", "中文中文中", 8, 10, 0, 0);
    // Each character takes two cells, so four fill the width of 8. In UTF-8 each is three bytes,
    // so counting bytes would cut too early and inside a character.
    EXPECT_EQ(line_texts(l), (std::vector<std::string>{"中文中文", "中"}));
    tui_lines_free(&l);
    tui_wrap_text(&l, "> ", nullptr, 20, 10, 0, 0);
    EXPECT_EQ(line_texts(l), (std::vector<std::string>{"> "}));
    tui_lines_free(&l);
}

TEST(ItemsRender, YouBlockIsBandedWithGutter)
{
    TranscriptItem it{};
    it.kind = ITEM_YOU;
    it.text = const_cast<char *>("0123456789");
    ViewLines l{};
    tui_render_item(&it, 20, 0, &l);
    // Three banded lines with the text on the middle one, then a plain empty line that separates
    // the block from the next item.
    ASSERT_EQ(l.count, 4);
    EXPECT_STREQ(l.lines[1].text, "  0123456789");
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(l.lines[i].bg_pair, 18);
        EXPECT_EQ(l.lines[i].gutter_pair, 20);
    }
    EXPECT_EQ(l.lines[3].bg_pair, 0);
    EXPECT_EQ(l.lines[3].gutter_pair, 0);
    EXPECT_STREQ(l.lines[3].text, "");
    tui_lines_free(&l);
}

TEST(ItemsRender, ShellCardFoldsToThreeLines)
{
    TranscriptItem it = card("run_shell", "exit=0 bytes=20", "l1\nl2\nl3\nl4\nl5\n", 0, "echo hi");
    std::vector<std::string> lines = render(it, 60);
    // The title line, three of the five output lines, and the ellipsis for the rest.
    EXPECT_EQ(lines, (std::vector<std::string>{"$ run_shell  echo hi  done  exit=0 bytes=20", "  l1", "  l2", "  l3",
                                               "  …"}));
    lines = render(it, 60, 1);
    // The details argument opens the card even though its own expanded flag is 0: one title line
    // and all five output lines.
    EXPECT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines.back(), "  l5");
    // Exactly three lines show no ellipsis.
    TranscriptItem three = card("run_shell", "done", "a\nb\nc\n");
    // One title line and three rows; a fifth line here would be a needless ellipsis.
    EXPECT_EQ(render(three, 60).size(), 4u);
}

TEST(ItemsRender, EditCardShowsCountsAndNumberedRows)
{
    std::string d = diff_of(2, 1, 1);
    TranscriptItem it = card("edit_file", "exit=0", d.c_str(), 0, "src/a.c");
    std::vector<std::string> lines = render(it, 60);
    ASSERT_EQ(lines.size(), 1u);
    // The name comes from the diff's "+++ b/f.txt" line and wins over the card's title, src/a.c.
    EXPECT_EQ(lines[0], "│ ← Edit f.txt   \033[32m+2\033[0m  \033[31m-1\033[0m");

    it.expanded = 1;
    ViewLines l{};
    tui_render_item(&it, 40, 0, &l);
    // The title line plus one context, one removed and two added rows. The file and hunk header
    // lines of the diff get no row.
    ASSERT_EQ(l.count, 5);
    // Context and added rows carry new-side numbers, removed rows old-side ones. The context line
    // uses up 10 and 20, so the removed row is 11 and the first added row 21. The prefix lengths
    // are in bytes, with three for each "│".
    EXPECT_EQ(std::string(l.lines[1].text).substr(0, 16), "│  20 │ same");
    EXPECT_EQ(std::string(l.lines[2].text).substr(0, 17), "│  11-│ old 0");
    EXPECT_EQ(std::string(l.lines[3].text).substr(0, 17), "│  21+│ new 0");
    EXPECT_EQ(l.lines[2].pair, 16);
    EXPECT_EQ(l.lines[3].pair, 15);
    EXPECT_EQ(l.lines[1].pair, 17);
    // Rows are padded to the full width, so the checks above compare only the start of each text.
    EXPECT_EQ(tui_text_cells(l.lines[1].text, strlen(l.lines[1].text)), 40);
    tui_lines_free(&l);

    // A write that is still running names the present verb and its state.
    TranscriptItem running = card("write_file", "running", "", 0, "notes.md");
    // With no diff text yet, the name falls back to the card's title and no counts are shown.
    EXPECT_EQ(render(running, 60), (std::vector<std::string>{"│ ← Write notes.md  running"}));
}

TEST(ItemsRender, LongDiffStopsAtFortyRowsWithAFooter)
{
    std::string d = diff_of(50, 0);
    TranscriptItem it = card("apply_patch", "done", d.c_str(), 1);
    std::vector<std::string> lines = render(it, 80);
    // One title line, 40 rows and the footer; 50 - 40 leaves the 10 that the footer names.
    ASSERT_EQ(lines.size(), 42u);
    EXPECT_EQ(lines.back(), "│ … 10 more lines · /details");
    // With details every row shows and no footer.
    EXPECT_EQ(render(it, 80, 1).size(), 51u);
    // A long row is shortened to the width.
    std::string wide = "--- a/x\n+++ b/x\n@@ -1 +1 @@\n+" + std::string(100, 'z') + "\n";
    TranscriptItem w = card("apply_patch", "done", wide.c_str(), 1);
    std::vector<std::string> r = render(w, 30);
    ASSERT_EQ(r.size(), 2u);
    // The number column takes 8 cells, so 22 of the 30 remain: 19 letters and three dots.
    EXPECT_EQ(r[1], "│   1+│ " + std::string(19, 'z') + "...");
}

TEST(ItemsRender, CardTitleShowsTheCallsEscapesAsText)
{
    // A sequence in the command (or in an unknown tool's name) would hide
    // what ran behind it, the card's own state included.
    TranscriptItem it = card("run_shell", "exit=0 bytes=2", "", 0, "ls #\x1b[…");
    // Control characters are shown in caret form, so ESC becomes "^[" and the "[" after it stays
    // as plain text.
    EXPECT_EQ(render(it, 80)[0], "$ run_shell  ls #^[[…  done  exit=0 bytes=2");
    TranscriptItem odd = card("x\x1b]2;t\x07", "done", "", 0, "");
    // The four spaces are the two separators on either side of the empty title.
    EXPECT_EQ(render(odd, 80)[0], "• x^[]2;t^G    done");
}

TEST(ItemsRender, DeniedCardIsRed)
{
    TranscriptItem it = card("run_shell", "denied", "denied by user", 0, "rm -rf x");
    ViewLines l{};
    tui_render_item(&it, 60, 0, &l);
    ASSERT_GE(l.count, 2);
    EXPECT_STREQ(l.lines[0].text, "$ run_shell  rm -rf x  denied");
    EXPECT_EQ(l.lines[0].pair, 8);
    EXPECT_EQ(l.lines[0].bold, 1);
    EXPECT_EQ(l.lines[1].pair, 8);
    tui_lines_free(&l);
    // A denied write shows the title line, not the file line.
    TranscriptItem w = card("write_file", "denied", "denied by user", 0, "a.txt");
    // Without a diff to show, the card keeps the raw tool name and drops the "│" edge.
    EXPECT_EQ(render(w, 60)[0], "← write_file  a.txt  denied");
}

TEST(ItemsRender, OtherKinds)
{
    TranscriptItem t{};
    t.kind = ITEM_THOUGHT;
    t.title = const_cast<char *>("Thought: 2.3s");
    t.text = const_cast<char *>("pondering");
    // A folded thought hides its text, and the marker changes from "+" to "-" once it is open.
    // Both forms end with an empty line.
    EXPECT_EQ(render(t, 40), (std::vector<std::string>{"+ Thought: 2.3s", ""}));
    t.expanded = 1;
    EXPECT_EQ(render(t, 40), (std::vector<std::string>{"- Thought: 2.3s", "  pondering", ""}));
    TranscriptItem n{};
    n.kind = ITEM_NOTICE;
    n.title = const_cast<char *>("Note");
    n.text = const_cast<char *>("hello");
    EXPECT_EQ(render(n, 40), (std::vector<std::string>{"Note hello"}));
    TranscriptItem f{};
    f.kind = ITEM_FOOTER;
    f.text = const_cast<char *>("Build · m · 1.0s");
    EXPECT_EQ(render(f, 40), (std::vector<std::string>{"\033[34m▣\033[0m Build · m · 1.0s", ""}));
    TranscriptItem odd{};
    // A kind without a rendering of its own falls back to its bare text, so the item does not
    // vanish.
    odd.kind = 42;
    odd.text = const_cast<char *>("x");
    EXPECT_EQ(render(odd, 40), (std::vector<std::string>{"x"}));
}

TEST(ItemsBuild, ColumnsItemsAndLiveAnswer)
{
    TuiRig rig;
    rig.add(ITEM_YOU, "hi");
    rig.add(ITEM_NOTICE, "note");
    rig->live_active = 1;
    rig->live.kind = ITEM_ASSISTANT;
    rig->live.text = strdup("streaming");
    ViewLines l{};
    tui_build_lines(rig.get(), &l, 30);
    // Four lines for the user block (0 to 3), the notice at 4, then the live answer at 5 and one
    // more line.
    ASSERT_EQ(l.count, 7);
    EXPECT_EQ(l.lines[1].column, 0);   // banded lines stay at column 0
    EXPECT_EQ(l.lines[4].column, 2);
    EXPECT_EQ(l.lines[4].item, 1);
    // The live answer is not in the items array, so its lines carry -1 instead of an index.
    EXPECT_EQ(l.lines[5].item, -1);
    EXPECT_STREQ(l.lines[5].text, "streaming");
    tui_lines_free(&l);
}

TEST(ItemsText, ToolSummary)
{
    // The key order is chosen so that taking the first value would fail: read_file must pass over
    // limit to reach path, and move_file must pick from although to stands first. A command of
    // several lines keeps its first one and gets an ellipsis.
    struct Case {
        const char *tool, *args, *summary;
    } cases[] = {
        {"run_shell", R"({"cmd": "make\nmake test"})", "make…"},
        {"todo_write", R"({"todos": "x"})", "update task list"},
        {"read_file", R"({"limit": 3, "path": "src/a.c"})", "src/a.c"},
        {"mcp__x__y", R"({"q": "first", "r": "second"})", "first"},
        {"move_file", R"({"to": "b", "from": "a"})", "a"},
        {"glob", "{}", ""},
    };
    for (const Case &c : cases) {
        ToolCall call{};
        ASSERT_EQ(tool_call_from_json(&call, "id1", c.tool, c.args), 0) << c.tool;
        char out[160] = "";
        tool_summary(&call, out);
        EXPECT_STREQ(out, c.summary) << c.tool;
        tool_call_free_args(&call);
    }
    ToolCall call{};
    // The two bytes of "é" are the 80th and 81st, so a cut at 80 would fall between them. The
    // whole character is dropped and 79 letters remain.
    std::string long_cmd = R"({"cmd": ")" + std::string(79, 'a') + "é" + std::string(10, 'b') + "\"}";
    ASSERT_EQ(tool_call_from_json(&call, "id1", "run_shell", long_cmd.c_str()), 0);
    char out[160] = "";
    tool_summary(&call, out);
    EXPECT_EQ(std::string(out), std::string(79, 'a') + "…");   // the 80-byte cut splits no character
    tool_call_free_args(&call);
}

TEST(ItemsText, DiffCountsFileNamesAndStoredBodies)
{
    int c[3];
    diff_count(diff_of(2, 1, 3).c_str(), c);
    EXPECT_EQ(c[0], 2);
    EXPECT_EQ(c[1], 1);
    // Three context rows, one removed and two added. The "---" and "+++" lines are not taken for
    // changes although they begin with the same signs.
    EXPECT_EQ(c[2], 6);
    diff_count("[tool x]\n+added\n\\ No newline\n", c);
    // The counts start again on each call: c[0] goes from 2 to 1 instead of growing.
    EXPECT_EQ(c[0], 1);
    EXPECT_EQ(c[2], 2);

    // The cases fix the order of preference: a "wrote" line, then "+++", then "---", then the
    // fallback. A null fallback is allowed and gives an empty name.
    struct Case {
        const char *out, *fallback, *name;
    } cases[] = {
        {"wrote src/x.c (12 bytes)\n+++ b/other\n", "", "src/x.c"},
        {"--- a/old.c\n+++ b/new.c\n", "", "new.c"},
        {"--- a/only.c\n@@ -1 +1 @@\n", "", "only.c"},
        {"nothing here\n", "fallback.txt", "fallback.txt"},
        {"short\n", nullptr, ""},
    };
    for (const Case &k : cases) {
        char name[256];
        diff_file_name(k.out, k.fallback, name);
        EXPECT_STREQ(name, k.name) << k.out;
    }

    // Stored output has two header forms. The bracket form loses its first line and keeps the
    // rest; the "result" form ends its header with a byte count, so 5 yields "hello" without the
    // newline and "end" after it. Text with neither header is returned whole.
    struct Body {
        const char *content, *body;
    } bodies[] = {
        {"[tool run_shell id=c1 exit=0]\nhello\n", "hello\n"},
        {"result c1 exit=0 5\nhello\nend", "hello"},
        {"result c1 exit=0 0\nend", ""},
        {"[tool x]", ""},
        {"plain text", "plain text"},
    };
    for (const Body &b : bodies) {
        const char *p;
        size_t n;
        tool_output_body(b.content, &p, &n);
        // The body is given as a start and a length, so it must be read by length and not as a C
        // string.
        EXPECT_EQ(std::string(p, n), b.body) << b.content;
    }
}

TEST(ItemsTui, NoticesAndToolResultsFromTheTranscript)
{
    TuiRig rig;
    EXPECT_EQ(tui_notice(rig.get(), "x"), -1);   // no item array yet
    rig.add(ITEM_YOU, "first");
    EXPECT_EQ(tui_notice(rig.get(), "hello %d", 5), 0);
    EXPECT_STREQ(rig->items[1].text, "hello 5");
    EXPECT_EQ(rig->items[1].kind, ITEM_NOTICE);

    Message m{};
    m.role = MSG_ROLE_TOOL;
    m.content = const_cast<char *>("[tool run_shell id=c9 exit=0]\nstored output\n");
    snprintf(m.tool_call_id, sizeof m.tool_call_id, "c9");
    snprintf(m.tool_name, sizeof m.tool_name, "run_shell");
    ASSERT_EQ(transcript_append(agent_transcript(rig.agent), &m), 0);
    int idx = rig.card("run_shell", "done", nullptr);
    snprintf(rig->items[idx].call_id, 64, "c9");
    // The card starts without text. It shares the id c9 with the stored message, whose body is
    // filled in without the bracket header.
    tui_fill_tool_result(rig.get(), &rig->items[idx]);
    EXPECT_STREQ(rig->items[idx].text, "stored output\n");
    EXPECT_EQ(tui_find_tool_card(rig.get(), "c9"), idx);
    EXPECT_EQ(tui_find_tool_card(rig.get(), "nope"), -1);
}

} // namespace
