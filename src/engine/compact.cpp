/*
 * Replaces a long session by a summary that the model writes. agent_compact first has
 * ask_over_window request the summary at the end of the normal request window; when that gives no
 * usable text, ask_for_digest sends a cut-down transcript built by compact_digest. Both stream
 * into one StrBuf, which is stripped of think blocks, put under a single heading and stored behind
 * a freshly built system message. The transcript lock is held here for counting and for building
 * the digest, not while the model answers. The window and tools state is reset last, once
 * transcript_replace has succeeded.
 */
#include "engine/compact.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "engine/agent.h"
#include "foundation/fixed_text.h"
#include "engine/llm.h"
#include "engine/pricing.h"
#include "engine/prompt.h"
#include "engine/request.h"
#include "engine/step.h"
#include "engine/transcript.h"
#include "foundation/strbuf.h"
#include "foundation/text.h"
#include "foundation/utf8.h"

namespace {

const char SUMMARY_REQUEST[] =
    "[kiv] Summarize the coding session so work can continue from the summary alone. Keep: the user's goals, files "
    "and paths involved, decisions made, current state (what works, what fails), and open items. Write it in the "
    "language the user used. Do not call tools; output only the summary.";
// Used as the prefilled assistant text, as the pattern agent_compact looks for at the start of an
// answer, and as the first line of the stored user message. The line feed must stay its last
// character, because agent_compact cuts it off by size.
const char SUMMARY_HEAD[] = "[session compacted — summary of earlier conversation]\n";
const char DIGEST_SYSTEM[] = "You summarize coding-agent sessions. No tools.";
const char DIGEST_HEAD[] =
    "Summarize the coding session so work can continue from the summary alone. Keep: the user's goals, files and "
    "paths involved, decisions made, current state (what works, what fails), and open items. Write it in the "
    "language the user used. Do not call tools; output only the summary.\n\n---\n";

// The limit is tested before an entry is added, so a digest can pass it by one entry: 2000 bytes
// of text plus 13 for the longest label line gives at most 119999 + 2013 = 122012 bytes.
constexpr size_t DIGEST_LIMIT = 119999;
constexpr size_t DIGEST_ENTRY_MAX = 2000;
constexpr size_t SUMMARY_MIN = 8;

bool cancelled(const Agent *agent)
{
    return __atomic_load_n(&agent->cancel, __ATOMIC_SEQ_CST) != 0;
}

const char *label_of(const Message &m)
{
    if (m.role == MSG_ROLE_ASSISTANT)
        return "assistant";
    // A tool_call_id marks a tool result even under another role, so this test must come before
    // the user default.
    if (m.role == MSG_ROLE_TOOL || m.tool_call_id[0])
        return "tool";
    return "user";
}

size_t entry_len(const Message &m)
{
    const char *c = m.content ? m.content : "";
    size_t len = strlen(c);
    // The cut goes through utf8_complete_len because a plain cut at byte 2000 can split a
    // multibyte character.
    if (len > DIGEST_ENTRY_MAX)
        len = utf8_complete_len(c, DIGEST_ENTRY_MAX);
    return len;
}

int append_entry(StrBuf *sb, const Message &m)
{
    // The brackets and line feeds around the label are the 4 extra bytes compact_digest adds per
    // entry; change both together.
    int rc = sb_appendf(sb, "\n[%s]\n", label_of(m));
    rc |= sb_append(sb, m.content ? m.content : "", entry_len(m));
    return rc;
}

// Sends one request; its usage counts in the totals whatever the outcome.
int send(Agent *agent, LlmRequest *req, char *llm_err, size_t cap, int *http_status)
{
    // The stats live on this stack frame, so the request's pointer to them is cleared before
    // returning. The error text is cleared first, so a failed earlier attempt is not reported for
    // this one.
    StepStats stats{};
    req->stats = &stats;
    llm_err[0] = '\0';
    int rc = llm_stream_chat(req, llm_err, cap);
    agent_account_usage(agent, &stats);
    req->stats = nullptr;
    if (http_status)
        *http_status = stats.http_status;
    return rc;
}

// Strips think blocks in place before measuring, so an answer that is nothing but reasoning counts
// as too short.
bool long_enough(StrBuf *summary)
{
    return text_strip_think(summary) >= SUMMARY_MIN;
}

// Summary ends the asking, Failed means a cancelled request that returned an error, and Fallback
// sends agent_compact on to the digest.
enum class Outcome { Summary, Failed, Fallback };

// Methods 1 and 2: the summary asked for at the end of the request window,
// as the continuation of a prefilled assistant message when the provider
// completes prefixes, else as an ordinary answer.
Outcome ask_over_window(Agent *agent, StrBuf *summary, char *llm_err, size_t cap)
{
    const AgentConfig &cfg = agent->config;
    uint32_t protocol = cfg.protocol;
    RequestMessages list{};
    if (agent_build_request_messages(agent, protocol, SUMMARY_REQUEST, &list) != 0)
        return Outcome::Fallback;
    LlmRequest req;
    agent_fill_request(agent, &req, &list, protocol);
    req.on_text = llm_text_to_strbuf;
    req.user = summary;

    Outcome out = Outcome::Fallback;
    bool plain = true;
    if (!agent_protocol_is_text(protocol) && agent->caps.prefix_completion && !agent->prefix_unsupported) {
        plain = false;
        // Writes into the slot just behind the last item, so the list must have room for one more.
        // list.count stays as it is; only the request counts the extra message.
        Message &prefix = list.items[list.count];
        prefix = Message{};
        prefix.role = MSG_ROLE_ASSISTANT;
        prefix.content = const_cast<char *>(SUMMARY_HEAD);
        prefix.prefix = 1;
        req.message_count = list.count + 1;
        char beta[1024];
        llm_beta_base_url(cfg.api_base, beta);
        req.api_base = beta;
        int status = 0;
        int rc = send(agent, &req, llm_err, cap, &status);
        // beta ends with this block, and a plain request below must go to the normal base without
        // the prefilled message.
        req.api_base = cfg.api_base;
        req.message_count = list.count;
        if (rc == 0) {
            // After a cancel even a short text is taken as the outcome, which prevents another
            // request; agent_compact checks the length itself.
            if (long_enough(summary) || cancelled(agent))
                out = Outcome::Summary;
        } else if ((status == 400 || status == 404) && !cancelled(agent)) {
            // This provider does not complete prefixes: ask plainly, now and
            // for the rest of the session.
            agent->prefix_unsupported = 1;
            // Text streamed before the refusal must not end up in front of the plain answer.
            sb_free(summary);
            plain = true;
        } else if (cancelled(agent)) {
            out = Outcome::Failed;
        }
    }
    // Skipped after a short prefix answer or an error other than 400 and 404: the outcome is then
    // still Fallback, or Failed after a cancel.
    if (plain) {
        int rc = send(agent, &req, llm_err, cap, nullptr);
        if (rc == 0) {
            if (long_enough(summary) || cancelled(agent))
                out = Outcome::Summary;
        } else if (cancelled(agent)) {
            out = Outcome::Failed;
        }
    }
    request_messages_free(&list);
    return out;
}

// Method 3: a digest of the whole transcript with a system prompt of its own.
int ask_for_digest(Agent *agent, StrBuf *summary, char *llm_err, size_t cap)
{
    // Drops what a rejected earlier answer left in the buffer.
    sb_free(summary);
    Transcript *t = agent->transcript;
    transcript_lock(t);
    int count = transcript_count(t);
    // The digest is a copy of the text, so the lock can be released before the slow request
    // starts.
    char *digest = compact_digest(count > 0 ? transcript_get(t, 0) : nullptr, count);
    transcript_unlock(t);
    if (!digest) {
        ftext_printf(llm_err, cap, "%s", "oom");
        return -1;
    }
    const AgentConfig &cfg = agent->config;
    Message msgs[2] = {};
    msgs[0].role = MSG_ROLE_SYSTEM;
    msgs[0].content = const_cast<char *>(DIGEST_SYSTEM);
    msgs[1].role = MSG_ROLE_USER;
    msgs[1].content = digest;
    LlmRequest req{};
    req.api_base = cfg.api_base;
    req.api_key = cfg.api_key;
    req.model = cfg.model;
    req.effort = models_effort_param(cfg.provider, cfg.model, cfg.effort);
    req.messages = msgs;
    req.message_count = 2;
    req.cancel = &agent->cancel;
    req.on_text = llm_text_to_strbuf;
    req.user = summary;
    int rc = send(agent, &req, llm_err, cap, nullptr);
    free(digest);
    if (rc == 0)
        text_strip_think(summary);
    return rc;
}

} // namespace

size_t text_strip_think(StrBuf *text)
{
    if (!text || !text->data)
        return 0;
    std::string_view all(text->data, text->len);
    std::string kept;
    kept.reserve(all.size());
    size_t pos = 0;
    while (pos < all.size()) {
        size_t open = all.find("<think>", pos);
        // Without an opening tag close becomes npos as well, so one test covers both a missing and
        // an unclosed tag. The steps of 7 and 8 are the tag lengths.
        size_t close = open == std::string_view::npos ? open : all.find("</think>", open + 7);
        if (close == std::string_view::npos) {
            kept.append(all.substr(pos));
            break;
        }
        kept.append(all.substr(pos, open - pos));
        pos = close + 8;
    }
    while (!kept.empty() && is_space(kept.back()))
        kept.pop_back();
    // The kept text is never longer than the original, so it fits back into the same buffer.
    // "A<think>x</think>B" followed by a line feed becomes "AB" and returns 2.
    memcpy(text->data, kept.data(), kept.size());
    text->len = kept.size();
    text->data[text->len] = '\0';
    return text->len;
}

char *compact_digest(const Message *msgs, int count)
{
    StrBuf sb{};
    int rc = sb_append_str(&sb, DIGEST_HEAD);
    // The first prompt says what the session is for; after it the newest
    // messages matter most, so the digest fills from the end backwards.
    int first = -1;
    for (int i = 0; i < count && first < 0; i++)
        if (msgs[i].role == MSG_ROLE_USER && !msgs[i].tool_call_id[0] && !msg_is_note(&msgs[i]))
            first = i;
    std::vector<char> take(count > 0 ? static_cast<size_t>(count) : 0, 0);
    size_t total = sb.len;
    if (first >= 0) {
        take[first] = 1;
        total += entry_len(msgs[first]) + strlen(label_of(msgs[first])) + 4;
    }
    // Stops at the limit instead of looking for smaller, older entries, so the newest messages are
    // kept without gaps apart from system ones.
    for (int i = count - 1; i >= 0 && total <= DIGEST_LIMIT; i--) {
        if (i == first || msgs[i].role == MSG_ROLE_SYSTEM)
            continue;
        take[i] = 1;
        total += entry_len(msgs[i]) + strlen(label_of(msgs[i])) + 4;
    }
    for (int i = 0; i < count; i++)
        if (take[i])
            rc |= append_entry(&sb, msgs[i]);
    // The append results are collected in rc and tested once; a digest with a lost piece is
    // dropped.
    if (rc != 0) {
        sb_free(&sb);
        return nullptr;
    }
    return sb_detach(&sb);
}

int agent_compact(Agent *agent, char *err, size_t cap)
{
    char internal[8];
    // Later code writes the reason without testing err, so a small local buffer takes its place.
    if (!err || cap == 0) {
        err = internal;
        cap = sizeof internal;
    }
    err[0] = '\0';
    if (!agent || !agent->transcript)
        return -1;
    Transcript *t = agent->transcript;
    transcript_lock(t);
    int count = transcript_count(t);
    transcript_unlock(t);
    if (count < 2) {
        ftext_printf(err, cap, "%s", "nothing to compact");
        return -1;
    }

    StrBuf summary{};
    char llm_err[512] = "";
    Outcome got = ask_over_window(agent, &summary, llm_err, sizeof llm_err);
    if (got == Outcome::Failed) {
        sb_free(&summary);
        ftext_printf(err, cap, "compact llm: %s", llm_err[0] ? llm_err : "empty");
        return -1;
    }
    if (got == Outcome::Fallback && ask_for_digest(agent, &summary, llm_err, sizeof llm_err) != 0) {
        sb_free(&summary);
        ftext_printf(err, cap, "compact llm: %s", llm_err[0] ? llm_err : "empty");
        return -1;
    }
    if (summary.len == 0) {
        sb_free(&summary);
        ftext_printf(err, cap, "compact llm: %s", llm_err[0] ? llm_err : "empty");
        return -1;
    }
    // The digest path does not check the length, and a cancelled answer may be short, so texts of
    // 1 to 7 bytes are stopped here before the session is touched.
    if (summary.len < SUMMARY_MIN) {
        sb_free(&summary);
        ftext_printf(err, cap, "%s", "compact produced empty summary");
        return -1;
    }
    std::string_view text(summary.data, summary.len);
    size_t skip = 0;
    while (skip < text.size() && is_space(text[skip]))
        skip++;
    std::string_view head(SUMMARY_HEAD, sizeof SUMMARY_HEAD - 2);   // without its line feed
    // The model may repeat the heading. It is removed here and added again below, so the stored
    // message carries it once either way.
    if (text.substr(skip).starts_with(head)) {
        skip += head.size();
        while (skip < text.size() && is_space(text[skip]))
            skip++;
    }
    std::string body = std::string(SUMMARY_HEAD) + std::string(text.substr(skip));
    sb_free(&summary);

    ContextSnapshot snap;
    char *prompt = prompt_build_system_stable(agent, &snap);
    char *meta = agent_system_meta(agent, &snap);
    int rc = -1;
    if (prompt && meta) {
        Message msgs[2] = {};
        msgs[0].role = MSG_ROLE_SYSTEM;
        msgs[0].content = prompt;
        msgs[0].meta = meta;
        msgs[1].role = MSG_ROLE_USER;
        // The message borrows body's buffer, so body must live until transcript_replace returns.
        msgs[1].content = body.data();
        rc = transcript_replace(t, msgs, 2);
    }
    free(prompt);
    free(meta);
    if (rc != 0) {
        ftext_printf(err, cap, "%s", "rewrite session failed");
        return -1;
    }
    agent_drop_tools_json(agent);
    // The window restarts at 0 because the transcript now holds just the two new messages.
    agent->window_start = 0;
    agent->rebased = 1;
    return 0;
}
