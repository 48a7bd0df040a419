/*
 * Checks the JSON text that llm_build_body makes from an LlmRequest, mostly by comparing printed
 * text, so a changed member order fails as surely as a changed value. The usual path runs from msg
 * through request to body or messages_of. Messages and requests only borrow pointers, so the
 * strings, vectors and stored images behind them have to outlive the call that builds the body.
 * Environment variables also steer the result: QuietEnv comes first in a test and a ScopedEnv
 * after it sets the one variable under study. The content helpers are also called directly on
 * small cJSON objects.
 */
#include "engine/request_body.h"

#include <cjson/cJSON.h>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/agent.h"
#include "engine/attachments.h"
#include "engine/llm.h"
#include "engine/models.h"
#include "engine/transcript.h"
#include "tools/tool.h"
#include "test_support.h"

using kivtest::ScopedEnv;
using kivtest::TempDir;

namespace {

// The text is borrowed, not copied, so it must outlive the message; string literals do. The call
// id is copied into the fixed array and cut if too long. The members not named here stay zero,
// which stands for no tool calls, no reasoning and no attachments.
Message msg(uint32_t role, const char *content, const char *tool_call_id = "")
{
    Message m{};
    m.role = role;
    m.content = const_cast<char *>(content);
    snprintf(m.tool_call_id, sizeof m.tool_call_id, "%s", tool_call_id);
    return m;
}

// Takes over the buffer from llm_build_body and frees it. A NULL result turns into the text
// "<null>", so a comparison fails with a readable message; tests that expect NULL call
// llm_build_body themselves.
std::string body(const LlmRequest &r)
{
    char *b = llm_build_body(&r);
    std::string s = b ? b : "<null>";
    free(b);
    return s;
}

// The "messages" member printed on its own.
std::string messages_of(const LlmRequest &r)
{
    std::string b = body(r);
    cJSON *j = cJSON_Parse(b.c_str());
    char *p = cJSON_PrintUnformatted(cJSON_GetObjectItem(j, "messages"));
    std::string out = p ? p : "<none>";
    free(p);
    cJSON_Delete(j);
    return out;
}

// Smallest request that yields a body: a model and a message list. It points into the vector, so
// the vector must stay alive and must not grow while the request is in use. Reassigning a request
// from here also clears the cache, transcript and refusal members set earlier.
LlmRequest request(const std::vector<Message> &msgs)
{
    LlmRequest r{};
    r.api_base = "http://127.0.0.1:1";
    r.model = "m1";
    r.messages = msgs.data();
    r.message_count = static_cast<int32_t>(msgs.size());
    r.tool_out_cap = 16384;
    return r;
}

// Hides every variable that changes the body, for the length of a test.
struct QuietEnv {
    // An empty optional removes the variable. Locals are destroyed in reverse order, so a
    // ScopedEnv declared later in the test is undone before these are.
    ScopedEnv a{"KIV_NO_STREAM_USAGE", std::nullopt};
    ScopedEnv b{"KIV_NO_IMAGES", std::nullopt};
    ScopedEnv c{"KIV_CACHE_RETENTION", std::nullopt};
};

// The length is given because the data holds zero bytes: built from the literal alone, the string
// would end after 7 of the 10 bytes. The last four bytes give a size of 1 by 1, which comes back
// as "1x1" in the notes about images not sent.
const std::string GIF = std::string("GIF89a\x01\x00\x01\x00", 10);   // base64 R0lGODlhAQABAA==

// Stored images beside a transcript path in a temporary folder.
struct Images {
    // Must stay ahead of transcript, whose initializer calls dir.at(); members are initialized in
    // the order of declaration.
    TempDir dir;
    std::string transcript = dir.at("s1.jsonl");
    std::vector<Attachment> list;
    // Stores the bytes through the real image store and keeps a copy of the returned record, so
    // the original can be freed at once. A failed ASSERT leaves only this function; the calling
    // test goes on with a shorter list.
    void add(const char *name, const std::string &bytes = GIF, const char *detail = "auto")
    {
        char err[256];
        Attachment *a = image_store_bytes(transcript.c_str(), name, bytes.data(), bytes.size(), err, sizeof err);
        ASSERT_NE(a, nullptr) << err;
        snprintf(a->detail, sizeof a->detail, "%s", detail);
        list.push_back(*a);
        image_free(a);
    }
    // The message shares the buffer of list. Call this after the last add, since a growing vector
    // may move its elements and leave the message with a stale pointer.
    void attach(Message &m)
    {
        m.attachments = list.data();
        m.attachment_count = static_cast<int32_t>(list.size());
    }
};

} // namespace

TEST(RequestBody, KeyOrderAndTopLevelMembers)
{
    QuietEnv q;
    // Declared after QuietEnv, which removes the same variable; the other way round the retention
    // member would be missing from the body.
    ScopedEnv ret("KIV_CACHE_RETENTION", "24h");
    std::vector<Message> m = {msg(MSG_ROLE_SYSTEM, "sys"), msg(MSG_ROLE_USER, "hi")};
    LlmRequest r = request(m);
    r.effort = "high";
    r.native_tools = 1;
    r.tools_json = "[{\"type\":\"function\",\"function\":{\"name\":\"x\"}}]";
    r.cache_kind = CACHE_KIND_OPENAI;
    r.cache_key = "s1";
    // The whole body is compared, so this pins the order model, effort, stream options, messages,
    // tools, cache members. The tool text is taken from tools_json, and tool_choice appears along
    // with it.
    EXPECT_EQ(body(r), "{\"model\":\"m1\",\"reasoning_effort\":\"high\",\"stream\":true,\"stream_options\":{"
                       "\"include_usage\":true},\"messages\":[{\"role\":\"system\",\"content\":\"sys\"},{\"role\":"
                       "\"user\",\"content\":\"hi\"}],\"tools\":[{\"type\":\"function\",\"function\":{\"name\":\"x\"}}"
                       "],\"tool_choice\":\"auto\",\"prompt_cache_key\":\"s1\",\"prompt_cache_retention\":\"24h\"}");
}

TEST(RequestBody, ConditionalMembers)
{
    QuietEnv q;
    std::vector<Message> none;
    LlmRequest r = request(none);
    EXPECT_EQ(body(r), "{\"model\":\"m1\",\"stream\":true,\"stream_options\":{\"include_usage\":true},\"messages\":[]}");
    // Empty strings count as absent: the body is the same as before, although the cache kind now
    // asks for a key.
    r.effort = "";
    r.cache_kind = CACHE_KIND_OPENAI;
    r.cache_key = "";
    EXPECT_EQ(body(r), "{\"model\":\"m1\",\"stream\":true,\"stream_options\":{\"include_usage\":true},\"messages\":[]}");
    {
        // The value decides, not the mere presence of the variable: "1" drops stream_options,
        // while "0" below leaves it in.
        ScopedEnv off("KIV_NO_STREAM_USAGE", "1");
        EXPECT_EQ(body(r), "{\"model\":\"m1\",\"stream\":true,\"messages\":[]}");
    }
    {
        ScopedEnv zero("KIV_NO_STREAM_USAGE", "0");
        EXPECT_NE(body(r).find("stream_options"), std::string::npos);
    }
    // Retention only goes with a cache key.
    ScopedEnv ret("KIV_CACHE_RETENTION", "24h");
    EXPECT_EQ(body(r).find("retention"), std::string::npos);
    // The prompt_cache members belong to the OpenAI kind. With the Anthropic kind even a filled
    // key and a set retention leave no trace at the top level.
    r.cache_kind = CACHE_KIND_ANTHROPIC;
    r.cache_key = "k";
    EXPECT_EQ(body(r).find("prompt_cache"), std::string::npos);

    r.model = "";
    // Without a model there is no body at all. The builder is called directly because body() would
    // hide the NULL behind its placeholder text.
    EXPECT_EQ(llm_build_body(&r), nullptr);
    r.model = nullptr;
    EXPECT_EQ(llm_build_body(&r), nullptr);
    EXPECT_EQ(llm_build_body(nullptr), nullptr);
}

TEST(RequestBody, ToolList)
{
    QuietEnv q;
    std::vector<Message> none;
    LlmRequest r = request(none);
    r.native_tools = 1;
    // Schema text that does not parse costs only the tool list; the rest of the body is still
    // built.
    r.tools_json = "not json";
    EXPECT_EQ(body(r).find("\"tools\""), std::string::npos);
    r.tools_json = "[]";
    EXPECT_EQ(body(r).find("\"tool_choice\""), std::string::npos) << "an empty list is left out";

    // Without schema text the registry is asked with the configuration.
    auto cfg = std::make_unique<AgentConfig>();
    memset(cfg.get(), 0, sizeof(AgentConfig));
    cfg->tool_profile = TOOL_PROFILE_MINIMAL;
    // Only a null tools_json leads to the registry. The text "[]" above is an answer in itself and
    // is not replaced by the registered tools.
    r.tools_json = nullptr;
    r.config = cfg.get();
    std::string b = body(r);
    cJSON *j = cJSON_Parse(b.c_str());
    cJSON *tools = cJSON_GetObjectItem(j, "tools");
    ASSERT_TRUE(cJSON_IsArray(tools));
    EXPECT_EQ(cJSON_GetArraySize(tools), 4);
    EXPECT_STREQ(cJSON_GetObjectItem(j, "tool_choice")->valuestring, "auto");
    cJSON_Delete(j);
    // The allow list is written with a comma at both ends. This one leaves no tool over, and an
    // empty result from the registry is left out just like an empty schema text.
    snprintf(cfg->allowed_tools, sizeof cfg->allowed_tools, ",none,");
    EXPECT_EQ(body(r).find("\"tools\""), std::string::npos);

    // With native_tools at 0 the list is left out even though valid schema text is present.
    r.native_tools = 0;
    r.tools_json = "[{\"a\":1}]";
    EXPECT_EQ(body(r).find("\"tools\""), std::string::npos);
}

TEST(RequestBody, UserMessagesMergeUntilSomethingElseComes)
{
    QuietEnv q;
    // The tool message "frame" has no call id, so it joins the user run as ordinary text; "out"
    // has one and stands alone. Assistant, tool and system messages each end a run. The empty text
    // before "e" opens a message of its own, hence the leading blank line in "\n\ne".
    std::vector<Message> m = {
        msg(MSG_ROLE_USER, "a"),      msg(MSG_ROLE_USER, "b"),       msg(MSG_ROLE_TOOL, "frame", ""),
        msg(MSG_ROLE_ASSISTANT, "x"), msg(MSG_ROLE_USER, "c"),       msg(MSG_ROLE_TOOL, "out", "call_1"),
        msg(MSG_ROLE_USER, "d"),      msg(MSG_ROLE_SYSTEM, "s"),     msg(MSG_ROLE_USER, ""),
        msg(MSG_ROLE_USER, "e"),
    };
    EXPECT_EQ(messages_of(request(m)),
              "[{\"role\":\"user\",\"content\":\"a\\n\\nb\\n\\nframe\"},{\"role\":\"assistant\",\"content\":\"x\"},"
              "{\"role\":\"user\",\"content\":\"c\"},{\"role\":\"tool\",\"tool_call_id\":\"call_1\",\"content\":"
              "\"out\"},{\"role\":\"user\",\"content\":\"d\"},{\"role\":\"system\",\"content\":\"s\"},{\"role\":"
              "\"user\",\"content\":\"\\n\\ne\"}]");
}

TEST(RequestBody, AssistantShapes)
{
    QuietEnv q;
    // Calls without text give a content of null, not an empty string. The empty list in the next
    // message counts as no calls, so there the content stays "".
    Message calls = msg(MSG_ROLE_ASSISTANT, "");
    calls.tool_calls = const_cast<char *>("[{\"id\":\"c1\",\"type\":\"function\",\"function\":{\"name\":\"glob\","
                                          "\"arguments\":\"{}\"}}]");
    Message empty_calls = msg(MSG_ROLE_ASSISTANT, "");
    empty_calls.tool_calls = const_cast<char *>("[]");
    // A broken call list is dropped while the text beside it is still sent.
    Message bad_calls = msg(MSG_ROLE_ASSISTANT, "t");
    bad_calls.tool_calls = const_cast<char *>("[{");
    // Carries every optional assistant member at once, to fix their order. The reasoning is
    // missing from the first result, since passback is still off.
    Message reasoning = msg(MSG_ROLE_ASSISTANT, "answer");
    reasoning.reasoning = const_cast<char *>("why");
    reasoning.tool_calls = calls.tool_calls;
    reasoning.prefix = 1;
    std::vector<Message> m = {calls, empty_calls, bad_calls, reasoning};
    LlmRequest r = request(m);
    EXPECT_EQ(messages_of(r),
              "[{\"role\":\"assistant\",\"content\":null,\"tool_calls\":[{\"id\":\"c1\",\"type\":\"function\","
              "\"function\":{\"name\":\"glob\",\"arguments\":\"{}\"}}]},{\"role\":\"assistant\",\"content\":\"\"},"
              "{\"role\":\"assistant\",\"content\":\"t\"},{\"role\":\"assistant\",\"content\":\"answer\","
              "\"tool_calls\":[{\"id\":\"c1\",\"type\":\"function\",\"function\":{\"name\":\"glob\",\"arguments\":"
              "\"{}\"}}],\"prefix\":true}]");
    // Once passback is on, reasoning_content stands between tool_calls and prefix.
    r.reasoning_passback = 1;
    EXPECT_NE(messages_of(r).find("\"tool_calls\":[{\"id\":\"c1\",\"type\":\"function\",\"function\":{\"name\":"
                                  "\"glob\",\"arguments\":\"{}\"}}],\"reasoning_content\":\"why\",\"prefix\":true}"),
              std::string::npos);
}

TEST(RequestBody, ToolOutputCap)
{
    QuietEnv q;
    // The head gets three fifths of the cap and the tail the rest. In the third row, 16 bytes with
    // cap 10, the head would end at 6 and moves back to 5, while the tail would start at 6 + 6 =
    // 12 and moves on to 13. So 13 - 5 = 8 bytes are omitted and less than the cap is kept. Output
    // of exactly the cap is left alone.
    struct Row { std::string out; uint64_t cap; std::string want; } rows[] = {
        {std::string(10, 'a'), 10, std::string(10, 'a')},
        // 11 bytes, cap 10: head 6 bytes, tail from 6 + 1 = 7, one byte omitted.
        {"0123456789X", 10, "012345\n…(1 bytes omitted for the model)…\n789X"},
        // The head would end inside "你" (bytes 5-7) and moves back; the tail
        // would start inside "好" and moves forward.
        {"abcde\xE4\xBD\xA0" "fg\xE5\xA5\xBDxyz", 10, "abcde\n…(8 bytes omitted for the model)…\nxyz"},
    };
    for (auto &row : rows) {
        std::vector<Message> m = {msg(MSG_ROLE_TOOL, row.out.c_str(), "t1")};
        LlmRequest r = request(m);
        r.tool_out_cap = row.cap;
        // The text is compared after JSON decoding, so the expected strings can hold plain
        // newlines and UTF-8 bytes.
        cJSON *j = cJSON_Parse(messages_of(r).c_str());
        EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetArrayItem(j, 0), "content")->valuestring, row.want);
        cJSON_Delete(j);
    }
    // head + omitted + tail is the uncut length.
    std::string big(100000, 'q');
    std::vector<Message> m = {msg(MSG_ROLE_TOOL, big.c_str(), "t1")};
    LlmRequest r = request(m);
    r.tool_out_cap = 16384;
    cJSON *j = cJSON_Parse(messages_of(r).c_str());
    std::string got = cJSON_GetObjectItem(cJSON_GetArrayItem(j, 0), "content")->valuestring;
    cJSON_Delete(j);
    // The output itself has no newline, so the first and last one found are those around the
    // omission note.
    size_t head = got.find('\n');
    // Skips 5 bytes to reach the number: the newline, three bytes for the ellipsis in UTF-8 and
    // the opening bracket. stoul stops at the space behind the digits.
    size_t omitted = std::stoul(got.substr(head + 5));
    size_t tail = got.size() - got.rfind('\n') - 1;
    // In numbers: the head is 9830 bytes, 100000 - 16384 = 83616 are omitted and the tail has
    // 6554. The text is ASCII, so no cut has to move.
    EXPECT_EQ(head, 16384u * 3 / 5);
    EXPECT_EQ(head + omitted + tail, big.size());
}

TEST(RequestBody, TextIsSanitized)
{
    QuietEnv q;
    // 0xFF can't occur in UTF-8 and 0xC3 is a lead byte with nothing after it. Each becomes one
    // question mark, so the body stays valid UTF-8 and the length is unchanged.
    std::vector<Message> m = {msg(MSG_ROLE_USER, "x"), msg(MSG_ROLE_TOOL, "ok\xFF\xC3", "t")};
    EXPECT_EQ(messages_of(request(m)),
              "[{\"role\":\"user\",\"content\":\"x\"},{\"role\":\"tool\",\"tool_call_id\":\"t\",\"content\":\"ok??\"}]");
}

TEST(RequestBody, ToolResultImagesGoIntoTheNextUserMessage)
{
    QuietEnv q;
    Images img;
    img.add("a.gif");
    img.add("b.gif", GIF, "low");
    Message tool = msg(MSG_ROLE_TOOL, "two pictures", "v1");
    img.attach(tool);
    std::vector<Message> m = {tool, msg(MSG_ROLE_USER, "what do you see")};
    LlmRequest r = request(m);
    // The image files are found through the transcript path; without it a note would take the
    // place of each picture.
    r.transcript_file = img.transcript.c_str();
    // The tool message keeps plain text and its pictures open the user message that follows, so
    // they stand ahead of its text. The detail "auto" is not written out, "low" is.
    EXPECT_EQ(messages_of(r),
              "[{\"role\":\"tool\",\"tool_call_id\":\"v1\",\"content\":\"two pictures\"},{\"role\":\"user\","
              "\"content\":[{\"type\":\"image_url\",\"image_url\":{\"url\":\"data:image/gif;base64,R0lGODlhAQABAA==\"}},"
              "{\"type\":\"image_url\",\"image_url\":{\"url\":\"data:image/gif;base64,R0lGODlhAQABAA==\",\"detail\":"
              "\"low\"}},{\"type\":\"text\",\"text\":\"what do you see\"}]}]");

    // Without a following message the image message comes last; an assistant
    // message after it stays apart.
    std::vector<Message> m2 = {tool, msg(MSG_ROLE_ASSISTANT, "ok")};
    // The fresh request has no transcript path, so it has to be set again before building.
    r = request(m2);
    r.transcript_file = img.transcript.c_str();
    std::string out = messages_of(r);
    EXPECT_NE(out.find("\"content\":\"two pictures\"},{\"role\":\"user\",\"content\":[{\"type\":\"image_url\""),
              std::string::npos);
    EXPECT_NE(out.find("}]},{\"role\":\"assistant\",\"content\":\"ok\"}]"), std::string::npos);
    std::vector<Message> m3 = {tool};
    r = request(m3);
    r.transcript_file = img.transcript.c_str();
    out = messages_of(r);
    // The last 19 characters are exactly this ending. It shows that the pictures still waiting at
    // the end of the history are flushed into a final user message.
    EXPECT_EQ(out.substr(out.size() - 19), "\"detail\":\"low\"}}]}]");
}

TEST(RequestBody, UserImages)
{
    QuietEnv q;
    Images img;
    for (int i = 0; i < 9; i++)
        img.add("p.gif");
    Message u = msg(MSG_ROLE_USER, "look");
    // Attached only after all nine images are in the list, so the pointer refers to its final
    // buffer.
    img.attach(u);
    std::vector<Message> m = {msg(MSG_ROLE_USER, "first"), u};
    LlmRequest r = request(m);
    r.transcript_file = img.transcript.c_str();
    std::string out = messages_of(r);
    cJSON *j = cJSON_Parse(out.c_str());
    ASSERT_EQ(cJSON_GetArraySize(j), 1) << "merged into the open user message";
    cJSON *parts = cJSON_GetObjectItem(cJSON_GetArrayItem(j, 0), "content");
    // Nine parts are one text and eight pictures: the ninth picture is over the limit and is only
    // counted in the note. Here the text comes first, because the user message was already open
    // when the images arrived.
    ASSERT_EQ(cJSON_GetArraySize(parts), 9) << out.substr(0, 300);
    EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(parts, 0), "text")->valuestring,
                 "first\n\nlook\n\n[8 of 9 images sent]");
    for (int i = 1; i < 9; i++)
        EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(parts, i), "type")->valuestring, "image_url");
    cJSON_Delete(j);
}

TEST(RequestBody, ImagesNotSent)
{
    QuietEnv q;
    Images img;
    img.add("shot.gif");
    Message u = msg(MSG_ROLE_USER, "see");
    img.attach(u);
    std::vector<Message> m = {u};

    LlmRequest r = request(m);
    // With no transcript path the content still becomes an array, and the note joins the text
    // after a blank line. No size is given.
    EXPECT_EQ(messages_of(r), "[{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"see\\n\\n[image "
                              "\\\"shot.gif\\\" not sent: there is no session store to read it from]\"}]}]");

    r.images_refused = 1;
    r.transcript_file = img.transcript.c_str();
    // A refusal is settled before any part is made, so the content remains a plain string and the
    // note follows after a single newline. The 10 stored bytes round down to 0 KB.
    EXPECT_EQ(messages_of(r), "[{\"role\":\"user\",\"content\":\"see\\n[image \\\"shot.gif\\\" (1x1 gif 0 KB) not sent: "
                              "this model does not take images]\"}]");
    {
        ScopedEnv off("KIV_NO_IMAGES", "yes");
        // For a tool result the note goes into the tool message itself and no user message is
        // added. As the output is empty, the note starts without a newline.
        Message t = msg(MSG_ROLE_TOOL, "", "t");
        img.attach(t);
        std::vector<Message> m2 = {t};
        LlmRequest r2 = request(m2);
        r2.transcript_file = img.transcript.c_str();
        EXPECT_EQ(messages_of(r2), "[{\"role\":\"tool\",\"tool_call_id\":\"t\",\"content\":\"[image \\\"shot.gif\\\" "
                                   "(1x1 gif 0 KB) not sent: image sending is disabled (KIV_NO_IMAGES)]\"}]");
    }
    // A deleted file gives the loader's reason.
    r.images_refused = 0;
    char dir[4096];
    // The record holds a path relative to the attachment folder, so the folder must be asked for
    // before the file can be removed.
    ASSERT_EQ(image_attach_dir(img.transcript.c_str(), dir, sizeof dir), 0);
    ASSERT_EQ(unlink((std::string(dir) + "/" + img.list[0].rel).c_str()), 0);
    EXPECT_NE(messages_of(r).find("[image \\\"shot.gif\\\" not sent: shot.gif is missing; the image was deleted "
                                  "from the session store]"),
              std::string::npos);
}

TEST(RequestBody, ImageBudget)
{
    QuietEnv q;
    Images img;
    // Two images of 12 MiB and one of 10 MiB: the third no longer fits in
    // 32 MiB, but a small one after it still does.
    std::string big = GIF + std::string(12 * 1048576 - GIF.size(), 'x');
    // The header counts towards the size, so the files are exactly 12 and 10 MiB. After the first
    // two, 32 - 24 = 8 MiB remain, the 8192 KB of the note. The budget thus counts stored bytes,
    // not the longer base64 text.
    std::string mid = GIF + std::string(10 * 1048576 - GIF.size(), 'y');
    img.add("one.gif", big);
    img.add("two.gif", big);
    img.add("three.gif", mid);
    img.add("four.gif");
    Message u = msg(MSG_ROLE_USER, "");
    img.attach(u);
    std::vector<Message> m = {u};
    LlmRequest r = request(m);
    r.transcript_file = img.transcript.c_str();
    cJSON *j = cJSON_Parse(body(r).c_str());
    cJSON *parts = cJSON_GetObjectItem(cJSON_GetArrayItem(cJSON_GetObjectItem(j, "messages"), 0), "content");
    // Still four parts: the message has no text of its own, and the picture left out is replaced
    // by a text part in its own place, which keeps the order.
    ASSERT_EQ(cJSON_GetArraySize(parts), 4);
    EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(parts, 2), "text")->valuestring,
                 "[image \"three.gif\" not sent: 8192 KB left in the 32 MB image budget]");
    EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(parts, 3), "type")->valuestring, "image_url");
    cJSON_Delete(j);
}

TEST(RequestBody, AnthropicCacheHints)
{
    QuietEnv q;
    std::vector<Message> m = {msg(MSG_ROLE_SYSTEM, "sys"), msg(MSG_ROLE_USER, "q1"), msg(MSG_ROLE_ASSISTANT, "a1"),
                              msg(MSG_ROLE_USER, "q2")};
    LlmRequest r = request(m);
    r.cache_kind = CACHE_KIND_ANTHROPIC;
    r.cache_ttl = "1h";
    // A cache mark sits on a content part, so a marked message changes from a string to an array
    // with one text part. The system message and both user messages are marked here; the assistant
    // message between them keeps its plain string.
    EXPECT_EQ(messages_of(r),
              "[{\"role\":\"system\",\"content\":[{\"type\":\"text\",\"text\":\"sys\",\"cache_control\":{\"type\":"
              "\"ephemeral\",\"ttl\":\"1h\"}}]},{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"q1\","
              "\"cache_control\":{\"type\":\"ephemeral\",\"ttl\":\"1h\"}}]},{\"role\":\"assistant\",\"content\":"
              "\"a1\"},{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"q2\",\"cache_control\":{"
              "\"type\":\"ephemeral\",\"ttl\":\"1h\"}}]}]");

    // The newest message with content is marked; an empty last one is passed over.
    Message calls = msg(MSG_ROLE_ASSISTANT, "");
    calls.tool_calls = const_cast<char *>("[{\"id\":\"c\"}]");
    std::vector<Message> m2 = {msg(MSG_ROLE_USER, "only"), msg(MSG_ROLE_ASSISTANT, "a"), calls};
    r = request(m2);
    // No cache_ttl is set this time, so the mark has only its type.
    r.cache_kind = CACHE_KIND_ANTHROPIC;
    EXPECT_EQ(messages_of(r), "[{\"role\":\"user\",\"content\":\"only\"},{\"role\":\"assistant\",\"content\":[{\"type\":"
                              "\"text\",\"text\":\"a\",\"cache_control\":{\"type\":\"ephemeral\"}}]},{\"role\":"
                              "\"assistant\",\"content\":null,\"tool_calls\":[{\"id\":\"c\"}]}]");
}

TEST(RequestBody, ContentHelpers)
{
    cJSON *m = cJSON_Parse("{\"role\":\"user\",\"content\":\"\"}");
    // Turns the content into an array inside the message and returns it. The empty string leaves
    // no part behind, so "x" below becomes the first one.
    cJSON *parts = llm_content_array(m);
    llm_content_append_text(parts, cJSON_CreateString("x"));
    // Empty and null texts add nothing, not even a separator, so "y" joins "x" with a single blank
    // line. The created strings are never deleted here; the helper has to take them over.
    llm_content_append_text(parts, cJSON_CreateString(""));
    llm_content_append_text(parts, nullptr);
    llm_content_append_text(parts, cJSON_CreateString("y"));
    char *p = cJSON_PrintUnformatted(m);
    EXPECT_STREQ(p, "{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"x\\n\\ny\"}]}");
    free(p);
    cJSON_Delete(m);

    m = cJSON_Parse("{\"content\":5}");
    // Content that is neither text nor an array is replaced by an empty array.
    EXPECT_EQ(cJSON_GetArraySize(llm_content_array(m)), 0);
    cJSON_Delete(m);

    m = cJSON_Parse("{\"content\":\"\"}");
    // Empty content has nothing to carry a mark and must stay a string.
    llm_mark_cache(m, "");
    p = cJSON_PrintUnformatted(m);
    EXPECT_STREQ(p, "{\"content\":\"\"}");
    free(p);
    cJSON_Delete(m);
    m = cJSON_Parse("{\"content\":[{\"type\":\"text\",\"text\":\"a\",\"cache_control\":{\"type\":\"x\"}}]}");
    // A part that already has a mark keeps it: neither the type nor the new lifetime is written
    // over it.
    llm_mark_cache(m, "5m");
    p = cJSON_PrintUnformatted(m);
    EXPECT_STREQ(p, "{\"content\":[{\"type\":\"text\",\"text\":\"a\",\"cache_control\":{\"type\":\"x\"}}]}");
    free(p);
    cJSON_Delete(m);
}

// Text that follows images in the same run of user messages becomes one
// text part after them; empty texts add nothing there.
TEST(RequestBody, UserTextAfterImagesJoinsOnePart)
{
    QuietEnv q;
    Images img;
    img.add("p.gif");
    Message u = msg(MSG_ROLE_USER, "look");
    img.attach(u);
    // The empty message between "after" and "more" must not leave an extra blank line, and the
    // assistant message makes "last" start a new user message.
    std::vector<Message> m = {msg(MSG_ROLE_USER, "first"), u, msg(MSG_ROLE_USER, "after"), msg(MSG_ROLE_USER, ""),
                              msg(MSG_ROLE_USER, "more"), msg(MSG_ROLE_ASSISTANT, "x"), msg(MSG_ROLE_USER, "last")};
    LlmRequest r = request(m);
    r.transcript_file = img.transcript.c_str();
    std::string out = messages_of(r);
    cJSON *j = cJSON_Parse(out.c_str());
    ASSERT_EQ(cJSON_GetArraySize(j), 3) << out.substr(0, 300);
    cJSON *parts = cJSON_GetObjectItem(cJSON_GetArrayItem(j, 0), "content");
    // The three parts are the text before the picture, the picture and the text after it. The
    // later text can't join the first part without changing the order.
    ASSERT_EQ(cJSON_GetArraySize(parts), 3) << out.substr(0, 300);
    EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(parts, 0), "text")->valuestring, "first\n\nlook");
    EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(parts, 2), "text")->valuestring, "after\n\nmore");
    // The pictures of the first run have no effect here: this content is a plain string again.
    EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(j, 2), "content")->valuestring, "last");
    cJSON_Delete(j);
}

// A long run of user messages (a session of prompts that never got an
// answer) is merged in linear time, with and without cache hints.
TEST(RequestBody, LongRunsOfUserMessagesBuildInLinearTime)
{
    QuietEnv q;
    // Owns the texts that the messages in runs point to. Each list of texts is finished before its
    // messages are made, since a growing vector could move the strings.
    std::map<size_t, std::vector<std::string>> texts;
    std::map<size_t, std::vector<Message>> runs;
    // Small enough that the messages of either size stay in cache.
    for (size_t n : {10000, 20000}) {
        for (size_t i = 0; i < n; i++)
            texts[n].push_back("prompt number " + std::to_string(i));
        for (const std::string &t : texts[n])
            runs[n].push_back(msg(MSG_ROLE_USER, t.c_str()));
    }
    for (int32_t cache : {0, static_cast<int32_t>(CACHE_KIND_ANTHROPIC)}) {
        // Doubling the input should about double the time, while quadratic work would come near a
        // factor of 4; the limit of 2.6 lies between. Only the sizes 10000 and 20000 were
        // prepared, and runs[n] would quietly add an empty list for another size.
        double ratio = kivtest::growth_ratio(
            [&](size_t n) {
                LlmRequest r = request(runs[n]);
                r.cache_kind = cache;
                char *b = llm_build_body(&r);
                ASSERT_NE(b, nullptr);
                free(b);
            },
            10000);
        EXPECT_LT(ratio, 2.6) << "cache kind " << cache;
    }
}
