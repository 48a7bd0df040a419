/*
 * Publishes the agent's state to web clients as a JSON snapshot and as a stream of numbered
 * events. emit formats an event, stores it in a ring under ui->mutex and wakes the streams; each
 * stream runs its own loop in webui_get_events and copies events from the ring by number.
 * webui_get_state sends the snapshot with the event number it covers, so a client can continue
 * from there. session_mutex keeps the snapshot consistent and is taken before ui->mutex where both
 * are held.
 */
#include "webui/state.h"

#include <cjson/cJSON.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string.h>

#include "engine/credentials.h"
#include "engine/models.h"
#include "engine/pricing.h"
#include "engine/settings.h"
#include "foundation/strbuf.h"
#include "tools/json.h"
#include "tools/tool.h"
#include "webui/http.h"

namespace {

// Reading stops at the first character that is not a digit: "12abc" gives 12, "abc" and NULL give
// 0. Too large a number becomes UINT64_MAX, which webui_get_events treats like any position beyond
// the newest event.
uint64_t parse_u64(const char *s)
{
    if (!s)
        return 0;
    while (*s == ' ' || *s == '\t')
        s++;
    uint64_t v = 0;
    for (; *s >= '0' && *s <= '9'; s++) {
        uint64_t d = (uint64_t)(*s - '0');
        // Tests before multiplying, since the product would wrap. With v = 1844674407370955161 a
        // next digit of 5 still fits exactly, while 6 lowers the limit to 1844674407370955160 and
        // saturates.
        if (v > (UINT64_MAX - d) / 10)
            return UINT64_MAX;
        v = v * 10 + d;
    }
    return v;
}

} // namespace

WebUi *webui_new(Agent *agent)
{
    WebUi *ui = new (std::nothrow) WebUi();
    if (!ui)
        return nullptr;
    ui->agent = agent;
    ui->perm_answer = -1;
    ui->ask_timeout = WEBUI_DEFAULT_PERM_TIMEOUT;
    ui->alone_timeout = 3;
    return ui;
}

// Every stream loop must have returned before this call, because each one still locks ui->mutex to
// unlink itself.
void webui_free(WebUi *ui)
{
    if (!ui)
        return;
    // The texts are plain heap buffers detached from a StrBuf, which the delete below would not
    // release.
    for (int i = 0; i < WEBUI_RING; i++) {
        free(ui->ring[i].text);
        ui->ring[i].text = nullptr;
    }
    delete ui;
}

// The caller holds ui->mutex. A closing stream stays linked until its own thread removes it, so it
// is left out here to free its place at once.
int webui_subscriber_count_locked(const WebUi *ui)
{
    int n = 0;
    for (const EventSubscriber *s = ui->subscribers; s; s = s->next)
        if (!s->closing)
            n++;
    return n;
}

namespace {

// webui_emit; with prompt set the number also becomes the pending prompt's,
// under the same lock, so that a stream opening right after the event is
// stored is always shown it.
uint64_t emit(WebUi *ui, const char *name, cJSON *obj, bool prompt)
{
    // obj belongs to this function from the call on, even when it fails; callers must not delete
    // it afterwards.
    if (!ui || !name || !obj) {
        cJSON_Delete(obj);
        return 0;
    }
    JsonPtr holder(obj);
    if (!cJSON_AddStringToObject(obj, "type", name))
        return 0;
    std::lock_guard<std::mutex> lk(ui->mutex);
    // The number is only a candidate until the text exists. A failure before the assignment to
    // ui->seq uses up no number, so the sequence has no gaps.
    uint64_t next = ui->seq + 1;
    if (!cJSON_AddNumberToObject(obj, "seq", (double)next))
        return 0;
    char *json = cJSON_PrintUnformatted(obj);
    if (!json)
        return 0;
    StrBuf sb{};
    // Unformatted cJSON output escapes line breaks inside strings, so the object fits on one data
    // line; the empty line ends the event.
    int rc = sb_appendf(&sb, "event: %s\ndata: %s\n\n", name, json);
    cJSON_free(json);
    char *text = rc == 0 ? sb_detach(&sb) : nullptr;
    sb_free(&sb);
    if (!text)
        return 0;
    ui->seq = next;
    // The new event replaces the one WEBUI_RING numbers older. In a ring of 4, event 9 would go to
    // slot 1 and push out event 5. slot.seq lets readers tell which of them the slot holds.
    EventSlot &slot = ui->ring[next % WEBUI_RING];
    free(slot.text);
    slot.seq = next;
    slot.text = text;
    if (prompt)
        ui->prompt_event_seq = next;
    for (EventSubscriber *s = ui->subscribers; s; s = s->next)
        s->cond.notify_all();
    return next;
}

} // namespace

uint64_t webui_emit(WebUi *ui, const char *name, cJSON *obj)
{
    return emit(ui, name, obj, false);
}

uint64_t webui_emit_prompt(WebUi *ui, const char *name, cJSON *obj)
{
    return emit(ui, name, obj, true);
}

void webui_usage_json(cJSON *obj, const UsageTotals *u)
{
    // NULL gives the same set of fields with zero values, so clients need no special case.
    UsageTotals zero{};
    if (!u)
        u = &zero;
    cJSON_AddNumberToObject(obj, "requests", u->calls);
    cJSON_AddNumberToObject(obj, "prompt_tokens", u->prompt);
    cJSON_AddNumberToObject(obj, "completion_tokens", u->completion);
    cJSON_AddNumberToObject(obj, "cached_tokens", u->cached);
    cJSON_AddNumberToObject(obj, "cache_miss_tokens", u->cache_miss);
    cJSON_AddNumberToObject(obj, "cost", u->cost);
    cJSON_AddBoolToObject(obj, "priced", u->cost_known != 0);
    cJSON_AddStringToObject(obj, "currency", u->currency);
}

void webui_model_info_json(cJSON *obj, const char *provider, const char *model)
{
    ModelInfo info{};
    models_info(provider ? provider : "", model ? model : "", &info);
    char label[128];
    models_info_text(&info, label, sizeof label);
    cJSON_AddStringToObject(obj, "label", label);
    cJSON_AddNumberToObject(obj, "context", info.context);
    // Three answers are possible: a negative value means unknown and becomes null, 0 becomes
    // false, anything else true.
    if (info.vision < 0)
        cJSON_AddNullToObject(obj, "vision");
    else
        cJSON_AddBoolToObject(obj, "vision", info.vision != 0);
    cJSON_AddBoolToObject(obj, "reasoning", info.reasoning != 0);
    cJSON_AddStringToObject(obj, "source", info.source);
    if (info.has_price) {
        cJSON *p = cJSON_AddObjectToObject(obj, "price");
        if (p) {
            cJSON_AddStringToObject(p, "currency", info.price.currency);
            cJSON_AddNumberToObject(p, "miss", info.price.miss);
            cJSON_AddNumberToObject(p, "hit", info.price.hit);
            cJSON_AddNumberToObject(p, "out", info.price.out);
        }
    }
}

// Returns 1 with the key's origin in out, or 0 with "" when there is no key. For the configured
// provider the key in config decides: if it differs from the one the resolver finds, or none is
// found, the origin is "session". For another provider only the resolver's result counts.
int webui_key_source(const AgentConfig *config, const char *provider, char out[64])
{
    out[0] = 0;
    if (!config || !provider)
        return 0;
    char key[512];
    const char *source = nullptr;
    int found = cred_resolve_key(provider, key, sizeof key, &source) == 0 && key[0];
    int rc;
    if (strcmp(provider, config->provider) == 0) {
        if (!config->api_key[0]) {
            rc = 0;
        } else if (!found || strcmp(key, config->api_key) != 0) {
            snprintf(out, 64, "session");
            rc = 1;
        } else {
            snprintf(out, 64, "%s", source ? source : "saved");
            rc = 1;
        }
    } else if (!found) {
        rc = 0;
    } else {
        snprintf(out, 64, "%s", source ? source : "saved");
        rc = 1;
    }
    // All paths after the lookup meet here so that the key copy is wiped from the stack; a plain
    // memset on a buffer about to go out of scope could be optimized away.
    explicit_bzero(key, sizeof key);
    return rc;
}

// The caller holds session_mutex but not ui->mutex, which is locked here and is not recursive. The
// caller owns the returned tree; NULL means no agent or no memory.
cJSON *webui_state_json(WebUi *ui)
{
    if (!ui || !ui->agent)
        return nullptr;
    Agent *a = ui->agent;
    const AgentConfig *c = &a->config;
    JsonPtr o(cJSON_CreateObject());
    if (!o)
        return nullptr;
    cJSON *j = o.get();
    // A turn is claimed under session_mutex, which the caller holds: when no
    // turn runs now, none starts before the snapshot is done.
    bool busy;
    bool show_thinking;
    int32_t perm_timeout;
    WebUiTurnView view;
    {
        std::lock_guard<std::mutex> lk(ui->mutex);
        busy = ui->turn_running != 0;
        show_thinking = ui->show_thinking != 0;
        perm_timeout = ui->perm_timeout;
        if (busy)
            view = ui->turn_view;
    }
    // Without a turn the agent can be asked directly; during one, the copy of turn_view made above
    // stands in for its figures.
    if (!busy) {
        const char *own = agent_todo_text(a);
        view.todo = own ? own : "";
        agent_usage(a, &view.usage, &view.turn_usage);
        view.prompt_tokens = agent_prompt_tokens(a);
    }
    char name[256];
    agent_session_name(a, name, sizeof name);
    cJSON_AddStringToObject(j, "protocol", "kiv-webui/1");
    cJSON_AddStringToObject(j, "workspace", c->workspace);
    cJSON_AddStringToObject(j, "session", name);
    cJSON_AddStringToObject(j, "provider", c->provider);
    cJSON_AddStringToObject(j, "model", c->model);
    cJSON_AddStringToObject(j, "effort", c->effort);
    cJSON_AddStringToObject(j, "approval", settings_approval_name(c->approval));
    cJSON_AddStringToObject(j, "protocol_tools", agent_protocol_name(c->protocol));
    cJSON_AddBoolToObject(j, "plan_mode", c->plan_mode != 0);
    cJSON_AddBoolToObject(j, "show_thinking", show_thinking);
    cJSON_AddBoolToObject(j, "status_busy", busy);
    cJSON_AddStringToObject(j, "todo", view.todo.c_str());
    cJSON_AddNumberToObject(j, "context_tokens", view.prompt_tokens);
    cJSON_AddBoolToObject(j, "undo_available", agent_undo_count(a) > 0);
    cJSON *u = cJSON_AddObjectToObject(j, "usage");
    // A section that cannot be allocated is left out and the rest of the snapshot still goes out.
    if (u)
        webui_usage_json(u, &view.usage);
    cJSON *tu = cJSON_AddObjectToObject(j, "turn_usage");
    if (tu)
        webui_usage_json(tu, &view.turn_usage);
    cJSON_AddStringToObject(j, "api_base", c->api_base);
    char from[64];
    int key_set = webui_key_source(c, c->provider, from);
    cJSON_AddBoolToObject(j, "key_set", key_set != 0);
    cJSON_AddStringToObject(j, "key_from", from);
    cJSON *mi = cJSON_AddObjectToObject(j, "model_info");
    if (mi)
        webui_model_info_json(mi, c->provider, c->model);
    // "medium" is only a probe: what matters is whether any parameter comes back for this model.
    cJSON_AddBoolToObject(j, "effort_applies", models_effort_param(c->provider, c->model, "medium") != nullptr);
    cJSON_AddNumberToObject(j, "sees_images", agent_sees_images(a) ? 1 : 0);
    cJSON_AddNumberToObject(j, "max_steps", c->max_steps);
    cJSON_AddStringToObject(j, "tool_profile", tool_profile_name(c->tool_profile));
    cJSON_AddNumberToObject(j, "perm_timeout", perm_timeout > 0 ? perm_timeout : WEBUI_DEFAULT_PERM_TIMEOUT);
    cJSON *imgs = cJSON_AddArrayToObject(j, "pending_images");
    // A running turn has taken the pending images (and frees them).
    int n = busy ? 0 : agent_image_count(a);
    for (int i = 0; imgs && i < n; i++) {
        char d[160];
        if (agent_image_describe(a, i, d, sizeof d) == 0)
            cJSON_AddItemToArray(imgs, cJSON_CreateString(d));
    }
    // The running turn's last status message ("" when idle or none yet).
    cJSON_AddStringToObject(j, "status_text", busy ? view.status.c_str() : "");
    return o.release();
}

// Must not be called with session_mutex held, since it locks it. The lock is released before the
// event is sent out, and webui_emit takes over the tree.
uint64_t webui_emit_state(WebUi *ui)
{
    if (!ui)
        return 0;
    cJSON *s;
    {
        std::lock_guard<std::mutex> lk(ui->session_mutex);
        s = webui_state_json(ui);
    }
    return s ? webui_emit(ui, "state", s) : 0;
}

uint64_t webui_seq(WebUi *ui)
{
    std::lock_guard<std::mutex> lk(ui->mutex);
    return ui->seq;
}

// Has to run before the response is sent, because the header travels in its head. The largest
// 64-bit number has 20 digits, so it fits in v.
void webui_reply_seq(HttpConn *conn, uint64_t seq)
{
    char v[24];
    snprintf(v, sizeof v, "%llu", (unsigned long long)seq);
    http_request_add_header(http_request(conn), "X-Kiv-Seq", v);
}

int webui_get_state(HttpConn *conn, void *user)
{
    WebUi *ui = (WebUi *)user;
    cJSON *s;
    uint64_t seen;
    {
        std::lock_guard<std::mutex> session(ui->session_mutex);
        // Taken before the snapshot: it is at least as new as these events.
        seen = webui_seq(ui);
        // If event 42 arrives while the snapshot is built after seen was read as 41, a client
        // resuming from 41 receives 42 again instead of missing it.
        s = webui_state_json(ui);
    }
    if (!s)
        return http_send_error(conn, 500, "out of memory"), 1;
    webui_reply_seq(conn, seen);
    char *text = cJSON_PrintUnformatted(s);
    cJSON_Delete(s);
    if (!text)
        return http_send_error(conn, 500, "out of memory"), 1;
    // The response is written after session_mutex is released, so a slow client does not hold up
    // the session.
    http_send_json(conn, 200, text);
    cJSON_free(text);
    return 1;
}

// Occupies the connection's thread for as long as the stream lasts: it registers a subscriber,
// sends batches or pings until something ends the loop, then unlinks and deletes the subscriber.
int webui_get_events(HttpConn *conn, void *user)
{
    WebUi *ui = (WebUi *)user;
    HttpRequest *req = http_request(conn);
    uint64_t since = 0;
    char val[64];
    // An explicit since wins over the Last-Event-ID header, which browsers send by themselves when
    // they reconnect.
    if (http_query_param(req, "since", val, sizeof val) == 0)
        since = parse_u64(val);
    else if (req->last_event_id)
        since = parse_u64(req->last_event_id);

    EventSubscriber *sub = new (std::nothrow) EventSubscriber();
    if (!sub)
        return http_send_error(conn, 500, "out of memory"), 1;
    sub->ui = ui;
    sub->conn = conn;
    {
        // Counting, making room and linking happen under one lock, so two newcomers cannot both
        // take the last place.
        std::lock_guard<std::mutex> lk(ui->mutex);
        if (webui_subscriber_count_locked(ui) >= WEBUI_MAX_STREAMS) {
            // A reloaded page must get its stream: the oldest stream of the
            // same client gives way (its page reconnects and resumes from its
            // last event). Streams of other clients are never closed for it.
            EventSubscriber *oldest = nullptr;
            const char *peer = http_conn_peer(conn);
            for (EventSubscriber *s = ui->subscribers; s; s = s->next)
                if (!s->closing && strcmp(http_conn_peer(s->conn), peer) == 0)
                    oldest = s;     // the list is newest first
            if (!oldest) {
                delete sub;
                return http_send_error(conn, 503, "too many event streams"), 1;
            }
            // The flag takes the old stream out of the count right away, but its own thread still
            // unlinks and deletes it. Its conn is valid here because a handler cannot return
            // before unlinking under this mutex. The shutdown ends a send that may be blocked.
            oldest->closing = 1;
            oldest->cond.notify_all();
            http_conn_shutdown(oldest->conn);
        }
        // No position, or one beyond the newest event as after a server restart, means starting
        // with new events. An open prompt is the exception: if it was event 57 and seq is 60,
        // since becomes 56 and events 57 to 60 are replayed.
        if (since == 0 || since > ui->seq) {
            since = ui->seq;
            if (ui->prompt_event_seq > 0 && (ui->perm_pending || ui->ask_pending))
                since = ui->prompt_event_seq - 1;
        }
        // Limits a replay to what the ring can hold. With a ring of 256 and seq 1000 the floor is
        // 744, so the first event sent is 745, the oldest one kept.
        uint64_t floor = ui->seq > (uint64_t)WEBUI_RING ? ui->seq - WEBUI_RING : 0;
        if (since < floor)
            since = floor;
        sub->since = since;
        sub->next = ui->subscribers;
        ui->subscribers = sub;
    }
    HttpServer *server = http_conn_server(conn);
    static const char hello[] = ": kiv-agent webui\n\n";
    static const char ping[] = ": ping\n\n";
    // Lines starting with a colon are comments that event stream clients ignore; this one gets the
    // stream going before any event exists. The - 1 leaves out the terminating NUL.
    if (http_chunked_begin(conn, "text/event-stream; charset=utf-8") == 0 &&
        http_chunk_write(conn, hello, sizeof hello - 1) == 0) {
        for (;;) {
            if (http_server_stopping(server))
                break;
            StrBuf batch{};
            int quit;
            {
                // Events are copied under the lock and written after it is released, so a client
                // that reads slowly cannot block emit.
                std::lock_guard<std::mutex> lk(ui->mutex);
                quit = ui->quit || sub->closing;
                uint64_t oldest = ui->seq >= (uint64_t)WEBUI_RING ? ui->seq - (WEBUI_RING - 1) : 1;
                int taken = 0;
                // WEBUI_BATCH bounds how much is copied under one lock. What remains is taken on
                // the next pass, which follows a successful write without waiting.
                while (!quit && sub->since < ui->seq && taken < WEBUI_BATCH) {
                    uint64_t n = sub->since + 1;
                    sub->since = n;
                    const EventSlot &slot = ui->ring[n % WEBUI_RING];
                    // since has already moved on, so an event overwritten while this stream lagged
                    // is passed over instead of being looked for forever.
                    if (n < oldest || slot.seq != n || !slot.text)
                        continue;
                    // The id line is what a browser returns as Last-Event-ID; together with the
                    // stored text it forms one complete event.
                    sb_appendf(&batch, "id: %llu\n", (unsigned long long)n);
                    sb_append_str(&batch, slot.text);
                    taken++;
                }
            }
            if (quit) {
                sb_free(&batch);
                break;
            }
            if (batch.len > 0) {
                int rc = http_chunk_write(conn, batch.data, batch.len);
                sb_free(&batch);
                if (rc != 0)
                    break;
                continue;
            }
            sb_free(&batch);
            {
                std::unique_lock<std::mutex> lk(sub->mutex);
                // emit notifies without holding sub->mutex, so a wake-up can fall between the
                // check above and this wait. The one-second limit means such an event is only
                // delayed, and it also bounds how long a stop of the server goes unnoticed.
                sub->cond.wait_for(lk, std::chrono::seconds(1));
            }
            {
                std::lock_guard<std::mutex> lk(ui->mutex);
                // Tells a wake-up with news from a quiet second; the ping goes out only when there
                // is nothing to send.
                if (sub->since < ui->seq)
                    continue;
            }
            // Besides keeping the connection in use, the ping reveals a client that has gone: the
            // failed write ends the loop.
            if (http_chunk_write(conn, ping, sizeof ping - 1) != 0)
                break;
        }
    }
    {
        // Unlinking must come before the delete and under ui->mutex, since emit walks this list
        // and notifies each cond while holding it. Going through the address of the link treats
        // the head like any other entry.
        std::lock_guard<std::mutex> lk(ui->mutex);
        for (EventSubscriber **pp = &ui->subscribers; *pp; pp = &(*pp)->next) {
            if (*pp == sub) {
                *pp = sub->next;
                break;
            }
        }
    }
    delete sub;
    return 1;
}
