/*
 * Feeds keys, pastes and history into the message input and checks the resulting text, cursor,
 * status line, completion list and row layout. The Editor rig turns UTF-8 text into code points
 * and passes them to tui_edit_key as typing, or to tui_paste_char between a begin and an end call
 * as a paste. Cursor and length are byte offsets, so a letter such as é counts as two. The limit
 * of 32767 bytes holds for typed text, insertions and pastes together.
 */
#include "tui/input.h"

#include "tui/commands.h"
#include "tui/keys.h"
#include "tui/layout.h"
#include "tui_rig.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Editor : ScreenRig {
    std::string text() const { return std::string(tui->input, tui->input_len); }
    // Sends one code point per key and moves on by its length in bytes: for "é" one key and i +=
    // 2. Going byte by byte would split the letter.
    void type(const std::string &s)
    {
        for (size_t i = 0; i < s.size();) {
            uint32_t ch;
            int n = 1;
            tui_decode_char(s.data() + i, s.size() - i, &ch, &n);
            tui_edit_key(get(), static_cast<int>(ch), 0);
            i += static_cast<size_t>(n);
        }
    }
    void key(int code) { tui_edit_key(get(), code, 0); }
    // The begin and end calls are needed because size and image paths are judged for the paste as
    // a whole, not for single characters.
    void paste(const std::string &s)
    {
        tui_paste_begin(get());
        for (size_t i = 0; i < s.size();) {
            uint32_t ch;
            int n = 1;
            tui_decode_char(s.data() + i, s.size() - i, &ch, &n);
            tui_paste_char(get(), ch);
            i += static_cast<size_t>(n);
        }
        tui_paste_end(get());
    }
    // The completion rows currently offered, in order; empty when no list is open.
    std::vector<std::string> rows() const
    {
        std::vector<std::string> out;
        for (int i = 0; i < tui->comp_count; i++)
            out.push_back(tui->comp_rows[i].text);
        return out;
    }
};

// Enough of a PNG for the paste code to accept the file as an image.
const std::string PNG = kivtest::bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D',
                                        'R', 0, 0, 0, 4, 0, 0, 0, 3, 8, 2, 0, 0, 0});

TEST(InputEdit, InsertDeleteAndWords)
{
    Editor e;
    e.type("héllo wörld");
    EXPECT_EQ(e.text(), "héllo wörld");
    e.key(KEYS_LEFT);
    e.key(KEYS_LEFT);
    // Both letters passed over are plain ASCII, so two key presses are two bytes.
    EXPECT_EQ(e->cursor, e->input_len - 2);
    e.key(23);   // ctrl+w deletes the word part before the cursor
    EXPECT_EQ(e.text(), "héllo ld");
    e.key(1);    // ctrl+a
    EXPECT_EQ(e->cursor, 0u);
    e.key(KEYS_DELETE);
    EXPECT_EQ(e.text(), "éllo ld");
    e.key(5);    // ctrl+e
    e.key(127);
    EXPECT_EQ(e.text(), "éllo l");
    // "éllo l" has é at bytes 0 and 1, the blank at 5 and the last letter at 6. From the end the
    // word starts at 6, and the first word ends at 5. From 6 the search skips the blank and goes
    // back to 0.
    EXPECT_EQ(tui_word_start(e.get(), e->input_len), 6u);
    EXPECT_EQ(tui_word_end(e.get(), 0), 5u);
    EXPECT_EQ(tui_word_start(e.get(), 6), 0u);
    e.key('b' + KEYS_ALT_BIT);
    EXPECT_EQ(e->cursor, 6u);
    // Cuts from the line start to the cursor at 6, which leaves the last letter.
    e.key(21);   // ctrl+u
    EXPECT_EQ(e.text(), "l");

    // Ctrl+K at a line end joins the next line; elsewhere it cuts to the end.
    tui_input_set(e.get(), "ab\ncd");
    // Offset 2 is the newline itself, so there is nothing else on the line to cut.
    e->cursor = 2;
    e.key(11);
    EXPECT_EQ(e.text(), "abcd");
    e->cursor = 1;
    e.key(11);
    EXPECT_EQ(e.text(), "a");

    EXPECT_EQ(utf8_prev_len("aé", 3), 2u);
    EXPECT_EQ(utf8_prev_len("\x80\x80", 2), 2u);   // no lead byte: the whole prefix
    EXPECT_EQ(utf8_prev_len("a", 0), 0u);
}

TEST(InputEdit, InsertionsPastTheLimitAreDroppedWhole)
{
    Editor e;
    std::string big(30000, 'x');
    tui_input_insert(e.get(), big.data(), big.size());
    e.paste(std::string(3000, 'y'));
    EXPECT_EQ(e->input_len, 30000u);
    // 32767 - 30000 = 2767 bytes are free, too few for 3000. Nothing of the paste goes in, not
    // even the part that would fit.
    EXPECT_STREQ(e->status, "paste does not fit (3000 bytes; 2767 free of 32767)");
    e.paste(std::string(2000, 'y'));
    EXPECT_EQ(e->input_len, 32000u);
    std::string more(800, 'z');
    // After 32000 bytes 767 are free, so 800 are dropped whole, by the plain insert as well.
    tui_input_insert(e.get(), more.data(), more.size());
    EXPECT_EQ(e->input_len, 32000u);
}

TEST(InputPaste, APasteOverTheLimitIsRefusedWholeAndSaysSo)
{
    Editor e;
    e.type("keep");
    // Tabs count as the four blanks they become.
    e.paste(std::string(32760, 'p') + "\t\t");
    // 32760 + 2 * 4 = 32768, one byte over the limit, although the raw paste has only 32762. It is
    // too large by itself, so the message differs from the one for a paste that lacks room beside
    // existing text.
    EXPECT_EQ(e.text(), "keep");
    EXPECT_STREQ(e->status, "paste too large (32768 bytes; limit 32767)");
    e.paste(std::string(100000, 'q'));
    EXPECT_EQ(e.text(), "keep");
    EXPECT_STREQ(e->status, "paste too large (100000 bytes; limit 32767)");
    // One that just fits an empty box goes in.
    Editor f;
    f.paste(std::string(32767, 'r'));
    EXPECT_EQ(f->input_len, 32767u);
    EXPECT_STREQ(f->status, "");
}

TEST(InputPaste, LineEndsTabsAndImagePaths)
{
    Editor e;
    // A carriage return with its newline counts as one line end, a lone one too, and a tab becomes
    // four blanks.
    e.paste("a\r\nb\rc\nd\te");
    EXPECT_EQ(e.text(), "a\nb\nc\nd    e");
    tui_input_set(e.get(), "");

    std::string p1 = e.dir.write("ws/one.png", PNG);
    std::string p2 = e.dir.write("ws/two.png", PNG);
    std::string p3 = e.dir.write("ws/three.png", PNG);
    std::string txt = e.dir.write("ws/notes.txt", "just text");
    e.type("see ");
    e.paste(p1 + " " + p2 + " " + p3);
    // When the whole paste consists of image paths, the images are attached and no text is added.
    EXPECT_EQ(e.text(), "see ");
    EXPECT_EQ(agent_image_count(e.agent), 3);
    bool noticed = false;
    for (int i = 0; i < e->item_count; i++)
        noticed = noticed || strstr(e->items[i].text, "it goes with your next message") != nullptr;
    EXPECT_TRUE(noticed);

    // Resets the count, so that the check after the mixed paste sees only what that paste
    // attached.
    agent_clear_images(e.agent);
    std::string mixed = p1 + " " + p2 + " " + txt;
    e.paste(mixed);
    // One path that is no image makes the whole paste plain text: the two images before it are not
    // attached either.
    EXPECT_EQ(e.text(), "see " + mixed);
    EXPECT_EQ(agent_image_count(e.agent), 0);
}

TEST(InputHistory, RecallKeepsTheDraft)
{
    Editor e;
    tui_history_add(e.get(), "first");
    tui_history_add(e.get(), "second");
    e.type("draft");
    e.key(KEYS_UP);
    EXPECT_EQ(e.text(), "second");
    e.key(KEYS_UP);
    EXPECT_EQ(e.text(), "first");
    // There is nothing older, so the oldest entry stays.
    e.key(KEYS_UP);
    EXPECT_EQ(e.text(), "first");
    e.key(KEYS_DOWN);
    EXPECT_EQ(e.text(), "second");
    e.key(KEYS_DOWN);
    // Going down past the newest entry brings back the unsent text, and history_pos -1 says that
    // recall is over.
    EXPECT_EQ(e.text(), "draft");
    EXPECT_EQ(e->history_pos, -1);
    // Editing ends recall.
    e.key(KEYS_UP);
    e.type("!");
    EXPECT_EQ(e->history_pos, -1);
    for (int i = 0; i < 60; i++)
        tui_history_add(e.get(), ("p" + std::to_string(i)).c_str());
    EXPECT_EQ(e->history_count, TUI_HISTORY_MAX);
    // 62 entries were added. The last 50, p10 to p59, are kept, and the oldest fall out first.
    EXPECT_STREQ(e->history[0], "p10");
}

TEST(InputHistory, HomeAndEndOnAnEmptyInputScrollTheTranscript)
{
    Editor e;
    e.key(KEYS_HOME);
    EXPECT_EQ(e->scroll, TUI_SCROLL_TOP);
    e.key(KEYS_END);
    EXPECT_EQ(e->scroll, 0);
    // With text in the input, Home moves the cursor and leaves the transcript where it is.
    e.type("ab");
    e.key(KEYS_HOME);
    EXPECT_EQ(e->scroll, 0);
    EXPECT_EQ(e->cursor, 0u);
}

TEST(InputCompletion, SlashCommands)
{
    Editor e;
    e.type("/");
    std::vector<std::string> r = e.rows();
    // The list stops at eight rows, although more commands match a lone slash.
    ASSERT_EQ(r.size(), 8u);
    EXPECT_EQ(r[0], "/help ");
    EXPECT_EQ(r[2], "/session [id]");
    EXPECT_EQ(r[7], "/key ");
    e.type("mod");
    EXPECT_EQ(e.rows(), (std::vector<std::string>{"/model [name]"}));
    EXPECT_EQ(e->comp_kind, 1);
    // The blank ends the command name, and with it the completion.
    e.type("del ");
    EXPECT_TRUE(e.rows().empty());

    tui_input_set(e.get(), "");
    e.type("/he");
    const SlashCommand *c = tui_complete_accept(e.get());
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->name, "help");
    EXPECT_EQ(e.text(), "/help ");
    // Marks the list as closed after accepting, as the text still starts with a slash.
    EXPECT_EQ(e->comp_closed, 1);
    // Aliases are not offered.
    tui_input_set(e.get(), "");
    e.type("/exi");
    EXPECT_TRUE(e.rows().empty());
}

TEST(InputCompletion, FileMentionsPreferBaseNames)
{
    Editor e;
    e.dir.write("ws/src/main.c", "");
    e.dir.write("ws/src/Makefile", "");
    e.dir.write("ws/docs/manual.md", "");
    e.dir.write("ws/lib/mark.h", "");
    e.dir.write("ws/tools/smash.py", "");
    e.type("look at @ma");
    std::vector<std::string> r = e.rows();
    // Base names starting with "ma" (any case), in list order, then the
    // paths that hold it elsewhere.
    EXPECT_EQ(r, (std::vector<std::string>{"@docs/manual.md", "@lib/mark.h", "@src/Makefile", "@src/main.c",
                                           "@tools/smash.py"}));
    EXPECT_EQ(e->comp_kind, 2);
    // "look at " is eight bytes, so this is the offset of the @, from where an accepted path
    // replaces the text.
    EXPECT_EQ(e->comp_start, 8u);

    tui_input_set(e.get(), "");
    // No base name holds a slash: only the paths that contain it.
    e.type("@src/ma");
    r = e.rows();
    EXPECT_EQ(r, (std::vector<std::string>{"@src/Makefile", "@src/main.c"}));
    // Selects the second row directly, in place of a key press.
    e->comp_sel = 1;
    tui_complete_accept(e.get());
    EXPECT_EQ(e.text(), "@src/main.c ");
}

TEST(InputLayout, RowsOffsetsAndKeyCodes)
{
    Editor e;
    e->input_width = 12;   // 10 usable cells from column 2
    // Ten letters fill row 0 with offsets 0 to 9. Row 1 holds K at 10, L at 11 and the newline at
    // 12; row 2 holds x and y at 13 and 14. The cursor at the end is thus in row 2, at column 2 +
    // 2 = 4.
    tui_input_set(e.get(), "abcdefghijKL\nxy");
    int crow = 0, ccol = 0;
    EXPECT_EQ(tui_input_rows(e.get(), &crow, &ccol), 3);
    EXPECT_EQ(crow, 2);
    EXPECT_EQ(ccol, 4);
    // Column 3 is the second cell of the text, so 10 + 1 = 11.
    EXPECT_EQ(tui_input_offset_at(e.get(), 1, 3), 11u);
    EXPECT_EQ(tui_input_offset_at(e.get(), 1, 9), 12u);    // past a newline-ended line: the newline
    EXPECT_EQ(tui_input_offset_at(e.get(), 0, 50), 9u);    // past a wrapped line: its last character
    // A row below the last one gives the end of the text.
    EXPECT_EQ(tui_input_offset_at(e.get(), 7, 2), e->input_len);
    // A cursor at the end of a full row counts a new row.
    tui_input_set(e.get(), "abcdefghij");
    EXPECT_EQ(tui_input_rows(e.get(), &crow, &ccol), 2);
    EXPECT_EQ(crow, 1);
    EXPECT_EQ(ccol, 2);

    EXPECT_EQ(tui_key_code(KEY_UP), KEYS_UP);
    EXPECT_EQ(tui_key_code(KEY_F(3)), keys_fn(3));
    EXPECT_EQ(tui_key_code(KEY_BACKSPACE), 127);
    EXPECT_EQ(tui_key_code(KEY_BTAB), KEYS_SHIFT_TAB);
    // 0 stands for a key that has no editing code.
    EXPECT_EQ(tui_key_code(KEY_MOUSE), 0);
}

TEST(InputLayout, NineLinesShowEightRows)
{
    Editor e;
    tui_input_set(e.get(), "1\n2\n3\n4\n5\n6\n7\n8\n9");
    // input_rows is read after the refresh. Nine lines would need nine rows, but the box stops
    // growing at eight.
    tui_input_refresh(e.get());
    EXPECT_EQ(e->input_rows, 8);
}

} // namespace
