/*
 * Checks how stored messages are turned back into transcript items and how mouse events act on the
 * drawn transcript. The first tests append messages to the agent's transcript and load it into
 * items. The mouse tests add items directly, then lay out and draw before they send events,
 * because positions and the map from rows to items come from those two steps.
 */
#include "tui/reload.h"

#include "tui/layout.h"
#include "tui/view.h"
#include "tui_rig.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Reload : ScreenRig {
    Reload() : ScreenRig(false) {}
    // The message only borrows its strings during the call. One test passes the text of a
    // temporary, so the transcript has to keep its own copy. A failed ASSERT here leaves this
    // helper only, and the calling test goes on.
    void append(uint32_t role, const char *content, const char *tool_calls = nullptr, const char *call_id = "",
                const char *tool = "", const char *meta = nullptr)
    {
        Message m{};
        m.role = role;
        m.content = const_cast<char *>(content);
        m.tool_calls = const_cast<char *>(tool_calls);
        m.meta = const_cast<char *>(meta);
        snprintf(m.tool_call_id, sizeof m.tool_call_id, "%s", call_id);
        snprintf(m.tool_name, sizeof m.tool_name, "%s", tool);
        ASSERT_EQ(transcript_append(agent_transcript(agent), &m), 0);
    }
    // Takes the row first, as curses does, while TuiMouseEvent stores x before y.
    TuiMouseEvent ev(int y, int x, uint64_t b) { return TuiMouseEvent{x, y, b}; }
};

TEST(ReloadTranscript, OnlyTheLastThirtyMessagesAndNoSystemMessage)
{
    Reload r;
    r.append(MSG_ROLE_SYSTEM, "system prompt");
    for (int i = 0; i < 45; i++)
        r.append(i % 2 ? MSG_ROLE_ASSISTANT : MSG_ROLE_USER, ("m" + std::to_string(i)).c_str());
    tui_load_transcript(r.get());
    // Of m0 to m44 the last 30 are m15 to m44. Odd numbers are assistant messages, so the first
    // item is one.
    ASSERT_EQ(r->item_count, 30);
    EXPECT_STREQ(r->items[0].text, "m15");
    EXPECT_EQ(r->items[0].kind, ITEM_ASSISTANT);
    EXPECT_NE(r->items[0].rendered, nullptr);
    EXPECT_STREQ(r->items[29].text, "m44");
}

TEST(ReloadTranscript, CardsTakeTheirCallsSummary)
{
    Reload r;
    r.append(MSG_ROLE_USER, "go");
    r.append(MSG_ROLE_ASSISTANT, " \n",
             R"([{"id":"c1","type":"function","function":{"name":"run_shell","arguments":"{\"cmd\":\"make\"}"}},)"
             R"({"id":"c2","type":"function","function":{"name":"read_file","arguments":"{\"path\":\"a.c\"}"}}])");
    r.append(MSG_ROLE_TOOL, "[tool run_shell id=c1 exit=0]\nbuilt\n", nullptr, "c1", "run_shell");
    r.append(MSG_ROLE_ASSISTANT, "",
             R"([{"id":"c1","type":"function","function":{"name":"run_shell","arguments":"{\"cmd\":\"make test\"}"}}])");
    r.append(MSG_ROLE_TOOL, "[tool run_shell id=c1 exit=0]\nok\n", nullptr, "c1", "run_shell");
    r.append(MSG_ROLE_TOOL, "[tool write_file id=c3 exit=0]\nwrote out.txt (3 bytes)\n", nullptr, "c3",
             "write_file");
    r.append(MSG_ROLE_ASSISTANT, "{broken", "not json");
    r.append(MSG_ROLE_USER, "[kiv] plan mode on\nmore", nullptr, "", "", R"({"kind":"note"})");
    tui_load_transcript(r.get());
    std::vector<int> kinds;
    for (int i = 0; i < r->item_count; i++)
        kinds.push_back(r->items[i].kind);
    // Eight messages give six items. The two assistant messages with blank text only carry calls
    // and get none, and call c2 has no result, so it gets no card. Tool calls that do not parse do
    // not hide their message's text, and the note in meta turns a user message into a notice.
    EXPECT_EQ(kinds, (std::vector<int>{ITEM_YOU, ITEM_TOOL, ITEM_TOOL, ITEM_TOOL, ITEM_ASSISTANT, ITEM_NOTICE}));
    EXPECT_STREQ(r->items[1].title, "make");
    EXPECT_STREQ(r->items[1].text, "built\n");
    EXPECT_STREQ(r->items[1].status, "done");
    EXPECT_STREQ(r->items[2].title, "make test");   // the later call with the same id wins
    EXPECT_EQ(r->items[2].expanded, 0);
    // No call has the id c3, so the title is taken from the "wrote" line of the output.
    EXPECT_STREQ(r->items[3].title, "out.txt");
    EXPECT_EQ(r->items[3].expanded, 1);             // write tools open expanded
    EXPECT_EQ(r->last_tool_item, 3);
    // Only the first line of the note is kept.
    EXPECT_STREQ(r->items[5].text, "[kiv] plan mode on");
}

TEST(ReloadMouse, ClicksToggleCardsAndMultiClicksSelect)
{
    Reload r;
    r.card("run_shell", "done", "a\nb\nc\nd\ne\n", 0, "ls");
    r.add(ITEM_NOTICE, "some words here");
    tui_layout(r.get());
    tui_draw_transcript(r.get());
    int y = r->transcript_y, x = r->transcript_x;
    // Press and release without motion over the card: a click.
    TuiMouseEvent down = r.ev(y, x + 3, BUTTON1_PRESSED), up = r.ev(y, x + 3, BUTTON1_RELEASED);
    tui_handle_mouse(r.get(), &down, 0);
    // State 1 is a press that has not moved yet. Released in that state it counts as a click and
    // toggles the card; motion would make it a drag, state 2.
    EXPECT_EQ(r->sel_state, 1);
    tui_handle_mouse(r.get(), &up, 0);
    EXPECT_EQ(r->sel_state, 0);
    EXPECT_EQ(r->items[0].expanded, 1);
    EXPECT_EQ(r->last_tool_item, 0);

    // Two presses at the same place select a word, a third the line, a fourth starts over.
    tui_draw_transcript(r.get());
    // The opened card has pushed the notice down, so its row is looked up in the map that the new
    // drawing filled in.
    int row = -1;
    for (int i = 0; i < getmaxy(r->win_transcript); i++)
        if (r->line_items[i] == 1)
            row = i;
    ASSERT_GE(row, 0);
    TuiMouseEvent p = r.ev(y + row, x + 8, BUTTON1_PRESSED);
    TuiMouseEvent u = r.ev(y + row, x + 8, BUTTON1_RELEASED);
    int expected[4] = {1, 2, 3, 1};
    for (int k = 0; k < 4; k++) {
        tui_handle_mouse(r.get(), &p, 0);
        EXPECT_EQ(r->sel_clicks, expected[k]) << k;
        // Only the first press is released. The count follows presses at one place and does not
        // need a release between them.
        if (k == 0)
            tui_handle_mouse(r.get(), &u, 0);
    }
}

TEST(ReloadMouse, DragPastTheEdgesScrollsAndTheHintRowSwitchesMode)
{
    Reload r;
    for (int i = 0; i < 80; i++)
        r.add(ITEM_NOTICE, ("line " + std::to_string(i)).c_str());
    tui_layout(r.get());
    tui_draw_transcript(r.get());
    int y = r->transcript_y, x = r->transcript_x;
    TuiMouseEvent press = r.ev(y + 2, x + 2, BUTTON1_PRESSED);
    tui_handle_mouse(r.get(), &press, 0);
    TuiMouseEvent above = r.ev(0, x + 2, REPORT_MOUSE_POSITION);
    tui_handle_mouse(r.get(), &above, 0);
    // One motion event above the transcript scrolls by one line and turns the press into a drag.
    EXPECT_EQ(r->scroll, 1);
    EXPECT_EQ(r->sel_state, 2);
    TuiMouseEvent below = r.ev(r->rows - 1, x + 2, REPORT_MOUSE_POSITION);
    tui_handle_mouse(r.get(), &below, 0);
    tui_handle_mouse(r.get(), &below, 0);
    // The first event below takes back the one line; the second checks that scrolling stops at 0.
    EXPECT_EQ(r->scroll, 0);
    // Wheel.
    TuiMouseEvent up = r.ev(y, x, BUTTON4_PRESSED);
    tui_handle_mouse(r.get(), &up, 0);
    EXPECT_EQ(r->scroll, 3);

    // The rows left after the text and the hint are split above and below them. A box of height 4
    // with one text row has (4 - 1 - 1) / 2 = 1 row on top, which puts the hint at input_y + 2.
    int top = (r->input_height - r->input_rows - 1) / 2;
    int hint_row = r->input_y + top + r->input_rows;
    tui_click_input(r.get(), hint_row, r->input_x + 3, 0);
    EXPECT_EQ(agent_config(r.agent)->plan_mode, 1);
    EXPECT_STREQ(r->status, "Plan mode: read-only tools, answers with a plan");
    tui_click_input(r.get(), hint_row, r->input_x + 30, 0);
    // A click on the same row but further right misses the mode name, so plan mode stays on
    // instead of switching back.
    EXPECT_EQ(agent_config(r.agent)->plan_mode, 1);
}

} // namespace
