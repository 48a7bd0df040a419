// The live answer rendered from Markdown again and again while it streams
// (a cached stable prefix plus the growing tail), its closing into an
// assistant item, the closing of a streaming Thought block, and the
// transcript window: rendered lines scrolled from the bottom, the mouse
// selection in reverse video and the row-to-item map.
#pragma once
#include <cstddef>
#include <cstdint>

struct Tui;
struct ViewLines;

// Markdown to ANSI colour text (heap, *out_len its length); 0, or -1 when out
// is NULL or memory runs out. An empty source sets *out_len to 0 and leaves
// *out unchanged. A rendering beyond 16 MiB gives a copy of the source.
int tui_md_to_ansi(const char *src, size_t len, char **out, size_t *out_len);
// Scans whole lines of text[start, end): the stable point after the last
// empty line outside a fence. Returns 1 when the text ends inside a fence.
int md_stable_prefix(const char *text, uint64_t start, uint64_t end, uint64_t *out_stable);
// These three run under the TUI mutex.
void tui_stream_render(Tui *tui);
void tui_stream_finish(Tui *tui);
void tui_thinking_finish(Tui *tui);
// Drops the live answer: its item, stream buffer and prefix cache.
void tui_live_discard(Tui *tui);
// The ordered selection bounds, widened to words or whole lines.
void tui_selection_range(const Tui *tui, const ViewLines *lines, int *out_first_line, int *out_first_col,
                         int *out_last_line, int *out_last_col);
void tui_draw_transcript(Tui *tui);
