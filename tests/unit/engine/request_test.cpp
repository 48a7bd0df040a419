/*
 * Checks how a stored history becomes a request: where the window starts, how messages are
 * rendered for each protocol, and what an agent adds from its settings and environment. The first
 * tests need no agent; they feed History or hand-made messages to request_window_start and
 * request_messages_build. The later ones use AgentFixture and follow the same steps through
 * agent_build_request_messages and agent_fill_request. A RequestMessages list borrows from the
 * history and owns only the strings it had to build, so the history must outlive it and each built
 * list is freed once.
 */
#include "engine/request.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/agent.h"
#include "engine/llm.h"
#include "engine/prompt.h"
#include "engine/transcript.h"
#include "foundation/strbuf.h"
#include "test_support.h"
#include "tools/registry.h"

using kivtest::ScopedEnv;
using kivtest::TempDir;

namespace {

// A history written as one letter per message: s system, u user, a assistant,
// t tool result (role tool), r result frame (user with a call id), n note.
struct History {
    // The messages point into texts. A copied History would still point at the strings of the
    // original, so pass it by reference.
    std::vector<Message> msgs;
    std::vector<std::string> texts;

    explicit History(const std::string &roles)
    {
        texts.reserve(roles.size());
        for (size_t i = 0; i < roles.size(); i++) {
            // The text is the letter plus the index: "suau" gives s0 u1 a2 u3. An expected string
            // such as "a2 u3" therefore shows which positions were sent.
            texts.push_back(std::string(1, roles[i]) + std::to_string(i));
            Message m{};
            switch (roles[i]) {
            case 's': m.role = MSG_ROLE_SYSTEM; break;
            case 'a': m.role = MSG_ROLE_ASSISTANT; break;
            case 't': m.role = MSG_ROLE_TOOL; strcpy(m.tool_call_id, "c"); break;
            // Differs from a plain user message only in its call id, and that alone makes it count
            // as a result.
            case 'r': m.role = MSG_ROLE_USER; strcpy(m.tool_call_id, "c"); break;
            default: m.role = MSG_ROLE_USER; break;
            }
            msgs.push_back(m);
        }
        // The pointers are set once both vectors are complete, so no later push can make them
        // stale.
        for (size_t i = 0; i < msgs.size(); i++)
            msgs[i].content = texts[i].data();
    }
    int count() const { return static_cast<int>(msgs.size()); }
    // The contents sent for a window start, system message left out.
    std::string sent(int start)
    {
        // Joins the contents with spaces. Counting starts at 1 because the first item is the
        // system message, and the text is copied out before the list is freed.
        RequestMessages list{};
        EXPECT_EQ(request_messages_build(msgs.data(), count(), start, "SYS", PROTO_NATIVE_EOS, 0, nullptr, &list), 0);
        std::string out;
        for (int i = 1; i < list.count; i++)
            out += std::string(out.empty() ? "" : " ") + list.items[i].content;
        request_messages_free(&list);
        return out;
    }
};

// Takes over a heap string and frees it; null gives an empty string.
std::string take(char *p)
{
    std::string s = p ? p : "";
    free(p);
    return s;
}

} // namespace

TEST(RequestWindow, KeepCountAndTheEightyFivePercentRule)
{
    struct Case {
        const char *name;
        std::string roles;
        // keep_n is the window in messages and 0 means no window. last is the token count last
        // reported: it is compared with 85 % of context, and a cut made for that reason sets it
        // back to 0.
        int stored, keep_n, context, last;
        const char *sent;
        int last_after;
    } cases[] = {
        {"eleven after the start, window 10: newest five", "s" + std::string("uauauauauau"), 0, 10, 0, 0,
         "u7 a8 u9 a10 u11", 0},
        {"ten or fewer: nothing cut", "suauauauaua", 0, 10, 0, 0, "u1 a2 u3 a4 u5 a6 u7 a8 u9 a10", 0},
        {"window 1 keeps the newest once there are two", "suau", 0, 1, 0, 0, "u3", 0},
        {"window 1 with one message", "su", 0, 1, 0, 0, "u1", 0},
        {"one token above 85 %: the newest four of nine", "suauauauau", 0, 0, 128000, 108801, "a6 u7 a8 u9", 0},
        {"exactly 85 %: kept whole", "suauauauau", 0, 0, 128000, 108800, "u1 a2 u3 a4 u5 a6 u7 a8 u9", 108800},
        {"85 % needs more than two messages", "sua", 0, 0, 100, 99, "u1 a2", 99},
        {"window 4 below 85 % keeps the count", "suauauauauau", 0, 4, 1000, 800, "a10 u11", 800},
        {"window 4 over 85 %: half the window", "suauauauauau", 0, 4, 1000, 900, "a10 u11", 0},
        {"window 1 over 85 % clears the count", "suau", 0, 1, 1000, 900, "u3", 0},
        {"the stored start holds", "suauauau", 4, 0, 0, 0, "a4 u5 a6 u7", 0},
        {"a stored start past the end counts as 0", "suau", 9, 0, 0, 0, "u1 a2 u3", 0},
        {"a stored start with a window wider than the rest", "suauauau", 5, 10, 0, 0, "u5 a6 u7", 0},
        {"system messages do not count", "susususu", 0, 2, 0, 0, "u7", 0},
    };
    // A window that is exceeded keeps half its size, but at least one message: 11 messages with
    // window 10 leave 5, window 1 leaves 1. For the token rule, 85 % of 128000 is 108800, so
    // 108801 cuts and 108800 does not. Nine messages without a window are then halved to four. A
    // cut by count alone leaves last as it was, as the row with 800 shows.
    for (Case &c : cases) {
        History h(c.roles);
        // A copy, because the function writes through the pointer and the row's own value is
        // compared separately.
        int32_t last = c.last;
        int start = request_window_start(h.msgs.data(), h.count(), c.stored, c.keep_n, c.context, &last);
        EXPECT_EQ(h.sent(start), c.sent) << c.name;
        EXPECT_EQ(last, c.last_after) << c.name;
    }
}

TEST(RequestWindow, ResultsWhoseCallsLieBeforeTheWindow)
{
    // The window begins with two results: they are skipped, the user message
    // after them comes first.
    History h("suauauattua");
    int32_t last = 0;
    int start = request_window_start(h.msgs.data(), h.count(), 0, 8, 0, &last);
    // Ten messages with window 8 leave four, starting at index 7, which is the first result. The
    // start keeps that value; the two results are skipped only when the list is built.
    EXPECT_EQ(start, 7);
    EXPECT_EQ(h.sent(start), "u9 a10");
    // Frames of the text protocols are results too.
    History frames("suauauarrua");
    // The same positions as above, but with user messages that carry a call id.
    start = request_window_start(frames.msgs.data(), frames.count(), 0, 8, 0, &last);
    EXPECT_EQ(frames.sent(start), "u9 a10");

    // A window of nothing but results goes back to the call that made them.
    History only("suatt");
    start = request_window_start(only.msgs.data(), only.count(), 0, 1, 0, &last);
    // Keeping one message would leave just the result at index 4. Skipping it would send nothing,
    // so the start moves back to the assistant message at index 2 and both results stay with it.
    EXPECT_EQ(start, 2);
    EXPECT_EQ(only.sent(start), "a2 t3 t4");
    History two_steps("suatat");
    start = request_window_start(two_steps.msgs.data(), two_steps.count(), 0, 1, 0, &last);
    // Going back stops at the nearest call: the earlier step a2 t3 is not brought in.
    EXPECT_EQ(two_steps.sent(start), "a4 t5");
}

TEST(RequestMessages, SystemFirstThenHistoryThenTheExtraText)
{
    History h("suaus");
    h.msgs[2].tool_calls = const_cast<char *>("[]");
    h.msgs[1].meta = const_cast<char *>("{\"protocol\":\"native-eos\"}");
    RequestMessages list{};
    ASSERT_EQ(request_messages_build(h.msgs.data(), h.count(), 0, "SYSTEM", PROTO_NATIVE_INC, 0, "[system] go", &list), 0);
    // Five items: the given system text, three history messages and the extra text. Neither stored
    // system message is sent, not even the one at the end.
    ASSERT_EQ(list.count, 5);
    EXPECT_EQ(list.items[0].role, MSG_ROLE_SYSTEM);
    EXPECT_STREQ(list.items[0].content, "SYSTEM");
    EXPECT_EQ(list.items[0].meta, nullptr);
    EXPECT_STREQ(list.items[1].content, "u1");
    EXPECT_EQ(list.items[1].meta, h.msgs[1].meta);   // shared with the transcript
    EXPECT_STREQ(list.items[2].tool_calls, "[]");    // native protocols send calls as they are
    EXPECT_EQ(list.items[4].role, MSG_ROLE_USER);
    EXPECT_STREQ(list.items[4].content, "[system] go");
    EXPECT_EQ(list.extra, 1);
    // No text had to be rebuilt, so the list owns no strings and freeing it leaves the history
    // untouched.
    EXPECT_EQ(list.string_count, 0);
    request_messages_free(&list);
}

TEST(RequestMessages, NativeHistoryInTheSyntaxOfEachTextProtocol)
{
    History h("suat");
    std::string calls = "[{\"id\":\"call_1\",\"type\":\"function\",\"function\":{\"name\":\"read_file\",\"arguments\":"
                        "\"{\\\"path\\\":\\\"README.md\\\",\\\"limit\\\":5,\\\"text\\\":\\\"two\\\\nlines\\\\n\\\"}\"}},"
                        "{\"type\":\"function\",\"function\":{\"arguments\":\"not json\"}}]";
    std::string asked = "Let me look.";
    // The first line is a header that supplies the exit code and is not part of the output. What
    // remains, "line one" with its newline, is 9 bytes, the number in the result frame.
    std::string result = "[tool read_file id=call_1 exit=3]\nline one\n";
    h.msgs[2].content = asked.data();
    h.msgs[2].tool_calls = calls.data();
    h.msgs[3].content = result.data();
    strcpy(h.msgs[3].tool_call_id, "call_1");

    struct Case {
        uint32_t protocol;
        const char *assistant;
    } cases[] = {
        {PROTO_CTL, "Let me look.\ncall call_1 read_file\narg path 9\nREADME.md\narg limit 1\n5\narg text 10\ntwo\n"
                    "lines\n\nend\ncall c tool\nend\n"},
        {PROTO_CTL_HEREDOC, "Let me look.\ncall call_1 read_file\narg path <<EOF_path\nREADME.md\nEOF_path\n"
                            "arg limit <<EOF_limit\n5\nEOF_limit\narg text <<EOF_text\ntwo\nlines\nEOF_text\nend\n"
                            "call c tool\nend\n"},
        {PROTO_XML, "Let me look.\n<minimax:tool_call>\n<invoke name=\"read_file\">\n<parameter name=\"path\">"
                    "README.md</parameter>\n<parameter name=\"limit\">5</parameter>\n<parameter name=\"text\">two\n"
                    "lines\n</parameter>\n</invoke>\n</minimax:tool_call>\n<minimax:tool_call>\n<invoke name=\"tool\">\n"
                    "</invoke>\n</minimax:tool_call>\n"},
    };
    for (const Case &c : cases) {
        RequestMessages list{};
        ASSERT_EQ(request_messages_build(h.msgs.data(), h.count(), 0, "S", c.protocol, 16384, nullptr, &list), 0);
        ASSERT_EQ(list.count, 4);
        EXPECT_EQ(list.items[2].role, MSG_ROLE_ASSISTANT);
        EXPECT_STREQ(list.items[2].content, c.assistant) << agent_protocol_name(c.protocol);
        // The calls are now part of the text; leaving them here as well would send them twice.
        EXPECT_EQ(list.items[2].tool_calls, nullptr);
        // The text protocols have no tool role, so a result goes out as a user message. It keeps
        // its call id, by which it is still known as a result.
        EXPECT_EQ(list.items[3].role, MSG_ROLE_USER);
        EXPECT_STREQ(list.items[3].content, "result call_1 exit=3 9\nline one\n\nend");
        EXPECT_STREQ(list.items[3].tool_call_id, "call_1");
        // The list owns the two rebuilt strings, the assistant text and the result frame; the
        // others are borrowed.
        EXPECT_EQ(list.string_count, 2);
        request_messages_free(&list);
    }
}

TEST(RequestMessages, ResultFramesAreCutToTheToolOutputCap)
{
    History h("suat");
    std::string big = "[tool run_shell id=c exit=0]\n" + std::string(100, 'x');
    h.msgs[3].content = big.data();
    h.msgs[2].tool_calls = const_cast<char *>("[]");
    RequestMessages list{};
    ASSERT_EQ(request_messages_build(h.msgs.data(), h.count(), 0, "S", PROTO_CTL, 10, nullptr, &list), 0);
    std::string frame = list.items[3].content;
    // rfind with position 0 tests for a prefix.
    EXPECT_EQ(frame.rfind("result c exit=0 ", 0), 0u);
    // The cap applies to the output without its header line: 100 bytes with cap 10 keep the first
    // 10 and report 90. Unlike the cut for native tool messages, no tail is kept.
    EXPECT_NE(frame.find("\nxxxxxxxxxx\n…(90 more bytes not shown)\nend"), std::string::npos) << frame;
    // A tool message without the "[tool " line is sent whole, exit code 0.
    std::string plain = "plain output";
    h.msgs[3].content = plain.data();
    request_messages_free(&list);
    ASSERT_EQ(request_messages_build(h.msgs.data(), h.count(), 0, "S", PROTO_CTL, 0, nullptr, &list), 0);
    // Without a header the id comes from the message itself. The length is 12, and a cap of 0 cuts
    // nothing.
    EXPECT_STREQ(list.items[3].content, "result c exit=0 12\nplain output\nend");
    request_messages_free(&list);
}

TEST(RequestMessages, RenderedArguments)
{
    struct Case {
        uint32_t protocol;
        const char *value;
        const char *out;
    } cases[] = {
        {PROTO_CTL, "", "arg k 0\n\n"},
        {PROTO_CTL, "é\n", "arg k 3\né\n\n"},
        {PROTO_CTL_HEREDOC, "", "arg k <<EOF_k\n\nEOF_k\n"},
        {PROTO_CTL_HEREDOC, "a\n", "arg k <<EOF_k\na\nEOF_k\n"},
        {PROTO_XML, "<b>&amp;", "<parameter name=\"k\"><b>&amp;</parameter>\n"},
    };
    for (const Case &c : cases) {
        StrBuf sb{};
        ASSERT_EQ(tool_render_arg(&sb, c.protocol, "k", c.value), 0);
        // sb_detach hands the buffer over and take frees it.
        EXPECT_EQ(take(sb_detach(&sb)), c.out);
    }
}

TEST(RequestUrls, BetaBaseUrl)
{
    struct Case {
        const char *base, *beta;
    } cases[] = {
        {"https://api.example.com/v1/", "https://api.example.com/beta"},
        {"https://api.example.com/v1", "https://api.example.com/beta"},
        {"https://api.example.com/beta", "https://api.example.com/beta"},
        {"https://api.example.com/beta//", "https://api.example.com/beta"},
        {"https://api.example.com", "https://api.example.com/beta"},
        {"https://x/v1/beta", "https://x/v1/beta"},
        {"", "/beta"},
        {"///", "/beta"},
    };
    for (const Case &c : cases) {
        char out[1024];
        llm_beta_base_url(c.base, out);
        EXPECT_STREQ(out, c.beta) << c.base;
    }
}

// ---- with an agent ----

namespace {

// The workspace and the variables are set up before the constructor body creates the agent and are
// undone only after the destructor body has freed it, so the agent lives its whole life under
// them.
struct AgentFixture {
    TempDir ws;
    ScopedEnv notes_off{"KIV_NO_PROJECT_NOTES", "1"};
    ScopedEnv metrics_off{"KIV_METRICS", "0"};
    ScopedEnv window{"KIV_CTX_WINDOW", std::nullopt};
    ScopedEnv ttl{"KIV_CACHE_TTL", std::nullopt};
    Agent *agent = nullptr;

    explicit AgentFixture(const char *provider = "openai", const char *model = "zz-unknown-model")
    {
        AgentConfig cfg{};
        snprintf(cfg.workspace, sizeof cfg.workspace, "%s", ws.path().c_str());
        snprintf(cfg.session_file, sizeof cfg.session_file, "%s", ws.at("my-session.jsonl").c_str());
        snprintf(cfg.provider, sizeof cfg.provider, "%s", provider);
        snprintf(cfg.model, sizeof cfg.model, "%s", model);
        snprintf(cfg.api_base, sizeof cfg.api_base, "http://127.0.0.1:9/v1");
        snprintf(cfg.api_key, sizeof cfg.api_key, "sk-test");
        snprintf(cfg.effort, sizeof cfg.effort, "high");
        agent = agent_create(&cfg);
    }
    ~AgentFixture() { agent_free(agent); }
    // The fixture owns the agent through a bare pointer; a copy would free it a second time.
    AgentFixture(const AgentFixture &) = delete;
    AgentFixture &operator=(const AgentFixture &) = delete;
    // A failed ASSERT leaves only this helper, not the test that called it.
    void add(uint32_t role, const char *content, const char *call_id = "")
    {
        ASSERT_EQ(agent_append_message(agent, role, content, call_id, nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr),
                  0);
    }
};

} // namespace

TEST(AgentRequest, WindowFromTheEnvironmentIsKeptInTheAgent)
{
    AgentFixture f;
    for (int i = 0; i < 11; i++)
        f.add(i % 2 ? MSG_ROLE_ASSISTANT : MSG_ROLE_USER, ("m" + std::to_string(i)).c_str());
    // Set after the agent exists, so the variable has to be read when the messages are built.
    ScopedEnv window("KIV_CTX_WINDOW", "10");
    RequestMessages list{};
    ASSERT_EQ(agent_build_request_messages(f.agent, PROTO_NATIVE_EOS, nullptr, &list), 0);
    ASSERT_EQ(list.count, 6);
    EXPECT_STREQ(list.items[0].content, transcript_get(f.agent->transcript, 0)->content);
    EXPECT_STREQ(list.items[1].content, "m6");
    // The system message has index 0, so m6 is at index 7. Eleven messages are over the window of
    // 10 and the newest five stay, which with the system message makes 6 items.
    EXPECT_EQ(f.agent->window_start, 7);
    request_messages_free(&list);

    // The start does not move back when the window variable goes away.
    ScopedEnv unset("KIV_CTX_WINDOW", std::nullopt);
    ASSERT_EQ(agent_build_request_messages(f.agent, PROTO_NATIVE_EOS, "more", &list), 0);
    EXPECT_EQ(list.count, 7);
    EXPECT_STREQ(list.items[6].content, "more");
    request_messages_free(&list);
    // The stored start applies even without a window: seven items are the same six plus the extra
    // text.
    EXPECT_EQ(f.agent->window_start, 7);
}

TEST(AgentRequest, WithoutSystemMessageAFreshPromptIsSent)
{
    AgentFixture f;
    Message user{};
    user.role = MSG_ROLE_USER;
    user.content = const_cast<char *>("hi");
    // Replaces the whole transcript, including the system message the agent started with.
    ASSERT_EQ(transcript_replace(f.agent->transcript, &user, 1), 0);
    RequestMessages list{};
    ASSERT_EQ(agent_build_request_messages(f.agent, PROTO_XML, nullptr, &list), 0);
    ASSERT_EQ(list.count, 2);
    // The prompt is made for the protocol of this call, shown by the tag of the XML syntax.
    EXPECT_NE(std::string(list.items[0].content).find("<minimax:tool_call>"), std::string::npos);
    // The fresh prompt was built for this list, so the list owns it and frees it.
    EXPECT_EQ(list.string_count, 1);
    request_messages_free(&list);
}

TEST(AgentRequest, FillFromTheAgent)
{
    AgentFixture f;
    ScopedEnv ttl("KIV_CACHE_TTL", "1h");
    RequestMessages list{};
    ASSERT_EQ(agent_build_request_messages(f.agent, PROTO_NATIVE_EOS, nullptr, &list), 0);
    LlmRequest req;
    // Fills the request with junk, so the null and zero checks below prove that these members are
    // written and not just left alone.
    memset(&req, 0x5a, sizeof req);
    agent_fill_request(f.agent, &req, &list, PROTO_NATIVE_EOS);
    EXPECT_STREQ(req.api_base, "http://127.0.0.1:9/v1");
    EXPECT_STREQ(req.model, "zz-unknown-model");
    EXPECT_STREQ(req.api_key, "sk-test");
    // The request borrows the items, so the list may be freed only after the request has been
    // used.
    EXPECT_EQ(req.messages, list.items);
    EXPECT_EQ(req.message_count, 1);
    EXPECT_EQ(req.cancel, &f.agent->cancel);
    EXPECT_EQ(req.tool_out_cap, 16384u);
    EXPECT_EQ(req.native_tools, 1u);
    EXPECT_EQ(req.config, &f.agent->config);
    EXPECT_EQ(req.tools_json, f.agent->tools_json);
    ASSERT_NE(req.tools_json, nullptr);
    EXPECT_EQ(std::string(req.tools_json).rfind("[{\"type\":\"function\"", 0), 0u);
    EXPECT_STREQ(req.transcript_file, f.ws.at("my-session.jsonl").c_str());
    // The cache key is the session file's name without folder and extension.
    EXPECT_STREQ(req.cache_key, "my-session");
    EXPECT_STREQ(req.cache_ttl, "1h");
    EXPECT_EQ(req.on_text, nullptr);
    EXPECT_EQ(req.stop, nullptr);
    EXPECT_EQ(req.stats, nullptr);

    // Text protocols send no tool list; rejected cache hints send none.
    f.agent->cache_hints_rejected = 1;
    // Uses the same request again: the tool list, cache kind, key and lifetime from the first call
    // must be cleared, not kept.
    agent_fill_request(f.agent, &req, &list, PROTO_CTL);
    EXPECT_EQ(req.native_tools, 0u);
    EXPECT_EQ(req.tools_json, nullptr);
    EXPECT_EQ(req.cache_kind, 0);
    EXPECT_EQ(req.cache_key, nullptr);
    EXPECT_EQ(req.cache_ttl, nullptr);
    request_messages_free(&list);
}

TEST(AgentRequest, ImagesRefusedByThisModel)
{
    AgentFixture f;
    RequestMessages list{};
    LlmRequest req;
    agent_fill_request(f.agent, &req, &list, PROTO_NATIVE_EOS);
    // Only a value of 0 rules images out; other values leave them allowed. The test reads the
    // value and derives both expectations from it.
    int vision = f.agent->caps.vision;
    EXPECT_EQ(req.images_refused, vision == 0 ? 1 : 0);
    EXPECT_EQ(std::string(req.tools_json).find("\"view_image\"") != std::string::npos, vision != 0);

    // A refusal is tied to the model that gave it. While the stored name differs from the current
    // model, the flag has no effect.
    f.agent->images_refused = 1;
    snprintf(f.agent->images_refused_model, sizeof f.agent->images_refused_model, "other-model");
    agent_fill_request(f.agent, &req, &list, PROTO_NATIVE_EOS);
    EXPECT_EQ(req.images_refused, vision == 0 ? 1 : 0);
    snprintf(f.agent->images_refused_model, sizeof f.agent->images_refused_model, "zz-unknown-model");
    agent_fill_request(f.agent, &req, &list, PROTO_NATIVE_EOS);
    EXPECT_EQ(req.images_refused, 1);
    // The tool for viewing images disappears together with the images, so the model is not offered
    // a call whose result it can't take.
    EXPECT_EQ(std::string(req.tools_json).find("\"view_image\""), std::string::npos);
    EXPECT_EQ(f.agent->config.disabled_tools[0], '\0');   // only the schema copy lost it
}

TEST(AgentRequest, ToolSchemaCacheFollowsSettingsAndTheRegistry)
{
    AgentFixture f;
    ScopedEnv wait("KIV_MCP_WAIT_MS", "0");
    const char *first = agent_tools_json(f.agent);
    ASSERT_NE(first, nullptr);
    // Comparing the pointers shows that no new text was built.
    EXPECT_EQ(agent_tools_json(f.agent), first);   // cached

    // A changed setting makes the cached text stale. The first pointer is not used after this.
    tool_set_disabled(&f.agent->config, "grep", 1);
    const char *second = agent_tools_json(f.agent);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(std::string(second).find("\"name\":\"grep\""), std::string::npos);

    // A tool registered meanwhile shows up although the settings did not change.
    ToolDef def{};
    def.name = "zz_cache_probe";
    def.description = "probe";
    def.schema_json = "{\"type\":\"object\",\"properties\":{}}";
    def.owner = "plugin:zz-cache-test";
    def.handler = [](const ToolEnv *, const ToolCall *, ToolResult *) { return 0; };
    // The registry is shared by the whole process, so the tool must be removed again or it would
    // appear in the lists of other tests.
    ASSERT_EQ(tool_register(&def), 0);
    EXPECT_NE(std::string(agent_tools_json(f.agent)).find("zz_cache_probe"), std::string::npos);
    // Returns the number of tools removed. The next request for the text must notice the removal
    // as it noticed the addition.
    EXPECT_EQ(tool_unregister_owner("plugin:zz-cache-test"), 1);
    EXPECT_EQ(std::string(agent_tools_json(f.agent)).find("zz_cache_probe"), std::string::npos);

    agent_drop_tools_json(f.agent);
    EXPECT_EQ(f.agent->tools_json, nullptr);
}

TEST(AgentRequest, EstimateTokensFromStoredText)
{
    AgentFixture f;
    Message m[2] = {};
    m[0].role = MSG_ROLE_USER;
    m[0].content = const_cast<char *>("12345678");
    m[1].role = MSG_ROLE_ASSISTANT;
    m[1].content = const_cast<char *>("");
    m[1].tool_calls = const_cast<char *>("[1234567]");
    // Removes the system message too, so only these two messages are counted: 8 bytes of text and
    // 9 of tool calls. The division drops the remainder of 17 / 4.
    ASSERT_EQ(transcript_replace(f.agent->transcript, m, 2), 0);
    agent_estimate_tokens(f.agent);
    EXPECT_EQ(agent_prompt_tokens(f.agent), 4);   // 17 bytes / 4
}

// The wait set from above the engine runs before an agent's first schema text
// (and again once the cache was dropped) with the time KIV_MCP_WAIT_MS allows,
// never for a cached one.
TEST(AgentRequest, ToolsWaitRunsBeforeTheFirstSchemaTextOnly)
{
    // Static, because the callback is a lambda without captures and can reach only objects of
    // static lifetime. It is cleared so that a repeated run starts empty.
    static std::vector<int> waits;
    waits.clear();
    agent_set_tools_wait([](int ms) { waits.push_back(ms); });
    AgentFixture f;
    {
        ScopedEnv wait("KIV_MCP_WAIT_MS", "1234");
        ASSERT_NE(agent_tools_json(f.agent), nullptr);
        // Served from the cache, so it adds no second entry to waits.
        ASSERT_NE(agent_tools_json(f.agent), nullptr);
        EXPECT_EQ(waits, std::vector<int>{1234});
        agent_drop_tools_json(f.agent);
    }
    ScopedEnv wait("KIV_MCP_WAIT_MS", "soon");
    // "soon" is not a number, so the default of 3000 ms applies. The cache was dropped above,
    // which is why the wait runs again.
    ASSERT_NE(agent_tools_json(f.agent), nullptr);
    EXPECT_EQ(waits, (std::vector<int>{1234, 3000}));
    // The callback is not tied to an agent; left in place, it would also run for agents of later
    // tests. The text is still built without one, and the count stays at 2.
    agent_set_tools_wait(nullptr);
    agent_drop_tools_json(f.agent);
    ASSERT_NE(agent_tools_json(f.agent), nullptr);
    EXPECT_EQ(waits.size(), 2u);
}
