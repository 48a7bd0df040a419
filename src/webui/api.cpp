/*
 * Implements the JSON routes through which a browser drives the agent, and fills the route table
 * that binds them to one WebUi. A typical handler checks the request body, claims the change flag,
 * works on the agent, gives the flag back, emits an event or the new state, and then replies. The
 * flag keeps configuration and session changes apart from each other and from a running turn;
 * ui->mutex guards the flags and the pending prompts, and session_mutex keeps the history reader
 * away while the conversation is replaced. Once a claim has succeeded, each way out must release
 * it or hand it on to the turn.
 */
#include "webui/api.h"

#include <cjson/cJSON.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/agent.h"
#include "engine/attachments.h"
#include "engine/compact.h"
#include "engine/ctl.h"
#include "foundation/fixed_text.h"
#include "engine/models.h"
#include "engine/pricing.h"
#include "engine/provider_setup.h"
#include "engine/sessions.h"
#include "engine/settings.h"
#include "engine/transcript.h"
#include "engine/xml_calls.h"
#include "foundation/proc.h"
#include "foundation/sandbox.h"
#include "foundation/strbuf.h"
#include "foundation/thread.h"
#include "foundation/utf8.h"
#include "markdown/htmlfilter.h"
#include "tools/git_guard.h"
#include "tools/permissions.h"
#include "tools/registry.h"
#include "tools/tool.h"
#include "webui/state.h"
#include "webui/turn_thread.h"
#include "webui/webui.h"

#include "extensions/ext_load.h"
#include "extensions/mcp.h"
#include "extensions/plugins.h"
#include "extensions/skills.h"
#include "extensions/subagents.h"
#include "tools/json.h"

namespace {

// The default refusal texts: BUSY for handlers that need the agent idle, CHANGING for readers that
// only another change can block.
const char BUSY[] = "busy: wait for the running turn";
const char CHANGING[] = "another change is running";
const char SETTINGS_BUSY[] = "正在切换设置，稍后再试";

// Takes over obj and frees it on both paths. A null object and failed printing both end as a 500,
// so callers can pass on what they built without testing it. The constant result lets a handler
// finish with "return send_obj(...)".
int send_obj(HttpConn *conn, int status, cJSON *obj)
{
    JsonPtr holder(obj);
    char *text = obj ? cJSON_PrintUnformatted(obj) : nullptr;
    if (!text)
        return http_send_error(conn, 500, "out of memory"), 1;
    http_send_json(conn, status, text);
    cJSON_free(text);
    return 1;
}

// Tells every browser that the agent is on a new session now.
void announce_session(WebUi *ui, const char *id)
{
    // The event object is handed to webui_emit and not deleted here. The session event goes out
    // before the state, so a browser learns the new id first.
    cJSON *ev = cJSON_CreateObject();
    cJSON_AddStringToObject(ev, "id", id);
    webui_emit(ui, "session", ev);
    webui_emit_state(ui);
}

// Announces the new session and answers {"id": ID}.
int send_new_session(WebUi *ui, HttpConn *conn, const char *id)
{
    announce_session(ui, id);
    cJSON *o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "id", id);
    return send_obj(conn, 200, o);
}

// The default status is 200; a started turn passes 202, because the work goes on after the reply.
int send_ok(HttpConn *conn, int status = 200)
{
    http_send_json(conn, status, "{\"ok\":true}");
    return 1;
}

int send_err(HttpConn *conn, int status, const char *msg)
{
    http_send_error(conn, status, msg);
    return 1;
}

// The body as a JSON object; NULL for an empty body or anything else.
cJSON *body_object(HttpConn *conn)
{
    HttpRequest *r = http_request(conn);
    if (!r->body || r->body_len == 0)
        return nullptr;
    // The length is passed along, so parsing does not depend on a terminator after the body.
    cJSON *j = cJSON_ParseWithLength(r->body, (size_t)r->body_len);
    // Valid JSON that is an array, string or number is dropped as well. Callers can then look up
    // members at once and need to test only for null.
    if (j && !cJSON_IsObject(j)) {
        cJSON_Delete(j);
        return nullptr;
    }
    return j;
}

// Wipes a string member in place (keys never linger in freed memory).
void wipe_string(cJSON *item)
{
    // A null item or one of another type is ignored, so callers may pass an optional member
    // unchecked. explicit_bzero is used because a plain memset just before the memory is freed may
    // be optimised away.
    if (cJSON_IsString(item) && item->valuestring)
        explicit_bzero(item->valuestring, strlen(item->valuestring));
}

// changer: refuses while a turn or a change runs, else claims the change flag.
bool claim_changer(WebUi *ui, HttpConn *conn, const char *busy_text = BUSY)
{
    // The test and the claim happen under one lock. Of two requests arriving together, one gets
    // the flag and the other gets a 409, already sent here, so the caller just returns 1.
    std::lock_guard<std::mutex> lk(ui->mutex);
    if (ui->turn_running || ui->change_running) {
        http_send_error(conn, 409, busy_text);
        return false;
    }
    ui->change_running = 1;
    return true;
}

// reader: refuses while a change runs; hold = 1 claims the flag meanwhile.
// A reader that does not hold the flag takes its copy of the configuration
// here, under the same lock as the test: a change that starts after it
// writes the configuration without the mutex.
bool claim_reader(WebUi *ui, HttpConn *conn, bool hold, const char *busy_text = CHANGING,
                  AgentConfig *copy = nullptr)
{
    std::lock_guard<std::mutex> lk(ui->mutex);
    // turn_running is not tested, so readers also work during a turn. With hold set, the reader
    // shuts out changers and other readers until release.
    if (ui->change_running) {
        http_send_error(conn, 409, busy_text);
        return false;
    }
    if (hold)
        ui->change_running = 1;
    if (copy)
        *copy = ui->agent->config;
    return true;
}

// Clears the flag without checking who set it, so call it only after a successful claim. A path
// that forgets it leaves later claims answered with 409.
void release(WebUi *ui)
{
    std::lock_guard<std::mutex> lk(ui->mutex);
    ui->change_running = 0;
}

// Returns the whole structure by value, api_key included. ui->mutex is not recursive, so this must
// not be called while holding it.
AgentConfig config_copy(WebUi *ui)
{
    std::lock_guard<std::mutex> lk(ui->mutex);
    return ui->agent->config;
}

std::string session_name(WebUi *ui)
{
    // Asks the agent each time instead of keeping the name, since a session change can replace it.
    char name[256];
    agent_session_name(ui->agent, name, sizeof name);
    return name;
}

// A session name the browser may name: no path, no hidden file, and a
// transcript that exists.
bool session_name_ok(const char *workspace, const char *name)
{
    // Refusing a leading dot also rules out "." and "..", and refusing both slashes keeps the name
    // inside the session folder. At most 127 bytes pass, which fits the 128-byte name buffers used
    // in this code with their terminator.
    if (!name || !*name || name[0] == '.' || strchr(name, '/') || strchr(name, '\\') || strlen(name) > 127)
        return false;
    char path[4096];
    if (session_path_for(workspace, name, path, sizeof path) != 0)
        return false;
    // A directory or other special file with a fitting name does not count as a session.
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Cuts text at max bytes on a UTF-8 boundary; the kept length.
size_t utf8_cut(const char *text, size_t len, size_t max)
{
    // Text within the limit comes back whole, without a look at its last character. For two ASCII
    // letters followed by a three-byte character, a limit of 4 falls inside that character, so 2
    // is returned.
    if (len <= max)
        return len;
    return utf8_complete_len(text, max);
}

cJSON *string_n(const char *s, size_t n)
{
    // The input need not be terminated, hence the copy. Its bytes are then cleaned to valid UTF-8,
    // as JSON text requires; if that yields nothing, the raw copy is used. cJSON reads up to the
    // first zero byte, so the cleaned length is not needed.
    std::string copy(s, n);
    size_t clean_len = 0;
    char *clean = utf8_sanitize(copy.data(), copy.size(), &clean_len);
    cJSON *j = cJSON_CreateString(clean ? clean : copy.c_str());
    free(clean);
    return j;
}

// ---- history

struct SplitCalls {
    std::string prose;
    // After a successful split the array belongs to the caller; message_json moves it into its
    // reply object.
    cJSON *calls;
};

void split_on_event(const CtlEvent *ev, void *user)
{
    // Prose arrives in pieces and is joined. A call is recorded only at its end event, when its
    // id, name and arguments are at hand together.
    SplitCalls *s = (SplitCalls *)user;
    if (ev->type == CTL_EV_TEXT && ev->data) {
        s->prose.append(ev->data, ev->len);
    } else if (ev->type == CTL_EV_END && ev->call) {
        cJSON *c = cJSON_CreateObject();
        if (!c)
            return;
        cJSON_AddStringToObject(c, "id", ev->call->id);
        cJSON_AddStringToObject(c, "name", ev->call->name);
        cJSON *args = cJSON_AddObjectToObject(c, "args");
        // The test of args inside the condition skips the loop when the object could not be
        // created. An argument without a value becomes an empty string.
        for (int i = 0; args && i < ev->call->argc; i++)
            cJSON_AddStringToObject(args, ev->call->args[i].name,
                                    ev->call->args[i].value ? ev->call->args[i].value : "");
        cJSON_AddItemToArray(s->calls, c);
    }
}

// The prose and the calls of a text-protocol reply; false when it holds none.
bool split_text_calls(const char *content, uint32_t protocol, SplitCalls *out)
{
    out->calls = cJSON_CreateArray();
    if (!out->calls)
        return false;
    int rc;
    if (protocol == PROTO_XML) {
        XmlCallParser *p = xmlcall_parser_new(split_on_event, out);
        if (!p)
            return false;
        // The finish step runs only if feeding succeeded, and the parser is freed either way. The
        // other branch follows the same pattern for the other parser.
        rc = xmlcall_feed(p, content, strlen(content));
        if (rc == 0)
            rc = xmlcall_finish(p);
        xmlcall_parser_free(p);
    } else {
        CtlParser *p = ctl_parser_new(split_on_event, out);
        if (!p)
            return false;
        rc = ctl_parser_feed(p, content, strlen(content));
        if (rc == 0)
            rc = ctl_parser_finish(p);
        ctl_parser_free(p);
    }
    // A parse error and a reply without calls are treated alike: the partial result is thrown away
    // and the caller shows the content as ordinary text.
    if (rc != 0 || cJSON_GetArraySize(out->calls) == 0) {
        cJSON_Delete(out->calls);
        out->calls = nullptr;
        return false;
    }
    return true;
}

// A result of 0 is itself a protocol value, so found is what separates a stored protocol from
// missing or unreadable metadata.
uint32_t meta_protocol(const Message *m, bool *found)
{
    *found = false;
    if (!m->meta)
        return 0;
    JsonPtr meta(cJSON_Parse(m->meta));
    cJSON *p = meta ? cJSON_GetObjectItemCaseSensitive(meta.get(), "protocol") : nullptr;
    uint32_t proto = 0;
    if (cJSON_IsString(p) && agent_protocol_parse(p->valuestring, &proto) == 0)
        *found = true;
    return proto;
}

// Takes a stored tool result apart into output, exit code and a truncation mark. "result 7
// exit=2\nhello\nend" gives exit 2 and the output "hello". Content with neither known prefix is
// passed on whole with exit code 0.
void add_tool_result(cJSON *o, const char *content)
{
    const char *out = content;
    size_t out_len = strlen(content);
    int exit_code = 0;
    bool frame = strncmp(content, "result ", 7) == 0;
    if (frame || strncmp(content, "[tool ", 6) == 0) {
        const char *nl = strchr(content, '\n');
        size_t first_len = nl ? (size_t)(nl - content) : strlen(content);
        std::string first(content, first_len);
        // Only the first line is searched, so " exit=" within the tool's own output cannot change
        // the code. Without the mark the code stays 0.
        size_t at = first.find(" exit=");
        if (at != std::string::npos)
            exit_code = atoi(first.c_str() + at + 6);
        // A header with no newline has no body, so the output is empty instead of repeating the
        // header.
        if (!nl) {
            out_len = 0;
        } else {
            out = nl + 1;
            out_len = strlen(out);
            if (frame) {
                // Only a "result " frame has a closing "end" to remove. A body of just "end" is an
                // empty output. In "hello\nend", 9 bytes lose 4 and leave "hello"; an "end" that
                // merely finishes a longer word stays.
                if (out_len == 3 && strcmp(out, "end") == 0)
                    out_len = 0;
                else if (out_len >= 4 && strcmp(out + out_len - 4, "\nend") == 0)
                    out_len -= 4;
            }
        }
    }
    // truncated compares the kept length with the length after the frame was removed, so dropping
    // header and closing line does not count as a cut.
    size_t keep = utf8_cut(out, out_len, WEBUI_OUT_MAX);
    cJSON_AddItemToObject(o, "out", string_n(out, keep));
    cJSON_AddBoolToObject(o, "truncated", keep < out_len);
    cJSON_AddNumberToObject(o, "exit", exit_code);
}

// Turns one stored message into the object the browser draws. Assistant messages get their calls
// from the native tool_calls member or, failing that, from the text itself, plus HTML made from
// the prose. Other fields appear only when the message has them. Null means the first allocation
// failed, and the history handler then skips the message.
cJSON *message_json(const Message *m)
{
    cJSON *o = cJSON_CreateObject();
    if (!o)
        return nullptr;
    const char *content = m->content ? m->content : "";
    cJSON_AddStringToObject(o, "role", msg_role_name(m->role));
    cJSON_AddStringToObject(o, "content", content);
    if (m->role == MSG_ROLE_ASSISTANT) {
        bool native = false;
        if (m->tool_calls && m->tool_calls[0]) {
            // A stored call list counts as native only when it parses to an array with entries.
            // Otherwise the text protocol below gets its chance.
            JsonPtr tc(cJSON_Parse(m->tool_calls));
            if (cJSON_IsArray(tc.get()) && cJSON_GetArraySize(tc.get()) > 0) {
                native = true;
                cJSON *calls = cJSON_AddArrayToObject(o, "calls");
                cJSON *item;
                cJSON_ArrayForEach(item, tc.get())
                {
                    cJSON *c = cJSON_CreateObject();
                    cJSON *id = cJSON_GetObjectItemCaseSensitive(item, "id");
                    cJSON *fn = cJSON_GetObjectItemCaseSensitive(item, "function");
                    cJSON *name = fn ? cJSON_GetObjectItemCaseSensitive(fn, "name") : nullptr;
                    cJSON *args = fn ? cJSON_GetObjectItemCaseSensitive(fn, "arguments") : nullptr;
                    cJSON_AddStringToObject(c, "id", cJSON_IsString(id) ? id->valuestring : "");
                    cJSON_AddStringToObject(c, "name", cJSON_IsString(name) ? name->valuestring : "");
                    // The arguments are JSON text inside a JSON string, so they need a second
                    // parse. Anything that is not an object is replaced by an empty one, so the
                    // browser can rely on args being an object.
                    cJSON *parsed = cJSON_IsString(args) ? cJSON_Parse(args->valuestring) : nullptr;
                    if (!cJSON_IsObject(parsed)) {
                        cJSON_Delete(parsed);
                        parsed = cJSON_CreateObject();
                    }
                    cJSON_AddItemToObject(c, "args", parsed);
                    cJSON_AddItemToArray(calls, c);
                }
            }
        }
        std::string md = content;
        // Splitting depends on the protocol noted in the message's metadata, not on the current
        // setting, since the setting may have changed since the message was written.
        if (!native && content[0]) {
            bool found = false;
            uint32_t proto = meta_protocol(m, &found);
            SplitCalls split{};
            if (found && agent_protocol_is_text(proto) && split_text_calls(content, proto, &split)) {
                cJSON_AddStringToObject(o, "text", split.prose.c_str());
                cJSON_AddItemToObject(o, "calls", split.calls);
                // The HTML below is made from the prose alone, so the call markup does not show up
                // in the rendered answer. The content member still holds the full original.
                md = split.prose;
            }
        }
        // A reply made up of calls only has no prose left, and then no html member is added.
        char *html = md.empty() ? nullptr : mdhtml_from_markdown(md.data(), md.size());
        if (html && html[0])
            cJSON_AddStringToObject(o, "html", html);
        free(html);
    }
    bool is_result = msg_is_tool_result(m);
    if (is_result)
        add_tool_result(o, content);
    if (m->reasoning && m->reasoning[0])
        cJSON_AddStringToObject(o, "reasoning", m->reasoning);
    if (msg_is_note(m))
        cJSON_AddBoolToObject(o, "note", true);
    if (is_result)
        cJSON_AddBoolToObject(o, "tool_result", true);
    if (m->tool_call_id[0])
        cJSON_AddStringToObject(o, "tool_call_id", m->tool_call_id);
    if (m->tool_name[0])
        cJSON_AddStringToObject(o, "tool_name", m->tool_name);
    // The list is also passed on in its stored form under tool_calls, beside the simplified calls
    // array above. Text that does not parse is left out.
    if (m->tool_calls && m->tool_calls[0]) {
        cJSON *tc = cJSON_Parse(m->tool_calls);
        if (tc)
            cJSON_AddItemToObject(o, "tool_calls", tc);
    }
    if (m->attachment_count > 0) {
        cJSON *att = cJSON_AddArrayToObject(o, "attach");
        for (int i = 0; att && i < m->attachment_count; i++) {
            const Attachment *a = &m->attachments[i];
            cJSON *x = cJSON_CreateObject();
            cJSON_AddStringToObject(x, "name", a->name);
            cJSON_AddStringToObject(x, "mime", a->mime);
            cJSON_AddStringToObject(x, "rel", a->rel);
            cJSON_AddNumberToObject(x, "bytes", (double)a->bytes);
            cJSON_AddItemToArray(att, x);
        }
    }
    return o;
}

// Starts a turn for a route that holds the change flag (claimed = 1) or not.
int start_turn_reply(HttpConn *conn, WebUi *ui, const char *prompt, int claimed, int refused_status, bool with_text)
{
    char why[256];
    uint64_t announced = 0;
    // On failure why holds the reason for the reply; on success announced receives the sequence
    // number that goes out with it.
    if (webui_start_turn(ui, prompt, claimed, why, sizeof why, &announced) != 0) {
        // A refused turn must give back the caller's claim here, because callers return straight
        // after this. On success the flag is left alone: the claim was passed to webui_start_turn
        // through claimed.
        if (claimed)
            release(ui);
        return send_err(conn, refused_status, why);
    }
    // The number has to be attached before the reply is sent.
    webui_reply_seq(conn, announced);
    if (!with_text)
        return send_ok(conn, 202);
    cJSON *o = cJSON_CreateObject();
    cJSON_AddBoolToObject(o, "ok", true);
    cJSON_AddStringToObject(o, "text", prompt);
    return send_obj(conn, 202, o);
}

// Extensions are loaded for one configuration; a reload unloads first so
// nothing is registered twice.
void extensions_reload(const AgentConfig *cfg, char *report, size_t cap)
{
    ext_unload_all();
    ext_load_all(cfg, report, cap);
}

// Reloads the extensions for the live configuration, gives up the change
// flag and answers with the trust state and the report.
int reload_reply(HttpConn *conn, WebUi *ui)
{
    char report[256];
    // The reload and the reading of the trust state both use the live configuration, so they run
    // while the flag is held. Only the reply is built after the release, from local copies.
    extensions_reload(&ui->agent->config, report, sizeof report);
    int trusted = settings_workspace_trusted(ui->agent->config.workspace);
    release(ui);
    cJSON *o = cJSON_CreateObject();
    cJSON_AddBoolToObject(o, "ok", true);
    cJSON_AddBoolToObject(o, "trusted", trusted != 0);
    cJSON_AddStringToObject(o, "report", report);
    return send_obj(conn, 200, o);
}

// Any state without a case of its own is reported as "off".
const char *mcp_state_name(int32_t state)
{
    switch (state) {
    case MCP_STATE_STARTING: return "starting";
    case MCP_STATE_READY: return "ready";
    case MCP_STATE_FAILED: return "failed";
    case MCP_STATE_EXITED: return "exited";
    default: return "off";
    }
}

} // namespace

// ---- turn and prompts

int webui_post_turn(HttpConn *conn, void *user)
{
    WebUi *ui = (WebUi *)user;
    JsonPtr body(body_object(conn));
    cJSON *text = body ? cJSON_GetObjectItemCaseSensitive(body.get(), "text") : nullptr;
    // cJSON_IsString is false for null, so a missing body, a missing member and a wrong type share
    // this answer. An empty string passes and is left to webui_start_turn to judge.
    if (!cJSON_IsString(text))
        return send_err(conn, 400, "expected {\"text\": \"...\"}");
    return start_turn_reply(conn, ui, text->valuestring, 0, 409, false);
}

int webui_post_retry(HttpConn *conn, void *user)
{
    WebUi *ui = (WebUi *)user;
    JsonPtr body(body_object(conn));
    cJSON *text = body ? cJSON_GetObjectItemCaseSensitive(body.get(), "text") : nullptr;
    // Leaving text out means repeating the old prompt. If it is present it must be a non-empty
    // string, as it replaces that prompt.
    if (text && !(cJSON_IsString(text) && text->valuestring[0]))
        return send_err(conn, 400, "text 不能为空");
    if (!claim_changer(ui, conn))
        return 1;
    // Keep the conversation so that a retry whose turn cannot start puts it back.
    Transcript *t = agent_transcript(ui->agent);
    std::vector<Message> saved;
    bool saved_ok = true;
    if (t) {
        // The transcript lock is held for the whole copy so that the count and the messages belong
        // together. It is dropped before agent_retry_pop changes the conversation.
        transcript_lock(t);
        int n = transcript_count(t);
        saved.resize((size_t)n);
        for (int i = 0; i < n && saved_ok; i++)
            saved_ok = msg_copy(&saved[(size_t)i], transcript_get(t, i)) == 0;
        transcript_unlock(t);
    }
    // Each exit after this point has to free the copied messages, because the vector releases only
    // its own storage and not what the messages own.
    auto free_saved = [&] {
        for (Message &m : saved)
            msg_free(&m);
    };
    if (!saved_ok) {
        free_saved();
        release(ui);
        return send_err(conn, 500, "out of memory");
    }
    // From here on the conversation is changed, so a later failure has to restore it from saved.
    char *popped = agent_retry_pop(ui->agent);
    if (!popped) {
        free_saved();
        release(ui);
        return send_err(conn, 409, "nothing to retry");
    }
    // An edited text wins over the popped prompt. The prompt is copied into a string so that the
    // popped buffer can be freed before the turn starts.
    std::string prompt = text ? text->valuestring : popped;
    free(popped);
    char why[256];
    uint64_t announced = 0;
    if (webui_start_turn(ui, prompt.c_str(), 1, why, sizeof why, &announced) != 0) {
        // The old conversation goes back while the flag is still held, so no other change can slip
        // in between. The state is emitted only after the release, so browsers see the flag
        // cleared.
        if (t)
            transcript_replace(t, saved.data(), (int)saved.size());
        free_saved();
        release(ui);
        webui_emit_state(ui);
        return send_err(conn, 500, why);
    }
    free_saved();
    webui_reply_seq(conn, announced);
    cJSON *o = cJSON_CreateObject();
    cJSON_AddBoolToObject(o, "ok", true);
    cJSON_AddStringToObject(o, "text", prompt.c_str());
    return send_obj(conn, 202, o);
}

int webui_post_init(HttpConn *conn, void *user)
{
    WebUi *ui = (WebUi *)user;
    // No claim is made beforehand (claimed = 0), so webui_start_turn has to decide whether a turn
    // may run. The prompt is sent back because the browser did not write it.
    return start_turn_reply(conn, ui, skill_init_prompt(), 0, 409, true);
}

int webui_post_skill(HttpConn *conn, void *user)
{
    WebUi *ui = (WebUi *)user;
    JsonPtr body(body_object(conn));
    cJSON *name = body ? cJSON_GetObjectItemCaseSensitive(body.get(), "name") : nullptr;
    cJSON *task = body ? cJSON_GetObjectItemCaseSensitive(body.get(), "task") : nullptr;
    // The task may be left out, but if present it must be a string. Names longer than 63 bytes are
    // refused instead of being cut to a different name.
    if (!cJSON_IsString(name) || !name->valuestring[0] || strlen(name->valuestring) > 63 ||
        (task && !cJSON_IsString(task)))
        return send_err(conn, 400, "需要 {\"name\": \"skill 名\", \"task\": 可选}");
    // The claim is taken before the skill is looked up and then goes to start_turn_reply with
    // claimed = 1. This way the workspace cannot change between building the prompt and starting
    // the turn.
    if (!claim_changer(ui, conn))
        return 1;
    AgentConfig cfg = config_copy(ui);
    char *prompt = skill_use_prompt(cfg.workspace, name->valuestring, task ? task->valuestring : "");
    if (!prompt) {
        release(ui);
        return send_err(conn, 404, "no such skill");
    }
    // The copy lets the heap prompt be freed before the call that also sends the reply.
    std::string p = prompt;
    free(prompt);
    return start_turn_reply(conn, ui, p.c_str(), 1, 500, true);
}

int webui_post_cancel(HttpConn *conn, void *user)
{
    WebUi *ui = (WebUi *)user;
    // No claim is made, since cancelling has to work while a turn runs. The agent is told first;
    // then a prompt still waiting for an answer is settled, so that the turn thread wakes up
    // instead of waiting for a browser.
    agent_cancel(ui->agent);
    {
        std::lock_guard<std::mutex> lk(ui->mutex);
        // A negative value means not answered yet. An answer that has already been given is kept,
        // and likewise for the question below.
        if (ui->perm_pending && ui->perm_answer < 0)
            ui->perm_answer = 0;
        if (ui->ask_pending && ui->ask_state == 0)
            ui->ask_state = -1;
        ui->cond.notify_all();
    }
    return send_ok(conn);
}

int webui_post_permission(HttpConn *conn, void *user)
{
    WebUi *ui = (WebUi *)user;
    JsonPtr body(body_object(conn));
    cJSON *id = body ? cJSON_GetObjectItemCaseSensitive(body.get(), "id") : nullptr;
    cJSON *answer = body ? cJSON_GetObjectItemCaseSensitive(body.get(), "answer") : nullptr;
    // Accepts the whole numbers 0 to 3. An answer of 2 passes, while 2.5 becomes 2 after the cast
    // and no longer matches. The range is tested first, so the cast to int cannot overflow.
    if (cJSON_IsNumber(id) && cJSON_IsNumber(answer) && answer->valuedouble >= 0 && answer->valuedouble <= 3 &&
        answer->valuedouble == (double)(int)answer->valuedouble) {
        bool answered = false;
        uint64_t seq = 0;
        {
            std::lock_guard<std::mutex> lk(ui->mutex);
            // The id ties the answer to the request the browser was showing. A late click from
            // another tab, or a second click, finds another id or an answer already set and gets
            // the 409.
            if (ui->perm_pending && (double)ui->perm_id == id->valuedouble && ui->perm_answer < 0) {
                ui->perm_answer = (int)answer->valuedouble;
                ui->cond.notify_all();
                answered = true;
                // The sequence number is read under the lock, but the reply is sent after it is
                // dropped, so a slow connection does not hold up the turn thread.
                seq = ui->seq;
            }
        }
        if (answered) {
            webui_reply_seq(conn, seq);
            return send_ok(conn);
        }
    }
    return send_err(conn, 409, "no such permission request");
}

int webui_post_ask_user(HttpConn *conn, void *user)
{
    WebUi *ui = (WebUi *)user;
    JsonPtr body(body_object(conn));
    cJSON *id = body ? cJSON_GetObjectItemCaseSensitive(body.get(), "id") : nullptr;
    cJSON *text = body ? cJSON_GetObjectItemCaseSensitive(body.get(), "text") : nullptr;
    cJSON *dismiss = body ? cJSON_GetObjectItemCaseSensitive(body.get(), "dismiss") : nullptr;
    if (cJSON_IsNumber(id)) {
        std::lock_guard<std::mutex> lk(ui->mutex);
        if (ui->ask_pending && (double)ui->ask_id == id->valuedouble && ui->ask_state == 0) {
            const char *t = cJSON_IsString(text) ? text->valuestring : "";
            // Long answers are cut on a character boundary with one byte kept for the terminator.
            // Without a text member the answer is the empty string.
            size_t keep = utf8_cut(t, strlen(t), sizeof ui->ask_answer - 1);
            memcpy(ui->ask_answer, t, keep);
            ui->ask_answer[keep] = 0;
            // The state is set after the text and under the same lock, so a woken waiter finds the
            // complete answer. A true dismiss wins even if text was sent along.
            ui->ask_state = cJSON_IsTrue(dismiss) ? -1 : 1;
            ui->cond.notify_all();
            return send_ok(conn);
        }
    }
    return send_err(conn, 409, "no such question");
}

int webui_post_quit(HttpConn *conn, void *user)
{
    WebUi *ui = (WebUi *)user;
    {
        std::lock_guard<std::mutex> lk(ui->mutex);
        // Only raises the flag and wakes the waiters. The shutdown itself happens elsewhere, which
        // leaves time to send this reply.
        ui->quit = 1;
        ui->cond.notify_all();
    }
    return send_ok(conn);
}

// ---- state and history

int webui_get_session(HttpConn *conn, void *user)
{
    WebUi *ui = (WebUi *)user;
    char v[32];
    long from = 0;
    // from is the index of the first message wanted, so a browser can fetch just what it lacks.
    // Text that is no number reads as 0, a negative number is raised to 0, and an index past the
    // end gives an empty list.
    if (http_query_param(http_request(conn), "from", v, sizeof v) == 0)
        from = strtol(v, nullptr, 10);
    if (from < 0)
        from = 0;
    JsonPtr o(cJSON_CreateObject());
    cJSON *msgs = o ? cJSON_AddArrayToObject(o.get(), "messages") : nullptr;
    if (!msgs)
        return send_err(conn, 500, "out of memory");
    // session_mutex keeps the agent from changing sessions while the history is read, and the
    // transcript lock keeps the messages still. They are taken in this order.
    std::lock_guard<std::mutex> session(ui->session_mutex);
    Transcript *t = agent_transcript(ui->agent);
    if (t) {
        transcript_lock(t);
        int n = transcript_count(t);
        for (long i = from; i < n; i++) {
            cJSON *m = message_json(transcript_get(t, (int)i));
            if (m)
                cJSON_AddItemToArray(msgs, m);
        }
        transcript_unlock(t);
    }
    // release() gives up ownership, because send_obj frees the object itself.
    return send_obj(conn, 200, o.release());
}

int webui_get_sessions(HttpConn *conn, void *user)
{
    WebUi *ui = (WebUi *)user;
    AgentConfig cfg = config_copy(ui);
    char current[256] = {0};
    // If no current session can be read, an empty string is reported and the list is still sent.
    if (session_get_current(cfg.workspace, current, sizeof current) != 0)
        current[0] = 0;
    std::vector<char[128]> names(200);
    int n = session_list(cfg.workspace, names.data(), 200);
    cJSON *o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "current", current);
    cJSON *arr = cJSON_AddArrayToObject(o, "sessions");
    for (int i = 0; arr && i < n; i++) {
        SessionInfo info{};
        // A session whose details cannot be read is left out, without failing the whole list.
        if (session_info(cfg.workspace, names[(size_t)i], &info) != 0)
            continue;
        cJSON *s = cJSON_CreateObject();
        cJSON_AddStringToObject(s, "id", info.name[0] ? info.name : names[(size_t)i]);
        // An untitled session shows its preview text as the title.
        cJSON_AddStringToObject(s, "title", info.title[0] ? info.title : info.preview);
        cJSON_AddNumberToObject(s, "messages", info.count);
        cJSON_AddNumberToObject(s, "mtime", (double)info.mtime);
        cJSON_AddItemToArray(arr, s);
    }
    return send_obj(conn, 200, o);
}

int webui_get_export(HttpConn *conn, void *user)
{
    WebUi *ui = (WebUi *)user;
    // The flag is held while the text is built, so the session cannot change between reading its
    // name, its title and its messages. A running turn does not block the export.
    if (!claim_reader(ui, conn, true))
        return 1;
    AgentConfig cfg = config_copy(ui);
    std::string name = session_name(ui);
    SessionInfo info{};
    std::string title = name;
    if (session_info(cfg.workspace, name.c_str(), &info) == 0)
        title = info.title[0] ? info.title : info.preview[0] ? info.preview : name;
    char *md = export_markdown(agent_transcript(ui->agent), title.c_str(), name.c_str(), cfg.model);
    // The Markdown is a heap string of its own by now, so other changes need not wait for the
    // sending.
    release(ui);
    if (!md)
        return send_err(conn, 500, "out of memory");
    http_send_text(conn, 200, "text/markdown; charset=utf-8", md);
    free(md);
    return 1;
}

// ---- sessions

int webui_post_sessions_new(HttpConn *conn, void *user)
{
    WebUi *ui = (WebUi *)user;
    if (!claim_changer(ui, conn))
        return 1;
    char id[128];
    int rc;
    {
        // The change flag alone would not keep webui_get_session out, since that handler does not
        // test it. This lock does.
        std::lock_guard<std::mutex> session(ui->session_mutex);
        rc = agent_new_session(ui->agent, id, sizeof id);
    }
    release(ui);
    if (rc != 0)
        return send_err(conn, 500, "cannot start a session");
    return send_new_session(ui, conn, id);
}

int webui_post_sessions_switch(HttpConn *conn, void *user)
{
    WebUi *ui = (WebUi *)user;
    JsonPtr body(body_object(conn));
    cJSON *id = body ? cJSON_GetObjectItemCaseSensitive(body.get(), "id") : nullptr;
    // The claim comes before the id is checked, so a busy agent answers 409 even for a bad id. A
    // missing id, an unknown one and a failed switch all end as 404.
    if (!claim_changer(ui, conn))
        return 1;
    bool ok;
    {
        std::lock_guard<std::mutex> session(ui->session_mutex);
        // The order of the tests matters: valuestring is read only once the type is known, and the
        // agent is called only with a name that has passed the check.
        ok = cJSON_IsString(id) && session_name_ok(ui->agent->config.workspace, id->valuestring) &&
             agent_switch_session(ui->agent, id->valuestring) == 0;
    }
    release(ui);
    if (!ok)
        return send_err(conn, 404, "no such session");
    webui_emit_state(ui);
    return send_ok(conn);
}

int webui_post_sessions_rename(HttpConn *conn, void *user)
{
    WebUi *ui = (WebUi *)user;
    JsonPtr body(body_object(conn));
    cJSON *title = body ? cJSON_GetObjectItemCaseSensitive(body.get(), "title") : nullptr;
    cJSON *id = body ? cJSON_GetObjectItemCaseSensitive(body.get(), "id") : nullptr;
    if (!cJSON_IsString(title) || (id && !cJSON_IsString(id)))
        return send_err(conn, 400, "需要 {\"title\": \"…\", \"id\": 可选}");
    // A reader's claim is enough here, so a session can be renamed during a turn. Holding the flag
    // still keeps the current session from changing under the lookup.
    if (!claim_reader(ui, conn, true))
        return 1;
    AgentConfig cfg = config_copy(ui);
    // A missing or empty id means the current session.
    std::string name = id && id->valuestring[0] ? id->valuestring : session_name(ui);
    // Titles keep at most 120 bytes, cut on a character boundary, so a title in a multi-byte
    // script holds fewer characters.
    std::string t(title->valuestring, utf8_cut(title->valuestring, strlen(title->valuestring), 120));
    SessionInfo info{};
    // The outcome is gathered in status and msg so that a single release serves success and both
    // failures.
    int status = 200;
    const char *msg = nullptr;
    if (!session_name_ok(cfg.workspace, name.c_str()) || session_info(cfg.workspace, name.c_str(), &info) != 0) {
        status = 404;
        msg = "no such session";
    } else if (session_set_title(cfg.workspace, name.c_str(), t.c_str()) != 0) {
        status = 500;
        msg = "cannot set the title";
    }
    release(ui);
    if (msg)
        return send_err(conn, status, msg);
    return send_ok(conn);
}

int webui_post_sessions_delete(HttpConn *conn, void *user)
{
    WebUi *ui = (WebUi *)user;
    JsonPtr body(body_object(conn));
    cJSON *id = body ? cJSON_GetObjectItemCaseSensitive(body.get(), "id") : nullptr;
    if (!cJSON_IsString(id) || !id->valuestring[0])
        return send_err(conn, 400, "需要 {\"id\": \"…\"}");
    if (!claim_changer(ui, conn))
        return 1;
    std::string name(id->valuestring, strnlen(id->valuestring, 127));
    // Points into the live configuration instead of copying it. That holds as long as the flag is
    // held, because other handlers need the flag to change the workspace.
    const char *ws = ui->agent->config.workspace;
    SessionInfo info{};
    if (!session_name_ok(ws, name.c_str()) || session_info(ws, name.c_str(), &info) != 0) {
        release(ui);
        return send_err(conn, 404, "no such session");
    }
    // The session in use cannot simply be removed from under the agent. It first moves to a fresh
    // one, and only then is the old one deleted. If no fresh one can be made, nothing is deleted.
    if (name == session_name(ui)) {
        char fresh[128];
        int made;
        {
            std::lock_guard<std::mutex> session(ui->session_mutex);
            made = agent_new_session(ui->agent, fresh, sizeof fresh);
        }
        if (made != 0) {
            release(ui);
            return send_err(conn, 500, "cannot start a session");
        }
        // Browsers are told at once, before the deletion, since the move stands even if the
        // deletion then fails.
        announce_session(ui, fresh);
    }
    int rc = session_delete(ws, name.c_str());
    // Read before the release, so the reply names the session this request left behind and not one
    // chosen by a later change.
    std::string current = session_name(ui);
    release(ui);
    if (rc != 0)
        return send_err(conn, 500, "cannot delete the session");
    cJSON *o = cJSON_CreateObject();
    cJSON_AddBoolToObject(o, "ok", true);
    cJSON_AddStringToObject(o, "current", current.c_str());
    return send_obj(conn, 200, o);
}

// ---- diff

int webui_get_diff(HttpConn *conn, void *user)
{
    WebUi *ui = (WebUi *)user;
    char path[1024] = {0};
    http_query_param(http_request(conn), "path", path, sizeof path);
    AgentConfig cfg;
    // The copy is taken without holding the flag, because the git commands below may run for
    // seconds and should not block changes meanwhile.
    if (!claim_reader(ui, conn, false, CHANGING, &cfg))
        return 1;
    explicit_bzero(cfg.api_key, sizeof cfg.api_key);
    std::string ws = cfg.workspace;
    // Nothing the workspace's git files name runs for the view.
    GitGuardEnv genv{};
    char why[256];
    // The guard supplies the environment for both git commands. If it refuses, rc becomes -1 below
    // and git is not started at all.
    bool guarded = git_guard_prepare(ws.c_str(), "git status", &genv, why, sizeof why) == 0;
    // Limits each git run to 10 seconds. Both ways out of this handler set the value back to 0.
    shell_set_timeout(10);
    ProcOutput st{};
    const char *status_argv[] = {"git", "status", "--short", "--untracked-files=all", nullptr};
    int rc = guarded ? proc_run_capture(ws.c_str(), status_argv, 65536, &st, nullptr, genv.vars) : -1;
    cJSON *o = cJSON_CreateObject();
    // A folder that is no repository is an ordinary case, so the answer is a 200 with git = false
    // and not an error. A refusal by the guard and a git that cannot be run look the same to the
    // browser.
    if (rc != 0 || st.exit_code != 0) {
        git_guard_env_free(&genv);
        shell_set_timeout(0);
        proc_output_free(&st);
        cJSON_AddBoolToObject(o, "git", false);
        cJSON_AddStringToObject(o, "path", path);
        return send_obj(conn, 200, o);
    }
    // --no-ext-diff and --no-textconv keep git from starting helper programs named in its
    // configuration. After "--" a path beginning with a dash is taken as a path and not as an
    // option.
    std::vector<const char *> argv = {"git", "--no-pager", "diff", "--no-color", "--no-ext-diff", "--no-textconv", "--"};
    // With an empty path git compares the whole working tree.
    if (path[0])
        argv.push_back(path);
    argv.push_back(nullptr);
    ProcOutput df{};
    int drc = proc_run_capture(ws.c_str(), argv.data(), 524288, &df, nullptr, genv.vars);
    git_guard_env_free(&genv);
    shell_set_timeout(0);
    cJSON_AddBoolToObject(o, "git", true);
    cJSON_AddStringToObject(o, "path", path);
    cJSON *files = cJSON_AddArrayToObject(o, "files");
    const char *p = st.data ? st.data : "";
    while (*p) {
        const char *nl = strchr(p, '\n');
        size_t n = nl ? (size_t)(nl - p) : strlen(p);
        // A short status line has two status characters, a space and the path: " M src/a.c" gives
        // the status " M" and the path "src/a.c". Lines of three bytes or fewer have no path and
        // are skipped.
        if (n > 3) {
            cJSON *f = cJSON_CreateObject();
            cJSON_AddItemToObject(f, "status", string_n(p, 2));
            // Paths are kept to 1023 bytes, the longest that fits the path buffer of this handler
            // when the browser sends one back.
            size_t pl = n - 3 > 1023 ? utf8_cut(p + 3, n - 3, 1023) : n - 3;
            cJSON_AddItemToObject(f, "path", string_n(p + 3, pl));
            cJSON_AddItemToArray(files, f);
        }
        if (!nl)
            break;
        p = nl + 1;
    }
    // If the diff fails after the status worked, the file list is still sent with an empty diff.
    const char *dtext = drc == 0 && df.data ? df.data : "";
    size_t dlen = drc == 0 ? (size_t)df.len : 0;
    // The output counts as cut when it fills the capture limit or contains the marker line for
    // truncated output.
    bool truncated = dlen >= 524288 || (dtext && strstr(dtext, "\n...(output truncated)\n"));
    cJSON_AddItemToObject(o, "diff", string_n(dtext, utf8_cut(dtext, dlen, dlen)));
    cJSON_AddBoolToObject(o, "truncated", truncated);
    // Exit codes 0 and 1 are git's normal results for a diff, so only others are passed on.
    if (drc == 0 && df.exit_code != 0 && df.exit_code != 1)
        cJSON_AddNumberToObject(o, "exit", df.exit_code);
    proc_output_free(&st);
    proc_output_free(&df);
    return send_obj(conn, 200, o);
}

// ---- configuration

int webui_get_settings(HttpConn *conn, void *user)
{
    WebUi *ui = (WebUi *)user;
    // The flag is held until the tool list is complete, because an extension reload could change
    // the registry during the loop.
    if (!claim_reader(ui, conn, true, SETTINGS_BUSY))
        return 1;
    AgentConfig cfg = config_copy(ui);
    explicit_bzero(cfg.api_key, sizeof cfg.api_key);
    cJSON *o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "protocol", agent_protocol_name(cfg.protocol));
    cJSON *protos = cJSON_AddArrayToObject(o, "protocols");
    // The loop relies on the protocol values being consecutive from 0 with PROTO_XML as the last.
    // A protocol added after it would not be listed.
    for (uint32_t i = 0; i <= PROTO_XML; i++)
        cJSON_AddItemToArray(protos, cJSON_CreateString(agent_protocol_name(i)));
    cJSON_AddNumberToObject(o, "max_steps", cfg.max_steps);
    cJSON_AddStringToObject(o, "tool_profile", tool_profile_name(cfg.tool_profile));
    cJSON *profiles = cJSON_AddArrayToObject(o, "profiles");
    cJSON_AddItemToArray(profiles, cJSON_CreateString("default"));
    cJSON_AddItemToArray(profiles, cJSON_CreateString("minimal"));
    cJSON *confirm = cJSON_AddObjectToObject(o, "confirm");
    cJSON_AddBoolToObject(confirm, "shell", cfg.confirm_shell != 0);
    cJSON_AddBoolToObject(confirm, "write", cfg.confirm_write != 0);
    cJSON_AddBoolToObject(confirm, "net", cfg.confirm_net != 0);
    cJSON_AddStringToObject(o, "approval", settings_approval_name(cfg.approval));
    cJSON *tools = cJSON_AddArrayToObject(o, "tools");
    int n = tool_count();
    for (int i = 0; i < n; i++) {
        const ToolDef *d = tool_at(i);
        if (!d || !d->name)
            continue;
        cJSON *t = cJSON_CreateObject();
        cJSON_AddStringToObject(t, "name", d->name);
        cJSON_AddStringToObject(t, "perm", tool_kind_name(d->kind));
        // on and off come from two separate checks: whether the tool is enabled under this
        // configuration, and whether it is switched off by name.
        cJSON_AddBoolToObject(t, "on", tool_is_enabled(&cfg, d) != 0);
        cJSON_AddBoolToObject(t, "off", tool_is_disabled(&cfg, d->name) != 0);
        const char *desc = d->description ? d->description : "";
        // Keeps the description up to its first full stop or line break, at most 159 bytes: "Read
        // a file. Large ones are cut." becomes "Read a file".
        size_t dl = strcspn(desc, ".\n");
        cJSON_AddItemToObject(t, "desc", string_n(desc, utf8_cut(desc, dl, 159)));
        if (d->owner && d->owner[0])
            cJSON_AddStringToObject(t, "owner", d->owner);
        cJSON_AddItemToArray(tools, t);
    }
    // The sandbox part below does not use the configuration, so the flag can be given back first.
    release(ui);
    cJSON *sb = cJSON_AddObjectToObject(o, "sandbox");
    int kind = sandbox_kind();
    cJSON_AddStringToObject(sb, "kind", sandbox_kind_name(kind));
    cJSON_AddBoolToObject(sb, "active", kind != SANDBOX_NONE);
    char *labels = sandbox_labels_list();
    if (labels && labels[0])
        cJSON_AddStringToObject(sb, "labels", labels);
    free(labels);
    return send_obj(conn, 200, o);
}

int webui_post_settings(HttpConn *conn, void *user)
{
    WebUi *ui = (WebUi *)user;
    JsonPtr body(body_object(conn));
    // Each field is optional, but all of them are checked before the claim and before the first
    // write. One bad value thus refuses the whole request and leaves the settings as they were.
    if (!body)
        return send_err(conn, 400, "expected a JSON object");
    cJSON *b = body.get();
    cJSON *protocol = cJSON_GetObjectItemCaseSensitive(b, "protocol");
    cJSON *max_steps = cJSON_GetObjectItemCaseSensitive(b, "max_steps");
    cJSON *profile = cJSON_GetObjectItemCaseSensitive(b, "tool_profile");
    cJSON *tools = cJSON_GetObjectItemCaseSensitive(b, "tools");
    cJSON *confirm = cJSON_GetObjectItemCaseSensitive(b, "confirm");
    uint32_t proto = 0;
    int32_t prof = 0;
    if (protocol && !(cJSON_IsString(protocol) && agent_protocol_parse(protocol->valuestring, &proto) == 0))
        return send_err(conn, 400, "未知的工具协议");
    // A fraction within the range is accepted and loses its fractional part when stored: 12.7
    // becomes 12.
    if (max_steps && !(cJSON_IsNumber(max_steps) && max_steps->valuedouble >= 1 && max_steps->valuedouble <= 1000))
        return send_err(conn, 400, "max_steps 要在 1 到 1000 之间");
    if (profile && !(cJSON_IsString(profile) && tool_profile_parse(profile->valuestring, &prof) == 0))
        return send_err(conn, 400, "未知的工具集（default 或 minimal）");
    if (tools && !cJSON_IsObject(tools))
        return send_err(conn, 400, "tools 要是 {\"名字\": true/false}");
    if (confirm && !cJSON_IsObject(confirm))
        return send_err(conn, 400, "confirm 要是 {shell, write, net}");
    cJSON *item;
    char msg[200];
    // The loop macro does nothing for a null object, so a missing tools member needs no test of
    // its own.
    cJSON_ArrayForEach(item, tools)
    {
        if (!cJSON_IsBool(item) || !item->string || !tool_find(item->string)) {
            snprintf(msg, sizeof msg, "未知的工具或取值：%.80s", item->string ? item->string : "");
            return send_err(conn, 400, msg);
        }
    }
    cJSON_ArrayForEach(item, confirm)
    {
        const char *k = item->string ? item->string : "";
        // Only the three known switches pass. The code that applies them further down depends on
        // this.
        if (!cJSON_IsBool(item) || (strcmp(k, "shell") != 0 && strcmp(k, "write") != 0 && strcmp(k, "net") != 0)) {
            snprintf(msg, sizeof msg, "未知的确认项：%.80s", k);
            return send_err(conn, 400, msg);
        }
    }
    if (!claim_changer(ui, conn))
        return 1;
    // The fields are written without ui->mutex; it is the change flag that keeps turns and the
    // flag-testing readers away meanwhile.
    AgentConfig *c = &ui->agent->config;
    if (protocol)
        c->protocol = proto;
    if (profile)
        c->tool_profile = prof;
    if (max_steps)
        c->max_steps = (int32_t)max_steps->valuedouble;
    cJSON_ArrayForEach(item, tools)
    {
        // The browser sends true for "on" while the function takes "disabled", so the value is
        // turned round: {"x": false} passes 1.
        tool_set_disabled(c, item->string, cJSON_IsTrue(item) ? 0 : 1);
    }
    cJSON_ArrayForEach(item, confirm)
    {
        int on = cJSON_IsTrue(item) ? 1 : 0;
        // The final else can only be "net", since other names were refused above.
        if (strcmp(item->string, "shell") == 0)
            c->confirm_shell = on;
        else if (strcmp(item->string, "write") == 0)
            c->confirm_write = on;
        else
            c->confirm_net = on;
    }
    release(ui);
    webui_emit_state(ui);
    return send_ok(conn);
}

int webui_post_config(HttpConn *conn, void *user)
{
    WebUi *ui = (WebUi *)user;
    JsonPtr body(body_object(conn));
    if (!body)
        return send_err(conn, 400, "expected a JSON object");
    cJSON *b = body.get();
    // A provider change is refused here and pointed to its own route, which also deals with the
    // API key.
    if (cJSON_GetObjectItemCaseSensitive(b, "provider"))
        return send_err(conn, 400, "切换提供商请用 POST /api/provider");
    cJSON *model = cJSON_GetObjectItemCaseSensitive(b, "model");
    cJSON *effort = cJSON_GetObjectItemCaseSensitive(b, "effort");
    cJSON *approval = cJSON_GetObjectItemCaseSensitive(b, "approval");
    cJSON *plan = cJSON_GetObjectItemCaseSensitive(b, "plan_mode");
    cJSON *thinking = cJSON_GetObjectItemCaseSensitive(b, "show_thinking");
    if (model) {
        bool ok = cJSON_IsString(model);
        size_t n = ok ? strlen(model->valuestring) : 0;
        ok = ok && n >= 1 && n <= 127;
        // Refuses spaces and control characters. The cast matters where char is signed: bytes of
        // UTF-8 characters would otherwise be negative and fail the test.
        for (size_t i = 0; ok && i < n; i++)
            ok = (unsigned char)model->valuestring[i] > 32;
        if (!ok)
            return send_err(conn, 400, "模型名无效（1-127 个可见字符）");
    }
    if (effort && !(cJSON_IsString(effort) && models_effort_is_valid(effort->valuestring)))
        return send_err(conn, 400, "推理强度只能是 low / medium / high / max");
    int32_t mode = 0;
    if (approval && !(cJSON_IsString(approval) && settings_approval_parse(approval->valuestring, &mode) == 0))
        return send_err(conn, 400, "审批模式只能是 ask / auto / yolo");
    if (plan && !cJSON_IsBool(plan))
        return send_err(conn, 400, "plan_mode 必须是 true 或 false");
    if (thinking && !cJSON_IsBool(thinking))
        return send_err(conn, 400, "show_thinking 必须是 true 或 false");
    AgentConfig *c = &ui->agent->config;
    bool effort_warning = false;
    // Only the model and the effort need an idle agent. The other switches can be changed during a
    // turn. When the claim fails, the handler returns before those are touched, so a mixed request
    // is refused as a whole.
    if (model || effort) {
        if (!claim_changer(ui, conn, "正在运行，等这一轮结束再改模型"))
            return 1;
        if (model)
            ftext_copy(c->model, sizeof c->model, model->valuestring);
        if (effort)
            ftext_copy(c->effort, sizeof c->effort, effort->valuestring);
        settings_remember_model(c);
        // Checked after both copies, so the effort is judged against the new model when both
        // arrive together. The value is stored either way; only a warning is added.
        effort_warning = effort && !models_effort_param(c->provider, c->model, c->effort);
        release(ui);
    }
    if (approval) {
        // A running turn reads the switches.
        __atomic_store_n(&c->approval, mode, __ATOMIC_RELAXED);
        // auto_approve is kept in step with the mode: 1 for yolo, 0 for the others. Yolo is also
        // the one mode not saved here, while ask and auto are.
        __atomic_store_n(&c->auto_approve, mode == APPROVAL_YOLO ? 1 : 0, __ATOMIC_RELAXED);
        if (mode != APPROVAL_YOLO)
            settings_save_approval(mode);
    }
    // Atomic because a turn may read the value at this moment. Relaxed order is enough, as the
    // switch stands alone and no other data depends on it.
    if (plan)
        __atomic_store_n(&c->plan_mode, cJSON_IsTrue(plan) ? 1 : 0, __ATOMIC_RELAXED);
    if (thinking) {
        int on = cJSON_IsTrue(thinking) ? 1 : 0;
        {
            // The lock covers just the flag; saving to the settings comes after it, so file work
            // does not hold up other users of the mutex.
            std::lock_guard<std::mutex> lk(ui->mutex);
            ui->show_thinking = on;
        }
        settings_save_show_thinking(on);
    }
    webui_emit_state(ui);
    cJSON *o = cJSON_CreateObject();
    cJSON_AddBoolToObject(o, "ok", true);
    if (effort_warning)
        cJSON_AddStringToObject(o, "warning", "当前模型不接受推理强度参数：已保存，换到支持的模型时生效");
    return send_obj(conn, 200, o);
}

// ---- providers and models

int webui_get_providers(HttpConn *conn, void *user)
{
    WebUi *ui = (WebUi *)user;
    AgentConfig cfg;
    // Works on a copy without holding the flag, so the listing does not block changes.
    if (!claim_reader(ui, conn, false, SETTINGS_BUSY, &cfg))
        return 1;
    cJSON *o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "current", cfg.provider);
    cJSON *arr = cJSON_AddArrayToObject(o, "providers");
    int n = provider_count();
    for (int i = 0; i < n; i++) {
        const ProviderInfo *p = provider_at(i);
        if (!p)
            continue;
        bool current = strcmp(p->name, cfg.provider) == 0;
        cJSON *x = cJSON_CreateObject();
        cJSON_AddStringToObject(x, "name", p->name);
        // For the provider in use, the live address and model are shown, which may differ from the
        // defaults shown for the others.
        cJSON_AddStringToObject(x, "api_base", current ? cfg.api_base : p->api_base);
        cJSON_AddStringToObject(x, "model", current ? cfg.model : p->default_model);
        char from[64];
        // The reply tells whether a key exists and where it comes from; the key itself is not
        // added to it.
        int has = webui_key_source(&cfg, p->name, from);
        cJSON_AddBoolToObject(x, "has_key", has != 0);
        cJSON_AddStringToObject(x, "key_from", from);
        cJSON_AddStringToObject(x, "key_env", p->key_env);
        cJSON_AddStringToObject(x, "source", provider_source(p));
        cJSON_AddBoolToObject(x, "current", current);
        cJSON_AddItemToArray(arr, x);
    }
    // Wiped only after the loop, because webui_key_source gets the configuration for each
    // provider.
    explicit_bzero(cfg.api_key, sizeof cfg.api_key);
    return send_obj(conn, 200, o);
}

int webui_get_models(HttpConn *conn, void *user)
{
    WebUi *ui = (WebUi *)user;
    char v[8] = {0};
    // Only the exact value "1" asks for a refresh; a value such as "true" does not.
    int refresh = http_query_param(http_request(conn), "refresh", v, sizeof v) == 0 && strcmp(v, "1") == 0;
    AgentConfig cfg;
    // Fetching the list can take a while, so the flag is not held. The reply describes the
    // provider as it was when the copy was made, even if it changes meanwhile.
    if (!claim_reader(ui, conn, false, SETTINGS_BUSY, &cfg))
        return 1;
    const int cap = 544;
    std::vector<ModelChoice> choices((size_t)cap);
    int api_count = -1;
    char err[512] = {0};
    int n = provider_model_choices(&cfg, refresh, choices.data(), cap, &api_count, err, sizeof err);
    cJSON *o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "provider", cfg.provider);
    cJSON_AddStringToObject(o, "current", cfg.model);
    cJSON_AddStringToObject(o, "api_base", cfg.api_base);
    cJSON_AddBoolToObject(o, "key_set", cfg.api_key[0] != 0);
    // Negative counts are reported as -1 for the browser; the -2 of a refused key is told through
    // auto and the status below.
    cJSON_AddNumberToObject(o, "api_count", api_count >= 0 ? api_count : -1);
    int status = 200;
    char msg[700];
    // A refused key gives status 401, yet the choices found are still listed. Any other fetch
    // error keeps the status at 200 and is reported in api_error.
    if (api_count == -2) {
        snprintf(msg, sizeof msg, "%s 拒绝了当前 API key（%.200s），请换一个", cfg.provider, err);
        cJSON_AddStringToObject(o, "error", msg);
        cJSON_AddBoolToObject(o, "auth", true);
        status = 401;
    } else if (err[0]) {
        snprintf(msg, sizeof msg, "拉取模型列表失败：%.300s", err);
        cJSON_AddStringToObject(o, "api_error", msg);
    }
    // The key was needed for the fetch and for key_set, so this is the first point where it can
    // go.
    explicit_bzero(cfg.api_key, sizeof cfg.api_key);
    cJSON *arr = cJSON_AddArrayToObject(o, "models");
    for (int i = 0; i < n; i++) {
        cJSON *m = cJSON_CreateObject();
        cJSON_AddStringToObject(m, "id", choices[(size_t)i].name);
        cJSON_AddBoolToObject(m, "api", choices[(size_t)i].from_api != 0);
        webui_model_info_json(m, cfg.provider, choices[(size_t)i].name);
        cJSON_AddItemToArray(arr, m);
    }
    return send_obj(conn, status, o);
}

// The shared ending of the provider and key routes. A negative rc is an error and nothing is
// emitted. From 0 upwards the change took place, and bits in rc may add a warning.
int webui_provider_reply(HttpConn *conn, WebUi *ui, int rc, const char *provider, const char *detail)
{
    char msg[600];
    if (rc == PROVIDER_UNKNOWN) {
        snprintf(msg, sizeof msg, "没有这个提供商：%.64s", provider);
        return send_err(conn, 404, msg);
    }
    if (rc == PROVIDER_KEY_REJECTED) {
        snprintf(msg, sizeof msg, "%.64s 拒绝了这个 API key（%.300s）", provider, detail ? detail : "");
        return send_err(conn, 401, msg);
    }
    // Catches the negative codes left after the two tests above, so it has to come after them.
    // need_key lets the page ask for a key instead of only showing an error.
    if (rc < 0) {
        snprintf(msg, sizeof msg, "%.64s 需要 API key", provider);
        cJSON *o = cJSON_CreateObject();
        cJSON_AddStringToObject(o, "error", msg);
        cJSON_AddBoolToObject(o, "need_key", true);
        return send_obj(conn, 400, o);
    }
    webui_emit_state(ui);
    AgentConfig cfg = config_copy(ui);
    cJSON *o = cJSON_CreateObject();
    cJSON_AddBoolToObject(o, "ok", true);
    cJSON_AddStringToObject(o, "provider", cfg.provider);
    cJSON_AddStringToObject(o, "model", cfg.model);
    explicit_bzero(cfg.api_key, sizeof cfg.api_key);
    // If both bits are set, only the failed save is reported.
    if (rc & PROVIDER_SAVE_FAILED) {
        cJSON_AddStringToObject(o, "warning", "key 没能写进 credentials 文件，只在本次运行有效");
    } else if (rc & PROVIDER_FETCH_FAILED) {
        snprintf(msg, sizeof msg, "没能验证 key（%.300s），已先保存", detail ? detail : "");
        cJSON_AddStringToObject(o, "warning", msg);
    }
    return send_obj(conn, 200, o);
}

int webui_post_provider(HttpConn *conn, void *user)
{
    WebUi *ui = (WebUi *)user;
    JsonPtr body(body_object(conn));
    cJSON *name = body ? cJSON_GetObjectItemCaseSensitive(body.get(), "name") : nullptr;
    cJSON *key = body ? cJSON_GetObjectItemCaseSensitive(body.get(), "key") : nullptr;
    if (!cJSON_IsString(name) || (key && !cJSON_IsString(key))) {
        // From here on, each way out wipes the key held in the parsed body, including the
        // refusals.
        wipe_string(key);
        return send_err(conn, 400, "需要 {\"name\": \"提供商\", \"key\": 可选}");
    }
    if (!claim_changer(ui, conn)) {
        wipe_string(key);
        return 1;
    }
    char pname[64];
    // The name is copied into a fixed buffer, so a name over 63 bytes is cut before the lookup.
    ftext_copy(pname, sizeof pname, name->valuestring);
    char err[512] = {0};
    AgentConfig *c = &ui->agent->config;
    // An empty key is passed as null, the same as no key at all.
    int rc = provider_switch(c, pname, key && key->valuestring[0] ? key->valuestring : nullptr, err, sizeof err);
    wipe_string(key);
    release(ui);
    // Only a successful change is announced as a status line; errors go just to the browser that
    // asked.
    if (rc >= 0) {
        char status[300];
        snprintf(status, sizeof status, "提供商 → %s · 模型 %s", c->provider, c->model[0] ? c->model : "(未选)");
        cJSON *ev = cJSON_CreateObject();
        cJSON_AddStringToObject(ev, "message", status);
        webui_emit(ui, "status", ev);
    }
    return webui_provider_reply(conn, ui, rc, pname, err);
}

int webui_post_key(HttpConn *conn, void *user)
{
    WebUi *ui = (WebUi *)user;
    JsonPtr body(body_object(conn));
    cJSON *key = body ? cJSON_GetObjectItemCaseSensitive(body.get(), "key") : nullptr;
    if (!cJSON_IsString(key) || !key->valuestring[0]) {
        wipe_string(key);
        return send_err(conn, 400, "需要 {\"key\": \"...\"}");
    }
    if (!claim_changer(ui, conn)) {
        wipe_string(key);
        return 1;
    }
    char err[512] = {0};
    AgentConfig *c = &ui->agent->config;
    int rc = provider_set_key(c, key->valuestring, err, sizeof err);
    wipe_string(key);
    char pname[64];
    // The provider's name is copied while the flag is still held, since another request may switch
    // the provider after the release.
    ftext_copy(pname, sizeof pname, c->provider);
    release(ui);
    return webui_provider_reply(conn, ui, rc, pname, err);
}

// ---- extensions, workspace, rules

int webui_get_extensions(HttpConn *conn, void *user)
{
    WebUi *ui = (WebUi *)user;
    // The flag is held for the whole listing. A reload unloads extensions before loading them
    // again, and a listing made in between would show only part of them.
    if (!claim_reader(ui, conn, true))
        return 1;
    AgentConfig cfg = config_copy(ui);
    explicit_bzero(cfg.api_key, sizeof cfg.api_key);
    cJSON *o = cJSON_CreateObject();
    cJSON_AddBoolToObject(o, "enabled", cfg.tool_profile != TOOL_PROFILE_MINIMAL);
    cJSON_AddBoolToObject(o, "trusted", settings_workspace_trusted(cfg.workspace) != 0);
    cJSON_AddStringToObject(o, "report", ext_summary());
    cJSON_AddBoolToObject(o, "task_tool", tool_find("task") != nullptr);
    cJSON *mcp = cJSON_AddArrayToObject(o, "mcp");
    std::vector<McpServerStatus> servers(MCP_MAX_SERVERS);
    // Asks for at most as many entries as the vector holds; the loop then uses the returned count
    // and not the vector's size.
    int ns = mcp_status_snapshot(servers.data(), MCP_MAX_SERVERS);
    for (int i = 0; i < ns; i++) {
        const McpServerStatus &m = servers[(size_t)i];
        cJSON *x = cJSON_CreateObject();
        cJSON_AddStringToObject(x, "name", m.name);
        cJSON_AddStringToObject(x, "source", m.source);
        cJSON_AddStringToObject(x, "command", m.command);
        cJSON_AddStringToObject(x, "state", mcp_state_name(m.state));
        cJSON_AddNumberToObject(x, "tools", m.tool_count);
        cJSON_AddStringToObject(x, "error", m.message);
        cJSON_AddItemToArray(mcp, x);
    }
    cJSON *plugins = cJSON_AddArrayToObject(o, "plugins");
    std::vector<Plugin> pl(PLUGIN_MAX);
    int np = plugin_snapshot(pl.data(), PLUGIN_MAX);
    for (int i = 0; i < np; i++) {
        const Plugin &p = pl[(size_t)i];
        cJSON *x = cJSON_CreateObject();
        cJSON_AddStringToObject(x, "name", p.name);
        cJSON_AddStringToObject(x, "source", p.source);
        cJSON_AddStringToObject(x, "desc", p.description);
        cJSON_AddNumberToObject(x, "tools", p.tool_count);
        cJSON_AddNumberToObject(x, "mcp", p.mcp_count);
        cJSON_AddBoolToObject(x, "skills", p.has_skills != 0);
        cJSON_AddStringToObject(x, "error", p.error);
        cJSON_AddItemToArray(plugins, x);
    }
    cJSON *skills = cJSON_AddArrayToObject(o, "skills");
    std::vector<Skill> list(64);
    int n = skill_list(cfg.workspace, list.data(), 64);
    for (int i = 0; i < n; i++) {
        cJSON *s = cJSON_CreateObject();
        cJSON_AddStringToObject(s, "name", list[(size_t)i].name);
        cJSON_AddStringToObject(s, "source", list[(size_t)i].source);
        cJSON_AddStringToObject(s, "desc", list[(size_t)i].description);
        cJSON_AddItemToArray(skills, s);
    }
    cJSON *roles = cJSON_AddArrayToObject(o, "roles");
    std::vector<Role> rl(SUBAGENT_MAX_ROLES);
    int nr = subagent_roles_load(cfg.workspace, rl.data(), SUBAGENT_MAX_ROLES);
    for (int i = 0; i < nr; i++) {
        const Role &r = rl[(size_t)i];
        cJSON *x = cJSON_CreateObject();
        cJSON_AddStringToObject(x, "name", r.name);
        cJSON_AddStringToObject(x, "source", r.source);
        cJSON_AddStringToObject(x, "desc", r.description);
        cJSON_AddStringToObject(x, "model", r.model);
        cJSON_AddBoolToObject(x, "read_only", r.read_only != 0);
        cJSON_AddItemToArray(roles, x);
    }
    // The roles can be freed here because cJSON has copied the strings into the reply.
    subagent_roles_free(rl.data(), nr);
    cJSON *runs = cJSON_AddArrayToObject(o, "runs");
    std::vector<SubagentRun> rs(64);
    // Only runs of the current session are listed, at most 64 of them.
    std::string session = session_name(ui);
    int nu = subagent_list_runs(cfg.workspace, session.c_str(), rs.data(), 64);
    for (int i = 0; i < nu; i++) {
        const SubagentRun &r = rs[(size_t)i];
        cJSON *x = cJSON_CreateObject();
        cJSON_AddStringToObject(x, "file", r.name);
        cJSON_AddStringToObject(x, "role", r.role);
        cJSON_AddStringToObject(x, "desc", r.description);
        cJSON_AddStringToObject(x, "status", r.status);
        cJSON_AddNumberToObject(x, "steps", r.steps);
        cJSON_AddNumberToObject(x, "tools", r.tool_calls);
        cJSON_AddNumberToObject(x, "ms", r.ms);
        cJSON_AddItemToArray(runs, x);
    }
    release(ui);
    return send_obj(conn, 200, o);
}

int webui_post_extensions_reload(HttpConn *conn, void *user)
{
    WebUi *ui = (WebUi *)user;
    if (!claim_changer(ui, conn))
        return 1;
    // The claim passes to reload_reply, which releases it, so there must be no release here.
    return reload_reply(conn, ui);
}

int webui_post_extensions_trust(HttpConn *conn, void *user)
{
    WebUi *ui = (WebUi *)user;
    JsonPtr body(body_object(conn));
    cJSON *on = body ? cJSON_GetObjectItemCaseSensitive(body.get(), "on") : nullptr;
    if (!cJSON_IsBool(on))
        return send_err(conn, 400, "需要 {\"on\": true 或 false}");
    if (!claim_changer(ui, conn))
        return 1;
    AgentConfig *c = &ui->agent->config;
    // The choice is saved first, because reload_reply reads the trust state back from the
    // settings. The permission rules are loaded again next and the extensions last.
    if (settings_trust_workspace(c->workspace, cJSON_IsTrue(on) ? 1 : 0) != 0) {
        release(ui);
        return send_err(conn, 500, "cannot save the settings");
    }
    perm_load(agent_permissions(ui->agent));
    return reload_reply(conn, ui);
}

int webui_post_workspace(HttpConn *conn, void *user)
{
    WebUi *ui = (WebUi *)user;
    JsonPtr body(body_object(conn));
    cJSON *path = body ? cJSON_GetObjectItemCaseSensitive(body.get(), "path") : nullptr;
    if (!cJSON_IsString(path) || !path->valuestring[0])
        return send_err(conn, 400, "path is required");
    if (!claim_changer(ui, conn))
        return 1;
    char err[512] = {0};
    int rc;
    {
        // session_mutex is taken twice, for the switch and for the new session, and left free
        // during the extension reload between them, so browsers can read the history then. The
        // change flag covers all three steps.
        std::lock_guard<std::mutex> session(ui->session_mutex);
        rc = agent_set_workspace(ui->agent, path->valuestring, err, sizeof err);
    }
    if (rc != 0) {
        release(ui);
        return send_err(conn, 400, err[0] ? err : "cannot switch workspace");
    }
    char report[256];
    // The extensions are reloaded after the switch, because they are loaded from the live
    // configuration, which now names the new workspace.
    extensions_reload(&ui->agent->config, report, sizeof report);
    char id[128];
    {
        std::lock_guard<std::mutex> session(ui->session_mutex);
        rc = agent_new_session(ui->agent, id, sizeof id);
    }
    if (rc != 0) {
        release(ui);
        return send_err(conn, 500, "cannot start a session there");
    }
    release(ui);
    return send_new_session(ui, conn, id);
}

int webui_get_permissions(HttpConn *conn, void *user)
{
    WebUi *ui = (WebUi *)user;
    AgentConfig cfg;
    if (!claim_reader(ui, conn, false, CHANGING, &cfg))
        return 1;
    explicit_bzero(cfg.api_key, sizeof cfg.api_key);
    // Opens the rules anew from the workspace instead of using the agent's own object, so a turn
    // that is using that one is not disturbed.
    Permissions *p = perm_open(cfg.workspace);
    char *desc = p ? perm_describe(p) : nullptr;
    perm_free(p);
    cJSON *o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "rules", desc ? desc : "");
    free(desc);
    cJSON_AddStringToObject(o, "file", ".agent/permissions.json");
    cJSON *tools = cJSON_AddArrayToObject(o, "tools");
    cJSON *prefixes = cJSON_AddArrayToObject(o, "shell_prefixes");
    std::string file = std::string(cfg.workspace) + "/.agent/permissions.json";
    char *text = nullptr;
    size_t len = 0;
    // A missing file just leaves both lists empty. Broken JSON does too, as a lookup in a null
    // object gives null and the loops then do nothing. Entries that are not strings are skipped.
    if (webui_read_file(file.c_str(), &text, &len) == 0) {
        JsonPtr j(cJSON_ParseWithLength(text, len));
        cJSON *item;
        cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(j.get(), "tools"))
        {
            if (cJSON_IsString(item))
                cJSON_AddItemToArray(tools, cJSON_CreateString(item->valuestring));
        }
        cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(j.get(), "shell_prefixes"))
        {
            if (cJSON_IsString(item))
                cJSON_AddItemToArray(prefixes, cJSON_CreateString(item->valuestring));
        }
        free(text);
    }
    return send_obj(conn, 200, o);
}

int webui_delete_permissions(HttpConn *conn, void *user)
{
    WebUi *ui = (WebUi *)user;
    if (!claim_changer(ui, conn))
        return 1;
    // Works on the agent's own rules, not on a fresh copy as the listing does, and therefore needs
    // the agent idle.
    int rc = perm_reset(agent_permissions(ui->agent));
    release(ui);
    if (rc != 0)
        return send_err(conn, 500, "cannot reset the rules");
    return send_ok(conn);
}

// ---- undo, compaction, images

int webui_post_undo(HttpConn *conn, void *user)
{
    WebUi *ui = (WebUi *)user;
    if (!claim_changer(ui, conn))
        return 1;
    // Undone even when no step counts, so that the answer names the steps
    // it skipped ("skipped step ... (not made by this program)").
    bool none = agent_undo_count(ui->agent) <= 0;
    // Starts empty so that the replies below can tell whether the undo left a message.
    char report[2048] = {0};
    int rc = agent_undo(ui->agent, report, sizeof report);
    release(ui);
    if (none)
        return send_err(conn, 409, report[0] ? report : "nothing to undo");
    if (rc != 0)
        return send_err(conn, 500, report[0] ? report : "undo failed");
    cJSON *ev = cJSON_CreateObject();
    cJSON_AddStringToObject(ev, "message", report);
    webui_emit(ui, "status", ev);
    // The status event and the new state go out first. The number webui_emit_state returns is
    // attached to the reply, which has to happen before the reply is sent.
    webui_reply_seq(conn, webui_emit_state(ui));
    http_send_text(conn, 200, "text/plain; charset=utf-8", report);
    return 1;
}

int webui_post_compact(HttpConn *conn, void *user)
{
    WebUi *ui = (WebUi *)user;
    if (!claim_changer(ui, conn))
        return 1;
    // err starts empty, so a failure without a message gets the general text below.
    char err[256] = {0};
    int rc = agent_compact(ui->agent, err, sizeof err);
    release(ui);
    if (rc != 0)
        return send_err(conn, 500, err[0] ? err : "compaction failed");
    webui_reply_seq(conn, webui_emit_state(ui));
    return send_ok(conn);
}

int webui_post_attach(HttpConn *conn, void *user)
{
    WebUi *ui = (WebUi *)user;
    HttpRequest *req = http_request(conn);
    char name[256];
    // The picture is the raw request body, so its name travels in the query. A missing or empty
    // name, as with a pasted image, gets a default.
    if (http_query_param(req, "name", name, sizeof name) != 0 || !name[0])
        snprintf(name, sizeof name, "pasted.png");
    if (!req->body || req->body_len == 0)
        return send_err(conn, 400, "empty body");
    if (!claim_changer(ui, conn))
        return 1;
    char err[256] = {0};
    int rc;
    {
        // Pending images are changed under the same lock as the conversation, both here and when
        // they are cleared.
        std::lock_guard<std::mutex> session(ui->session_mutex);
        rc = agent_attach_image_bytes(ui->agent, name, req->body, (size_t)req->body_len, err, sizeof err);
    }
    release(ui);
    if (rc != 0)
        return send_err(conn, 400, err[0] ? err : "cannot attach the image");
    webui_emit_state(ui);
    return send_ok(conn);
}

int webui_delete_attach(HttpConn *conn, void *user)
{
    WebUi *ui = (WebUi *)user;
    if (!claim_changer(ui, conn))
        return 1;
    {
        std::lock_guard<std::mutex> session(ui->session_mutex);
        agent_clear_images(ui->agent);
    }
    // The flag is given back before the state is emitted, so the state does not show this change
    // as still running.
    release(ui);
    webui_emit_state(ui);
    return send_ok(conn);
}

// Fills the caller's array, which needs one slot more than there are routes.
void webui_routes(WebUi *ui, HttpRoute routes[WEBUI_ROUTE_COUNT + 1])
{
    // The array size is fixed, so a route too many does not compile, but one too few would leave
    // an empty entry inside the list. WEBUI_ROUTE_COUNT must therefore change together with the
    // table. The catch-all "*" entry stands last, after the exact paths.
    const HttpRoute table[WEBUI_ROUTE_COUNT] = {
        {"GET", "/", webui_get_static, nullptr, 0, 0},
        {"GET", "/api/state", webui_get_state, nullptr, 1, 0},
        {"GET", "/api/session", webui_get_session, nullptr, 1, 0},
        {"GET", "/api/events", webui_get_events, nullptr, 1, 0},
        {"GET", "/api/sessions", webui_get_sessions, nullptr, 1, 0},
        {"POST", "/api/sessions/new", webui_post_sessions_new, nullptr, 1, 0},
        {"POST", "/api/sessions/switch", webui_post_sessions_switch, nullptr, 1, 0},
        {"POST", "/api/sessions/rename", webui_post_sessions_rename, nullptr, 1, 0},
        {"POST", "/api/sessions/delete", webui_post_sessions_delete, nullptr, 1, 0},
        {"POST", "/api/retry", webui_post_retry, nullptr, 1, 0},
        {"GET", "/api/export", webui_get_export, nullptr, 1, 0},
        {"GET", "/api/diff", webui_get_diff, nullptr, 1, 0},
        {"GET", "/api/settings", webui_get_settings, nullptr, 1, 0},
        {"POST", "/api/settings", webui_post_settings, nullptr, 1, 0},
        {"GET", "/api/permissions", webui_get_permissions, nullptr, 1, 0},
        {"DELETE", "/api/permissions", webui_delete_permissions, nullptr, 1, 0},
        {"POST", "/api/init", webui_post_init, nullptr, 1, 0},
        {"POST", "/api/skill", webui_post_skill, nullptr, 1, 0},
        {"GET", "/api/extensions", webui_get_extensions, nullptr, 1, 0},
        {"POST", "/api/extensions/reload", webui_post_extensions_reload, nullptr, 1, 0},
        {"POST", "/api/extensions/trust", webui_post_extensions_trust, nullptr, 1, 0},
        {"POST", "/api/workspace", webui_post_workspace, nullptr, 1, 0},
        {"POST", "/api/turn", webui_post_turn, nullptr, 1, 0},
        {"POST", "/api/cancel", webui_post_cancel, nullptr, 1, 0},
        {"POST", "/api/permission", webui_post_permission, nullptr, 1, 0},
        {"POST", "/api/ask_user", webui_post_ask_user, nullptr, 1, 0},
        {"POST", "/api/config", webui_post_config, nullptr, 1, 0},
        {"GET", "/api/providers", webui_get_providers, nullptr, 1, 0},
        {"GET", "/api/models", webui_get_models, nullptr, 1, 0},
        {"POST", "/api/provider", webui_post_provider, nullptr, 1, 0},
        {"POST", "/api/key", webui_post_key, nullptr, 1, 0},
        {"POST", "/api/undo", webui_post_undo, nullptr, 1, 0},
        {"POST", "/api/compact", webui_post_compact, nullptr, 1, 0},
        {"POST", "/api/attach", webui_post_attach, nullptr, 1, WEBUI_ATTACH_MAX},
        {"DELETE", "/api/attach", webui_delete_attach, nullptr, 1, 0},
        {"POST", "/api/quit", webui_post_quit, nullptr, 1, 0},
        {"GET", "*", webui_get_static, nullptr, 0, 0},
    };
    for (int i = 0; i < WEBUI_ROUTE_COUNT; i++) {
        routes[i] = table[i];
        // The handlers are plain functions, so each route carries the WebUi that its handler casts
        // back from user.
        routes[i].user = ui;
    }
    // An entry of zeros marks the end of the list.
    routes[WEBUI_ROUTE_COUNT] = HttpRoute{};
}
