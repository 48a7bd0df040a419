/*
 * Turns an LlmRequest into the JSON body of a streaming chat request. llm_build_body creates the
 * root object, convert_messages fills its message array, and cache marks are set afterwards on the
 * finished messages. On the way, consecutive user messages are merged, long tool outputs are
 * shortened and images are embedded as data URLs within one budget for the whole request. What
 * cannot be sent as an image is replaced by a note in the text. Nodes added to the tree belong to
 * it and are freed with the root.
 */
#include "engine/request_body.h"

#include <cjson/cJSON.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/attachments.h"
#include "engine/llm.h"
#include "engine/models.h"
#include "engine/tool_filter.h"
#include "engine/transcript.h"
#include "foundation/utf8.h"
#include "tools/registry.h"

namespace {

// Set, non-empty and not beginning with "0".
bool env_on(const char *name)
{
    const char *v = getenv(name);
    return v && *v && v[0] != '0';
}

// Null becomes an empty string, since a std::string must not be built from a null pointer.
std::string text_of(const char *s) { return s ? s : ""; }

// A JSON string of message text; invalid UTF-8 becomes "?".
cJSON *text_item(const std::string &s)
{
    char *p = utf8_sanitize(s.data(), s.size(), nullptr);
    if (!p)
        return cJSON_CreateString("");
    cJSON *j = cJSON_CreateString(p);
    free(p);
    return j;
}

// Head and tail of a long tool output, cut at UTF-8 boundaries.
std::string cap_tool_output(const std::string &t, uint64_t cap)
{
    size_t n = t.size();
    if (cap == 0 || n <= cap)
        return t;
    // With 1000 bytes and a cap of 100, head is 60 and tail 960, so the first 60 and last 40 bytes
    // stay and 900 are reported as omitted. If head is shortened to a character boundary, tail
    // moves back by the same amount. The mark comes on top of the cap.
    size_t c = static_cast<size_t>(cap);
    size_t head = utf8_complete_len(t.data(), (c * 3) / 5);
    size_t tail = head + (n - c);
    // Bytes of the form 10xxxxxx continue a character; skipping them makes the tail begin with a
    // whole one.
    while (tail < n && (static_cast<unsigned char>(t[tail]) & 0xC0) == 0x80)
        tail++;
    char mark[96];
    snprintf(mark, sizeof mark, "\n\xE2\x80\xA6(%zu bytes omitted for the model)\xE2\x80\xA6\n", tail - head);
    std::string out;
    out.reserve(head + strlen(mark) + (n - tail));
    out.append(t, 0, head);
    out += mark;
    out.append(t, tail, std::string::npos);
    return out;
}

// The notes for images of a message that are not sent at all.
void append_refusal_notes(std::string &text, const Message *m, const char *reason)
{
    for (int i = 0; i < m->attachment_count; i++) {
        const Attachment &a = m->attachments[i];
        char desc[128];
        image_describe(&a, desc, sizeof desc);
        char note[512];
        // The line break is left out when the note is the first text of the message.
        snprintf(note, sizeof note, "%s[image \"%.120s\" (%s) not sent: %s]", text.empty() ? "" : "\n", a.name, desc,
                 reason);
        text += note;
    }
}

cJSON *new_message(const char *role)
{
    cJSON *o = cJSON_CreateObject();
    if (o)
        cJSON_AddStringToObject(o, "role", role);
    return o;
}

cJSON *assistant_message(const LlmRequest *req, const Message *m, const std::string &text)
{
    cJSON *o = new_message("assistant");
    if (!o)
        return nullptr;
    cJSON *calls = m->tool_calls ? cJSON_Parse(m->tool_calls) : nullptr;
    // Calls that do not parse, or an empty list, are dropped, and the message goes out as plain
    // text.
    if (calls && (!cJSON_IsArray(calls) || cJSON_GetArraySize(calls) == 0)) {
        cJSON_Delete(calls);
        calls = nullptr;
    }
    // Calls stored with no arguments go out with the empty object, as
    // strict providers refuse "arguments": "".
    const cJSON *call = nullptr;
    cJSON_ArrayForEach(call, calls)
    {
        cJSON *fn = cJSON_GetObjectItemCaseSensitive(call, "function");
        const cJSON *args = cJSON_GetObjectItemCaseSensitive(fn, "arguments");
        if (cJSON_IsString(args) && !args->valuestring[0])
            cJSON_ReplaceItemInObjectCaseSensitive(fn, "arguments", cJSON_CreateString("{}"));
    }
    // A message that only makes calls gets null content; one with neither calls nor text gets an
    // empty string.
    if (calls && text.empty())
        cJSON_AddNullToObject(o, "content");
    else
        cJSON_AddItemToObject(o, "content", text_item(text));
    // calls now belongs to o and must not be deleted separately.
    if (calls)
        cJSON_AddItemToObject(o, "tool_calls", calls);
    if (req->reasoning_passback && m->reasoning && m->reasoning[0])
        cJSON_AddItemToObject(o, "reasoning_content", text_item(m->reasoning));
    if (m->prefix)
        cJSON_AddTrueToObject(o, "prefix");
    return o;
}

// Null content and empty strings count as nothing, so a message that only makes calls cannot take
// a cache mark.
bool has_content(const cJSON *msg)
{
    const cJSON *c = cJSON_GetObjectItemCaseSensitive(msg, "content");
    return cJSON_IsArray(c) || (cJSON_IsString(c) && c->valuestring[0]);
}

bool role_is(const cJSON *msg, const char *role)
{
    const cJSON *r = cJSON_GetObjectItemCaseSensitive(msg, "role");
    return cJSON_IsString(r) && strcmp(r->valuestring, role) == 0;
}

// Sets up to three marks: on a leading system message, on the last message with content, and on
// the nearest user message with content before that. For system, user, assistant, tool, user, all
// with content, these are the system message and both user messages.
void anthropic_hints(cJSON *messages, const char *ttl)
{
    // Walked through the links (the first child's prev is the tail): an
    // index lookup walks the list each time.
    cJSON *first = messages ? messages->child : nullptr;
    if (!first)
        return;
    if (role_is(first, "system"))
        llm_mark_cache(first, ttl);
    cJSON *last = nullptr;
    // Going back from the tail, the walk ends at first. With a single message, first->prev is
    // first itself and the loop does not run.
    for (cJSON *m = first->prev; m && m != first; m = m->prev)
        if (has_content(m)) {
            last = m;
            break;
        }
    if (!last)
        return;
    llm_mark_cache(last, ttl);
    for (cJSON *m = last->prev; m && m != first; m = m->prev)
        if (role_is(m, "user") && has_content(m)) {
            llm_mark_cache(m, ttl);
            break;
        }
}

// Text of a message as it goes into JSON: invalid UTF-8 becomes "?".
std::string clean_text(const std::string &s)
{
    char *p = utf8_sanitize(s.data(), s.size(), nullptr);
    if (!p)
        return std::string();
    std::string out(p);
    free(p);
    return out;
}

// The user message consecutive user messages are merged into. Its text is
// gathered here and written into the JSON once, when the message closes or
// before images join it, so a long run of user messages costs linear time.
struct OpenUser {
    cJSON *msg = nullptr;     // in out
    bool as_string = false;   // content is one string: text is all of it
    std::string text;         // string content, or the text to append as parts
    // True while text has content that the JSON lacks; flush writes it out and resets this.
    bool held = false;

    void flush()
    {
        if (!msg || !held)
            return;
        held = false;
        // In string mode text is the complete content and replaces the old one. In parts mode it
        // holds just the additions, which join the last text part or form a new one.
        if (as_string) {
            cJSON_ReplaceItemInObjectCaseSensitive(msg, "content", cJSON_CreateString(text.c_str()));
        } else {
            cJSON *parts = cJSON_GetObjectItemCaseSensitive(msg, "content");
            llm_content_append_text(parts, cJSON_CreateString(text.c_str()));
        }
        text.clear();
        text.shrink_to_fit();
    }
    void close()
    {
        // Has to run while msg is still set, or the held text would be lost.
        flush();
        msg = nullptr;
        as_string = false;
    }
    // Opens on a message whose content is already a parts array.
    void open_parts(cJSON *m)
    {
        // Writes out the text held for the former message before msg changes.
        close();
        msg = m;
    }
    // Parts content from here on (a string content becomes its first part).
    cJSON *parts()
    {
        // Must come before as_string changes: flush would otherwise append the complete text to
        // parts that already contain its beginning.
        flush();
        as_string = false;
        return llm_content_array(msg);
    }
    void add_text(const std::string &t)
    {
        if (as_string) {
            // The first addition reads the existing content back, so text then stands for all of
            // it. "a" followed by "b" and "c" ends as one string with blank lines between them.
            if (!held) {
                const cJSON *c = cJSON_GetObjectItemCaseSensitive(msg, "content");
                text = cJSON_IsString(c) ? c->valuestring : "";
                held = true;
            }
            text += "\n\n";
            text += clean_text(t);
            return;
        }
        // Joined as llm_content_append_text joins: empty texts are skipped.
        std::string add = clean_text(t);
        if (add.empty())
            return;
        if (held)
            text += "\n\n";
        text += add;
        held = true;
    }
};

void convert_messages(const LlmRequest *req, cJSON *out)
{
    // Shared by all messages of the request and used up in their order, so earlier images are
    // served first.
    uint64_t budget = LLM_IMAGE_BUDGET;
    const char *refusal = nullptr;
    if (env_on("KIV_NO_IMAGES"))
        refusal = "image sending is disabled (KIV_NO_IMAGES)";
    else if (req->images_refused)
        refusal = "this model does not take images";
    OpenUser open_user;               // in out
    cJSON *pending_images = nullptr;  // not yet in out
    for (int i = 0; i < req->message_count; i++) {
        const Message *m = &req->messages[i];
        bool images = m->attachment_count > 0 && m->attachments;
        std::string text = text_of(m->content);
        if (images && refusal)
            append_refusal_notes(text, m, refusal);

        // Results with a call id become tool messages and end the current user message, so user
        // texts on either side are not merged.
        if (m->role == MSG_ROLE_TOOL && m->tool_call_id[0]) {
            open_user.close();
            cJSON *o = new_message("tool");
            if (o) {
                cJSON_AddStringToObject(o, "tool_call_id", m->tool_call_id);
                cJSON_AddItemToObject(o, "content", text_item(cap_tool_output(text, req->tool_out_cap)));
                cJSON_AddItemToArray(out, o);
            }
            if (images && !refusal) {
                // Images from tool results are collected in one user message, which waits until
                // the run of results is over. Placing it earlier would separate results that
                // belong to the same calls.
                if (!pending_images) {
                    pending_images = new_message("user");
                    if (pending_images)
                        cJSON_AddArrayToObject(pending_images, "content");
                }
                if (pending_images)
                    llm_add_images(req, llm_content_array(pending_images), m, &budget);
            }
            continue;
        }

        // A result without a call id cannot name its call and is sent as user text.
        uint32_t role = m->role == MSG_ROLE_TOOL ? static_cast<uint32_t>(MSG_ROLE_USER) : m->role;
        if (pending_images) {
            cJSON_AddItemToArray(out, pending_images);
            // A user message that follows the images is merged into theirs, so two user messages
            // in a row are avoided.
            if (role == MSG_ROLE_USER)
                open_user.open_parts(pending_images);
            else
                open_user.close();
            pending_images = nullptr;
        }

        if (role == MSG_ROLE_USER) {
            if (images && !refusal) {
                if (!open_user.msg) {
                    cJSON *o = new_message("user");
                    if (!o)
                        continue;
                    cJSON_AddArrayToObject(o, "content");
                    cJSON_AddItemToArray(out, o);
                    open_user.open_parts(o);
                }
                // parts() writes the held text first, which keeps earlier text ahead of these
                // images.
                cJSON *parts = open_user.parts();
                llm_content_append_text(parts, text_item(text));
                llm_add_images(req, parts, m, &budget);
                continue;
            }
            if (open_user.msg) {
                open_user.add_text(text);
            } else {
                cJSON *o = new_message("user");
                if (o) {
                    cJSON_AddItemToObject(o, "content", text_item(text));
                    cJSON_AddItemToArray(out, o);
                    open_user.open_parts(o);
                    // Set after open_parts, whose close() clears the flag.
                    open_user.as_string = true;
                }
            }
            continue;
        }

        open_user.close();
        cJSON *o = nullptr;
        if (role == MSG_ROLE_SYSTEM) {
            o = new_message("system");
            if (o)
                cJSON_AddItemToObject(o, "content", text_item(text));
        } else {
            o = assistant_message(req, m, text);
        }
        if (o)
            cJSON_AddItemToArray(out, o);
    }
    // The list may end with user text still held or with images of the last tool results still
    // waiting; both are written here.
    open_user.close();
    if (pending_images)
        cJSON_AddItemToArray(out, pending_images);
}

} // namespace

// Returns the message's content as an array of parts, converting it in place if needed: "hi"
// becomes one text part holding "hi", and null content becomes an empty array. The array belongs
// to the message. Null when the message is null or memory runs out.
cJSON *llm_content_array(cJSON *message)
{
    if (!message)
        return nullptr;
    cJSON *c = cJSON_GetObjectItemCaseSensitive(message, "content");
    if (cJSON_IsArray(c))
        return c;
    cJSON *arr = cJSON_CreateArray();
    if (!arr)
        return nullptr;
    if (cJSON_IsString(c)) {
        cJSON *part = cJSON_CreateObject();
        if (part) {
            cJSON_AddStringToObject(part, "type", "text");
            cJSON_AddStringToObject(part, "text", c->valuestring);
            cJSON_AddItemToArray(arr, part);
        }
    }
    // Replacing frees the old content, so its text had to be copied into the part before this
    // point.
    if (c)
        cJSON_ReplaceItemInObjectCaseSensitive(message, "content", arr);
    else
        cJSON_AddItemToObject(message, "content", arr);
    return arr;
}

// Takes ownership of text and deletes it on every path, even when parts is null. The deletion
// comes last because add points into it.
void llm_content_append_text(cJSON *parts, cJSON *text)
{
    const char *add = cJSON_IsString(text) ? text->valuestring : "";
    // The tail without a walk: cJSON keeps it in the first child's prev.
    cJSON *last = parts && parts->child ? parts->child->prev : nullptr;
    if (parts && add[0]) {
        cJSON *type = cJSON_GetObjectItemCaseSensitive(last, "type");
        cJSON *old = cJSON_GetObjectItemCaseSensitive(last, "text");
        // Text joins the last part only if that is a text part; after an image a new part begins,
        // which keeps the order of text and images.
        if (cJSON_IsString(type) && strcmp(type->valuestring, "text") == 0 && cJSON_IsString(old)) {
            // The old text is copied out first, because the replacement below frees it.
            std::string joined = old->valuestring;
            if (!joined.empty())
                joined += "\n\n";
            joined += add;
            cJSON_ReplaceItemInObjectCaseSensitive(last, "text", cJSON_CreateString(joined.c_str()));
        } else {
            cJSON *part = cJSON_CreateObject();
            if (part) {
                cJSON_AddStringToObject(part, "type", "text");
                cJSON_AddStringToObject(part, "text", add);
                cJSON_AddItemToArray(parts, part);
            }
        }
    }
    cJSON_Delete(text);
}

void llm_mark_cache(cJSON *message, const char *ttl)
{
    cJSON *c = cJSON_GetObjectItemCaseSensitive(message, "content");
    if (!cJSON_IsArray(c) && !(cJSON_IsString(c) && c->valuestring[0]))
        return;
    // The mark sits on a part, not on the message, so string content is turned into an array
    // first. Empty content has already returned and keeps its form.
    cJSON *parts = llm_content_array(message);
    cJSON *last = parts && parts->child ? parts->child->prev : nullptr;
    // An existing mark is kept, which makes marking the same message twice harmless.
    if (!cJSON_IsObject(last) || cJSON_GetObjectItemCaseSensitive(last, "cache_control"))
        return;
    cJSON *cc = cJSON_AddObjectToObject(last, "cache_control");
    if (!cc)
        return;
    cJSON_AddStringToObject(cc, "type", "ephemeral");
    if (ttl && ttl[0])
        cJSON_AddStringToObject(cc, "ttl", ttl);
}

void llm_add_images(const LlmRequest *req, cJSON *parts, const Message *m, uint64_t *budget)
{
    if (!req || !parts || !m || !budget || m->attachment_count <= 0 || !m->attachments)
        return;
    int n = m->attachment_count;
    char buf[512];
    // Images beyond the limit are dropped from the end of the message, and a note with both
    // numbers goes ahead of those that are sent.
    if (n > LLM_MAX_IMAGES_PER_MESSAGE) {
        snprintf(buf, sizeof buf, "[%d of %d images sent]", LLM_MAX_IMAGES_PER_MESSAGE, n);
        llm_content_append_text(parts, cJSON_CreateString(buf));
        n = LLM_MAX_IMAGES_PER_MESSAGE;
    }
    for (int i = 0; i < n; i++) {
        const Attachment *a = &m->attachments[i];
        // An empty reason at the end of the round means the image was added; any other text
        // becomes a note in its place.
        char reason[256] = "";
        size_t len = 0;
        unsigned char *bytes = nullptr;
        if (!req->transcript_file || !req->transcript_file[0])
            snprintf(reason, sizeof reason, "there is no session store to read it from");
        else if (!(bytes = image_load(req->transcript_file, a, &len, reason, sizeof reason)) && !reason[0])
            snprintf(reason, sizeof reason, "the image could not be read");
        // The budget counts raw bytes, before base64 makes them about a third longer. An image
        // that does not fit uses none of it, so a smaller one later may still go out.
        if (bytes && len > *budget) {
            snprintf(reason, sizeof reason, "%d KB left in the %d MB image budget", static_cast<int>(*budget / 1024),
                     static_cast<int>(LLM_IMAGE_BUDGET >> 20));
        } else if (bytes) {
            *budget -= len;
            char mime[32];
            // The type found in the bytes takes precedence over the stored one, which serves only
            // when detection fails.
            if (image_sniff_mime(bytes, len, mime, sizeof mime) != 0)
                snprintf(mime, sizeof mime, "%s", a->mime);
            char *b64 = b64_encode(bytes, len);
            cJSON *part = nullptr;
            if (b64) {
                std::string url = std::string("data:") + mime + ";base64," + b64;
                free(b64);
                part = cJSON_CreateObject();
                bool ok = part && cJSON_AddStringToObject(part, "type", "image_url");
                cJSON *img = ok ? cJSON_AddObjectToObject(part, "image_url") : nullptr;
                ok = img && cJSON_AddStringToObject(img, "url", url.c_str());
                // "auto" is treated like no setting and leaves the field out.
                if (ok && a->detail[0] && strcmp(a->detail, "auto") != 0)
                    ok = cJSON_AddStringToObject(img, "detail", a->detail) != nullptr;
                // The array owns part only after a successful add. On failure it is still ours to
                // delete, and the null pointer then leads to the note below.
                if (!ok || !cJSON_AddItemToArray(parts, part)) {
                    cJSON_Delete(part);
                    part = nullptr;
                }
            }
            if (!part)
                snprintf(reason, sizeof reason, "out of memory");
        }
        free(bytes);
        if (reason[0]) {
            snprintf(buf, sizeof buf, "[image \"%.120s\" not sent: %.200s]", a->name, reason);
            llm_content_append_text(parts, cJSON_CreateString(buf));
        }
    }
}

// Returns the body as text that the caller must free, or null without a model name or when the
// root or the text cannot be allocated.
char *llm_build_body(const LlmRequest *req)
{
    if (!req || !req->model || !req->model[0])
        return nullptr;
    cJSON *root = cJSON_CreateObject();
    if (!root)
        return nullptr;
    cJSON_AddStringToObject(root, "model", req->model);
    if (req->effort && req->effort[0])
        cJSON_AddStringToObject(root, "reasoning_effort", req->effort);
    cJSON_AddTrueToObject(root, "stream");
    if (!env_on("KIV_NO_STREAM_USAGE")) {
        cJSON *so = cJSON_AddObjectToObject(root, "stream_options");
        if (so)
            cJSON_AddTrueToObject(so, "include_usage");
    }
    cJSON *messages = cJSON_AddArrayToObject(root, "messages");
    if (messages) {
        // Marks come after the conversion: they turn string content into parts, and which message
        // is last is known only once merging is done.
        convert_messages(req, messages);
        if (req->cache_kind == CACHE_KIND_ANTHROPIC)
            anthropic_hints(messages, req->cache_ttl);
    }
    if (req->native_tools) {
        // The schema text prepared with the request is preferred; without it the list is built
        // from the configuration.
        cJSON *tools = req->tools_json ? cJSON_Parse(req->tools_json) : tool_schemas_json(req->config);
        // An empty list is no list: providers refuse "tools": [].
        if (tools && !(cJSON_IsArray(tools) && cJSON_GetArraySize(tools) == 0)) {
            cJSON_AddItemToObject(root, "tools", tools);
            cJSON_AddStringToObject(root, "tool_choice", "auto");
        } else {
            cJSON_Delete(tools);
        }
    }
    // The key goes out only for this cache kind, and the retention setting only together with a
    // key.
    if (req->cache_kind == CACHE_KIND_OPENAI && req->cache_key && req->cache_key[0]) {
        cJSON_AddStringToObject(root, "prompt_cache_key", req->cache_key);
        const char *ret = getenv("KIV_CACHE_RETENTION");
        if (ret && ret[0])
            cJSON_AddStringToObject(root, "prompt_cache_retention", ret);
    }
    char *text = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    return text;
}
