// Compaction: a long session is replaced by a summary the model writes of
// it, leaving a fresh system message and one user message with the summary.
#pragma once
#include <cstddef>

struct Agent;
struct Message;
struct StrBuf;

// Asks the model for a summary (prefix completion when the provider has it,
// else an ordinary request over the request window, else a digest of the
// whole transcript) and rewrites the session as the system message and the
// summary. 0, or -1 with the reason in err (an internal buffer when NULL);
// on failure the transcript is unchanged.
int agent_compact(Agent *agent, char *err, size_t cap);
// Removes every "<think>" ... "</think>" block (an unclosed "<think>" stays
// as text) and then trailing blanks and line feeds; returns the length left.
size_t text_strip_think(StrBuf *text);
// The digest the fallback summary is asked for: the instruction head, the
// first user prompt, then as many of the newest messages as fit in about
// 120000 bytes, in their order, each cut to 2000 bytes. Heap text.
char *compact_digest(const Message *msgs, int count);
