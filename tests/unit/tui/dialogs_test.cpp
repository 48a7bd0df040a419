#include "tui/dialogs.h"

#include "tui_rig.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Picker : ScreenRig {
    char rows[4][TUI_PICK_ROW] = {"openai     https://api.openai.com/v1", "deepseek   https://api.deepseek.com",
                                   "DeepInfra  https://api.deepinfra.com", "minimax    https://api.minimax.io"};
    Picker() : ScreenRig(true, 30, 100, true) { tui_term_define_keys(); }
    // Keys as the terminal sends them; the last one must end the picker.
    int pick(const std::string &keys, int current = -1)
    {
        screen.send(keys);
        return tui_pick(get(), "Provider", rows, 4, current);
    }
};

const std::string DOWN = "\033OB", BS = "\x7f";   // xterm in keypad mode

std::string click(int col, int row)
{
    return "\033[<0;" + std::to_string(col + 1) + ";" + std::to_string(row + 1) + "M";
}

TEST(DialogPicker, SearchSelectionAndCancel)
{
    Picker p;
    EXPECT_EQ(p.pick("DEEP\r"), 1);   // matches ignore case; the first match is selected
    EXPECT_EQ(p.pick("deepi" + BS + BS + DOWN + "\r"), 2);   // back to "dee", then down to the second match
    EXPECT_EQ(p.pick("\r", 3), 3);    // the current row is selected first
    EXPECT_EQ(p.pick(DOWN + DOWN + DOWN + DOWN + DOWN + "\r"), 3);   // stops at the last
    EXPECT_EQ(p.pick("\x03"), -1);
    EXPECT_EQ(p.pick("zzz\r\x15\r"), 0);   // Enter without matches does nothing; Ctrl+U clears
    EXPECT_EQ(tui_pick(p.get(), "none", p.rows, 0, -1), -1);
}

TEST(DialogPicker, MouseClicksPickOrCancel)
{
    Picker p;
    // Four rows on a 30 x 100 screen: a 9-row window at row 10, 80 wide at column 10.
    EXPECT_EQ(p.pick(click(20, 15)), 1);   // the second list row (window row 5)
    EXPECT_EQ(p.pick(click(2, 2)), -1);    // outside the window
    EXPECT_EQ(p.pick(click(20, 11) + "\033[<65;20;15M" + "\r"), 1);   // a header click does nothing; wheel down
}

} // namespace
