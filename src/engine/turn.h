// One user turn: the over-full session compacted first, the user's message
// appended, then model steps (one streaming request and one tool round each)
// until the model answers, the turn fails, is cancelled or reaches its step
// limit; with retries of refused requests, continuation of cut-off replies,
// corrections of malformed text-protocol calls and retries of empty replies.
#pragma once
#include <cstddef>

struct Agent;
struct AgentCallbacks;

// 0 when the turn ended with an answer, -1 with the reason in err (emptied
// first; NULL or cap 0 uses an internal 8-byte buffer). callbacks may be NULL.
int agent_run_turn(Agent *agent, const char *prompt, const AgentCallbacks *callbacks, char *err, size_t cap);
// The same without callbacks.
int agent_run_turn_plain(Agent *agent, const char *prompt, char *err, size_t cap);
