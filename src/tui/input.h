// The input box: a multi-line UTF-8 editor of at most 32767 bytes with
// readline-style keys, the prompt history, bracketed paste (pasted image
// paths become attachments), completion of slash commands and @-mentions,
// the layout of the text in the box and its drawing.
#pragma once
#include <cstddef>
#include <cstdint>

struct Tui;
struct SlashCommand;

void tui_input_insert(Tui *tui, const char *bytes, size_t len);
void tui_input_delete(Tui *tui, uint64_t from, uint64_t to);
void tui_input_set(Tui *tui, const char *text);
// A newline at the cursor (the newline action and an Enter inside a paste).
void tui_input_newline(Tui *tui);
void tui_paste_char(Tui *tui, uint32_t ch);
void tui_paste_begin(Tui *tui);
void tui_paste_end(Tui *tui);
uint64_t tui_word_start(const Tui *tui, uint64_t offset);
uint64_t tui_word_end(const Tui *tui, uint64_t offset);
size_t utf8_prev_len(const char *text, size_t offset);

// Looks up the terminfo codes of the Alt and Ctrl cursor keys (once, at start).
void tui_input_lookup_terminfo(void);
// The key code of a curses function key, 0 when it has none.
int tui_key_code(int curses_key);
// One editing key: its key code (0 when none) and, for a function key
// without a code, the curses key. Handles what no binding took.
void tui_edit_key(Tui *tui, int code, int curses_key);

int tui_completion_context(const Tui *tui);
void tui_complete_update(Tui *tui);
const SlashCommand *tui_complete_accept(Tui *tui);
uint64_t tui_input_offset_at(const Tui *tui, int line, int column);
// The text laid out in the box: visit gets each character's offset, code
// point, display line and column and cells (a newline too, where it stands),
// then the end (offset = length, ch 0); returning nonzero stops the walk.
typedef int (*TuiInputVisit)(void *user, uint64_t offset, uint32_t ch, int row, int col, int cells);
void tui_input_walk(const Tui *tui, TuiInputVisit visit, void *user);
void tui_input_refresh(Tui *tui);
void tui_draw_input(Tui *tui);
// History recall, as Up on the first line and Down on the last do.
void tui_history_prev(Tui *tui);
void tui_history_next(Tui *tui);
// Appends a sent prompt (50 kept, oldest dropped).
void tui_history_add(Tui *tui, const char *prompt);
