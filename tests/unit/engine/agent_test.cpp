/*
 * Drives agents against temporary folders and checks both the fields they keep in memory and the
 * files they leave on disk. Most tests start from a Fixture, which creates the sessions folder and
 * opens an agent on one session; append then adds messages to its transcript and contents reads
 * them back. Several tests write agent fields directly, to reach a limit or a stale state without
 * the work that would normally lead there. Tests that change the working directory or detach the
 * transcript put it back before they go on.
 */
#include "engine/agent.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "engine/metrics.h"
#include "engine/sessions.h"
#include "engine/transcript.h"
#include "foundation/thread.h"
#include "test_support.h"

using kivtest::bytes;
using kivtest::file_exists;
using kivtest::read_file;
using kivtest::ScopedEnv;
using kivtest::TempDir;

namespace {

// The PNG signature and an IHDR chunk for 4x3 pixels, 29 bytes in all, with no checksum and no
// pixel data. That is enough wherever only the header is examined, and the small size keeps the
// byte arithmetic in the limit checks easy to follow.
std::string tiny_png()
{
    return bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 0, 0, 4, 0, 0, 0,
                  3, 8, 2, 0, 0, 0});
}

// A workspace with its sessions folder and an agent on a session in it.
struct Fixture {
    // The destructor body runs before the members are destroyed, so the agent is freed while its
    // folder and the environment settings still exist.
    TempDir dir;
    ScopedEnv metrics_off{"KIV_METRICS", std::nullopt};
    ScopedEnv metrics_path{"KIV_METRICS_PATH", std::nullopt};
    ScopedEnv notes{"KIV_NO_PROJECT_NOTES", "1"};
    Agent *agent = nullptr;

    explicit Fixture(const char *session = "s1")
    {
        // Zeroed, so max_steps and tool_out_cap are 0 and agent_create fills in its defaults.
        AgentConfig cfg{};
        snprintf(cfg.workspace, sizeof cfg.workspace, "%s", dir.path().c_str());
        // Must come before agent_create, which returns null when the folder of the session file
        // does not exist.
        session_dir_ensure(cfg.workspace);
        session_path_for(cfg.workspace, session, cfg.session_file, sizeof cfg.session_file);
        strcpy(cfg.provider, "openai");
        // A model about which nothing is known, which SeesImages needs for its first check.
        strcpy(cfg.model, "zz-unknown-model");
        agent = agent_create(&cfg);
    }
    ~Fixture() { agent_free(agent); }
    std::string sessions(const std::string &rel) const { return dir.at(".agent/sessions/" + rel); }
};

// A failed ASSERT in here only leaves this helper; the calling test carries on. A call_id turns a
// user message into the result of a tool call, which agent_retry_pop tells apart from a prompt.
void append(Agent *a, uint32_t role, const char *content, const char *meta = nullptr, const char *call_id = "")
{
    Message m{};
    m.role = role;
    m.content = const_cast<char *>(content);
    m.meta = const_cast<char *>(meta);
    snprintf(m.tool_call_id, sizeof m.tool_call_id, "%s", call_id);
    ASSERT_EQ(transcript_append(agent_transcript(a), &m), 0);
}

// The contents of the messages after the system message the agent keeps.
std::vector<std::string> contents(Agent *a)
{
    // The strings are copied while the lock is held, so the result stays valid after the unlock
    // and after later changes to the transcript.
    std::vector<std::string> v;
    Transcript *t = agent_transcript(a);
    transcript_lock(t);
    for (int i = 0; i < transcript_count(t); i++) {
        const Message *m = transcript_get(t, i);
        // Role alone is not enough: a system message added by a test, such as "sys" in RetryPop,
        // lacks this marker in its meta text and stays in the list.
        if (m->role == MSG_ROLE_SYSTEM && m->meta && strstr(m->meta, "\"pv\":2"))
            continue;
        v.push_back(m->content);
    }
    transcript_unlock(t);
    return v;
}

} // namespace

TEST(Agent, CreateFillsDefaultsAndOpensSession)
{
    TempDir d;
    ScopedEnv m("KIV_METRICS", std::nullopt);
    ScopedEnv mp("KIV_METRICS_PATH", std::nullopt);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The config names no session file, so the agent falls back to the relative name
    // "session.jsonl". The working directory decides where that lands, hence the move into the
    // temporary folder and the way back below.
    ASSERT_EQ(chdir(d.path().c_str()), 0);
    AgentConfig cfg{};
    snprintf(cfg.workspace, sizeof cfg.workspace, "%s", d.path().c_str());
    Agent *a = agent_create(&cfg);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(agent_config(a)->max_steps, 30);
    EXPECT_EQ(agent_config(a)->tool_out_cap, 16384u);
    EXPECT_STREQ(agent_session_file(a), "session.jsonl");
    EXPECT_TRUE(file_exists(d.at("session.jsonl")));
    EXPECT_TRUE(file_exists(d.at(".agent/metrics/session.jsonl")));
    // The config lies at the very address of the agent, and the workspace string at the same
    // address again. Putting a member in front of either one breaks these two checks.
    EXPECT_EQ((void *)agent_config(a), (void *)a);
    EXPECT_EQ((const void *)agent_workspace(a), (void *)a);
    EXPECT_NE(agent_permissions(a), nullptr);
    EXPECT_STREQ(a->cache_key, "session");
    agent_free(a);
    ASSERT_EQ(chdir(cwd), 0);

    // Values other than zero are kept and not replaced by the defaults.
    cfg.max_steps = 5;
    cfg.tool_out_cap = 7;
    snprintf(cfg.session_file, sizeof cfg.session_file, "%s", d.at("x/y.jsonl").c_str());
    EXPECT_EQ(agent_create(&cfg), nullptr);   // the folder does not exist
    snprintf(cfg.session_file, sizeof cfg.session_file, "%s", d.at("y.jsonl").c_str());
    a = agent_create(&cfg);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->config.max_steps, 5);
    EXPECT_EQ(a->config.tool_out_cap, 7u);
    agent_free(a);
    EXPECT_EQ(agent_create(nullptr), nullptr);
}

TEST(Agent, NamesIdsAndAccessorsWithoutAgent)
{
    Fixture f("20250101-010101-abcd");
    char name[64], turn[64];
    agent_session_name(f.agent, name, sizeof name);
    EXPECT_STREQ(name, "20250101-010101-abcd");
    // Five bytes hold four characters and the terminator, so the name is cut to "2025".
    agent_session_name(f.agent, name, 5);
    EXPECT_STREQ(name, "2025");
    strcpy(f.agent->turn_id, "20250101-010101-42-001");
    agent_ids(f.agent, name, sizeof name, turn, sizeof turn);
    EXPECT_STREQ(name, "20250101-010101-abcd");
    EXPECT_STREQ(turn, "20250101-010101-42-001");
    // Once a label is set, agent_ids reports it in place of the name taken from the session file.
    strcpy(f.agent->config.session_label, "parent");
    agent_ids(f.agent, name, sizeof name, turn, sizeof turn);
    EXPECT_STREQ(name, "parent");
    // ".jsonl" alone is a name, not an ending.
    strcpy(f.agent->config.session_file, "/a/.jsonl");
    agent_session_name(f.agent, name, sizeof name);
    EXPECT_STREQ(name, ".jsonl");

    agent_session_name(nullptr, name, sizeof name);
    EXPECT_STREQ(name, "");
    UsageTotals s, t;
    // Filled with ones first, so the zeros below prove that agent_usage writes both totals even
    // without an agent.
    memset(&s, 0xff, sizeof s);
    memset(&t, 0xff, sizeof t);
    agent_usage(nullptr, &s, &t);
    EXPECT_EQ(s.calls, 0);
    EXPECT_EQ(t.cost, 0.0);
    f.agent->usage_session.calls = 3;
    // Either output may be left out by passing null.
    agent_usage(f.agent, &s, nullptr);
    EXPECT_EQ(s.calls, 3);
    EXPECT_EQ(agent_prompt_tokens(nullptr), 0);
    EXPECT_EQ(agent_config(nullptr), nullptr);
    EXPECT_EQ(agent_session_file(nullptr), nullptr);
    EXPECT_EQ(agent_image_count(nullptr), 0);
    EXPECT_EQ(agent_retry_pop(nullptr), nullptr);
    EXPECT_EQ(agent_undo(nullptr, name, sizeof name), -1);
    EXPECT_EQ(agent_undo(f.agent, nullptr, 0), -1);
    EXPECT_EQ(agent_undo_count(f.agent), 0);
    // There is no result to compare here; returning without a crash is the check.
    agent_cancel(nullptr);
    agent_free(nullptr);
}

TEST(Agent, CancelAndPublishedFlag)
{
    Fixture f;
    agent_cancel(f.agent);
    EXPECT_EQ(f.agent->cancel, 1);
    // The published pointer leads into the agent itself, so agent_free has to withdraw it or it
    // would point into freed memory.
    plat_set_cancel_flag(&f.agent->cancel);
    agent_free(f.agent);
    // Keeps the fixture's destructor from freeing the agent a second time; agent_free accepts
    // null.
    f.agent = nullptr;
    EXPECT_EQ(plat_get_cancel_flag(), nullptr);
}

TEST(Agent, ConfigCopyIsWhole)
{
    AgentConfig from;
    // Neighbouring bytes differ (3, 10, 17 and so on, modulo 256) and the pattern repeats only
    // after 256 bytes, so a skipped or shifted range shows up. The comparison covers padding as
    // well, which a copy made field by field could miss.
    unsigned char *b = reinterpret_cast<unsigned char *>(&from);
    for (size_t i = 0; i < sizeof from; i++)
        b[i] = static_cast<unsigned char>(i * 7 + 3);
    // Replaces the pattern with a usable pointer. As the bytes must match afterwards, the copy
    // shares this string with the source and does not duplicate it.
    from.role_prompt = "role";
    AgentConfig to{};
    agent_config_copy(&from, &to);
    EXPECT_EQ(memcmp(&from, &to, sizeof from), 0);
    EXPECT_EQ(to.max_steps, from.max_steps);
    EXPECT_EQ(to.plan_mode, from.plan_mode);
}

TEST(Agent, AttachImages)
{
    Fixture f;
    Agent *a = f.agent;
    std::string png = tiny_png();
    // PNG content under a .jpg name: the description below must say png, while the attachment
    // keeps the name it came with.
    std::string file = f.dir.write("shot.jpg", png);
    char err[256] = "";
    ASSERT_EQ(agent_attach_image_file(a, file.c_str(), err, sizeof err), 0) << err;
    EXPECT_EQ(agent_image_count(a), 1);
    char desc[64];
    ASSERT_EQ(agent_image_describe(a, 0, desc, sizeof desc), 0);
    // 29 bytes are far below half a kilobyte and round to 0 KB.
    EXPECT_STREQ(desc, "4x3 png 0 KB");
    EXPECT_EQ(agent_image_describe(a, 1, desc, sizeof desc), -1);
    EXPECT_STREQ(a->pending_images[0].name, "shot.jpg");
    // The rel field holds only the file name; the folder comes from the name of the session.
    EXPECT_EQ(read_file(f.sessions("attachments/s1/") + a->pending_images[0].rel), png);

    EXPECT_EQ(agent_attach_image_bytes(a, "t", "text", 4, err, sizeof err), -1);
    EXPECT_STREQ(err, "not a supported image (PNG, JPEG, GIF, WebP or BMP; checked by content, not by extension)");
    EXPECT_EQ(agent_attach_image_file(a, "", err, sizeof err), -1);
    EXPECT_STREQ(err, "no file to attach");
    EXPECT_EQ(agent_attach_image_bytes(nullptr, "x", png.data(), png.size(), err, sizeof err), -1);
    EXPECT_STREQ(err, "no agent");
    // Without an error buffer the messages go to an internal one.
    EXPECT_EQ(agent_attach_image_bytes(a, "t", "text", 4, nullptr, 0), -1);

    // At most 8 images.
    for (int i = 1; i < 8; i++)
        ASSERT_EQ(agent_attach_image_bytes(a, "p", png.data(), png.size(), err, sizeof err), 0) << err;
    // One image came from the file and seven from the loop, so this is the ninth.
    EXPECT_EQ(agent_attach_image_bytes(a, "p", png.data(), png.size(), err, sizeof err), -1);
    EXPECT_STREQ(err, "at most 8 images per message");

    // 32 MiB in all: a full set refuses more, and an image that would go over is dropped.
    agent_clear_images(a);
    EXPECT_EQ(agent_image_count(a), 0);
    ASSERT_EQ(agent_attach_image_bytes(a, "p", png.data(), png.size(), err, sizeof err), 0);
    // The limit adds up the recorded sizes, so changing this field stands in for storing 32 MiB.
    a->pending_images[0].bytes = 33554432;
    EXPECT_EQ(agent_attach_image_bytes(a, "p", png.data(), png.size(), err, sizeof err), -1);
    EXPECT_STREQ(err, "the images already picked fill 32 MB");
    // With a 29-byte image this records 33554404 bytes; adding 29 gives 33554433, one over the
    // limit. The set is not full yet, so the message differs from the one above.
    a->pending_images[0].bytes = 33554432 - (int64_t)png.size() + 1;
    EXPECT_EQ(agent_attach_image_bytes(a, "p", png.data(), png.size(), err, sizeof err), -1);
    EXPECT_STREQ(err, "the images together exceed 32 MB");
    EXPECT_EQ(agent_image_count(a), 1);
    // Now 33554403 + 29 is exactly 33554432, which is still accepted.
    a->pending_images[0].bytes = 33554432 - (int64_t)png.size();
    EXPECT_EQ(agent_attach_image_bytes(a, "p", png.data(), png.size(), err, sizeof err), 0);

    Transcript *t = a->transcript;
    // Without a transcript there is no path to store an image beside. The pointer goes back at the
    // end so that the agent can still close its transcript.
    a->transcript = nullptr;
    agent_clear_images(a);
    EXPECT_EQ(agent_attach_image_bytes(a, "p", png.data(), png.size(), err, sizeof err), -1);
    EXPECT_STREQ(err, "no session to store the image in");
    a->transcript = t;
}

TEST(Agent, SeesImages)
{
    Fixture f;
    Agent *a = f.agent;
    EXPECT_EQ(agent_sees_images(a), 1);   // vision unknown counts as yes
    // A refusal counts only while the configured model equals the one recorded with it, so
    // changing the model lifts it and changing back would restore it.
    a->images_refused = 1;
    strcpy(a->images_refused_model, "zz-unknown-model");
    EXPECT_EQ(agent_sees_images(a), 0);
    strcpy(a->config.model, "zz-other-model");
    EXPECT_EQ(agent_sees_images(a), 1);
    strcpy(a->config.model, "zz-unknown-model");
    ASSERT_EQ(agent_switch_session(a, "s2"), 0);   // a reopened session forgets the refusal
    EXPECT_EQ(agent_sees_images(a), 1);
    // A model known not to take images gives 0 without any recorded refusal.
    strcpy(a->config.model, "minimax-m1");
    EXPECT_EQ(agent_sees_images(a), 0);
    EXPECT_EQ(agent_sees_images(nullptr), 0);
}

TEST(Agent, OpenNewAndSwitchSessions)
{
    Fixture f;
    Agent *a = f.agent;
    const char *ws = a->config.workspace;
    append(a, MSG_ROLE_USER, "in s1");
    std::string png = tiny_png();
    char err[128];
    ASSERT_EQ(agent_attach_image_bytes(a, "p", png.data(), png.size(), err, sizeof err), 0);
    // These values belong to the session being left; each must be back at its starting value after
    // agent_new_session.
    a->window_start = 5;
    a->usage_session.calls = 2;
    a->prefix_unsupported = 1;
    // On the heap, because the agent takes over the pointer and drops it when the session changes.
    a->tools_json = strdup("[]");

    char id[64];
    ASSERT_EQ(agent_new_session(a, id, sizeof id), 0);
    EXPECT_EQ(std::string(agent_session_file(a)), f.sessions(std::string(id) + ".jsonl"));
    EXPECT_EQ(read_file(f.sessions("CURRENT")), std::string(id) + "\n");
    EXPECT_EQ(transcript_count(agent_transcript(a)), 1);   // its system message
    EXPECT_EQ(agent_image_count(a), 0);
    EXPECT_EQ(a->window_start, 0);
    EXPECT_EQ(a->usage_session.calls, 0);
    EXPECT_EQ(a->prefix_unsupported, 0);
    EXPECT_EQ(a->rebased, 1);
    EXPECT_EQ(a->tools_json, nullptr);
    EXPECT_STREQ(a->cache_key, id);

    // Back by name, with and without the ending.
    ASSERT_EQ(agent_switch_session(a, "s1.jsonl"), 0);
    // Read back from the file of s1, so the message had reached the disk before the agent moved
    // on.
    EXPECT_EQ(contents(a), std::vector<std::string>{"in s1"});
    // CURRENT holds the bare session name, even though the switch was made with the ending.
    EXPECT_EQ(read_file(f.sessions("CURRENT")), "s1\n");
    char path[4096], cur[128];
    ASSERT_EQ(session_resolve_current(ws, path, sizeof path, cur, sizeof cur), 0);
    EXPECT_EQ(std::string(path), f.sessions("s1.jsonl"));

    // A transcript elsewhere, by path: CURRENT must lead back to that file.
    std::string other = f.dir.write("elsewhere/talk.jsonl", "{\"role\":\"user\",\"content\":\"far\"}\n");
    ASSERT_EQ(agent_switch_session(a, other.c_str()), 0);
    EXPECT_EQ(contents(a), std::vector<std::string>{"far"});
    ASSERT_EQ(session_resolve_current(ws, path, sizeof path, cur, sizeof cur), 0);
    EXPECT_EQ(std::string(path), other);

    // Failures change nothing.
    EXPECT_EQ(agent_switch_session(a, ""), -1);
    EXPECT_EQ(agent_open_session(a, f.dir.at("no/such/dir/x.jsonl").c_str()), -1);
    // A failed open leaves the previous transcript in use, with both its path and its messages.
    EXPECT_EQ(std::string(agent_session_file(a)), other);
    EXPECT_EQ(contents(a), std::vector<std::string>{"far"});
}

TEST(Agent, MetricsFollowSessionAndWorkspace)
{
    Fixture f;
    Agent *a = f.agent;
    ASSERT_NE(a->metrics, nullptr);
    EXPECT_EQ(std::string(a->metrics->path), f.dir.at(".agent/metrics/s1.jsonl"));
    ASSERT_EQ(agent_switch_session(a, "s2"), 0);
    EXPECT_EQ(std::string(a->metrics->path), f.dir.at(".agent/metrics/s2.jsonl"));

    TempDir other;
    char err[256];
    // The link points at the folder that contains it. Passing it with a trailing slash must still
    // give the plain real path, so the workspace is resolved before it is stored.
    std::string link = other.at("link");
    ASSERT_EQ(symlink(other.path().c_str(), link.c_str()), 0);
    // A count measured in the old workspace must not outlive the move.
    a->last_prompt_tokens = 99;
    ASSERT_EQ(agent_set_workspace(a, (link + "/").c_str(), err, sizeof err), 0) << err;
    EXPECT_EQ(std::string(agent_workspace(a)), other.path());
    // The metrics file moves to the new workspace but keeps the session's name.
    EXPECT_EQ(std::string(a->metrics->path), other.at(".agent/metrics/s2.jsonl"));
    EXPECT_TRUE(file_exists(other.at(".agent/sessions")));
    EXPECT_EQ(std::string(agent_session_file(a)), f.sessions("s2.jsonl"));   // the transcript stays
    EXPECT_EQ(a->last_prompt_tokens, 0);
    EXPECT_NE(agent_permissions(a), nullptr);

    EXPECT_EQ(agent_set_workspace(a, "", err, sizeof err), -1);
    EXPECT_STREQ(err, "empty path");
    EXPECT_EQ(agent_set_workspace(a, "/no/such/place", err, sizeof err), -1);
    EXPECT_STREQ(err, "no such directory: /no/such/place");
    // Here .agent is an ordinary file, so no sessions folder can be made below it.
    other.write("blocked/.agent", "");
    EXPECT_EQ(agent_set_workspace(a, other.at("blocked").c_str(), err, sizeof err), -1);
    EXPECT_EQ(std::string(err), "cannot use as a workspace: " + other.at("blocked"));
    EXPECT_EQ(std::string(agent_workspace(a)), other.path());
}

TEST(Agent, RetryPop)
{
    Fixture f;
    Agent *a = f.agent;
    append(a, MSG_ROLE_SYSTEM, "sys");
    append(a, MSG_ROLE_USER, "[kiv] mode", "{\"kind\":\"note\"}");
    // This one has no meta, so it can be told from a prompt only by its text.
    append(a, MSG_ROLE_USER, "[session compacted] summary");
    // Only notes and a compaction summary: nothing to retry, nothing changes.
    EXPECT_EQ(agent_retry_pop(a), nullptr);
    // The agent's own system message and the three added above.
    EXPECT_EQ(transcript_count(agent_transcript(a)), 4);

    // The prompt carries three images; six are already pending: eight are kept.
    std::string png = tiny_png();
    char err[128];
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(agent_attach_image_bytes(a, "p", png.data(), png.size(), err, sizeof err), 0);
    Message prompt{};
    prompt.role = MSG_ROLE_USER;
    prompt.content = const_cast<char *>("do it");
    // Borrowed from the pending list, so the list may be cleared only after the append. The images
    // come back later, so the transcript must hold its own copy of them.
    prompt.attachments = a->pending_images;
    prompt.attachment_count = a->pending_count;
    ASSERT_EQ(transcript_append(agent_transcript(a), &prompt), 0);
    agent_clear_images(a);
    append(a, MSG_ROLE_ASSISTANT, "calling");
    // Has the user role but also a call id, so the search must go past it, back to "do it".
    append(a, MSG_ROLE_USER, "result 1 exit=0 2", nullptr, "c1");
    append(a, MSG_ROLE_ASSISTANT, "done");
    for (int i = 0; i < 6; i++)
        ASSERT_EQ(agent_attach_image_bytes(a, "q", png.data(), png.size(), err, sizeof err), 0);
    uint32_t before = a->change_counter;
    // Takes the last prompt and everything after it off the transcript. The returned text belongs
    // to the caller.
    char *text = agent_retry_pop(a);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "do it");
    free(text);
    EXPECT_EQ(agent_image_count(a), 8);
    // The six pending images stay in front and those of the prompt follow, so indexes 6 and 7 are
    // "p" and the third "p" is dropped.
    EXPECT_STREQ(a->pending_images[6].name, "p");
    // The whole removal counts as one change, however many messages go.
    EXPECT_EQ(a->change_counter, before + 1);
    EXPECT_EQ(contents(a), (std::vector<std::string>{"sys", "[kiv] mode", "[session compacted] summary"}));
    // The file holds what memory holds.
    Transcript *again = transcript_open(agent_session_file(a));
    EXPECT_EQ(transcript_count(again), 4);
    transcript_close(again);
}
