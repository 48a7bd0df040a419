/*
 * Checks the terminal view: turning Markdown into ANSI text, rendering an answer while it streams
 * in, titling finished thoughts, scrolling the transcript and selecting text. The tests set fields
 * of the Tui struct directly, call a view function and read the result from the same struct or
 * from a curses window. Two helpers prepare that state: one installs a streaming answer, the other
 * makes a timer look as if it had started earlier. Text returned by the Markdown conversion is
 * released by the test.
 */
#include "tui/view.h"

#include "tui/layout.h"
#include "tui_rig.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Swaps in new streamed text but leaves the cached prefix and last rendering alone, so a second
// call acts like a later stage of the same answer. The buffer must come from malloc because the
// next call passes it to free().
void stream(Tui *tui, const std::string &text)
{
    tui->live_active = 1;
    free(tui->live_buf);
    tui->live_buf = strdup(text.c_str());
    tui->live_len = text.size();
    tui->live_cap = text.size() + 1;
    tui->live.kind = ITEM_ASSISTANT;
}

// Moves a timer back by ms.
void age(TuiTimer *t, double ms)
{
    tui_timer_start(t);
    // Working in total nanoseconds lets the subtraction borrow from the seconds: 10 s and
    // 100000000 ns moved back by 350 ms becomes 9 s and 750000000 ns.
    int64_t total_ns = static_cast<int64_t>(t->s) * 1000000000LL + t->ns - static_cast<int64_t>(ms * 1e6);
    t->s = total_ns / 1000000000LL;
    t->ns = static_cast<int32_t>(total_ns % 1000000000LL);
}

TEST(ViewMarkdown, StablePrefixAndRendering)
{
    std::string t = "para one\n\n```\ncode\n\nmore\n";
    uint64_t stable = 0;
    // The result 1 means the text ends inside an open fence. "para one" and its two newlines make
    // the 10 stable bytes.
    EXPECT_EQ(md_stable_prefix(t.data(), 0, t.size(), &stable), 1);
    EXPECT_EQ(stable, 10u);   // the empty line inside the fence does not count
    std::string closed = t + "```\n\ntail";
    EXPECT_EQ(md_stable_prefix(closed.data(), 0, closed.size(), &stable), 0);
    // With the fence closed, the blank line after it counts, so only the 4 bytes of "tail" stay
    // unstable.
    EXPECT_EQ(stable, closed.size() - 4);
    std::string unfinished = "x\n```";
    EXPECT_EQ(md_stable_prefix(unfinished.data(), 0, unfinished.size(), &stable), 1);

    // An address that is never dereferenced shows that empty input succeeds without writing to the
    // output pointer.
    char *out = reinterpret_cast<char *>(0x1);
    size_t n = 99;
    EXPECT_EQ(tui_md_to_ansi("", 0, &out, &n), 0);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(out, reinterpret_cast<char *>(0x1));
    EXPECT_EQ(tui_md_to_ansi("x", 1, nullptr, &n), -1);
    out = nullptr;
    ASSERT_EQ(tui_md_to_ansi("**bold**", 8, &out, &n), 0);
    EXPECT_EQ(std::string(out).find("**"), std::string::npos);
    EXPECT_NE(std::string(out).find("bold"), std::string::npos);
    free(out);
}

TEST(ViewStream, OpenFenceRendersClosedAndTheFinalTextKeepsNoFence)
{
    TuiRig rig;
    std::string src = "look:\n\n```\nint x;\n";
    stream(rig.get(), src);
    tui_stream_render(rig.get());
    ASSERT_NE(rig->live.rendered, nullptr);
    std::string with_close;
    {
        // The expected rendering comes from the source with a closing fence added by hand. The
        // fence is for rendering only: the stored text and live_rendered_len must still match the
        // bare source.
        std::string closed = src + "\n```\n";
        char *r = nullptr;
        size_t n = 0;
        ASSERT_EQ(tui_md_to_ansi(closed.data(), closed.size(), &r, &n), 0);
        with_close = r;
        free(r);
    }
    EXPECT_EQ(std::string(rig->live.rendered), with_close);
    EXPECT_EQ(rig->live_rendered_len, src.size());
    EXPECT_STREQ(rig->live.text, src.c_str());

    rig->items = static_cast<TranscriptItem *>(calloc(64, sizeof(TranscriptItem)));
    rig->item_cap = 64;
    tui_stream_finish(rig.get());
    EXPECT_EQ(rig->live_active, 0);
    EXPECT_EQ(rig->live_buf, nullptr);
    ASSERT_EQ(rig->item_count, 1);
    EXPECT_STREQ(rig->items[0].text, src.c_str());
    EXPECT_STREQ(rig->items[0].title, "Assistant");
    EXPECT_EQ(rig->items[0].expanded, 1);
}

TEST(ViewStream, LongAnswersCacheAStablePrefix)
{
    TuiRig rig;
    // The head is two bytes short of 5 KiB so that the blank line after it ends exactly at offset
    // 5120, the expected cache boundary.
    std::string head(5 * 1024 - 2, 'a');
    std::string src = head + "\n\n" + std::string(15 * 1024, 'b');
    stream(rig.get(), src);
    tui_stream_render(rig.get());
    EXPECT_EQ(rig->live_prefix_len, 5u * 1024);
    ASSERT_NE(rig->live_prefix, nullptr);
    // A blank line only 3 KiB further does not move the cache.
    std::string more = head + "\n\n" + std::string(3 * 1024 - 2, 'b') + "\n\n" + std::string(14 * 1024, 'c');
    stream(rig.get(), more);
    tui_stream_render(rig.get());
    EXPECT_EQ(rig->live_prefix_len, 5u * 1024);
    // The rendering is the cached prefix's followed by the tail's.
    std::string tail = more.substr(5 * 1024);
    char *r = nullptr;
    size_t n = 0;
    ASSERT_EQ(tui_md_to_ansi(tail.data(), tail.size(), &r, &n), 0);
    // live_prefix holds rendered text while live_prefix_len counts source bytes, so the tail is
    // cut from the source and rendered separately.
    EXPECT_EQ(std::string(rig->live.rendered), std::string(rig->live_prefix) + r);
    free(r);
}

TEST(ViewThought, TitlesByDuration)
{
    TuiRig rig;
    struct Case {
        double ms;
        int timing;
        const char *title;
    } cases[] = {{350, 1, "Thought: 350ms"}, {2340, 1, "Thought: 2.3s"}, {5000, 0, "Thought"}};
    for (const Case &c : cases) {
        int idx = rig.add(ITEM_THOUGHT, "x", "Thinking…");
        rig->items[idx].expanded = 1;
        rig->thought_item = idx;
        rig->thought_timing = c.timing;
        age(&rig->thought_time, c.ms);
        tui_thinking_finish(rig.get());
        std::string t = rig->items[idx].title;
        // The clock keeps running between age() and the finish call, so a few milliseconds are
        // allowed. The 2.3s title rounds such a delay away.
        if (c.ms == 350)
            EXPECT_TRUE(t == "Thought: 350ms" || t == "Thought: 351ms" || t == "Thought: 352ms") << t;
        else
            EXPECT_EQ(t, c.title);
        EXPECT_EQ(rig->items[idx].expanded, 0);
        EXPECT_EQ(rig->thought_item, -1);
        EXPECT_EQ(rig->thought_timing, 0);
    }
}

TEST(ViewDraw, ScrollIsClampedAndTheMapFollowsTheRows)
{
    TuiRig rig;
    TestScreen screen(32, 80);
    for (int i = 0; i < 100; i++)
        rig.add(ITEM_NOTICE, ("line " + std::to_string(i)).c_str());
    tui_layout(rig.get());
    ASSERT_NE(rig->win_transcript, nullptr);
    // Resized after the layout, so the figures below rest on 30 rows rather than on the layout's
    // own choice.
    wresize(rig->win_transcript, 30, 78);
    rig->scroll = 200;
    tui_draw_transcript(rig.get());
    // Scroll counts rows up from the bottom: 100 one-row items in 30 rows leave at most 70.
    EXPECT_EQ(rig->scroll, 70);
    EXPECT_EQ(rig->view_top, 0);
    EXPECT_EQ(rig->line_items[0], 0);
    EXPECT_EQ(row_text(rig->win_transcript, 0).substr(0, 8), "  line 0");
    EXPECT_NE(row_text(rig->win_transcript, 29).find("70 more lines below · End/PgDn · 0 above"), std::string::npos)
        << row_text(rig->win_transcript, 29);
    rig->scroll = 0;
    tui_draw_transcript(rig.get());
    EXPECT_EQ(rig->view_top, 70);
    EXPECT_EQ(row_text(rig->win_transcript, 29).substr(0, 9), "  line 99");
}

TEST(ViewSelection, WordsAndWholeWrappedLines)
{
    TuiRig rig;
    ViewLines l{};
    tui_wrap_text(&l, "", "first", 80, 10, 0, 0);
    tui_wrap_text(&l, "", "abcdefgh ijklmnop qrstuvwx", 8, 10, 0, 0);
    tui_wrap_text(&l, "", "last", 80, 10, 0, 0);
    ASSERT_EQ(l.count, 6);
    rig->sel_clicks = 3;
    rig->sel_anchor_line = rig->sel_end_line = 3;
    rig->sel_anchor_col = rig->sel_end_col = 2;
    int fl, fc, ll, lc;
    tui_selection_range(rig.get(), &l, &fl, &fc, &ll, &lc);
    EXPECT_EQ(fl, 1);
    EXPECT_EQ(ll, 4);
    EXPECT_EQ(fc, 0);
    EXPECT_EQ(lc, -1);

    ViewLines w{};
    tui_wrap_text(&w, "", "see src/a.c now", 80, 10, 0, 0);
    // Text starts at screen column 2, so index 4, where "src/a.c" begins, is column 6.
    w.lines[0].column = 2;
    rig->sel_clicks = 2;
    rig->sel_anchor_line = rig->sel_end_line = 0;
    rig->sel_anchor_col = 9;   // inside "src/a.c" (columns 6-12)
    rig->sel_end_col = 9;
    tui_selection_range(rig.get(), &w, &fl, &fc, &ll, &lc);
    EXPECT_EQ(fc, 6);
    EXPECT_EQ(lc, 12);
    // Points out of order are put in order.
    rig->sel_clicks = 1;
    rig->sel_anchor_line = 0;
    rig->sel_anchor_col = 9;
    rig->sel_end_col = 3;
    tui_selection_range(rig.get(), &w, &fl, &fc, &ll, &lc);
    EXPECT_EQ(fc, 3);
    EXPECT_EQ(lc, 9);
    tui_lines_free(&l);
    tui_lines_free(&w);
}

} // namespace
