/*
 * Draws the sidebar, the task panel and the welcome screen into curses windows and checks the text
 * read back from their rows. The rig starts without a layout, so a test makes the window it needs
 * at an exact size, fills the Tui fields, draws and then looks the rows up. Windows and strings
 * hang on the Tui, and the rig frees them at the end. The last test checks the session label
 * alone, without drawing.
 */
#include "tui/sidebar.h"

#include "engine/sessions.h"
#include "tui/layout.h"
#include "tui_rig.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Side : ScreenRig {
    Side() : ScreenRig(false) {}
    WINDOW *window(int rows, int cols)
    {
        // The rig's destructor deletes just the window the Tui points to, so an earlier one has to
        // go before the pointer is replaced.
        if (tui->win_sidebar)
            delwin(tui->win_sidebar);
        tui->win_sidebar = newwin(rows, cols, 0, 0);
        return tui->win_sidebar;
    }
    int find_row(WINDOW *w, const std::string &text)
    {
        for (int r = 0; r < getmaxy(w); r++)
            if (row_text(w, r).find(text) != std::string::npos)
                return r;
        return -1;
    }
};

TEST(Sidebar, LongTitleTakesTwoRowsAndMovesTheSections)
{
    Side s;
    WINDOW *w = s.window(40, 32);
    // In 32 columns a title row holds 28 cells from column 2, so 40 letters wrap as 28 + 12 and
    // push the sections down one row.
    snprintf(s->session_label, sizeof s->session_label, "%s", std::string(40, 'T').c_str());
    tui_draw_sidebar(s.get());
    EXPECT_EQ(row_text(w, 1).substr(2, 28), std::string(28, 'T'));
    EXPECT_EQ(row_text(w, 2).substr(2, 12), std::string(12, 'T'));
    EXPECT_EQ(s.find_row(w, "Context"), 4);
    EXPECT_EQ(s.find_row(w, "Approval"), 8);
    snprintf(s->session_label, sizeof s->session_label, "short");
    tui_draw_sidebar(s.get());
    EXPECT_EQ(s.find_row(w, "Context"), 3);
    EXPECT_EQ(s.find_row(w, "KIV-Agent"), 38);
}

TEST(Sidebar, TasksStopBeforeTheFooterArea)
{
    Side s;
    WINDOW *w = s.window(24, 32);
    std::string todo;
    for (int i = 0; i < 20; i++)
        todo += (i < 2 ? "[x] task " : "[ ] task ") + std::to_string(i) + "\n";
    s->todo = strdup(todo.c_str());
    tui_draw_sidebar(s.get());
    int head = s.find_row(w, "Todo");
    ASSERT_EQ(head, 10);
    EXPECT_NE(row_text(w, 11).find("[✓] task 0"), std::string::npos);
    // Tasks 0 to 8 take rows 11 to 19; of the 24 rows, row 20 must already be free of tasks.
    EXPECT_NE(row_text(w, 19).find("task 8"), std::string::npos);
    EXPECT_EQ(row_text(w, 20).find("task"), std::string::npos);
}

TEST(Sidebar, ModifiedFilesAddUp)
{
    Side s;
    WINDOW *w = s.window(40, 40);
    s.card("edit_file", "done", "--- a/src/x.c\n+++ b/src/x.c\n@@ -1 +1 @@\n-a\n+b\n+c\n");
    s.card("write_file", "done", "wrote src/x.c (3 bytes)\n+++ b/src/x.c\n@@ -1 +1 @@\n+d\n");
    s.card("write_file", "denied", "denied by user", 0, "other.c");
    s.card("read_file", "done", "+++ b/nope\n+x\n");
    // The edit gives +2 -1 and the first write +1, which add up to +3 -1 for the one path; the
    // ---/+++ header lines do not count, and the denied write gets no row.
    tui_draw_sidebar(s.get());
    int head = s.find_row(w, "Modified Files");
    ASSERT_GT(head, 0);
    std::string row = row_text(w, head + 1);
    EXPECT_EQ(row.substr(2, 7), "src/x.c");
    EXPECT_EQ(row.substr(33, 5), "+3 -1");
    EXPECT_EQ(row_text(w, head + 2).find("other.c"), std::string::npos);
}

TEST(TaskPanel, StartsNearTheFirstOpenTask)
{
    Side s;
    std::string todo;
    for (int i = 1; i <= 10; i++)
        todo += (i <= 5 ? "[x] t" : "[ ] t") + std::to_string(i) + "\n";
    s->todo = strdup(todo.c_str());
    s->win_tasks = newwin(7, 60, 0, 0);
    // Six rows remain under the heading. The list starts one task before the first open one, t6,
    // so t5 to t10 fill them exactly.
    tui_draw_tasks(s.get());
    EXPECT_EQ(row_text(s->win_tasks, 0).substr(0, 18), " Tasks 5/10 done  ");
    EXPECT_NE(row_text(s->win_tasks, 1).find("✓ t5"), std::string::npos);
    EXPECT_NE(row_text(s->win_tasks, 2).find("○ t6"), std::string::npos);
    EXPECT_NE(row_text(s->win_tasks, 6).find("○ t10"), std::string::npos);

    free(s->todo);
    s->todo = strdup((todo + "[ ] t11\n[ ] t12\n").c_str());
    // With twelve tasks the last row becomes a counter: t5 to t9 are shown, and t10 to t12 are the
    // 3 more.
    tui_draw_tasks(s.get());
    EXPECT_NE(row_text(s->win_tasks, 5).find("○ t9"), std::string::npos);
    EXPECT_NE(row_text(s->win_tasks, 6).find("… 3 more"), std::string::npos);

    free(s->todo);
    s->todo = strdup("[x] a\n[x] b\n[~] c\n");
    tui_draw_tasks(s.get());
    EXPECT_NE(row_text(s->win_tasks, 1).find("✓ a"), std::string::npos);
    EXPECT_NE(row_text(s->win_tasks, 3).find("▸ c"), std::string::npos);
}

TEST(Welcome, LogoNeedsRoomAndAsciiModeSpellsIt)
{
    Side s;
    s.screen.resize(30, 38);
    tui_layout(s.get());
    tui_draw_welcome(s.get());
    for (int r = 0; r < getmaxy(s->win_transcript); r++)
        EXPECT_EQ(row_text(s->win_transcript, r).find("█"), std::string::npos) << r;
    s.screen.resize(30, 100);
    tui_layout(s.get());
    tui_draw_welcome(s.get());
    EXPECT_NE(row_text(s->win_transcript, s->input_y - 4).find("█ ▄▀"), std::string::npos);
    tui_ascii_mode = 1;
    tui_draw_welcome(s.get());
    EXPECT_NE(row_text(s->win_transcript, s->input_y - 2).find("kivagent"), std::string::npos);
    // The mode is a global that outlives the rig, so later tests would draw in ASCII without this.
    tui_ascii_mode = 0;
}

TEST(SessionLabel, TitleThenFirstPromptThenShortName)
{
    Side s;
    tui_session_label(s.get());
    EXPECT_STREQ(s->session_label, "s1");
    Message m{};
    m.role = MSG_ROLE_USER;
    m.content = const_cast<char *>("fix the build please");
    transcript_append(agent_transcript(s.agent), &m);
    tui_session_label(s.get());
    EXPECT_STREQ(s->session_label, "fix the build please");
    session_set_title(s.ws().c_str(), "s1", "Build fix");
    tui_session_label(s.get());
    EXPECT_STREQ(s->session_label, "Build fix");
}

} // namespace
