/*
 * Checks that a session shrinks to its system message plus one summary, against a scripted model
 * server. A test builds the server script with answer, refusal and chat, hands it to a Fixture
 * that creates an agent on a temporary session file, appends messages and runs agent_compact. The
 * outcome is then compared in up to three places: the transcript in memory, the session file on
 * disk and the requests the server recorded. The last two tests need no server and call
 * text_strip_think and compact_digest directly.
 */
#include "engine/compact.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/agent.h"
#include "engine/llm.h"
#include "engine/prompt.h"
#include "engine/transcript.h"
#include "foundation/strbuf.h"
#include "test_support.h"

using kivtest::ModelServer;
using kivtest::ScopedEnv;
using kivtest::TempDir;

namespace {

// Ends in a newline, so an expected summary message is HEAD directly followed by the summary text.
// The same string is also expected as the content of the prefix message.
const std::string HEAD = "[session compacted — summary of earlier conversation]\n";

// A streamed answer with usage numbers.
std::string answer(const std::string &text)
{
    // The text goes through json_quote because the tests pass line breaks in it. The usage comes
    // in a second event next to finish_reason, and its 100 prompt tokens are what the totals are
    // compared with later.
    return "{\"events\":[{\"data\":{\"choices\":[{\"delta\":{\"content\":" + kivtest::json_quote(text) +
           "}}]}},{\"data\":{\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}],\"usage\":{\"prompt_tokens\":"
           "100,\"completion_tokens\":10}}},{\"data\":\"[DONE]\"}]}";
}

// The message text matters: FailuresLeaveTheTranscriptByteForByte expects it, behind the status,
// in the error that agent_compact reports. No usage is sent, so a refused request adds nothing to
// the totals.
std::string refusal(int status)
{
    return "{\"status\":" + std::to_string(status) + ",\"json\":{\"error\":{\"message\":\"no such thing\"}}}";
}

std::string chat(const std::vector<std::string> &responses)
{
    // The comma goes before each element but the first, so responses a and b give {"chat":[a,b]}.
    std::string s = "{\"chat\":[";
    for (size_t i = 0; i < responses.size(); i++)
        s += (i ? "," : "") + responses[i];
    return s + "]}";
}

// Owns body and deletes it in the destructor. A copy would share the pointer and delete it twice,
// which is why requests() hands the objects out through unique_ptr.
struct Request {
    std::string path;
    cJSON *body = nullptr;
    ~Request() { cJSON_Delete(body); }
    // The content of message i of the body (negative counts from the end).
    std::string content(int i) const
    {
        cJSON *msgs = cJSON_GetObjectItem(body, "messages");
        int n = cJSON_GetArraySize(msgs);
        // With four messages, -1 gives index 3 and -2 gives index 2.
        cJSON *m = cJSON_GetArrayItem(msgs, i < 0 ? n + i : i);
        const char *c = cJSON_GetStringValue(cJSON_GetObjectItem(m, "content"));
        // Missing or non-string content becomes an empty string, since a std::string must not be
        // built from null.
        return c ? c : "";
    }
    std::string role(int i) const
    {
        cJSON *msgs = cJSON_GetObjectItem(body, "messages");
        int n = cJSON_GetArraySize(msgs);
        cJSON *m = cJSON_GetArrayItem(msgs, i < 0 ? n + i : i);
        return cJSON_GetStringValue(cJSON_GetObjectItem(m, "role"));
    }
    bool prefix_last() const
    {
        cJSON *msgs = cJSON_GetObjectItem(body, "messages");
        // A message without a "prefix" key counts as false too, as cJSON_IsTrue accepts null.
        return cJSON_IsTrue(cJSON_GetObjectItem(cJSON_GetArrayItem(msgs, cJSON_GetArraySize(msgs) - 1), "prefix"));
    }
    int count() const { return cJSON_GetArraySize(cJSON_GetObjectItem(body, "messages")); }
};

std::vector<std::unique_ptr<Request>> requests(const ModelServer &server)
{
    std::vector<std::unique_ptr<Request>> out;
    for (const std::string &line : server.requests()) {
        cJSON *j = cJSON_Parse(line.c_str());
        auto r = std::make_unique<Request>();
        r->path = cJSON_GetStringValue(cJSON_GetObjectItem(j, "path"));
        // The body is recorded as JSON text inside a string, so it needs a second parse. Path and
        // body must both be taken before j is deleted, because the strings belong to j.
        r->body = cJSON_Parse(cJSON_GetStringValue(cJSON_GetObjectItem(j, "body")));
        cJSON_Delete(j);
        out.push_back(std::move(r));
    }
    return out;
}

// A session of a few turns with an agent on the scripted model server.
struct Fixture {
    TempDir ws;
    ModelServer server;
    // These members are set up before the constructor body runs, so agent_create already sees the
    // changed environment.
    ScopedEnv notes_off{"KIV_NO_PROJECT_NOTES", "1"};
    ScopedEnv metrics_off{"KIV_METRICS", "0"};
    ScopedEnv window{"KIV_CTX_WINDOW", std::nullopt};
    ScopedEnv no_record{"KIV_RECORD_SSE", std::nullopt};
    ScopedEnv no_replay{"KIV_REPLAY_SSE", std::nullopt};
    Agent *agent = nullptr;

    explicit Fixture(const std::string &script, const char *provider = "openai", const char *model = "gpt-4.1-mini")
        : server(script)
    {
        // Zeroed first, so the fields not set below hold zero and not stack garbage.
        AgentConfig cfg{};
        snprintf(cfg.workspace, sizeof cfg.workspace, "%s", ws.path().c_str());
        snprintf(cfg.session_file, sizeof cfg.session_file, "%s", ws.at("s.jsonl").c_str());
        snprintf(cfg.provider, sizeof cfg.provider, "%s", provider);
        snprintf(cfg.model, sizeof cfg.model, "%s", model);
        snprintf(cfg.api_base, sizeof cfg.api_base, "%s", server.url("/v1").c_str());
        snprintf(cfg.api_key, sizeof cfg.api_key, "k");
        cfg.approval = APPROVAL_AUTO;
        agent = agent_create(&cfg);
    }
    // The destructor body runs before the members are destroyed, so the server and the folder
    // outlive the agent that uses them.
    ~Fixture() { agent_free(agent); }
    Fixture(const Fixture &) = delete;
    Fixture &operator=(const Fixture &) = delete;

    void add(uint32_t role, const std::string &content, const char *call_id = nullptr)
    {
        // A failing ASSERT leaves only this helper; the calling test goes on. The tool name is
        // passed just for messages with a call id.
        ASSERT_EQ(agent_append_message(agent, role, content.c_str(), call_id, call_id ? "read_file" : nullptr,
                                       nullptr, nullptr, nullptr, 0, 0, nullptr),
                  0);
    }
    void conversation()
    {
        // Four messages, which together with the system message make the count of 5 checked in
        // CancelledAndUnwritable.
        add(MSG_ROLE_USER, "Fix the bug in main.c");
        add(MSG_ROLE_ASSISTANT, "Looking.");
        add(MSG_ROLE_TOOL, "[tool read_file id=c1 exit=0]\nint main(){}", "c1");
        add(MSG_ROLE_ASSISTANT, "Fixed it.");
    }
    std::string file() { return kivtest::read_file(ws.at("s.jsonl")); }
    int count() { return transcript_count(agent->transcript); }
    const Message &at(int i) { return *transcript_get(agent->transcript, i); }
};

} // namespace

TEST(Compact, OrdinaryRequestLeavesTheSystemMessageAndTheSummary)
{
    Fixture f(chat({answer("<think>what to keep</think>\n  Goal: fix main.c. Done.\n\n")}));
    f.conversation();
    // Values that differ from the expected end state are planted here, so the checks for 0 and
    // null below show that the compaction resets both fields.
    f.agent->window_start = 3;
    f.agent->tools_json = strdup("[]");
    char err[256];
    ASSERT_EQ(agent_compact(f.agent, err, sizeof err), 0) << err;
    // The buffer was not initialized, so this holds reliably only if success writes an empty
    // string into it.
    EXPECT_STREQ(err, "");

    ASSERT_EQ(f.count(), 2);
    EXPECT_EQ(f.at(0).role, MSG_ROLE_SYSTEM);
    EXPECT_EQ(f.at(1).role, MSG_ROLE_USER);
    // The think block, the blanks before "Goal" and the closing line breaks of the scripted answer
    // are gone.
    EXPECT_EQ(std::string(f.at(1).content), HEAD + "Goal: fix main.c. Done.");
    EXPECT_EQ(f.at(1).meta, nullptr);
    EXPECT_EQ(f.agent->window_start, 0);
    EXPECT_EQ(f.agent->rebased, 1);
    EXPECT_EQ(f.agent->tools_json, nullptr);

    // Exactly these two lines are on disk.
    std::string file = f.file();
    ASSERT_EQ(std::count(file.begin(), file.end(), '\n'), 2);
    // Everything after the first line break, so the comparison below also rules out a meta key or
    // further text behind the summary.
    std::string second = file.substr(file.find('\n') + 1);
    EXPECT_EQ(second, "{\"role\":\"user\",\"content\":" + kivtest::json_quote(HEAD + "Goal: fix main.c. Done.") + "}\n");
    // Searching backwards from position 0 can match only at the start, so a result of 0 means
    // "starts with". The same form is used for the summary requests.
    EXPECT_EQ(file.rfind("{\"role\":\"system\",\"content\":", 0), 0u);
    EXPECT_NE(file.find("\"meta\":{\"protocol\":\"native-eos\",\"pv\":2,\"tools\":0,\"state\":"), std::string::npos);

    // One ordinary request: the window and the summary request last.
    auto reqs = requests(f.server);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]->path, "/v1/chat/completions");
    EXPECT_EQ(reqs[0]->role(0), "system");
    EXPECT_EQ(reqs[0]->content(-1).rfind("[kiv] Summarize the coding session so work can continue", 0), 0u);
    EXPECT_FALSE(reqs[0]->prefix_last());
    // The request counts in the totals.
    UsageTotals session, turn;
    agent_usage(f.agent, &session, &turn);
    EXPECT_EQ(session.calls, 1);
    EXPECT_EQ(session.prompt, 100);
}

// In a prefix request the last message is an assistant message holding HEAD, which the model
// continues. The first block has a server that accepts this; the second answers 404 and checks
// both the retry and that the refusal is remembered on the agent.
TEST(Compact, PrefixCompletionAndAProviderThatRefusesIt)
{
    {
        Fixture f(chat({answer("Goal: fix main.c; state: fixed.")}), "deepseek", "deepseek-flash");
        f.conversation();
        // The error buffer is optional: null with size 0 is accepted.
        ASSERT_EQ(agent_compact(f.agent, nullptr, 0), 0);
        EXPECT_EQ(std::string(f.at(1).content), HEAD + "Goal: fix main.c; state: fixed.");
        auto reqs = requests(f.server);
        ASSERT_EQ(reqs.size(), 1u);
        // The fixture's base ends in /v1, yet the prefix request goes to /beta on the same server.
        EXPECT_EQ(reqs[0]->path, "/beta/chat/completions");
        EXPECT_TRUE(reqs[0]->prefix_last());
        EXPECT_EQ(reqs[0]->content(-1), HEAD);
        EXPECT_EQ(reqs[0]->role(-1), "assistant");
        // The instruction moves to the last place but one, since the prefix message has to close
        // the list.
        EXPECT_EQ(reqs[0]->content(-2).rfind("[kiv] Summarize", 0), 0u);
    }
    {
        // The refusal meets the prefix attempt, the first answer its retry and the second answer
        // the later compaction, which makes three requests.
        Fixture f(chat({refusal(404), answer("Goal: fix main.c; state: fixed."), answer("Second summary here.")}),
                  "deepseek", "deepseek-flash");
        f.conversation();
        char err[256];
        ASSERT_EQ(agent_compact(f.agent, err, sizeof err), 0) << err;
        EXPECT_EQ(f.agent->prefix_unsupported, 1);
        // The first run left only the system message and the summary; this gives the second run
        // something new to cover.
        f.add(MSG_ROLE_USER, "next");
        ASSERT_EQ(agent_compact(f.agent, err, sizeof err), 0) << err;
        auto reqs = requests(f.server);
        ASSERT_EQ(reqs.size(), 3u);
        EXPECT_EQ(reqs[0]->path, "/beta/chat/completions");
        EXPECT_EQ(reqs[1]->path, "/v1/chat/completions");   // asked again at once, without the prefix
        EXPECT_FALSE(reqs[1]->prefix_last());
        EXPECT_EQ(reqs[1]->content(-1).rfind("[kiv] Summarize", 0), 0u);
        EXPECT_EQ(reqs[2]->path, "/v1/chat/completions");   // and never again in this session
        EXPECT_EQ(std::string(f.at(1).content), HEAD + "Second summary here.");
        UsageTotals session;
        agent_usage(f.agent, &session, nullptr);
        EXPECT_EQ(session.calls, 2);   // the refused request brought no usage
    }
}

TEST(Compact, ShortSummaryFallsThroughToTheDigest)
{
    // Length is judged after cleaning: without the think block and the blanks only 1234567 is
    // left, and seven bytes are not accepted as a summary.
    Fixture f(chat({answer("<think>a long consideration</think>1234567 \n"), answer("The digest summary.")}));
    f.conversation();
    char err[256];
    ASSERT_EQ(agent_compact(f.agent, err, sizeof err), 0) << err;
    EXPECT_EQ(std::string(f.at(1).content), HEAD + "The digest summary.");
    auto reqs = requests(f.server);
    ASSERT_EQ(reqs.size(), 2u);
    // The second attempt does not resend the conversation as separate messages. It sends a short
    // system prompt and one user message holding the session as plain text.
    ASSERT_EQ(reqs[1]->count(), 2);
    EXPECT_EQ(reqs[1]->role(0), "system");
    EXPECT_EQ(reqs[1]->content(0), "You summarize coding-agent sessions. No tools.");
    // Each message appears as a line break, its role in brackets, a line break and its content.
    // The tool message keeps its own "[tool read_file" line below the label, and the session's
    // system message is left out.
    EXPECT_EQ(reqs[1]->content(1),
              "Summarize the coding session so work can continue from the summary alone. Keep: the user's goals, "
              "files and paths involved, decisions made, current state (what works, what fails), and open items. "
              "Write it in the language the user used. Do not call tools; output only the summary.\n\n---\n"
              "\n[user]\nFix the bug in main.c\n[assistant]\nLooking.\n[tool]\n[tool read_file id=c1 exit=0]\nint "
              "main(){}\n[assistant]\nFixed it.");
    // Null means that the key is absent, not just empty.
    EXPECT_EQ(cJSON_GetObjectItem(reqs[1]->body, "tools"), nullptr);
    EXPECT_EQ(cJSON_GetObjectItem(reqs[1]->body, "prompt_cache_key"), nullptr);
}

TEST(Compact, FailuresLeaveTheTranscriptByteForByte)
{
    // In the first case both summaries are too short, the digest with seven bytes. In the second
    // nothing is left once blanks are cut, which counts as a failure of the model call. In the
    // third the error carries the status and the server's message.
    struct Case {
        const char *name;
        std::string script;
        const char *error;
    } cases[] = {
        {"digest of seven bytes", chat({answer("tiny"), answer("1234567")}), "compact produced empty summary"},
        {"empty answers", chat({answer(""), answer(" \n")}), "compact llm: empty"},
        {"refused every time", chat({refusal(400)}), "compact llm: http 400: no such thing"},
    };
    for (const Case &c : cases) {
        Fixture f(c.script);
        f.conversation();
        std::string before = f.file();
        int count = f.count();
        char err[256];
        EXPECT_EQ(agent_compact(f.agent, err, sizeof err), -1) << c.name;
        EXPECT_STREQ(err, c.error) << c.name;
        EXPECT_EQ(f.file(), before) << c.name;
        EXPECT_EQ(f.count(), count) << c.name;
    }
}

TEST(Compact, CancelledAndUnwritable)
{
    {
        Fixture f(chat({answer("A summary that is long enough.")}));
        f.conversation();
        std::string before = f.file();
        // The cancel comes before the compaction starts and must still stop it. The scripted
        // answer would do as a summary, so nothing else explains the failure.
        agent_cancel(f.agent);
        char err[256];
        EXPECT_EQ(agent_compact(f.agent, err, sizeof err), -1);
        EXPECT_STREQ(err, "compact llm: cancelled");
        EXPECT_EQ(f.file(), before);
    }
    {
        Fixture f(chat({answer("A summary that is long enough.")}));
        f.conversation();
        std::string before = f.file();
        // The rewrite goes through "<file>.tmp": a folder in its place stops it.
        ASSERT_EQ(mkdir(f.ws.at("s.jsonl.tmp").c_str(), 0700), 0);
        char err[256];
        EXPECT_EQ(agent_compact(f.agent, err, sizeof err), -1);
        EXPECT_STREQ(err, "rewrite session failed");
        EXPECT_EQ(f.file(), before);
        // The summary had arrived and only the write failed. Replacing the messages in memory
        // before the file was written would leave 2 here.
        EXPECT_EQ(f.count(), 5);
    }
}

TEST(Compact, SmallSessionsRepeatedHeadAndPlanMode)
{
    {
        // A new session without added messages has nothing to summarize, whatever the server would
        // answer.
        Fixture f(chat({answer("x")}));
        char err[64];
        EXPECT_EQ(agent_compact(f.agent, err, sizeof err), -1);
        EXPECT_STREQ(err, "nothing to compact");
        EXPECT_EQ(agent_compact(nullptr, err, sizeof err), -1);
    }
    {
        // The model repeats the head itself, with blank lines around it. The stored message must
        // carry it once, directly followed by the text.
        Fixture f(chat({answer("\n[session compacted — summary of earlier conversation]\n\n  The user asked for X.")}));
        f.add(MSG_ROLE_USER, "Do X");
        // Although plan mode is on, the system message left by the compaction has no PLAN MODE
        // text and its meta says plan 0.
        f.agent->config.plan_mode = 1;
        char err[256];
        ASSERT_EQ(agent_compact(f.agent, err, sizeof err), 0) << err;
        EXPECT_EQ(std::string(f.at(1).content), HEAD + "The user asked for X.");
        EXPECT_EQ(std::string(f.at(0).content).find("PLAN MODE"), std::string::npos);
        EXPECT_NE(std::string(f.at(0).meta).find("\"plan\":0"), std::string::npos);
    }
}

// The buffer is changed in place and the new length returned. A block runs from an opening tag to
// the first closing tag after it, so a nested opening tag goes with it; a tag without its partner
// stays as text. Blanks at the end are cut.
TEST(Compact, StripThink)
{
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"<think>a</think>b<think>c</think>d \n\t\r\n", "bd"},
        {"keep <think>unclosed", "keep <think>unclosed"},
        {"a</think>b", "a</think>b"},
        {"<think>x</think>", ""},
        {"<think><think>x</think>y", "y"},
        {"", ""},
    };
    for (const Case &c : cases) {
        StrBuf sb{};
        sb_append_str(&sb, c.in);
        EXPECT_EQ(text_strip_think(&sb), strlen(c.out)) << c.in;
        // Appending an empty string may leave the buffer without memory, so null is read as empty
        // text.
        EXPECT_STREQ(sb.data ? sb.data : "", c.out) << c.in;
        sb_free(&sb);
    }
}

TEST(Compact, DigestKeepsTheFirstPromptAndTheNewestMessages)
{
    std::vector<std::string> texts;
    std::vector<Message> msgs;
    auto add = [&](uint32_t role, std::string text, const char *id = "", const char *meta = nullptr) {
        texts.push_back(std::move(text));
        Message m{};
        m.role = role;
        snprintf(m.tool_call_id, sizeof m.tool_call_id, "%s", id);
        m.meta = const_cast<char *>(meta);
        msgs.push_back(m);
    };
    add(MSG_ROLE_SYSTEM, "system prompt");
    // Stands before the real first prompt, so a digest that simply kept the first user message
    // would keep this note.
    add(MSG_ROLE_USER, "[kiv] a note", "", "{\"kind\":\"note\",\"state\":{}}");
    add(MSG_ROLE_USER, "the first prompt");
    // Cut to 2000 bytes each, these would still need about 200000 bytes, so only some 60 of the
    // newest fit and the oldest must drop out.
    for (int i = 0; i < 100; i++)
        add(i % 2 ? MSG_ROLE_ASSISTANT : MSG_ROLE_USER, "m" + std::to_string(i) + ":" + std::string(3000, 'x'));
    // The role is user, but the call id makes the digest label it [tool].
    add(MSG_ROLE_USER, "result frame", "c9");
    add(MSG_ROLE_ASSISTANT, "中" + std::string(1998, 'z'));   // 2001 bytes: the character is kept, one z is cut
    // Pointers are taken only once texts has stopped growing: growth moves the strings, and a
    // short string keeps its bytes inside the object.
    for (size_t i = 0; i < msgs.size(); i++)
        msgs[i].content = texts[i].data();

    char *p = compact_digest(msgs.data(), static_cast<int>(msgs.size()));
    ASSERT_NE(p, nullptr);
    std::string d = p;
    free(p);
    EXPECT_EQ(d.find("system prompt"), std::string::npos);
    size_t first = d.find("\n[user]\nthe first prompt\n");
    ASSERT_NE(first, std::string::npos);
    // The first prompt leads the digest although the messages right after it were dropped.
    EXPECT_LT(first, d.find("\n[user]\nm"));
    // Filled from the newest back: the last messages are there, the oldest not.
    EXPECT_NE(d.find("\n[tool]\nresult frame\n[assistant]\n中" + std::string(1997, 'z')), std::string::npos);
    EXPECT_TRUE(d.ends_with("中" + std::string(1997, 'z')));
    EXPECT_NE(d.find("\n[assistant]\nm99:"), std::string::npos);
    // This cannot match inside "m10:", because the m must stand directly before the 0.
    EXPECT_EQ(d.find("m0:"), std::string::npos);
    EXPECT_EQ(d.find("[kiv] a note"), std::string::npos);
    // Messages stop being added once 119999 bytes are reached.
    EXPECT_GT(d.size(), 119999u);
    // The entry that crosses the mark is kept whole. The longest has 13 bytes of label,
    // "[assistant]" with two line breaks, and 2000 of text, so it adds at most 2013.
    EXPECT_LT(d.size(), 119999u + 2014u);
    // Entries are cut to 2000 bytes and stay in their order.
    size_t a = d.find("m97:"), b = d.find("m98:");
    ASSERT_NE(a, std::string::npos);
    EXPECT_LT(a, b);
    // A tag such as "m97:" takes 4 of the 2000 bytes and leaves 1996 for x, so a run of 1997 would
    // mean a longer cut. Tags of 3 bytes belong to m0 to m9, which are not in the digest.
    EXPECT_EQ(d.find(std::string(2000 - 4 + 1, 'x')), std::string::npos);
}
