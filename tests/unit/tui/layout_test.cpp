/*
 * Checks where the parts of the screen go at given sizes, and what the status bar and the
 * completion list draw there. Without items the welcome layout applies; adding one notice switches
 * to the transcript layout, with its sidebar, task panel and margin. The drawing tests lay out
 * first, since that sets the windows and positions they use, then draw and read texts and colour
 * pairs back from the window.
 */
#include "tui/layout.h"

#include "tui_rig.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Layout : ScreenRig {
    Layout() : ScreenRig(false) {}
    // The layout runs after the resize because it works from the current screen size.
    void at(int rows, int cols)
    {
        screen.resize(rows, cols);
        tui_layout(get());
    }
};

TEST(LayoutWelcome, InputBoxWidthAndColumn)
{
    // The box is at most 72 wide and centred: 100 columns give (100 - 72) / 2 = 14. At 70 it
    // leaves eight columns free, hence 62 and 4, and at 30 only one on each side.
    struct Case {
        int cols, width, x;
    } cases[] = {{100, 72, 14}, {70, 62, 4}, {30, 28, 1}, {80, 72, 4}};
    Layout l;
    for (const Case &c : cases) {
        l.at(30, c.cols);
        EXPECT_EQ(l->welcome, 1);
        EXPECT_EQ(l->input_width, c.width) << c.cols;
        EXPECT_EQ(l->input_x, c.x) << c.cols;
        EXPECT_EQ(l->sidebar_width, 0);
    }
    // The box sits above the middle with room for the logo.
    l.at(30, 100);
    EXPECT_EQ(l->input_height, 4);
    EXPECT_EQ(l->input_y, 12);
    l.at(3, 20);
    // A screen of three rows is laid out as if it had four.
    EXPECT_EQ(l->rows, 4);
    EXPECT_GE(l->input_y, 0);
}

TEST(LayoutTranscript, SidebarTaskPanelAndMargin)
{
    Layout l;
    l.add(ITEM_NOTICE, "x");
    // The sidebar needs 120 columns and takes a quarter of them, held between 32 and 42: 127 / 4
    // is 31 and becomes 32, 160 gives 40, and 172 / 4 is 43 and becomes 42.
    struct Side {
        int cols, width;
    } sides[] = {{119, 0}, {120, 32}, {127, 32}, {128, 32}, {160, 40}, {171, 42}, {172, 42}};
    for (const Side &s : sides) {
        l.at(30, s.cols);
        EXPECT_EQ(l->welcome, 0);
        EXPECT_EQ(l->sidebar_width, s.width) << s.cols;
        EXPECT_EQ(l->input_width, s.cols - s.width - 2) << s.cols;
    }
    l->sidebar_on = 0;
    l.at(30, 160);
    EXPECT_EQ(l->sidebar_width, 0);

    l->todo = strdup("[x] a\n[ ] b\n[ ] c");
    // Three tasks need four rows of panel, which appear from 16 screen rows on. The top margin
    // lasts longer and goes only below 12.
    struct Rows {
        int rows, task, margin;
    } cases[] = {{30, 4, 1}, {16, 4, 1}, {15, 0, 1}, {12, 0, 1}, {11, 0, 0}};
    for (const Rows &r : cases) {
        l.at(r.rows, 100);
        EXPECT_EQ(l->task_rows, r.task) << r.rows;
        EXPECT_EQ(l->transcript_y, r.margin) << r.rows;
    }
    // Done tasks alone show no panel.
    free(l->todo);
    // The old text is freed by hand first, since the state holds just the pointer.
    l->todo = strdup("[x] a\n[x] b");
    l.at(30, 100);
    EXPECT_EQ(l->task_rows, 0);
    l.at(30, 100);
    EXPECT_EQ(l->input_y + l->input_height, 29);
    EXPECT_EQ(getmaxy(l->win_transcript), 30 - 1 - 4 - 1 - 1);
}

TEST(LayoutStatus, ContextShareTurnsTheRightPartRed)
{
    Layout l;
    l.add(ITEM_NOTICE, "x");
    AgentConfig *cfg = agent_config(l.agent);
    strcpy(cfg->model, "gpt-4o");
    int ctx = models_context_tokens(cfg->model);
    ASSERT_GT(ctx, 0);
    l.agent->last_prompt_tokens = ctx / 100 * 85;
    l.at(30, 100);
    tui_draw_status(l.get());
    WINDOW *w = l->win_status;
    std::string row = row_text(w, 0);
    size_t at = row.find("(85%)");
    ASSERT_NE(at, std::string::npos) << row;
    // Twenty cells from the right edge lies left of the 15-cell hint, inside the usage part. At 85
    // percent it has pair 8, at 10 percent pair 6.
    EXPECT_EQ(cell_pair(w, 0, getmaxx(w) - 20), 8);
    // Both ends belong to the hint, so its 15 cells give a difference of 14.
    EXPECT_EQ(l->palette_hint_to - l->palette_hint_from, 14);
    EXPECT_NE(row.find("ctrl+p commands"), std::string::npos);

    l.agent->last_prompt_tokens = ctx / 100 * 10;
    tui_draw_status(l.get());
    EXPECT_EQ(cell_pair(w, 0, getmaxx(w) - 20), 6);
    // The left part: the status, else the header.
    snprintf(l->header, sizeof l->header, "~/proj:main");
    tui_set_status(l.get(), "");
    tui_draw_status(l.get());
    EXPECT_EQ(row_text(w, 0).substr(0, 11), "~/proj:main");
}

TEST(LayoutStatus, WhatGivesWayWhenTheBarIsShort)
{
    Layout l;
    l.add(ITEM_NOTICE, "x");
    AgentConfig *cfg = agent_config(l.agent);
    strcpy(cfg->model, "gpt-4o");
    l.agent->last_prompt_tokens = 12300;
    UsageTotals &u = l.agent->usage_session;
    // These totals produce "hit 50%", 500 cached of 1000 prompt tokens, and the cost "≈$0.12".
    u.calls = 2;
    u.prompt = 1000;
    u.cached = 500;
    u.cost = 0.12;
    u.cost_known = 1;
    strcpy(u.currency, "$");
    snprintf(l->header, sizeof l->header, "~/proj:main");
    const char *msg = "paste too large (40000 bytes; limit 32767)";
    struct Case {
        int width;              // of the bar
        const char *status;
        const char *right;      // what the bar ends with
        bool hint;
    };
    // The right part loses the cost first, then the cache hit, then the hint, and the token share
    // last. At width 80 the message takes 42 cells and the right part with "hit 50%" would take
    // 38, which leaves no gap, so the cache hit goes.
    const Case cases[] = {
        {60, "", "12.3K (9%) · hit 50% · ≈$0.12 · ctrl+p commands", true},
        {45, "", "12.3K (9%) · hit 50% · ctrl+p commands", true},
        {30, "", "12.3K (9%) · ctrl+p commands", true},
        {20, "", "12.3K (9%)", false},
        // A message is read whole: the right part gives way for it in the same order.
        {100, msg, "12.3K (9%) · hit 50% · ≈$0.12 · ctrl+p commands", true},
        {90, msg, "12.3K (9%) · hit 50% · ctrl+p commands", true},
        {80, msg, "12.3K (9%) · ctrl+p commands", true},
        {68, msg, "12.3K (9%)", false},
        {38, msg, "", false},
    };
    for (const Case &k : cases) {
        // The bar is two columns narrower than the screen. All widths here stay below 120 columns,
        // so no sidebar takes part of it.
        l.at(30, k.width + 2);
        tui_set_status(l.get(), k.status);
        tui_draw_status(l.get());
        WINDOW *w = l->win_status;
        ASSERT_EQ(getmaxx(w), k.width);
        std::string row = row_text(w, 0);
        while (!row.empty() && row.back() == ' ')
            row.pop_back();
        std::string right = k.right;
        // If the row is shorter than the expected text, the whole row is compared; the bare
        // subtraction would wrap around and make substr throw.
        EXPECT_EQ(row.substr(row.size() >= right.size() ? row.size() - right.size() : 0), right)
            << k.width << " " << k.status << ": " << row;
        // The header fills what is left; a message is shown whole when it can be.
        std::string left = k.status;
        if (right.empty()) {
            // At width 38 even the 42-character message does not fit and is cut at the edge.
            EXPECT_EQ(row, left.substr(0, (size_t)k.width)) << row;
        } else if (!left.empty()) {
            EXPECT_EQ(row.substr(0, left.size()), left) << k.width << ": " << row;
        } else if (k.width >= 45) {
            EXPECT_EQ(row.substr(0, 5), "~/pro") << row;
        }
        // A negative start means that no hint is drawn.
        EXPECT_EQ(l->palette_hint_from >= 0, k.hint) << k.width;
    }
}

TEST(LayoutCompletion, RowsAreDrawnAndRecordedForClicks)
{
    Layout l;
    l.add(ITEM_NOTICE, "x");
    l.at(30, 100);
    snprintf(l->comp_rows[0].text, 256, "/help ");
    snprintf(l->comp_rows[0].description, 112, "list commands and keys");
    snprintf(l->comp_rows[1].text, 256, "/help2 ");
    l->comp_count = 2;
    l->comp_sel = 1;
    int rows = getmaxy(l->win_transcript);
    tui_draw_completion(l.get(), rows - 1, 0, 90, rows, 1);
    EXPECT_EQ(l->comp_shown, 2);
    // The list ends on the bottom row it is given and grows upwards, so two entries start at rows
    // - 2. The recorded row is a screen row, hence the added transcript_y.
    EXPECT_EQ(l->comp_row, l->transcript_y + rows - 2);
    EXPECT_EQ(row_text(l->win_transcript, rows - 2).substr(0, 46),
              " /help                  list commands and keys");
    EXPECT_EQ(cell_pair(l->win_transcript, rows - 1, 3), 31);
    l->comp_count = 0;
    tui_draw_completion(l.get(), rows - 1, 0, 90, rows, 1);
    // Drawing an empty list clears the recorded row, so a later click cannot match entries that
    // are gone.
    EXPECT_EQ(l->comp_row, -1);
}

} // namespace
