// Transcript items (prompts, answers, Thought blocks, tool cards, notices,
// turn footers) and how each becomes rendered screen lines for a width:
// wrapping, indents, colour pairs, the "You" band, tool cards with their
// summary, status and output (plain or as a numbered diff) and folding.
#pragma once
#include <cstddef>
#include <cstdint>

struct Tui;
struct ToolCall;

enum ItemKind : int32_t {
    ITEM_YOU = 0,
    ITEM_ASSISTANT = 1,
    ITEM_THOUGHT = 2,
    ITEM_TOOL = 3,
    ITEM_NOTICE = 5,
    ITEM_FOOTER = 6,
};

// All-zero when created.
struct TranscriptItem {
    int32_t kind;
    char *title;        // heap or NULL
    char *text;         // heap or NULL
    char *rendered;     // assistant: the answer as ANSI colour lines
    int32_t expanded;
    char status[256];   // tool card state
    char tool_name[64];
    char call_id[64];
};

struct ViewLine {
    char *text;         // heap; may hold SGR sequences
    int32_t pair;
    int32_t bold;
    int32_t dim;
    int32_t column;     // where the text starts on the row
    int32_t bg_pair;    // 0 none: the whole row is painted with it first
    int32_t gutter_pair;   // 0 none: a bar in column 0
    int32_t item;       // index of the item, -1 for the live answer
    int32_t wrapped;    // continues the line before (not after a newline)
    int32_t wrap_indent;
};

struct ViewLines {
    ViewLine *lines;
    int32_t count;
    int32_t cap;
};

constexpr int VIEW_LINES_MAX = 65535;

// Items of the Tui (callers hold the TUI mutex unless said otherwise).
// Appends an all-zero item of the kind; its index, or -1 when the array
// cannot grow.
int tui_item_append(Tui *tui, int kind);
void tui_item_free(TranscriptItem *item);
void tui_items_clear(Tui *tui);
// Formats at most 1023 bytes into a notice item; takes the TUI mutex itself.
int tui_notice(Tui *tui, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// The newest tool card with this call id, -1 when none.
int tui_find_tool_card(Tui *tui, const char *call_id);

// Lines.
int tui_line_append(ViewLines *lines, const char *text, int pair, int bold, int dim);
void tui_lines_free(ViewLines *lines);
void tui_wrap_text(ViewLines *lines, const char *prefix, const char *text, int width, int pair, int bold, int dim);
void tui_render_item(const TranscriptItem *item, int width, int details, ViewLines *lines);
// Frees what lines held, then renders every item and the live answer.
void tui_build_lines(Tui *tui, ViewLines *lines, int width);
void tui_render_tool_output(ViewLines *lines, const char *output, int width, int pair, int expanded, int max_lines,
                            int details);
void tui_render_diff(ViewLines *lines, const char *text, int width, int show_all, int max_lines);
void tui_render_output_lines(ViewLines *lines, const char *text, int width, int pair, int wrap_all, int max_lines);
// 1 when a tool output reads as a diff.
int tui_output_is_diff(const char *text);

// Tool texts.
void tool_summary(const ToolCall *call, char out[160]);
// added, removed, body lines
void diff_count(const char *text, int out[3]);
void diff_file_name(const char *output, const char *fallback, char out[256]);
void tool_output_body(const char *content, const char **out_ptr, size_t *out_len);
// The card's text from the transcript's stored result (TUI mutex held).
void tui_fill_tool_result(Tui *tui, TranscriptItem *card);
void tui_toggle_last_tool_card(Tui *tui);
