// The WebUI's one record for the whole run, its event ring of the last 2000
// events, the server-sent event stream that replays and follows it, and the
// "state" snapshot every change announces.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "engine/agent.h"
#include "foundation/utf8.h"

struct cJSON;
struct HttpConn;
struct HttpServer;
struct MdHtmlStream;

constexpr int WEBUI_RING = 2000;
constexpr int WEBUI_BATCH = 256;            // events in one chunk of the stream
constexpr size_t WEBUI_OUT_MAX = 32768;     // tool output carried by one event
constexpr int WEBUI_DEFAULT_PERM_TIMEOUT = 600;
// Open event streams, well below the server's 32 connections so that API
// requests always find a slot.
constexpr int WEBUI_MAX_STREAMS = 16;

struct EventSlot {
    uint64_t seq;
    char *text;         // "event: ...\ndata: ...\n\n", or NULL
};

struct WebUi;

// The running turn's task list, usage and prompt tokens as last seen.
struct WebUiTurnView {
    std::string todo;
    UsageTotals usage;
    UsageTotals turn_usage;
    int32_t prompt_tokens;
    std::string status;     // the turn's last status message
};

// One open GET /api/events, living exactly as long as its request.
struct EventSubscriber {
    WebUi *ui;
    HttpConn *conn;
    uint64_t since;     // the last sequence number delivered
    int32_t closing;    // pushed out by a newer stream of the same client
    std::mutex mutex;
    std::condition_variable cond;
    EventSubscriber *next;
};

struct WebUi {
    Agent *agent;
    HttpServer *server;
    char host[64];
    char token[64];
    int32_t token_required;
    const char *web_root;
    int32_t perm_timeout;
    int32_t show_thinking;
    std::mutex mutex;
    std::condition_variable cond;
    MdHtmlStream *md_stream;
    uint64_t seq;
    EventSlot ring[WEBUI_RING];
    EventSubscriber *subscribers;
    int32_t turn_running;
    int32_t change_running;
    int32_t turn_thread;
    uint64_t prompt_counter;
    uint64_t perm_id;
    int32_t perm_pending;
    int32_t perm_answer;
    uint64_t ask_id;
    int32_t ask_pending;
    int32_t ask_state;
    uint64_t prompt_event_seq;
    char ask_answer[1024];
    Utf8Carry think_carry;
    Utf8Carry text_carry;
    int32_t quit;
    // Access: requests must name a loopback host when the server listens on one.
    int32_t loopback;
    // How long an unanswered question waits with a browser connected (600 s).
    int32_t ask_timeout;
    // How long a prompt waits when no browser is connected (3 s).
    int32_t alone_timeout;
    // Held while a change replaces what the agent's session owns (the
    // transcript, the task list, the pending images), and by the readers that
    // hold no change flag (history, state snapshots, stored images) while they
    // use it. Taken before the transcript's lock and before the WebUI mutex.
    std::mutex session_mutex;
    // What snapshots show of the agent while a turn runs: the turn thread
    // rewrites the agent's task list, usage and prompt tokens as it goes, so
    // it copies them here itself, and snapshots read the copy under the
    // WebUI mutex.
    WebUiTurnView turn_view;
};

// A zeroed record with its defaults; NULL when memory runs out.
WebUi *webui_new(Agent *agent);
// Frees the ring texts, a leftover HTML stream and the record.
void webui_free(WebUi *ui);

// Adds "type" and "seq", stores the event and frees obj; the new number, or 0
// when nothing could be stored.
uint64_t webui_emit(WebUi *ui, const char *name, cJSON *obj);
// webui_emit of a permission request or question: its number becomes
// prompt_event_seq in the same step.
uint64_t webui_emit_prompt(WebUi *ui, const char *name, cJSON *obj);
// The snapshot; the caller deletes it. NULL when memory runs out. The caller
// holds session_mutex and not the WebUI mutex. While a turn runs it reads
// nothing the turn thread replaces (the task list, the pending images).
cJSON *webui_state_json(WebUi *ui);
// webui_emit of a fresh snapshot (takes session_mutex); its number, or 0.
uint64_t webui_emit_state(WebUi *ui);
// The number of the last event stored.
uint64_t webui_seq(WebUi *ui);
// Marks a reply with the number of the last event that came before what it
// reports, so that the page lets no reply overrule a later event.
void webui_reply_seq(HttpConn *conn, uint64_t seq);
void webui_usage_json(cJSON *obj, const UsageTotals *usage);
void webui_model_info_json(cJSON *obj, const char *provider, const char *model);
// 1 when a key is known for provider, with where it comes from in out
// ("saved", "session" or a variable's name); else 0 and "".
int webui_key_source(const AgentConfig *config, const char *provider, char out[64]);
// The number of open event streams (those being closed not counted).
int webui_subscriber_count_locked(const WebUi *ui);

// Route handlers.
int webui_get_events(HttpConn *conn, void *user);
int webui_get_state(HttpConn *conn, void *user);
