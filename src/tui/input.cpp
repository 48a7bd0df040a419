/*
 * Edits, completes and draws the text of the prompt, which lives in one NUL-terminated UTF-8
 * buffer in the Tui with a byte offset as its cursor. A key is first turned into a code, then
 * tui_edit_key changes the buffer or the cursor and repaints. Insertions and deletions end in
 * after_change, which leaves history browsing and rebuilds the completion rows, while history
 * recall writes the buffer directly to keep its position. Pasted text is collected apart and
 * inserted in one go at the end. Cursor movement and drawing share tui_input_walk, so both wrap
 * the text alike.
 */
#include "tui/input.h"

// Has to come before curses.h, which declares its wide-character functions according to this
// macro.
#define NCURSES_WIDECHAR 1
#include <curses.h>

#include "engine/agent.h"
#include "engine/attachments.h"
#include "engine/pricing.h"
#include "foundation/clip_image.h"
#include "foundation/utf8.h"
#include "tools/walker.h"
#include "tui/commands.h"
#include "tui/handlers.h"
#include "tui/keys.h"
#include "tui/layout.h"
#include "tui/term.h"
#include "tui/tui.h"
#include "tui/turn_thread.h"
#include "tui/view.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Curses codes of the extended cursor keys (0 when the terminal has none).
enum TermKey { TK_ALT_UP, TK_ALT_DOWN, TK_CTRL_HOME, TK_CTRL_END, TK_CTRL_UP, TK_CTRL_DOWN, TK_CTRL_LEFT,
               TK_CTRL_RIGHT, TK_ALT_LEFT, TK_ALT_RIGHT, TK_CTRL_DEL, TK_ALT_DEL, TK_COUNT };
// Indexed by TermKey and filled by tui_input_lookup_terminfo, which has to run before these keys
// can be recognised. Since 0 means absent, a comparison must first make sure that the key at hand
// is not 0.
int term_keys[TK_COUNT];

// Bytes from 0x80 up count as word bytes, so a multibyte character is never split by a word move
// or a word deletion. The parameter is unsigned because isalnum is undefined for negative values
// other than EOF.
bool word_byte(unsigned char c) { return c >= 0x80 || c == '_' || isalnum(c); }

// What every edit outside a paste does afterwards.
void after_change(Tui *tui)
{
    // During a paste tui_paste_end does this work once, after the whole text is in.
    if (tui->paste_active)
        return;
    // An edited history entry becomes the current text: the next step back starts again from the
    // newest entry and saves the edited text as the draft.
    tui->history_pos = -1;
    tui->comp_closed = 0;
    tui->comp_count = 0;
    tui_complete_update(tui);
}

bool is_printable(uint32_t ch)
{
    if (ch < 32 || ch == 127)
        return false;
    if (ch < 128)
        return true;
    // iswprint depends on the locale and on the C library's tables, so a character it rejects is
    // still accepted below if it has a display width of at least one cell.
    if (iswprint(static_cast<wint_t>(ch)))
        return true;
    return tui_char_width(ch) >= 1;
}

void insert_cp(Tui *tui, uint32_t ch)
{
    char u[4];
    int n = utf8_write_cp(ch, u);
    // A code point that yields no bytes inserts nothing.
    if (n > 0)
        tui_input_insert(tui, u, static_cast<size_t>(n));
}

// Returns the offset just after the previous newline, or 0 on the first line. A newline at off
// itself is not looked at, so a cursor at the end of a line stays on that line.
uint64_t line_start(const Tui *tui, uint64_t off)
{
    while (off > 0 && tui->input[off - 1] != '\n')
        off--;
    return off;
}

// Stops on the newline, not after it, so deleting up to this offset keeps the line break.
uint64_t line_end(const Tui *tui, uint64_t off)
{
    while (off < tui->input_len && tui->input[off] != '\n')
        off++;
    return off;
}

// Lower-case ASCII prefix test of a at b.
bool prefix_nocase(const char *s, const char *prefix, size_t n) { return strncasecmp(s, prefix, n) == 0; }

bool contains_nocase(const char *s, const char *needle, size_t n)
{
    // An empty needle matches everything, even an empty string, which the loop below would not
    // enter.
    if (n == 0)
        return true;
    for (const char *p = s; *p; p++)
        if (strncasecmp(p, needle, n) == 0)
            return true;
    return false;
}

void free_files(Tui *tui)
{
    for (int i = 0; i < tui->file_count; i++)
        free(tui->files[i]);
    free(tui->files);
    // A null list is also what makes tui_complete_update read the workspace again, whatever the
    // age of the last listing.
    tui->files = nullptr;
    tui->file_count = 0;
}

// 1 when the file opens and its first bytes read as an image.
bool is_image_file(const char *path)
{
    // O_NONBLOCK keeps the open from hanging on a named pipe without a writer; the S_ISREG test
    // then limits the read to regular files.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = false;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        unsigned char head[16];
        ssize_t n = read(fd, head, sizeof head);
        char mime[32];
        // The test for n > 0 comes first because a failed read gives -1, which would become a huge
        // size in the cast.
        ok = n > 0 && image_sniff_mime(head, static_cast<size_t>(n), mime, sizeof mime) == 0;
    }
    close(fd);
    return ok;
}

// Replaces the whole text and puts the cursor at its end, without after_change. History recall
// relies on that, since after_change would reset history_pos. Null counts as empty text, and
// longer text is cut to TUI_INPUT_MAX bytes; the buffer needs one byte more for the terminating
// NUL.
void set_input_raw(Tui *tui, const char *text)
{
    size_t n = text ? strlen(text) : 0;
    if (n > TUI_INPUT_MAX)
        n = TUI_INPUT_MAX;
    memcpy(tui->input, text ? text : "", n);
    tui->input[n] = 0;
    tui->input_len = tui->cursor = n;
}

void clear_popup_rows(Tui *tui) { tui->comp_count = 0; }

// Moves the cursor to the same column one display line up or down; false
// when there is no such line.
bool move_line(Tui *tui, int delta)
{
    int crow = 0, ccol = 2;
    int rows = tui_input_rows(tui, &crow, &ccol);
    int target = crow + delta;
    if (target < 0 || target >= rows)
        return false;
    // The column is a display column, not a byte count, so the cursor keeps its place across wide
    // characters and wrapped lines; a shorter line puts it at that line's end.
    tui->cursor = tui_input_offset_at(tui, target, ccol);
    return true;
}

void full_redraw(Tui *tui) { tui_redraw(tui); }

} // namespace

void tui_input_insert(Tui *tui, const char *bytes, size_t len)
{
    if (!tui || !bytes || len == 0)
        return;
    // Text that does not fit is refused whole, so a multibyte character is never inserted in part.
    // The buffer, the cursor and the completion rows then stay as they were.
    if (tui->input_len + len > TUI_INPUT_MAX)
        return;
    // The + 1 moves the terminating NUL along with the tail. The regions overlap, hence memmove.
    memmove(tui->input + tui->cursor + len, tui->input + tui->cursor, tui->input_len - tui->cursor + 1);
    memcpy(tui->input + tui->cursor, bytes, len);
    tui->input_len += len;
    tui->cursor += len;
    after_change(tui);
}

// Deletes the bytes from from up to but not including to. An end beyond the text is clamped and an
// empty or reversed range does nothing, so callers can pass a computed range without checking it.
// Both offsets should lie on character boundaries, as nothing here adjusts them.
void tui_input_delete(Tui *tui, uint64_t from, uint64_t to)
{
    if (!tui)
        return;
    if (to > tui->input_len)
        to = tui->input_len;
    if (from >= to)
        return;
    memmove(tui->input + from, tui->input + to, tui->input_len - to + 1);
    tui->input_len -= to - from;
    // The cursor keeps its place in the remaining text. After deleting 1 to 3 from "abcdef", a
    // cursor at 5 moves to 3, while one at 2, inside the deleted part, moves to 1.
    if (tui->cursor >= to)
        tui->cursor -= to - from;
    else if (tui->cursor > from)
        tui->cursor = from;
    after_change(tui);
}

void tui_input_set(Tui *tui, const char *text)
{
    if (!tui)
        return;
    set_input_raw(tui, text);
    after_change(tui);
}

void tui_input_newline(Tui *tui)
{
    if (tui->input_len + 1 > TUI_INPUT_MAX)
        return;
    tui_input_insert(tui, "\n", 1);
}

// Normalises one pasted character: line ends become a newline, a tab becomes four blanks and other
// unprintable characters are dropped. Outside a paste the result goes straight into the input,
// inside one it goes to paste_buf.
void tui_paste_char(Tui *tui, uint32_t ch)
{
    char u[4];
    const char *text = nullptr;
    size_t n = 0;
    if (ch == '\r') {
        text = "\n";
        n = 1;
    } else if (ch == '\n') {
        // The newline of a CR LF pair was already written for the CR. "a\r\n\nb" therefore gives
        // two newlines: one for the CR, none for the first LF and one for the second.
        if (!tui->paste_cr) {
            text = "\n";
            n = 1;
        }
    } else if (ch == '\t') {
        text = "    ";
        n = 4;
    } else if (is_printable(ch)) {
        int k = utf8_write_cp(ch, u);
        if (k > 0) {
            text = u;
            n = static_cast<size_t>(k);
        }
    }
    // Set before the early return, because the skipped LF must also clear the flag or the LF after
    // it would be lost too.
    tui->paste_cr = ch == '\r';
    if (!n)
        return;
    if (!tui->paste_active) {
        tui_input_insert(tui, text, n);
        return;
    }
    // A paste is inserted whole when it ends, so that one that does not fit
    // is refused whole. Past the limit only its length is counted.
    if (tui->paste_buf_len + n > TUI_INPUT_MAX) {
        // From here on the length exceeds the limit and only grows, so no later character of this
        // paste is copied, and tui_paste_end can report the full size.
        tui->paste_buf_len += n;
        return;
    }
    // One byte is kept spare, and the capacity doubles from 1024. With 1020 bytes held, a
    // character of four bytes needs 1025, so the buffer grows to 2048.
    if (tui->paste_buf_len + n + 1 > tui->paste_buf_cap) {
        uint64_t cap = tui->paste_buf_cap ? tui->paste_buf_cap * 2 : 1024;
        while (cap < tui->paste_buf_len + n + 1)
            cap *= 2;
        // The result goes to a separate pointer because a failed realloc leaves the old block
        // valid and still owned by paste_buf.
        char *p = static_cast<char *>(realloc(tui->paste_buf, cap));
        if (!p)
            return;
        tui->paste_buf = p;
        tui->paste_buf_cap = cap;
    }
    memcpy(tui->paste_buf + tui->paste_buf_len, text, n);
    tui->paste_buf_len += n;
}

void tui_paste_begin(Tui *tui)
{
    tui->paste_active = 1;
    tui->paste_cr = 0;
    // Cursor and length are remembered so that tui_paste_end can tell which bytes of the input
    // came from this paste.
    tui->paste_start_cursor = tui->cursor;
    tui->paste_start_len = tui->input_len;
    tui->paste_buf_len = 0;
    tui->paste_marker = 0;
}

// Inserts the collected text or reports why it does not fit, then checks whether the inserted text
// is nothing but paths of images. If so, the text is taken out again and the images are attached
// instead. The insertion runs while paste_active is still set, so after_change does nothing there
// and the completion is updated once at the end.
void tui_paste_end(Tui *tui)
{
    uint64_t len = tui->paste_buf_len;
    if (len > TUI_INPUT_MAX) {
        char msg[96];
        snprintf(msg, sizeof msg, "paste too large (%llu bytes; limit %d)", static_cast<unsigned long long>(len),
                 TUI_INPUT_MAX);
        tui_set_status(tui, msg);
    } else if (len > 0 && tui->input_len + len > TUI_INPUT_MAX) {
        char msg[128];
        snprintf(msg, sizeof msg, "paste does not fit (%llu bytes; %llu free of %d)",
                 static_cast<unsigned long long>(len), static_cast<unsigned long long>(TUI_INPUT_MAX - tui->input_len),
                 TUI_INPUT_MAX);
        tui_set_status(tui, msg);
    } else if (len > 0) {
        tui_input_insert(tui, tui->paste_buf, len);
    }
    tui->paste_buf_len = 0;
    tui->paste_active = 0;
    uint64_t from = tui->paste_start_cursor;
    // Holds only if the text grew by exactly the bytes between the old cursor and the new one, so
    // that these bytes are the paste and nothing else. A refused or empty paste leaves the cursor
    // where it was and fails the first test.
    if (tui->cursor > from && tui->input_len >= tui->paste_start_len &&
        tui->cursor - from == tui->input_len - tui->paste_start_len && tui->cursor - from <= 8192) {
        std::string pasted(tui->input + from, tui->cursor - from);
        // There are nine slots for a limit of eight, so that a ninth path can show in the count
        // instead of being dropped unnoticed. The array is static to keep 9 KB off the stack, and
        // its contents are valid only until the next paste.
        static char paths[9][1024];
        int n = clip_split_paths(pasted.data(), pasted.size(), paths, 9);
        bool all = n >= 1 && n <= 8;
        // One path that is not an image is enough to leave the whole paste as text.
        for (int i = 0; all && i < n; i++)
            all = is_image_file(paths[i]);
        if (all) {
            // The paths are removed before attaching, so an image that fails to attach leaves a
            // notice and not its path in the input.
            tui_input_delete(tui, from, tui->cursor);
            int attached = 0;
            for (int i = 0; i < n; i++) {
                char err[512] = "";
                if (agent_attach_image_file(tui->agent, paths[i], err, sizeof err) == 0)
                    attached++;
                else
                    tui_notice(tui, "Error: %s", err);
            }
            tui_images_changed(tui, attached);
            tui_attach_notices(tui, attached);
        }
    }
    tui->history_pos = -1;
    tui->comp_closed = 0;
    tui->comp_count = 0;
    tui_complete_update(tui);
    tui_input_refresh(tui);
}

// Goes back over separators first and then over the word before them. In "foo, bar" offset 8 gives
// 5, and offset 5 gives 0.
uint64_t tui_word_start(const Tui *tui, uint64_t off)
{
    const unsigned char *s = reinterpret_cast<const unsigned char *>(tui->input);
    if (off > tui->input_len)
        off = tui->input_len;
    while (off > 0 && !word_byte(s[off - 1]))
        off--;
    while (off > 0 && word_byte(s[off - 1]))
        off--;
    return off;
}

// The mirror of tui_word_start: separators first, then the word. In "foo, bar" offset 3 gives 8,
// so deleting to this offset takes the separators along with the word.
uint64_t tui_word_end(const Tui *tui, uint64_t off)
{
    const unsigned char *s = reinterpret_cast<const unsigned char *>(tui->input);
    while (off < tui->input_len && !word_byte(s[off]))
        off++;
    while (off < tui->input_len && word_byte(s[off]))
        off++;
    return off;
}

// Gives the byte length of the character that ends at offset, found by stepping back over
// continuation bytes (10xxxxxx) to its lead byte. For "é", the bytes C3 A9, offset 2 gives 2. At
// offset 0 the result is 0, so callers can subtract it without a test of their own.
size_t utf8_prev_len(const char *text, size_t offset)
{
    if (!text || offset == 0)
        return 0;
    size_t i = offset;
    for (int k = 0; k < 4 && i > 0; k++) {
        i--;
        unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c & 0xC0) != 0x80)
            return offset - i;
    }
    // No lead byte among the last four: the continuation bytes go one by one.
    for (i = offset; i > 0; i--)
        if ((static_cast<unsigned char>(text[i - 1]) & 0xC0) != 0x80)
            return offset - (i - 1);
    return offset;
}

void tui_input_lookup_terminfo(void)
{
    // The names stand in the order of TermKey; an entry added or moved in one has to be added or
    // moved in the other.
    static const char *const caps[TK_COUNT] = {"kUP3", "kDN3", "kHOM5", "kEND5", "kUP5", "kDN5",
                                               "kLFT5", "kRIT5", "kLFT3", "kRIT3", "kDC5", "kDC3"};
    for (int i = 0; i < TK_COUNT; i++)
        term_keys[i] = tui_terminfo_key(caps[i]);
}

// Turns a curses function key into the code that tui_edit_key switches on, or 0 if it has none.
// Backspace and Enter become 127 and 13, the same values as their control characters. The extended
// word keys are left out on purpose of the map: they give 0 and are matched by their curses code
// in tui_edit_key.
int tui_key_code(int k)
{
    switch (k) {
    case KEY_UP: return KEYS_UP;
    case KEY_DOWN: return KEYS_DOWN;
    case KEY_LEFT: return KEYS_LEFT;
    case KEY_RIGHT: return KEYS_RIGHT;
    case KEY_HOME: return KEYS_HOME;
    case KEY_END: return KEYS_END;
    case KEY_PPAGE: return KEYS_PGUP;
    case KEY_NPAGE: return KEYS_PGDN;
    case KEY_BTAB: return KEYS_SHIFT_TAB;
    case KEY_DC: return KEYS_DELETE;
    case KEY_IC: return KEYS_INSERT;
    case KEY_BACKSPACE: return 127;
    case KEY_ENTER: return 13;
    default: break;
    }
    // KEY_F(n) is KEY_F(0) + n, so keys_fn receives 1 to 12.
    if (k >= KEY_F(1) && k <= KEY_F(12))
        return keys_fn(k - KEY_F(0));
    if (k == 0)
        return 0;
    const int map[6][2] = {{TK_ALT_UP, KEYS_ALT_UP},       {TK_ALT_DOWN, KEYS_ALT_DOWN}, {TK_CTRL_HOME, KEYS_CTRL_HOME},
                           {TK_CTRL_END, KEYS_CTRL_END},   {TK_CTRL_UP, KEYS_CTRL_UP},   {TK_CTRL_DOWN, KEYS_CTRL_DOWN}};
    for (const auto &m : map)
        if (term_keys[m[0]] && term_keys[m[0]] == k)
            return m[1];
    return 0;
}

// Applies one key to the input. code is a character or a KEYS_ value; fk is the curses code and
// counts only when code is 0. Edits finish with tui_input_refresh because the number of rows may
// change, while plain cursor moves mostly repaint just the input.
void tui_edit_key(Tui *tui, int code, int fk)
{
    // Function keys without a key code of their own.
    if (!code && fk) {
        // fk is not 0 here, so a key that the terminal lacks, stored as 0, cannot match.
        if (fk == term_keys[TK_CTRL_LEFT] || fk == term_keys[TK_ALT_LEFT]) {
            tui->cursor = tui_word_start(tui, tui->cursor);
            tui_draw_input(tui);
            tui_present(tui);
        } else if (fk == term_keys[TK_CTRL_RIGHT] || fk == term_keys[TK_ALT_RIGHT]) {
            tui->cursor = tui_word_end(tui, tui->cursor);
            tui_draw_input(tui);
            tui_present(tui);
        } else if (fk == term_keys[TK_CTRL_DEL] || fk == term_keys[TK_ALT_DEL]) {
            tui_input_delete(tui, tui->cursor, tui_word_end(tui, tui->cursor));
            tui_input_refresh(tui);
        }
        return;
    }
    bool popup = tui->comp_count > 0;
    switch (code) {
    case KEYS_LEFT:
    case KEYS_RIGHT:
        if (code == KEYS_LEFT)
            tui->cursor -= utf8_prev_len(tui->input, tui->cursor);
        else if (tui->cursor < tui->input_len) {
            // Steps over the lead byte and then over its continuation bytes, to land on the next
            // character.
            tui->cursor++;
            while (tui->cursor < tui->input_len && (static_cast<unsigned char>(tui->input[tui->cursor]) & 0xC0) == 0x80)
                tui->cursor++;
        }
        // What can be completed depends on the word before the cursor, so the rows are dropped and
        // built again, unless the completion was closed.
        clear_popup_rows(tui);
        if (!tui->comp_closed && !tui->paste_active)
            tui_complete_update(tui);
        full_redraw(tui);
        return;
    case 2:   // ctrl+b
        tui->cursor -= utf8_prev_len(tui->input, tui->cursor);
        tui_draw_input(tui);
        tui_present(tui);
        return;
    case 6:   // ctrl+f
        if (tui->cursor < tui->input_len) {
            tui->cursor++;
            while (tui->cursor < tui->input_len && (static_cast<unsigned char>(tui->input[tui->cursor]) & 0xC0) == 0x80)
                tui->cursor++;
        }
        tui_draw_input(tui);
        tui_present(tui);
        return;
    case 'b' + KEYS_ALT_BIT:
        tui->cursor = tui_word_start(tui, tui->cursor);
        tui_draw_input(tui);
        tui_present(tui);
        return;
    case 'f' + KEYS_ALT_BIT:
        tui->cursor = tui_word_end(tui, tui->cursor);
        tui_draw_input(tui);
        tui_present(tui);
        return;
    case KEYS_HOME:
    case KEYS_END:
        // With no text to move in, Home and End scroll the transcript instead.
        if (tui->input_len == 0) {
            tui->scroll = code == KEYS_HOME ? TUI_SCROLL_TOP : 0;
            tui_draw_transcript(tui);
            tui_present(tui);
            return;
        }
        tui->cursor = code == KEYS_HOME ? line_start(tui, tui->cursor) : line_end(tui, tui->cursor);
        tui_draw_input(tui);
        tui_present(tui);
        return;
    case 1:   // ctrl+a
        tui->cursor = line_start(tui, tui->cursor);
        tui_draw_input(tui);
        tui_present(tui);
        return;
    case 5:   // ctrl+e
        tui->cursor = line_end(tui, tui->cursor);
        tui_draw_input(tui);
        tui_present(tui);
        return;
    case 8:
    case 127:
        // At the start of the text the previous length is 0, which makes the range empty and the
        // deletion a no-op.
        tui_input_delete(tui, tui->cursor - utf8_prev_len(tui->input, tui->cursor), tui->cursor);
        tui_input_refresh(tui);
        return;
    case KEYS_DELETE:
    case 4: {   // ctrl+d
        uint64_t end = tui->cursor;
        if (end < tui->input_len) {
            end++;
            while (end < tui->input_len && (static_cast<unsigned char>(tui->input[end]) & 0xC0) == 0x80)
                end++;
        }
        tui_input_delete(tui, tui->cursor, end);
        tui_input_refresh(tui);
        return;
    }
    case 11: {   // ctrl+k
        // On a newline ctrl+k joins the next line to this one, otherwise it clears to the end of
        // the line. In "ab\ncd" from offset 0 the first press removes "ab" and the second the
        // newline.
        if (tui->cursor < tui->input_len && tui->input[tui->cursor] == '\n')
            tui_input_delete(tui, tui->cursor, tui->cursor + 1);
        else
            tui_input_delete(tui, tui->cursor, line_end(tui, tui->cursor));
        tui_input_refresh(tui);
        return;
    }
    case 21:   // ctrl+u
        tui_input_delete(tui, line_start(tui, tui->cursor), tui->cursor);
        tui_input_refresh(tui);
        return;
    case 23:   // ctrl+w
    case 127 + KEYS_ALT_BIT:
        tui_input_delete(tui, tui_word_start(tui, tui->cursor), tui->cursor);
        tui_input_refresh(tui);
        return;
    case KEYS_UP:
    case KEYS_DOWN:
    case KEYS_SHIFT_TAB:
        if (popup) {
            int n = tui->comp_count;
            int d = code == KEYS_DOWN ? 1 : -1;
            // The selection wraps at both ends. The remainder of a negative number is negative in
            // C++, hence the added n: with 5 rows, going up from row 0 gives (-1 + 5) % 5 = 4.
            tui->comp_sel = ((tui->comp_sel + d) % n + n) % n;
            tui_draw_transcript(tui);
            tui_draw_input(tui);
            tui_present(tui);
            return;
        }
        if (code == KEYS_SHIFT_TAB)
            return;
        // Up and Down move within the text while there is a display line to go to; beyond the
        // first or the last line they browse the history.
        if (!move_line(tui, code == KEYS_UP ? -1 : 1)) {
            if (code == KEYS_UP)
                tui_history_prev(tui);
            else
                tui_history_next(tui);
            tui_input_refresh(tui);
            return;
        }
        tui_draw_input(tui);
        tui_present(tui);
        return;
    case 9:
        if (popup) {
            tui_complete_accept(tui);
            tui_input_refresh(tui);
            tui_draw_transcript(tui);
            tui_present(tui);
        } else if (tui_completion_context(tui)) {
            // Tab asks for the rows explicitly, so it overrides an earlier closing.
            tui->comp_closed = 0;
            tui_complete_update(tui);
            tui_draw_transcript(tui);
            tui_draw_input(tui);
            tui_present(tui);
        }
        return;
    case 26:   // ctrl+z
        return;
    default:
        break;
    }
    // The upper bound keeps special key codes from being inserted as characters.
    if (code > 0 && code < KEYS_SPECIAL_BASE && is_printable(static_cast<uint32_t>(code))) {
        insert_cp(tui, static_cast<uint32_t>(code));
        tui_input_refresh(tui);
    }
}

// Tells whether Tab may open the completion: the text starts with a slash, or the word at the
// cursor starts with @. A lone @ is enough, but the cursor must be behind it.
int tui_completion_context(const Tui *tui)
{
    if (tui->input_len > 0 && tui->input[0] == '/')
        return 1;
    uint64_t i = tui->cursor;
    while (i > 0 && tui->input[i - 1] != ' ' && tui->input[i - 1] != '\n')
        i--;
    return i < tui->cursor && tui->input[i] == '@';
}

// Rebuilds the completion rows for the text before the cursor. Commands are offered while the
// cursor is still in the first word of a one-line text that starts with a slash; otherwise files
// are offered for a word that starts with @. In other text the count becomes 0. comp_kind and
// comp_start tell tui_complete_accept what the rows are and where the replaced text begins.
void tui_complete_update(Tui *tui)
{
    int n = 0;
    tui->comp_kind = 0;
    bool slash = tui->input_len > 0 && tui->input[0] == '/' && !memchr(tui->input, '\n', tui->input_len) &&
                 !memchr(tui->input, ' ', tui->cursor);
    if (slash) {
        const char *word = tui->input + 1;
        // The typed part without the slash: "/mo" with the cursor at 3 compares two bytes, and a
        // bare "/" compares none, so it matches each command until the rows are full.
        size_t wl = tui->cursor > 0 ? tui->cursor - 1 : 0;
        for (int i = 0; i < cmd_table_count && n < TUI_COMP_ROWS; i++) {
            const SlashCommand &c = cmd_table[i];
            if (strncmp(c.name, word, wl) != 0)
                continue;
            snprintf(tui->comp_rows[n].text, sizeof tui->comp_rows[n].text, "/%s %s", c.name, c.hint);
            snprintf(tui->comp_rows[n].description, sizeof tui->comp_rows[n].description, "%s", c.description);
            n++;
        }
        tui->comp_kind = 1;
        tui->comp_start = 0;
    } else {
        uint64_t i = tui->cursor;
        while (i > 0 && tui->input[i - 1] != ' ' && tui->input[i - 1] != '\n')
            i--;
        if (i < tui->cursor && tui->input[i] == '@') {
            std::string prefix(tui->input + i + 1, tui->cursor - i - 1);
            if (prefix.size() > 255)
                prefix.resize(255);
            // The listing is reused for ten seconds, so that typing a name does not walk the
            // workspace on each key.
            if (!tui->files || tui_timer_ms(&tui->files_time) >= 10000) {
                free_files(tui);
                char **list = nullptr;
                int count = fs_list_files(agent_workspace(tui->agent), &list, 20000);
                tui->files = list;
                tui->file_count = list ? count : 0;
                tui_timer_start(&tui->files_time);
            }
            // Files whose own name starts with the prefix come first, then those that contain it
            // anywhere in the path. For "tui", src/tui.cpp is found by the first pass and
            // src/tui/input.cpp by the second. The indexes kept here stop a file from being listed
            // twice.
            int first_pass[TUI_COMP_ROWS];
            int fp = 0;
            for (int k = 0; k < tui->file_count && n < TUI_COMP_ROWS; k++) {
                const char *path = tui->files[k];
                const char *base = strrchr(path, '/');
                base = base ? base + 1 : path;
                if (prefix_nocase(base, prefix.c_str(), prefix.size())) {
                    snprintf(tui->comp_rows[n].text, sizeof tui->comp_rows[n].text, "@%s", path);
                    tui->comp_rows[n].description[0] = 0;
                    first_pass[fp++] = k;
                    n++;
                }
            }
            for (int k = 0; k < tui->file_count && n < TUI_COMP_ROWS; k++) {
                bool taken = false;
                for (int q = 0; q < fp; q++)
                    taken = taken || first_pass[q] == k;
                if (taken || !contains_nocase(tui->files[k], prefix.c_str(), prefix.size()))
                    continue;
                snprintf(tui->comp_rows[n].text, sizeof tui->comp_rows[n].text, "@%s", tui->files[k]);
                tui->comp_rows[n].description[0] = 0;
                n++;
            }
            tui->comp_kind = 2;
            // The offset of the @ itself, since the row text brings its own.
            tui->comp_start = i;
        }
    }
    tui->comp_count = n;
    // The list may have become shorter than the old selection, which then falls to the last row.
    if (tui->comp_sel >= n)
        tui->comp_sel = n > 0 ? n - 1 : 0;
    if (tui->comp_sel < 0)
        tui->comp_sel = 0;
}

// Replaces the text from comp_start to the cursor with the selected row and a blank; what follows
// the cursor is kept. For a command the result is its table entry, for a file it is null. The
// buffer is changed without tui_input_insert, because after_change would clear comp_closed and
// build the rows again.
const SlashCommand *tui_complete_accept(Tui *tui)
{
    if (tui->comp_count <= 0)
        return nullptr;
    int sel = tui->comp_sel < tui->comp_count ? tui->comp_sel : 0;
    const char *row = tui->comp_rows[sel].text;
    std::string repl;
    const SlashCommand *cmd = nullptr;
    bool command = tui->comp_kind == 1;
    if (command) {
        // A command row holds the name, a blank and the hint; only the part before the first blank
        // is inserted.
        const char *blank = strchr(row + 1, ' ');
        std::string name(row + 1, blank ? static_cast<size_t>(blank - row - 1) : strlen(row + 1));
        repl = "/" + name + " ";
        int amb = 0;
        cmd = cmd_lookup(name.c_str(), &amb);
    } else {
        repl = std::string(row) + " ";
    }
    uint64_t from = tui->comp_start;
    uint64_t to = tui->cursor;
    // The new length may reach TUI_INPUT_MAX but not pass it.
    if (from <= to && tui->input_len - (to - from) + repl.size() < TUI_INPUT_MAX + 1) {
        memmove(tui->input + from + repl.size(), tui->input + to, tui->input_len - to + 1);
        memcpy(tui->input + from, repl.data(), repl.size());
        tui->input_len = tui->input_len - (to - from) + repl.size();
        tui->cursor = from + repl.size();
    }
    tui->comp_count = 0;
    tui->comp_closed = 1;
    tui->history_pos = -1;
    return cmd;
}

// Calls visit for each character with its offset, display row, column and width, and at last once
// with character 0 at the end of the text, which gives the end a position too. A nonzero result
// from visit stops the walk. Rows start at column 2.
void tui_input_walk(const Tui *tui, TuiInputVisit visit, void *user)
{
    int width = tui->input_width > 0 ? tui->input_width : tui->cols - 2;
    // Four columns leave two for text, just enough for one wide character.
    if (width < 4)
        width = 4;
    int row = 0, col = 2;
    size_t len = tui->input_len, i = 0;
    while (i < len) {
        if (tui->input[i] == '\n') {
            if (visit(user, i, '\n', row, col, 0))
                return;
            row++;
            col = 2;
            i++;
            continue;
        }
        uint32_t ch;
        int cl = 1;
        tui_decode_char(tui->input + i, len - i, &ch, &cl);
        int w = ch == '\t' ? 1 : tui_cell_width(ch);
        // Wraps before a character that would cross the right edge. At width 10 a row holds eight
        // narrow characters in columns 2 to 9, and the ninth starts the next row. Without the test
        // for col > 2, a character too wide for a whole row would leave an empty row behind it.
        if (col + w > width && col > 2) {
            row++;
            col = 2;
        }
        if (visit(user, i, ch, row, col, w))
            return;
        col += w;
        i += static_cast<size_t>(cl);
    }
    visit(user, len, 0, row, col, 0);
}

// Finds the byte offset shown at a display position. A column in the middle of a wide character
// gives that character, one past the end of a line gives the line's end, and a line below the last
// one gives the end of the text. The lambda captures nothing, so its state travels through the
// void pointer.
uint64_t tui_input_offset_at(const Tui *tui, int line, int column)
{
    struct Find {
        int line, column;
        uint64_t result;
        bool found;
        uint64_t last_on_line;
        bool any;
    } f{line, column, tui->input_len, false, 0, false};
    tui_input_walk(tui, [](void *u, uint64_t off, uint32_t ch, int row, int col, int w) {
        Find *f = static_cast<Find *>(u);
        if (row > f->line) {
            // The line ended by wrapping: its last character.
            f->result = f->any ? f->last_on_line : off;
            f->found = true;
            return 1;
        }
        if (row < f->line)
            return 0;
        if (ch == '\n' || ch == 0 || f->column < col + w) {
            f->result = off;
            f->found = true;
            return 1;
        }
        f->last_on_line = off;
        f->any = true;
        return 0;
    }, &f);
    return f.result;
}

// Repaints after an edit. The input is kept between one and eight rows high; while the height
// stays the same, repainting the affected windows is enough, and a new height needs a new layout
// and a full redraw.
void tui_input_refresh(Tui *tui)
{
    int n = tui_input_rows(tui, nullptr, nullptr);
    if (n < 1)
        n = 1;
    if (n > 8)
        n = 8;
    if (n == tui->input_rows && tui->win_input) {
        if (tui->comp_count > 0 || tui->comp_shown > 0)
            tui_draw_transcript(tui);
        tui_draw_input(tui);
        tui_present(tui);
        return;
    }
    tui_layout(tui);
    // The read timeout, in milliseconds, belongs to a single window, so it is set on the one in
    // place after the layout.
    if (tui->win_input)
        wtimeout(tui->win_input, 80);
    tui_redraw(tui);
}

void tui_draw_input(Tui *tui)
{
    WINDOW *w = tui->win_input;
    if (!w)
        return;
    // busy is the turn thread's to change: read under the TUI mutex.
    std::lock_guard<std::recursive_mutex> g(tui->lock);
    bool colour = tui_colors_on();
    werase(w);
    tui_paint_bg(w, 18);
    int R = getmaxy(w), W = getmaxx(w);
    int T = tui->input_rows > 0 ? tui->input_rows : 1;
    // Centres the text together with the hint row below it: 5 rows with 2 of text give top 1, text
    // on rows 1 and 2 and the hint on row 3. If the text fills the window, the hint row falls
    // outside and is skipped.
    int top = R < T ? 0 : (R - T - 1) / 2;
    if (top < 0)
        top = 0;
    int hint = top + T;
    const char *bar_glyph = tui_glyph_text("┃", "|");
    for (int r = 0; r < R; r++)
        tui_draw_text(w, r, 0, 1, bar_glyph, 20, 0, 0);
    AgentConfig *cfg = agent_config(tui->agent);
    const char *sep = tui_glyph_text(" · ", " - ");
    // Hint row, right part first: it decides the room left.
    if (hint < R) {
        std::string right;
        int right_pair = 19;
        if (tui->busy) {
            const char *f = tui_spinner_frame(tui->spinner);
            char buf[96];
            snprintf(buf, sizeof buf, "%s %.0fs  esc interrupt", f, tui_timer_ms(&tui->turn_start) / 1000.0);
            right = buf;
            right_pair = 21;
        } else {
            char label[128];
            tui_approval_label(tui, label, sizeof label);
            right = label;
            right_pair = strcmp(label, "YOLO") == 0 ? 21 : 19;
        }
        int rw = tui_text_cells(right.data(), right.size());
        int rx = W - 2 - rw;
        int left_room = rx - 2;
        // When fewer than 8 columns would remain, the right part is left out. At width 80 a right
        // part of 20 cells starts at column 58 and the left part ends before 57; at width 30 only
        // 6 columns would remain, so the left part gets 26.
        if (left_room < 8) {
            left_room = W - 4;
        } else {
            tui_draw_text(w, hint, rx, rw, right.c_str(), right_pair, 0, 0);
        }
        int x = 2;
        // At least one blank before the right part.
        int end = left_room == W - 4 ? 2 + left_room : rx - 1;
        // Draws the pieces one after the other and clips them at end, so on a narrow window the
        // later ones disappear first.
        auto piece = [&](const char *text, int pair) {
            if (x >= end || !text)
                return;
            x += tui_draw_text(w, hint, x, end - x, text, pair, 0, 0);
        };
        bool plan = cfg && cfg->plan_mode;
        piece(plan ? "Plan" : "Build", plan ? 21 : 20);
        if (cfg) {
            piece(sep, 19);
            piece(cfg->model, 22);
            piece(" ", 18);
            piece(cfg->provider, 19);
            if (models_effort_param(cfg->provider, cfg->model, cfg->effort)) {
                piece(sep, 19);
                piece(cfg->effort, 21);
            }
        }
        int images = tui_image_count(tui);
        if (images > 0) {
            char buf[32];
            snprintf(buf, sizeof buf, "%d image%s", images, images == 1 ? "" : "s");
            piece(sep, 19);
            piece(buf, 21);
        }
    }
    // The text.
    int crow = 0, ccol = 2;
    tui_input_rows(tui, &crow, &ccol);
    // Scrolls just far enough to keep the cursor's row visible: with the cursor on row 10 and 8
    // rows shown, first is 3 and rows 3 to 10 appear.
    int first = crow >= T ? crow - (T - 1) : 0;
    if (first > 0)
        tui_draw_text(w, top, 1, 1, tui_glyph_text("↑", "^"), 19, 0, 0);
    if (tui->input_len == 0) {
        const char *ph = tui->busy ? "Enter queues a message"
                                   : tui_glyph_text("Ask anything… \"Fix a TODO in this repo\"",
                                                    "Ask anything... \"Fix a TODO in this repo\"");
        tui_draw_text(w, top, 2, W - 3 > 0 ? W - 3 : 0, ph, 19, 0, 0);
    } else {
        struct Draw {
            WINDOW *w;
            int top, first, T, attr;
        } d{w, top, first, T, colour ? tui_pair_attr(18) : 0};
        tui_input_walk(tui, [](void *u, uint64_t, uint32_t ch, int row, int col, int) {
            Draw *d = static_cast<Draw *>(u);
            int vr = row - d->first;
            if (ch != '\n' && ch != 0 && vr >= 0 && vr < d->T)
                tui_put_glyph(d->w, d->top + vr, col, ch == '\t' ? ' ' : ch, d->attr);
            // Rows below the visible part need no drawing, so the walk stops there.
            return vr >= d->T ? 1 : 0;
        }, &d);
    }
    int cy = top + (crow - first);
    int cx = ccol;
    // The cursor behind a full row lies one column past the last character, so it is held inside
    // the window.
    if (cx > W - 1)
        cx = W - 1;
    if (cy > R - 1)
        cy = R - 1;
    // Moved last, because the drawing above also moves the window's cursor. wnoutrefresh only
    // updates the virtual screen, so the callers in this file follow with tui_present.
    wmove(w, cy, cx);
    wnoutrefresh(w);
}

// Recalls an older entry and stays on the oldest once it is reached. history_pos is -1 while the
// user's own text is shown, otherwise an index from 0, the oldest, to history_count - 1.
void tui_history_prev(Tui *tui)
{
    if (tui->history_count == 0)
        return;
    int pos;
    if (tui->history_pos < 0) {
        // An edit during browsing resets history_pos but keeps the old draft, so one may still be
        // held here.
        free(tui->history_draft);
        tui->history_draft = tui_strdup(tui->input);
        pos = tui->history_count - 1;
    } else {
        pos = tui->history_pos > 0 ? tui->history_pos - 1 : 0;
    }
    set_input_raw(tui, tui->history[pos] ? tui->history[pos] : "");
    tui->history_pos = pos;
    tui->comp_count = 0;
}

void tui_history_next(Tui *tui)
{
    if (tui->history_pos < 0)
        return;
    int pos = tui->history_pos + 1;
    // One step past the newest entry brings back the draft saved by tui_history_prev and ends the
    // browsing.
    if (pos >= tui->history_count) {
        set_input_raw(tui, tui->history_draft ? tui->history_draft : "");
        free(tui->history_draft);
        tui->history_draft = nullptr;
        tui->history_pos = -1;
    } else {
        set_input_raw(tui, tui->history[pos] ? tui->history[pos] : "");
        tui->history_pos = pos;
    }
    tui->comp_count = 0;
}

void tui_history_add(Tui *tui, const char *prompt)
{
    if (!prompt || !*prompt)
        return;
    if (tui->history_count >= TUI_HISTORY_MAX) {
        // The list owns its strings. When it is full, the oldest is freed and the others move down
        // one place, which keeps the newest last.
        free(tui->history[0]);
        memmove(tui->history, tui->history + 1, sizeof(char *) * (TUI_HISTORY_MAX - 1));
        tui->history_count--;
    }
    tui->history[tui->history_count++] = tui_strdup(prompt);
    tui->history_pos = -1;
}
