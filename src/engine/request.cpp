/*
 * Prepares a model request from an agent's state. agent_build_request_messages picks the system
 * text, moves the history window and builds a list that mostly borrows the transcript's texts,
 * then agent_fill_request points an LlmRequest at that list and at the agent's own buffers. Agent
 * and list must therefore outlive the request. The window start, the last prompt's token count and
 * the tool schema text are kept in the agent between requests, so each call depends on what
 * earlier ones left there.
 */
#include "engine/request.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/agent.h"
#include "engine/ctl.h"
#include "engine/llm.h"
#include "engine/models.h"
#include "engine/pricing.h"
#include "engine/prompt.h"
#include "engine/transcript.h"
#include "foundation/strbuf.h"
#include "foundation/text.h"
#include "tools/json.h"
#include "tools/registry.h"

namespace {

bool is_result(const Message &m)
{
    return msg_is_tool_result(&m) != 0;
}

// The index of the k-th newest non-system message at or after floor; floor
// when there are fewer.
int kth_newest(const Message *msgs, int count, int floor, int k)
{
    // Counted from the end: for roles system, user, assistant, user, assistant with k = 2, index 4
    // is the first seen and index 3 is returned.
    int seen = 0;
    for (int i = count - 1; i >= floor; i--) {
        if (msgs[i].role == MSG_ROLE_SYSTEM)
            continue;
        if (++seen == k)
            return i;
    }
    return floor;
}

// A window that holds only results of calls made before it starts at the
// assistant message that made them, so the model never sees bare results.
int extend_over_orphans(const Message *msgs, int count, int start)
{
    bool orphans = false;
    for (int i = start; i < count; i++) {
        if (msgs[i].role == MSG_ROLE_SYSTEM)
            continue;
        // One message that is not a result is enough to leave the start alone;
        // request_messages_build drops the results ahead of it.
        if (!is_result(msgs[i]))
            return start;
        orphans = true;
    }
    // A window that is empty or holds only system messages has nothing to pair and stays as it is.
    if (!orphans)
        return start;
    // Results at 5 and 6 with the assistant message at 4 move the start from 5 to 4.
    for (int i = start - 1; i >= 0; i--)
        if (msgs[i].role == MSG_ROLE_ASSISTANT)
            return i;
    return start;
}

// The history limit in messages. 0 stands for no limit and is also the answer for text without
// leading digits, negative numbers and values of 0x7fffffff or more.
int keep_window_env()
{
    const char *v = getenv("KIV_CTX_WINDOW");
    if (!v || !*v)
        return 0;
    long n = strtol(v, nullptr, 10);
    return n > 0 && n < 0x7fffffff ? static_cast<int>(n) : 0;
}

// Shared by all agents of the process. It is atomic so that setting it and reading it may happen
// on different threads.
std::atomic<void (*)(int)> tools_wait{nullptr};

// Milliseconds to wait for MCP servers that are still starting before the
// first schema text is built: KIV_MCP_WAIT_MS when 0 or more, else 3000.
int mcp_wait_ms()
{
    const char *v = getenv("KIV_MCP_WAIT_MS");
    if (!v || !*v)
        return 3000;
    char *end = nullptr;
    long ms = strtol(v, &end, 10);
    // end == v means that no digit was read. A plain "0" is valid and calls the wait function with
    // 0.
    if (end == v || ms < 0)
        return 3000;
    return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

// Whether images are kept out of this agent's requests: the model has no
// vision, or refused images in this session.
bool images_off(const Agent *agent)
{
    // A refusal counts only for the model that made it, so changing the model lets images through
    // again.
    return agent->caps.vision == 0 ||
           (agent->images_refused && strcmp(agent->images_refused_model, agent->config.model) == 0);
}

// Fingerprint of what the schema text depends on. agent_tools_json rebuilds its cached text when
// this value changes, so a new setting that affects the schemas has to be hashed here too.
uint64_t tools_key(const Agent *agent)
{
    const AgentConfig &cfg = agent->config;
    uint64_t h = util_fnv1a64(UTIL_FNV_START, cfg.disabled_tools, strnlen(cfg.disabled_tools, sizeof cfg.disabled_tools));
    // The separator keeps the two lists apart: without it "ab" followed by "c" would hash like "a"
    // followed by "bc".
    h = util_fnv1a64(h, "\x1f", 1);
    h = util_fnv1a64(h, cfg.allowed_tools, strnlen(cfg.allowed_tools, sizeof cfg.allowed_tools));
    h = util_fnv1a64(h, "\x1f", 1);
    int32_t ints[4] = {cfg.read_only, cfg.subagent_depth, images_off(agent) ? 1 : 0, cfg.tool_profile};
    h = util_fnv1a64(h, ints, sizeof ints);
    // Extensions register and remove tools while the program runs.
    uint64_t generation = tool_registry_generation();
    return util_fnv1a64(h, &generation, sizeof generation);
}

// Past native calls in the syntax of a text protocol, after the assistant's
// own text.
char *render_calls(const Message &m, uint32_t protocol)
{
    StrBuf sb{};
    // Append results are gathered in rc and checked once at the end, where any failure discards
    // the whole text.
    int rc = sb_append_str(&sb, m.content ? m.content : "");
    if (m.content && *m.content)
        rc |= sb_append(&sb, "\n", 1);
    JsonPtr calls(cJSON_Parse(m.tool_calls));
    // If the stored calls do not parse to an array, the loop runs zero times and only the
    // assistant's text remains.
    const cJSON *list = cJSON_IsArray(calls.get()) ? calls.get() : nullptr;
    const cJSON *call = nullptr;
    cJSON_ArrayForEach(call, list)
    {
        const cJSON *fn = cJSON_GetObjectItemCaseSensitive(call, "function");
        const char *name = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(fn, "name"));
        const char *id = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(call, "id"));
        if (!name || !*name)
            name = "tool";
        if (!id || !*id)
            id = "c";
        const cJSON *raw = cJSON_GetObjectItemCaseSensitive(fn, "arguments");
        // Arguments usually arrive as a string that itself holds JSON. parsed owns the decoded
        // tree and has to live as long as args is read.
        JsonPtr parsed;
        const cJSON *args = raw;
        if (cJSON_IsString(raw)) {
            parsed.reset(cJSON_Parse(raw->valuestring));
            args = parsed.get();
        }
        // In the counted form, call c1 of tool read with path "a.c" becomes the lines "call c1
        // read", "arg path 3", "a.c" and "end".
        if (protocol == PROTO_XML)
            rc |= sb_appendf(&sb, "<minimax:tool_call>\n<invoke name=\"%s\">\n", name);
        else
            rc |= sb_appendf(&sb, "call %s %s\n", id, name);
        const cJSON *members = cJSON_IsObject(args) ? args : nullptr;
        const cJSON *arg = nullptr;
        cJSON_ArrayForEach(arg, members)
        {
            if (!arg->string)
                continue;
            if (cJSON_IsString(arg)) {
                rc |= tool_render_arg(&sb, protocol, arg->string, arg->valuestring);
            } else {
                // Numbers, booleans, arrays and objects are written as compact JSON, so 5 becomes
                // "5".
                char *text = cJSON_PrintUnformatted(arg);
                rc |= text ? tool_render_arg(&sb, protocol, arg->string, text) : -1;
                cJSON_free(text);
            }
        }
        rc |= sb_append_str(&sb, protocol == PROTO_XML ? "</invoke>\n</minimax:tool_call>\n" : "end\n");
    }
    if (rc != 0) {
        sb_free(&sb);
        return nullptr;
    }
    return sb_detach(&sb);
}

// A native tool message as the result frame a text protocol expects.
char *render_result(const Message &m, uint64_t cap)
{
    const char *content = m.content ? m.content : "";
    int exit_code = 0;
    // The 6 skips " exit=" itself, and strtol stops at the first character that is not a digit.
    // Without the marker the code is 0.
    if (const char *e = strstr(content, " exit="))
        exit_code = static_cast<int>(strtol(e + 6, nullptr, 10));
    const char *output = content;
    // The header line is not part of the output: "[tool read exit=2]", a newline and "no file"
    // give exit code 2 and "no file". A header with no newline after it leaves empty output.
    if (strncmp(content, "[tool ", 6) == 0) {
        const char *nl = strchr(content, '\n');
        output = nl ? nl + 1 : content + strlen(content);
    }
    return ctl_result_frame(m.tool_call_id, exit_code, output, strlen(output), cap);
}

} // namespace

int tool_render_arg(StrBuf *sb, uint32_t protocol, const char *name, const char *value)
{
    if (!value)
        value = "";
    size_t len = strlen(value);
    int rc = 0;
    if (protocol == PROTO_XML) {
        rc |= sb_appendf(sb, "<parameter name=\"%s\">", name);
        rc |= sb_append(sb, value, len);
        rc |= sb_append_str(sb, "</parameter>\n");
    } else if (protocol == PROTO_CTL_HEREDOC) {
        rc |= sb_appendf(sb, "arg %s <<EOF_%s\n", name, name);
        rc |= sb_append(sb, value, len);
        // The terminator must stand on a line of its own, so a newline is added unless the value
        // ends with one. The len test comes first, as value[len - 1] does not exist for an empty
        // value.
        if (len == 0 || value[len - 1] != '\n')
            rc |= sb_append(sb, "\n", 1);
        rc |= sb_appendf(sb, "EOF_%s\n", name);
    } else {
        // The byte count lets a value contain any line, even "end". The newline that follows the
        // value is not counted.
        rc |= sb_appendf(sb, "arg %s %zu\n", name, len);
        rc |= sb_append(sb, value, len);
        rc |= sb_append(sb, "\n", 1);
    }
    return rc ? -1 : 0;
}

int request_window_start(const Message *msgs, int count, int stored_start, int keep_n, int context_tokens,
                         int32_t *last_prompt_tokens)
{
    // A stored start outside the list, for example after the history became shorter, falls back to
    // 0.
    int s = stored_start > 0 && stored_start < count ? stored_start : 0;
    int h = 0;
    for (int i = s; i < count; i++)
        if (msgs[i].role != MSG_ROLE_SYSTEM)
            h++;
    int32_t last = last_prompt_tokens ? *last_prompt_tokens : 0;
    // For a context of 128000 tokens the limit is 1280 * 85 = 108800. The product is taken in 64
    // bits, and two or fewer messages are never shrunk on this ground.
    bool over = context_tokens > 0 && static_cast<int64_t>(last) > static_cast<int64_t>(context_tokens / 100) * 85 &&
                h > 2;
    int keep;
    if (keep_n <= 0 || keep_n >= h) {
        if (!over)
            return extend_over_orphans(msgs, count, s);
        keep = h / 2;
        // Cleared so that the next call does not halve the window again on the same old count.
        if (last_prompt_tokens)
            *last_prompt_tokens = 0;
    } else if (keep_n == 1) {
        keep = 1;
        if (over && last_prompt_tokens)
            *last_prompt_tokens = 0;
    } else {
        // Dropping to half makes the start move in steps. With keep_n 20 the 21st message cuts the
        // window to 10, and the start then stays put until 21 are reached again.
        keep = keep_n / 2;
        if (over) {
            if (last_prompt_tokens)
                *last_prompt_tokens = 0;
            if (h / 2 < keep)
                keep = h / 2;
        }
    }
    // s is the floor, so the window moves back only to reach the assistant message of its results.
    return extend_over_orphans(msgs, count, kth_newest(msgs, count, s, keep));
}

void request_messages_free(RequestMessages *list)
{
    if (!list)
        return;
    // Only rendered or freshly built texts are in strings; texts borrowed through items are left
    // alone. The reset that follows makes a second call harmless.
    for (int i = 0; i < list->string_count; i++)
        free(list->strings[i]);
    free(list->strings);
    free(list->items);
    *list = RequestMessages{};
}

int request_messages_build(const Message *msgs, int count, int start, const char *system_text, uint32_t protocol,
                           uint64_t tool_out_cap, const char *extra, RequestMessages *out)
{
    *out = RequestMessages{};
    if (count < 0)
        count = 0;
    // Room for the system message, every stored message and the extra text. strings also keeps a
    // slot for the system prompt that agent_build_request_messages may add after this function
    // returns.
    out->items = static_cast<Message *>(calloc(static_cast<size_t>(count) + 3, sizeof(Message)));
    out->strings = static_cast<char **>(calloc(static_cast<size_t>(count) + 4, sizeof(char *)));
    if (!out->items || !out->strings) {
        request_messages_free(out);
        return -1;
    }
    Message &sys = out->items[out->count++];
    sys.role = MSG_ROLE_SYSTEM;
    sys.content = const_cast<char *>(system_text ? system_text : "");

    bool text = agent_protocol_is_text(protocol) != 0;
    bool taken = false;
    for (int i = start < 0 ? 0 : start; i < count; i++) {
        const Message &m = msgs[i];
        if (m.role == MSG_ROLE_SYSTEM)
            continue;
        // Results before the first other kept message answer calls outside the window, and they
        // are left out. From a start at tool, tool, user, the list begins with the user message.
        if (!taken && is_result(m))
            continue;
        taken = true;
        Message &item = out->items[out->count++];
        // A shallow copy: changes to item's fields below do not reach the transcript, but its
        // pointers still do.
        item = m;
        // assistant_message writes "prefix" for a set flag, so past messages must not carry theirs
        // along.
        item.prefix = 0;
        if (!text)
            continue;
        char *rendered = nullptr;
        if (m.role == MSG_ROLE_ASSISTANT && m.tool_calls && *m.tool_calls) {
            rendered = render_calls(m, protocol);
            // The calls are now part of the text and would otherwise be sent a second time.
            item.tool_calls = nullptr;
        } else if (m.role == MSG_ROLE_TOOL) {
            rendered = render_result(m, tool_out_cap);
            item.role = MSG_ROLE_USER;
        } else {
            continue;
        }
        if (!rendered) {
            request_messages_free(out);
            return -1;
        }
        // Recorded in strings at once, so that a failure on a later message frees it too.
        out->strings[out->string_count++] = rendered;
        item.content = rendered;
    }
    if (extra) {
        Message &item = out->items[out->count++];
        item.role = MSG_ROLE_USER;
        item.content = const_cast<char *>(extra);
        out->extra = 1;
    }
    return 0;
}

int agent_build_request_messages(Agent *agent, uint32_t protocol, const char *extra, RequestMessages *out)
{
    if (!out)
        return -1;
    *out = RequestMessages{};
    if (!agent || !agent->transcript)
        return -1;
    Transcript *t = agent->transcript;
    const AgentConfig &cfg = agent->config;
    // Held until the list is built, since msgs points into the transcript's storage. The list
    // still refers to the message texts after the unlock.
    transcript_lock(t);
    int count = transcript_count(t);
    const Message *msgs = count > 0 ? transcript_get(t, 0) : nullptr;
    const char *system_text = nullptr;
    for (int i = 0; i < count; i++)
        if (msgs[i].role == MSG_ROLE_SYSTEM) {
            system_text = msgs[i].content;
            break;
        }
    // A prompt built here belongs to this function until the list is complete. On failure it is
    // freed here, because strings does not hold it yet.
    char *fresh = nullptr;
    if (!system_text) {
        fresh = prompt_build_system(&cfg, protocol, agent->project_notes, agent->project_notes_file);
        if (!fresh) {
            transcript_unlock(t);
            return -1;
        }
        system_text = fresh;
    }
    // The new start is stored, so the next request continues from this window.
    agent->window_start = request_window_start(msgs, count, agent->window_start, keep_window_env(),
                                               models_context_tokens(cfg.model), &agent->last_prompt_tokens);
    int rc = request_messages_build(msgs, count, agent->window_start, system_text, protocol, cfg.tool_out_cap, extra,
                                    out);
    transcript_unlock(t);
    if (rc != 0) {
        free(fresh);
        return -1;
    }
    if (fresh)
        out->strings[out->string_count++] = fresh;
    return 0;
}

void llm_beta_base_url(const char *api_base, char *out)
{
    const char *base = api_base ? api_base : "";
    size_t n = strlen(base);
    // "host/v1/" is cut to "host" and gives "host/beta"; "host/beta" comes out unchanged.
    while (n > 0 && base[n - 1] == '/')
        n--;
    if (n >= 3 && memcmp(base + n - 3, "/v1", 3) == 0)
        n -= 3;
    else if (n >= 5 && memcmp(base + n - 5, "/beta", 5) == 0)
        n -= 5;
    // 1018 characters, the 5 of "/beta" and the final zero fill exactly 1024 bytes.
    if (n > 1018)
        n = 1018;
    snprintf(out, 1024, "%.*s/beta", static_cast<int>(n), base);
}

void agent_estimate_tokens(Agent *agent)
{
    if (!agent || !agent->transcript)
        return;
    Transcript *t = agent->transcript;
    uint64_t bytes = 0;
    transcript_lock(t);
    int count = transcript_count(t);
    for (int i = 0; i < count; i++) {
        const Message *m = transcript_get(t, i);
        if (m->content)
            bytes += strlen(m->content);
        if (m->tool_calls)
            bytes += strlen(m->tool_calls);
    }
    transcript_unlock(t);
    // 10000 bytes count as 2500 tokens. The result feeds the 85 % test in request_window_start.
    uint64_t tokens = bytes / 4;
    agent->last_prompt_tokens = tokens > 0x7fffffff ? 0x7fffffff : static_cast<int32_t>(tokens);
}

void agent_drop_tools_json(Agent *agent)
{
    if (!agent)
        return;
    free(agent->tools_json);
    agent->tools_json = nullptr;
    agent->tools_json_key = 0;
}

void agent_set_tools_wait(void (*wait)(int ms))
{
    tools_wait.store(wait);
}

const char *agent_tools_json(Agent *agent)
{
    if (!agent)
        return nullptr;
    // The wait has to come before tools_key: tools that register during it change the generation,
    // and a key taken earlier would be out of date at once.
    if (!agent->tools_json) {
        if (auto wait = tools_wait.load())
            wait(mcp_wait_ms());
    }
    uint64_t key = tools_key(agent);
    if (agent->tools_json && agent->tools_json_key == key)
        return agent->tools_json;
    // The image tool is switched off in a copy, so the agent's own list of disabled tools stays as
    // set.
    auto cfg = std::make_unique<AgentConfig>(agent->config);
    if (images_off(agent))
        tool_set_disabled(cfg.get(), "view_image", 1);
    JsonPtr schemas(tool_schemas_json(cfg.get()));
    char *printed = schemas ? cJSON_PrintUnformatted(schemas.get()) : nullptr;
    // Copied so that the cached text can be released with free, while cJSON's buffer goes back
    // through cJSON_free.
    char *text = printed ? strdup(printed) : nullptr;
    cJSON_free(printed);
    // On failure the older text, if there is one, stays in use. Its key is left unchanged, so the
    // next call tries again.
    if (!text)
        return agent->tools_json;
    free(agent->tools_json);
    agent->tools_json = text;
    agent->tools_json_key = key;
    return text;
}

void agent_fill_request(Agent *agent, LlmRequest *req, const RequestMessages *list, uint32_t protocol)
{
    if (!req)
        return;
    *req = LlmRequest{};
    if (!agent)
        return;
    AgentConfig &cfg = agent->config;
    // Refreshed first, because images_off, the schema text and the cache kind below all read caps.
    models_caps(cfg.provider, cfg.api_base, cfg.model, &agent->caps);
    req->api_base = cfg.api_base;
    req->model = cfg.model;
    req->api_key = cfg.api_key;
    req->effort = models_effort_param(cfg.provider, cfg.model, cfg.effort);
    if (list) {
        req->messages = list->items;
        req->message_count = list->count;
    }
    req->transcript_file = agent->transcript ? transcript_path(agent->transcript) : nullptr;
    req->cancel = &agent->cancel;
    req->tool_out_cap = cfg.tool_out_cap;
    // Under a text protocol native_tools stays 0, and llm_build_body then writes no tool list.
    if (!agent_protocol_is_text(protocol)) {
        req->native_tools = 1;
        req->config = &cfg;
        req->tools_json = agent_tools_json(agent);
    }
    req->reasoning_passback = agent->caps.reasoning_passback ? 1 : 0;
    req->images_refused = images_off(agent) ? 1 : 0;
    // Leaves the cache fields at their zero values, so a session whose hints were rejected sends
    // none.
    if (agent->cache_hints_rejected)
        return;
    req->cache_kind = agent->caps.cache_kind;
    agent_session_name(agent, agent->cache_key, sizeof agent->cache_key);
    req->cache_key = agent->cache_key;
    req->cache_ttl = getenv("KIV_CACHE_TTL");
}
