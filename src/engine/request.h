// Which stored messages a model request carries (the system message and a
// window of the newest history, past calls rendered in a text protocol's
// syntax when the session runs one) and how the request is filled from the
// agent: endpoint, key, model, effort, the cached tool schemas, reasoning
// pass-back, cache hints and images.
#pragma once
#include <cstddef>
#include <cstdint>

struct Agent;
struct LlmRequest;
struct Message;
struct StrBuf;

// The message list of one request. The items share the transcript's texts
// except those in strings, which request_messages_free releases.
struct RequestMessages {
    Message *items;         // capacity: transcript messages + 3
    int32_t count;
    int32_t extra;          // messages at the end that do not come from the transcript
    char **strings;         // capacity: transcript messages + 4
    int32_t string_count;
};

// The system message and the kept window of the history, then the extra
// user text when given. 0, or -1 when memory runs out (the list is empty).
int agent_build_request_messages(Agent *agent, uint32_t protocol, const char *extra, RequestMessages *out);
void request_messages_free(RequestMessages *list);
// Fills req from the agent and the list (the caller sets the callbacks, the
// stop flag and the statistics).
void agent_fill_request(Agent *agent, LlmRequest *req, const RequestMessages *list, uint32_t protocol);
// The tool schema text for the agent's configuration, cached in the agent
// (NULL when it cannot be built).
const char *agent_tools_json(Agent *agent);
// Sets what an agent's first schema text waits for, with the time allowed in
// milliseconds: tools of a module above the engine that are still arriving
// (MCP servers starting). NULL: no wait.
void agent_set_tools_wait(void (*wait)(int ms));
// Forgets the cached schema text (session opened, system message rewritten,
// compaction).
void agent_drop_tools_json(Agent *agent);
// The endpoint for prefix-completion requests: trailing "/" removed, then a
// trailing "/v1" or else "/beta", then "/beta" appended. out holds 1024 bytes.
void llm_beta_base_url(const char *api_base, char *out);
// last_prompt_tokens := the stored text's length / 4.
void agent_estimate_tokens(Agent *agent);

// The window rule on a plain message list: the index of the first message to
// send, given the stored start, KIV_CTX_WINDOW (keep_n, 0 for none), the
// model's context window in tokens and the last prompt's token count (cleared
// when the window is shrunk because the prompt passed 85 % of the context).
// A window that would hold nothing but results of calls made before it
// begins at the assistant message that made them.
int request_window_start(const Message *msgs, int count, int stored_start, int keep_n, int context_tokens,
                         int32_t *last_prompt_tokens);
// The list for msgs[start..]: the system text first (borrowed), system
// messages skipped, results at the window's head whose calls lie before it
// left out, and under a text protocol past calls and results rewritten in its
// syntax (results as frames cut to tool_out_cap). 0 or -1.
int request_messages_build(const Message *msgs, int count, int start, const char *system_text, uint32_t protocol,
                           uint64_t tool_out_cap, const char *extra, RequestMessages *out);
// Appends one argument of a past call in the protocol's syntax. 0 or -1.
int tool_render_arg(StrBuf *sb, uint32_t protocol, const char *name, const char *value);
