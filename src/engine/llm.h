// One streaming chat/completions request over libcurl: the request and its
// statistics, event-stream decoding into answer text, framed reasoning and
// native tool calls, retries of transient failures, and recording and replay
// of exchanges.
#pragma once
#include <cstddef>
#include <cstdint>

// The most answer text, and apart from it the most reasoning text, one reply
// may carry; past it the request fails with LLM_REPLY_TOO_LARGE.
constexpr uint64_t LLM_MAX_REPLY = uint64_t(16) << 20;
extern const char LLM_REPLY_TOO_LARGE[];   // "the reply exceeded 16 MiB"
// The most tool calls one reply may carry. One more is still delivered so
// that the receiver can tell the model; the rest are dropped.
constexpr int LLM_MAX_TOOL_CALLS = 1024;

struct AgentConfig;
struct Message;
struct StrBuf;

// What one request reports; the metrics log writes it under the same names.
struct StepStats {
    int32_t http_status;        // of the last attempt; 0 when none was received
    char finish_reason[32];
    int32_t prompt_tokens;
    int32_t completion_tokens;
    int32_t cached_tokens;
    int32_t cache_miss_tokens;
    int32_t cache_write_tokens;
    double t_first_byte;        // ms from the start of the call; -1 = none
    double t_stream_end;        // ms from the start of the call to its end
    int32_t client_stopped;     // the stream was ended by the stop flag
    int32_t retries;
    char error[512];            // the provider's error message, or the failure text
};

// One request, filled by the caller (zeroed first) and borrowed for the call.
struct LlmRequest {
    const char *api_base;       // no trailing "/"
    const char *api_key;        // NULL or empty: no Authorization header
    const char *model;
    const char *effort;         // "reasoning_effort", or NULL
    const Message *messages;
    int32_t message_count;
    void (*on_text)(const char *bytes, size_t len, void *user);
    // args: the arguments JSON text, "" when none came, NULL when too large or invalid.
    void (*on_tool_call)(const char *id, const char *name, const char *args, void *user);
    void (*on_tool_open)(int index, const char *id, const char *name, void *user);
    void *user;
    uint32_t native_tools;      // send the tool list
    const AgentConfig *config;  // for the schemas when tools_json is NULL
    const char *tools_json;
    uint32_t reasoning_passback;
    int32_t cache_kind;         // CacheKind
    const char *cache_key;
    const char *cache_ttl;
    int32_t images_refused;
    uint64_t tool_out_cap;
    const char *transcript_file;
    int *cancel;                // set by other threads; read only
    int *stop;                  // set by a callback: end the stream early as a success
    StepStats *stats;           // NULL: an internal record is used
};

// 0 success, -1 failure with the reason in err (NULL or cap 0: discarded).
// Blocks for the whole transfer; the callbacks run on the calling thread.
int llm_stream_chat(const LlmRequest *req, char *err, size_t err_cap);
// "http %ld: <message>" from an error body and its status.
void llm_http_error_text(const char *body, long status, char *out, size_t cap);
// An on_text callback that appends to the StrBuf given as user.
void llm_text_to_strbuf(const char *bytes, size_t len, void *user);
// Tests shorten the waits between attempts (1000 ms doubling by default).
void llm_set_retry_wait_ms(int base_ms);
