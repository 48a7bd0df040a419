#include "engine/agent.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string.h>
#include <unistd.h>

#include "foundation/fixed_text.h"
#include "engine/metrics.h"
#include "engine/prompt.h"
#include "engine/request.h"
#include "engine/sessions.h"
#include "engine/transcript.h"
#include "foundation/files.h"
#include "foundation/thread.h"
#include "tools/permissions.h"
#include "tools/undo.h"

namespace {
// Indexed by protocol value, so the order must follow the PROTO_ constants up to PROTO_XML.
const char *const protocol_names[] = {"native-eos", "native-inc", "ctl", "ctl-heredoc", "xml"};
}

const char *agent_protocol_name(uint32_t protocol)
{
    // A value beyond the table is given the first name instead of reading past the end.
    return protocol <= PROTO_XML ? protocol_names[protocol] : protocol_names[0];
}

int agent_protocol_parse(const char *text, uint32_t *out)
{
    if (!text || !out)
        return -1;
    // "native" is accepted as a short form besides the table names. Matching is case-sensitive,
    // and *out is untouched when nothing matches.
    if (strcmp(text, "native") == 0) {
        *out = PROTO_NATIVE_EOS;
        return 0;
    }
    for (uint32_t i = 0; i <= PROTO_XML; i++)
        if (strcmp(text, protocol_names[i]) == 0) {
            *out = i;
            return 0;
        }
    return -1;
}

int agent_protocol_is_text(uint32_t protocol)
{
    // Relies on the order of the constants: every protocol after PROTO_NATIVE_INC is carried as
    // text.
    return protocol > PROTO_NATIVE_INC;
}

int msg_is_note(const Message *m)
{
    // A plain text search, not a JSON parse: the meta text must hold this pair without blanks, so
    // "kind": "note" with a space would not count.
    return m && m->role == MSG_ROLE_USER && m->meta && strstr(m->meta, "\"kind\":\"note\"") != nullptr;
}

namespace {

// Used only in messages. The limit enforced is AGENT_IMAGES_MAX_BYTES, so the two have to be
// changed together.
constexpr int IMAGES_LIMIT_MB = 32;

// The pending images are the one part of an Agent that a front end changes
// while a turn runs (attaching for the next message); the turn takes them
// when it appends the user message.
std::mutex g_images_mu;

// "name" of ".../name.jsonl"; the ending goes only when something is left.
void base_without_jsonl(const char *path, char *buf, size_t cap)
{
    if (!buf || cap == 0)
        return;
    const char *slash = strrchr(path, '/');
    const char *base = slash ? slash + 1 : path;
    size_t n = strlen(base);
    if (n > 6 && strcmp(base + n - 6, ".jsonl") == 0)
        n -= 6;
    // A longer name is cut to leave room for the terminator.
    if (n >= cap)
        n = cap - 1;
    memcpy(buf, base, n);
    buf[n] = '\0';
}

// The key is the session's base name, so this has to run after every change of session_file.
void set_cache_key(Agent *a)
{
    base_without_jsonl(a->config.session_file, a->cache_key, sizeof a->cache_key);
}

// Takes no lock itself: the caller must hold g_images_mu.
int64_t pending_bytes(const Agent *a)
{
    int64_t total = 0;
    for (int32_t i = 0; i < a->pending_count; i++)
        total += a->pending_images[i].bytes;
    return total;
}

// The checks before an image is stored; 0 when it may be.
int attach_precheck(Agent *a, char *err, size_t cap)
{
    // Checking first avoids storing an image that would be refused anyway. The lock is released
    // before the slow storing begins, so attach_stored has to check again.
    std::lock_guard<std::mutex> g(g_images_mu);
    if (a->pending_count >= AGENT_MAX_IMAGES) {
        ftext_printf(err, cap, "at most %d images per message", AGENT_MAX_IMAGES);
        return -1;
    }
    // The new image's size is not known yet, so only a list that is already full is refused here.
    if (pending_bytes(a) >= AGENT_IMAGES_MAX_BYTES) {
        ftext_printf(err, cap, "the images already picked fill %d MB", IMAGES_LIMIT_MB);
        return -1;
    }
    const char *tp = transcript_path(a->transcript);
    if (!tp || !*tp) {
        ftext_printf(err, cap, "no session to store the image in");
        return -1;
    }
    return 0;
}

// Adds a stored image to the pending ones; takes the record in every case.
int attach_stored(Agent *a, Attachment *img, char *err, size_t cap)
{
    int rc = 0;
    // The lock covers the checks and the append together, so two attachments at once cannot both
    // take the last place.
    std::lock_guard<std::mutex> g(g_images_mu);
    if (a->pending_count >= AGENT_MAX_IMAGES) {
        ftext_printf(err, cap, "at most %d images per message", AGENT_MAX_IMAGES);
        rc = -1;
    } else if (img->bytes > AGENT_IMAGES_MAX_BYTES - pending_bytes(a) ||
               image_list_append(&a->pending_images, &a->pending_count, &a->pending_cap, img) != 0) {
        ftext_printf(err, cap, "the images together exceed %d MB", IMAGES_LIMIT_MB);
        rc = -1;
    }
    // The record is released after success as well as failure, so the caller must not use img
    // again.
    image_free(img);
    return rc;
}

// Everything that depends on the conversation starts afresh.
void reset_session_state(Agent *a)
{
    // Pending images were stored for the old transcript's path, so they do not move to the new
    // session.
    agent_clear_images(a);
    agent_drop_tools_json(a);
    a->window_start = 0;
    a->fingerprint_count = 0;
    a->rebased = 1;
    a->prefix_unsupported = 0;
    a->cache_hints_rejected = 0;
    a->images_refused = 0;
    a->images_refused_model[0] = '\0';
    memset(&a->usage_session, 0, sizeof a->usage_session);
    memset(&a->usage_turn, 0, sizeof a->usage_turn);
}

} // namespace

Agent *agent_create(const AgentConfig *config)
{
    if (!config)
        return nullptr;
    // No constructor runs and release is by free, so Agent has to remain a type that is valid as
    // zeroed memory. A member such as std::string would break this.
    Agent *a = static_cast<Agent *>(calloc(1, sizeof(Agent)));
    if (!a)
        return nullptr;
    a->config = *config;
    // Zero or negative steps mean 30, and a zero output cap means 16384, so a zeroed config is
    // usable.
    if (a->config.max_steps <= 0)
        a->config.max_steps = 30;
    if (a->config.tool_out_cap == 0)
        a->config.tool_out_cap = 16384;
    // The transcript is the one part whose failure makes creation fail. It is opened first because
    // the metrics and the session name take their path from it.
    a->transcript = transcript_open(a->config.session_file[0] ? a->config.session_file : "session.jsonl");
    if (!a->transcript) {
        free(a);
        return nullptr;
    }
    a->metrics = metrics_open(a->config.workspace, transcript_path(a->transcript));
    // Stores the path the transcript reports, which may differ from the one asked for. The cache
    // key on the next line is derived from it.
    snprintf(a->config.session_file, sizeof a->config.session_file, "%s", transcript_path(a->transcript));
    set_cache_key(a);
    a->permissions = perm_open(a->config.workspace);
    models_caps(a->config.provider, a->config.api_base, a->config.model, &a->caps);
    agent_reload_project_notes(a);
    agent_ensure_system_message(a);
    agent_reload_todo(a);
    agent_estimate_tokens(a);
    return a;
}

void agent_free(Agent *agent)
{
    if (!agent)
        return;
    // The platform layer may still point at the cancel field of this agent, which is about to be
    // freed. A flag belonging to another agent is left in place.
    if (plat_get_cancel_flag() == &agent->cancel)
        plat_set_cancel_flag(nullptr);
    metrics_close(agent->metrics);
    transcript_close(agent->transcript);
    free(agent->project_notes);
    free(agent->todo_text);
    free(agent->tools_json);
    free(agent->message_fingerprints);
    // Read without the image lock: no other thread may be using the agent any more.
    image_list_free(agent->pending_images);
    perm_free(agent->permissions);
    // The key must not linger in freed memory.
    explicit_bzero(agent->config.api_key, sizeof agent->config.api_key);
    free(agent);
}

AgentConfig *agent_config(Agent *agent)
{
    // This is the live config, not a copy, so the pointer dies with the agent.
    return agent ? &agent->config : nullptr;
}

// Copies a config while another thread may be changing max_steps or the three mode fields. Those
// four are loaded atomically and the stretches between them are copied as bytes.
void agent_config_copy(const AgentConfig *from, AgentConfig *to)
{
    if (!from || !to || from == to)
        return;
    const char *src = reinterpret_cast<const char *>(from);
    char *dst = reinterpret_cast<char *>(to);
    // The offsets assume that tool_out_cap directly follows max_steps, and that tool_profile
    // directly follows auto_approve, approval and plan_mode. A field inserted inside either gap
    // would be silently left out of the copy.
    const size_t steps = offsetof(AgentConfig, max_steps);
    const size_t after_steps = offsetof(AgentConfig, tool_out_cap);
    const size_t modes = offsetof(AgentConfig, auto_approve);
    const size_t after_modes = offsetof(AgentConfig, tool_profile);
    memcpy(dst, src, steps);
    // Relaxed loads give each field an untorn value but promise nothing about the four belonging
    // to the same moment.
    to->max_steps = __atomic_load_n(&from->max_steps, __ATOMIC_RELAXED);
    memcpy(dst + after_steps, src + after_steps, modes - after_steps);
    to->auto_approve = __atomic_load_n(&from->auto_approve, __ATOMIC_RELAXED);
    to->approval = __atomic_load_n(&from->approval, __ATOMIC_RELAXED);
    to->plan_mode = __atomic_load_n(&from->plan_mode, __ATOMIC_RELAXED);
    memcpy(dst + after_modes, src + after_modes, sizeof(AgentConfig) - after_modes);
}

const char *agent_workspace(const Agent *agent)
{
    return agent ? agent->config.workspace : nullptr;
}

Transcript *agent_transcript(Agent *agent)
{
    return agent ? agent->transcript : nullptr;
}

const char *agent_session_file(const Agent *agent)
{
    return agent && agent->transcript ? agent->config.session_file : nullptr;
}

void agent_session_name(const Agent *agent, char *buf, size_t cap)
{
    if (!buf || cap == 0)
        return;
    // Set first, so a null agent yields an empty name.
    buf[0] = '\0';
    if (agent)
        base_without_jsonl(agent->config.session_file, buf, cap);
}

void agent_ids(const Agent *agent, char *name, size_t name_cap, char *turn, size_t turn_cap)
{
    if (name && name_cap > 0) {
        // A session label takes precedence over the name derived from the file.
        if (agent && agent->config.session_label[0])
            snprintf(name, name_cap, "%s", agent->config.session_label);
        else
            agent_session_name(agent, name, name_cap);
    }
    if (turn && turn_cap > 0)
        snprintf(turn, turn_cap, "%s", agent ? agent->turn_id : "");
}

void agent_cancel(Agent *agent)
{
    // Only raises the flag, and returns without waiting for the running work to notice it.
    if (agent)
        __atomic_store_n(&agent->cancel, 1, __ATOMIC_SEQ_CST);
}

void agent_usage(const Agent *agent, UsageTotals *session, UsageTotals *turn)
{
    // Cleared before the agent is checked, so a null agent reports zeros and not leftovers.
    if (session)
        memset(session, 0, sizeof *session);
    if (turn)
        memset(turn, 0, sizeof *turn);
    if (!agent)
        return;
    if (session)
        *session = agent->usage_session;
    if (turn)
        *turn = agent->usage_turn;
}

int agent_prompt_tokens(const Agent *agent)
{
    return agent ? agent->last_prompt_tokens : 0;
}

const char *agent_todo_text(const Agent *agent)
{
    return agent ? agent->todo_text : nullptr;
}

const char *agent_project_notes(const Agent *agent)
{
    return agent ? agent->project_notes : nullptr;
}

void agent_reload_project_notes(Agent *agent)
{
    if (!agent)
        return;
    // The old notes go first, so switching them off leaves null and not stale text. Only the first
    // character of the variable is tested, so "1" and "10" both switch them off.
    free(agent->project_notes);
    agent->project_notes = nullptr;
    const char *off = getenv("KIV_NO_PROJECT_NOTES");
    if (!off || off[0] != '1')
        agent_load_project_notes(agent);
}

Permissions *agent_permissions(Agent *agent)
{
    return agent ? agent->permissions : nullptr;
}

int agent_image_count(const Agent *agent)
{
    if (!agent)
        return 0;
    std::lock_guard<std::mutex> g(g_images_mu);
    return agent->pending_count;
}

Attachment *agent_take_images(Agent *agent, int32_t *count)
{
    if (count)
        *count = 0;
    if (!agent)
        return nullptr;
    std::lock_guard<std::mutex> g(g_images_mu);
    // The whole list changes hands under the lock and the agent starts an empty one, so an image
    // attached a moment later belongs to the next message. The caller has to free the list with
    // image_list_free.
    Attachment *list = agent->pending_images;
    if (count)
        *count = agent->pending_count;
    agent->pending_images = nullptr;
    agent->pending_count = 0;
    agent->pending_cap = 0;
    return list;
}

void agent_clear_images(Agent *agent)
{
    // The list is detached under the lock but freed after it is released.
    image_list_free(agent_take_images(agent, nullptr));
}

int agent_image_describe(const Agent *agent, int index, char *buf, size_t cap)
{
    if (!agent)
        return -1;
    std::lock_guard<std::mutex> g(g_images_mu);
    if (index < 0 || index >= agent->pending_count)
        return -1;
    image_describe(&agent->pending_images[index], buf, cap);
    return 0;
}

int agent_sees_images(const Agent *agent)
{
    if (!agent)
        return 0;
    // Looked up from the current config and not read from agent->caps, so the answer follows a
    // changed model. Any vision value but 0 counts as able.
    ModelCaps caps{};
    models_caps(agent->config.provider, agent->config.api_base, agent->config.model, &caps);
    if (caps.vision == 0)
        return 0;
    // A refusal counts only for the model that gave it: another model may be tried, and going back
    // to the first brings the refusal back.
    if (agent->images_refused && strcmp(agent->images_refused_model, agent->config.model) == 0)
        return 0;
    return 1;
}

int agent_attach_image_file(Agent *agent, const char *path, char *err, size_t cap)
{
    char internal[256];
    // Without a usable buffer the messages go to a local one, so the steps below need no null
    // checks.
    if (!err || cap == 0) {
        err = internal;
        cap = sizeof internal;
    }
    if (!agent || !path || !*path) {
        ftext_printf(err, cap, "no file to attach");
        return -1;
    }
    if (attach_precheck(agent, err, cap) != 0)
        return -1;
    char real[4096];
    // If the path cannot be resolved it is used as given, which leaves the error text to
    // image_store_file.
    const char *use = plat_realpath(path, real, sizeof real) == 0 ? real : path;
    Attachment *img = image_store_file(transcript_path(agent->transcript), use, err, cap);
    if (!img)
        return -1;
    return attach_stored(agent, img, err, cap);
}

int agent_attach_image_bytes(Agent *agent, const char *name, const void *bytes, size_t len, char *err, size_t cap)
{
    char internal[256];
    if (!err || cap == 0) {
        err = internal;
        cap = sizeof internal;
    }
    if (!agent) {
        ftext_printf(err, cap, "no agent");
        return -1;
    }
    if (attach_precheck(agent, err, cap) != 0)
        return -1;
    Attachment *img = image_store_bytes(transcript_path(agent->transcript), name, bytes, len, err, cap);
    if (!img)
        return -1;
    return attach_stored(agent, img, err, cap);
}

int agent_open_session(Agent *agent, const char *path)
{
    if (!agent || !path || !*path)
        return -1;
    // The new transcript is opened before the old one is closed, so a failure here leaves the
    // agent on its present session.
    Transcript *t = transcript_open(path);
    if (!t)
        return -1;
    transcript_close(agent->transcript);
    agent->transcript = t;
    snprintf(agent->config.session_file, sizeof agent->config.session_file, "%s", transcript_path(t));
    set_cache_key(agent);
    metrics_close(agent->metrics);
    agent->metrics = metrics_open(agent->config.workspace, transcript_path(t));
    // Has to precede the calls below, which fill the cleared state from the new transcript.
    reset_session_state(agent);
    agent_ensure_system_message(agent);
    agent_reload_todo(agent);
    agent_estimate_tokens(agent);
    return 0;
}

int agent_new_session(Agent *agent, char *id, size_t cap)
{
    if (!agent || session_dir_ensure(agent->config.workspace) != 0)
        return -1;
    // A fresh id may already belong to a file, so up to 16 are tried. Any other failure ends the
    // search at once.
    for (int attempt = 0; attempt < 16; attempt++) {
        char fresh[32], path[4096];
        if (session_new_id(fresh, sizeof fresh) != 0 ||
            session_path_for(agent->config.workspace, fresh, path, sizeof path) != 0)
            return -1;
        // Opening an existing path would continue that session instead of starting an empty one.
        if (access(path, F_OK) == 0)
            continue;
        if (agent_open_session(agent, path) != 0)
            return -1;
        // Recorded only after the session is open, so a failed start leaves the current session's
        // record alone.
        session_set_current(agent->config.workspace, fresh);
        if (id && cap > 0)
            snprintf(id, cap, "%s", fresh);
        return 0;
    }
    return -1;
}

int agent_switch_session(Agent *agent, const char *name)
{
    if (!agent || !name || !*name)
        return -1;
    // A plain name is the session's id, with or without its ending; a path is
    // taken and recorded as it is, since CURRENT has to lead back to that file.
    std::string rec(name);
    bool is_path = strchr(name, '/') || strchr(name, '\\');
    if (!is_path) {
        if (rec.size() > 127)
            rec.resize(127);
        // "work.jsonl" becomes "work", but a bare ".jsonl" stays because nothing would be left.
        // The cut to 127 bytes comes first, so an ending beyond it is already gone.
        if (rec.size() > 6 && rec.compare(rec.size() - 6, 6, ".jsonl") == 0)
            rec.resize(rec.size() - 6);
    }
    char path[4096];
    if (session_path_for(agent->config.workspace, rec.c_str(), path, sizeof path) != 0 ||
        agent_open_session(agent, path) != 0)
        return -1;
    // A failure reported from here comes after the switch: the agent already uses the new session
    // and only the record is missing.
    return session_set_current(agent->config.workspace, rec.c_str());
}

int agent_set_workspace(Agent *agent, const char *dir, char *err, size_t cap)
{
    if (!agent || !dir || !*dir) {
        ftext_printf(err, cap, "empty path");
        return -1;
    }
    char real[4096];
    // The folder is resolved and its session directory ensured before anything in the agent
    // changes, so both failures leave the old workspace in force.
    if (plat_realpath(dir, real, sizeof real) != 0) {
        ftext_printf(err, cap, "no such directory: %s", dir);
        return -1;
    }
    if (session_dir_ensure(real) != 0) {
        ftext_printf(err, cap, "cannot use as a workspace: %s", real);
        return -1;
    }
    snprintf(agent->config.workspace, sizeof agent->config.workspace, "%s", real);
    // Permissions and metrics are opened per workspace and have to be replaced. The transcript
    // stays, so the conversation goes on in the same session file.
    perm_free(agent->permissions);
    agent->permissions = perm_open(agent->config.workspace);
    metrics_close(agent->metrics);
    agent->metrics = metrics_open(agent->config.workspace, transcript_path(agent->transcript));
    agent_reload_project_notes(agent);
    agent_ensure_system_message(agent);
    // The previous count belongs to a prompt made before the change of workspace.
    agent->last_prompt_tokens = 0;
    return 0;
}

int agent_undo(Agent *agent, char *report, size_t cap)
{
    if (!agent || !report || cap == 0)
        return -1;
    char name[256];
    // Undo records are looked up by workspace and session name, so changes made under another
    // session are not touched. agent_undo_count builds the same key.
    agent_session_name(agent, name, sizeof name);
    int rc = undo_restore_last(agent->config.workspace, name, report, cap);
    if (rc == 0)
        agent->change_counter++;
    return rc;
}

int agent_undo_count(const Agent *agent)
{
    if (!agent)
        return 0;
    char name[256];
    agent_session_name(agent, name, sizeof name);
    return undo_count(agent->config.workspace, name);
}

// Takes back the last message the user really typed and returns its text for another try, as heap
// memory the caller frees. Null means that there was none or that a step failed.
char *agent_retry_pop(Agent *agent)
{
    if (!agent || !agent->transcript)
        return nullptr;
    Transcript *t = agent->transcript;
    transcript_lock(t);
    int n = transcript_count(t);
    int found = -1;
    // Searches from the newest message down and stops before index 0, which is kept as the head of
    // the conversation.
    for (int i = n - 1; i >= 1 && n >= 2; i--) {
        const Message *m = transcript_get(t, i);
        // Tool results, empty messages, notes and compaction summaries also carry the user role,
        // so they have to be passed over.
        if (m->role == MSG_ROLE_USER && !m->tool_call_id[0] && m->content && m->content[0] && !msg_is_note(m) &&
            strncmp(m->content, "[session compacted", 18) != 0) {
            found = i;
            break;
        }
    }
    if (found < 0) {
        transcript_unlock(t);
        return nullptr;
    }
    const Message *m = transcript_get(t, found);
    // Text and attachments are copied while the lock is held, because m points into the transcript
    // that is about to be rewritten.
    char *prompt = strdup(m->content);
    // The count is forced to 0 when there is no list, so a null copy is taken for a failure only
    // when there was something to copy.
    int32_t natt = m->attachments ? m->attachment_count : 0;
    Attachment *atts = image_list_copy(m->attachments, natt);
    transcript_unlock(t);
    // Up to this point the agent is unchanged, so a failure only has to free the copies.
    if (!prompt || (natt > 0 && !atts) || transcript_replace(t, transcript_get(t, 0), found) != 0) {
        free(prompt);
        image_list_free(atts);
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> g(g_images_mu);
        // The message's images become pending again so that the retry carries them. Those already
        // pending keep their places, and once AGENT_MAX_IMAGES is reached the rest are left out.
        for (int32_t i = 0; i < natt && agent->pending_count < AGENT_MAX_IMAGES; i++)
            image_list_append(&agent->pending_images, &agent->pending_count, &agent->pending_cap, &atts[i]);
    }
    image_list_free(atts);
    agent->change_counter++;
    return prompt;
}
