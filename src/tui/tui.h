// The terminal front end: the one state record every part of the terminal
// UI works on, the entry point with its start-up, the UI thread's loop and
// key dispatch, quitting, and the background model-list fetch with its
// process-wide cache.
#pragma once
#include <cstddef>
#include <cstdint>
#include <atomic>
#include <mutex>

#include "engine/agent.h"
#include "tui/items.h"
#include "tui/keys.h"
#include "tui/term.h"

struct Agent;

constexpr int TUI_INPUT_MAX = 32767;
constexpr int TUI_HISTORY_MAX = 50;
constexpr int TUI_QUEUE_MAX = 3;
constexpr int TUI_COMP_ROWS = 8;
constexpr int TUI_ASK_OPTIONS = 9;
constexpr int TUI_SCROLL_TOP = 268435456;   // 2^28: the top of the transcript
constexpr int TUI_MODELS_MAX = 512;

struct TuiCompRow {
    char text[256];
    char description[112];
};

// Lives for the whole of tui_run; value-initialised (all zero). The turn
// thread and the engine's callbacks get it as their user pointer and touch
// it only under lock.
struct Tui {
    Agent *agent;
    WINDOW *win_transcript, *win_tasks, *win_status, *win_input, *win_sidebar;
    int32_t rows, cols;
    int32_t input_rows;
    int32_t task_rows;
    int32_t welcome;
    int32_t sidebar_on;
    int32_t sidebar_width;
    int32_t input_x, input_y, input_width, input_height;
    int32_t transcript_x, transcript_y;
    int32_t *line_items;
    int32_t line_count;
    int32_t palette_hint_from, palette_hint_to;
    int32_t mouse_on;
    int32_t view_top;
    int32_t sel_state;      // 0 none, 1 pressed, 2 selecting, 3 copied and highlighted
    int32_t sel_clicks;     // 1 characters, 2 words, 3 lines
    int32_t sel_anchor_line, sel_anchor_col, sel_end_line, sel_end_col;
    int32_t press_row, press_col;
    int32_t click_count;
    int32_t last_click_line, last_click_col;
    TuiTimer last_click_time;
    const char *tip;
    const char *sandbox_label;
    char header[300];
    TranscriptItem *items;
    int32_t item_count, item_cap;
    TranscriptItem live;
    int32_t live_active;
    char *live_buf;
    uint64_t live_len, live_cap;
    uint64_t live_rendered_len;
    char *live_prefix;
    uint64_t live_prefix_len;
    TuiTimer live_render_time;
    int32_t show_thinking;
    Keymap keymap;
    int32_t chord_pending;      // the chord's first key (the leader), 0 when none
    TuiTimer chord_time;
    std::atomic<int32_t> scroll;   // the callbacks reset it from the turn thread
    char input[TUI_INPUT_MAX + 1];
    uint64_t input_len, cursor;
    int32_t paste_active, paste_cr;
    uint64_t paste_start_cursor, paste_start_len;
    char *paste_buf;                 // the paste so far, inserted whole when it ends
    uint64_t paste_buf_len, paste_buf_cap;
    int32_t paste_marker;            // characters of a paste end marker that came apart, seen so far
    char status[512];
    char session_label[128];
    TuiTimer ctrl_c_time;
    int32_t ctrl_c_set;
    TuiTimer turn_start;
    int32_t spinner;
    TuiCompRow comp_rows[TUI_COMP_ROWS];
    int32_t comp_count, comp_sel, comp_kind;
    uint64_t comp_start;
    int32_t comp_closed;
    int32_t comp_shown;
    int32_t comp_row, comp_col, comp_width;   // where the popup was drawn (screen cells); row -1 none
    char **files;
    int32_t file_count;
    TuiTimer files_time;
    char *todo;
    int32_t tasks_on;
    int32_t relayout;
    char *cmd_prompt;
    int32_t busy;
    // The agent's usage totals and last prompt size as the running turn's
    // thread (which writes them) last copied them; drawn while busy.
    UsageTotals seen_usage, seen_turn_usage;
    int32_t seen_prompt_tokens;
    // Images attached since the running turn took the pending ones (the turn
    // thread clears the agent's list as it starts); counted on the UI thread.
    int32_t seen_images;
    int32_t details;
    int32_t thought_item;
    int32_t last_tool_item;
    int32_t last_thought_item;
    TuiTimer thought_time;
    int32_t thought_timing;
    char *history[TUI_HISTORY_MAX];
    int32_t history_count, history_pos;
    char *history_draft;
    char *queue[TUI_QUEUE_MAX];
    int32_t queue_count;
    int32_t confirm_pending, confirm_answer;
    char confirm_tool[64];
    char confirm_detail[512];
    char *confirm_preview;
    char confirm_pattern[128];
    int32_t confirm_sandbox;
    int32_t confirm_scroll;
    int32_t ask_pending, ask_answered, ask_result;
    int32_t ask_sel, ask_option_count;
    char ask_question[1024];
    char ask_options[TUI_ASK_OPTIONS][256];
    char ask_answer[1024];
    std::recursive_mutex lock;   // the TUI mutex; the UI thread may take it again while drawing
    int32_t dirty;
    int32_t turn_done;
    int32_t turn_rc;
    char turn_error[512];
    int32_t quitting;            // the UI is going away: prompts deny and dismiss at once
};

// The front end; 0 after the user quit, -1 when it could not start.
int tui_run(Agent *agent);

// Model-list cache (process-wide, its own mutex).
void tui_fetch_models_async(Tui *tui);
void tui_check_models(Tui *tui);
// Up to max ids (128 bytes each) of a ready list of this provider; the count,
// or -1 when there is none. max 0 only asks whether one exists.
int tui_cached_models(const char *provider, char (*out)[128], int max);
// Publishes a fetch result (count < 0: failed; -2 rejected) for the provider.
void tui_models_publish(const char *provider, char (*names)[128], int count, const char *message);

// The header text: the workspace (HOME shown as "~") and its git branch.
void tui_make_header(const char *workspace, char *out, size_t cap);
// "%d queued · empty Enter sends the next one", or "" without a queue.
void tui_queue_hint(const Tui *tui, char *out, size_t cap);
