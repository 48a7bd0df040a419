/*
 * Exercises the record of allowed tools and shell prefixes, both in memory and in the JSON file at
 * .agent/permissions.json of a workspace. Most tests add rules or write that file by hand, then
 * open or load it again to see which rules still count. A file the program saved in that place
 * counts as it stands; other content, or the same content elsewhere, counts only if the trust
 * check agrees. The fixture gives each test a fresh configuration folder and workspace, and clears
 * the trust check, which is shared by the whole process.
 */
#include "tools/permissions.h"

#include <cjson/cJSON.h>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace fs = std::filesystem;
using kivtest::TempDir;

namespace {

// Plays a user who trusts whatever folder is asked about.
int trust_all(const char *) { return 1; }

// Lets a unique_ptr release the record through perm_free, also when a failed ASSERT leaves the
// test early.
struct PermDeleter {
    void operator()(Permissions *p) const { perm_free(p); }
};
using PermPtr = std::unique_ptr<Permissions, PermDeleter>;

// Each test gets its own configuration folder and no trust decision.
class PermTest : public ::testing::Test {
  protected:
    // cfg must stay above xdg: members are built in the order they are declared, and xdg reads
    // cfg.path(). They are destroyed in reverse, so xdg goes before the folder it names.
    TempDir cfg;
    TempDir ws;
    kivtest::ScopedEnv xdg{"XDG_CONFIG_HOME", cfg.path()};
    // The trust check is not tied to a record, so a test that sets trust_all would otherwise pass
    // it on to the next test.
    void SetUp() override { perm_set_trust_check(nullptr); }
    void TearDown() override { perm_set_trust_check(nullptr); }

    PermPtr open(const std::string &w) { return PermPtr(perm_open(w.c_str())); }
    std::string file(const std::string &w) { return w + "/.agent/permissions.json"; }
};

// Copies the strings out before the JSON tree is deleted. Text that does not parse or a missing
// key gives an empty list, since the cJSON loop runs zero times on null. The items must be
// strings, because valuestring is null for other kinds.
std::vector<std::string> strings_of(const std::string &json, const char *key)
{
    std::vector<std::string> out;
    cJSON *root = cJSON_Parse(json.c_str());
    const cJSON *item;
    cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(root, key)) out.push_back(item->valuestring);
    cJSON_Delete(root);
    return out;
}

TEST_F(PermTest, WrittenByTheProgramGrantsWhatItSays)
{
    auto p = open(ws.path());
    ASSERT_TRUE(p);
    EXPECT_EQ(perm_tool_allowed(p.get(), "write_file"), 0);
    EXPECT_EQ(perm_allow_tool(p.get(), "write_file"), 0);
    // The leading spaces are dropped before the prefix is stored, as the list read back from the
    // file shows.
    EXPECT_EQ(perm_allow_shell_prefix(p.get(), "  git status"), 0);
    EXPECT_EQ(perm_allow_shell_prefix(p.get(), "npm test"), 0);

    std::string text = kivtest::read_file(file(ws.path()));
    EXPECT_EQ(strings_of(text, "tools"), std::vector<std::string>{"write_file"});
    EXPECT_EQ(strings_of(text, "shell_prefixes"), (std::vector<std::string>{"git status", "npm test"}));
    EXPECT_LT(text.find("\"tools\""), text.find("\"shell_prefixes\""));
    EXPECT_EQ(text.substr(text.size() - 2), "}\n");
    EXPECT_NE(text.find("\n\t"), std::string::npos);   // indented

    // A new run in the same workspace honours it, untrusted.
    auto again = open(ws.path());
    EXPECT_EQ(perm_tool_allowed(again.get(), "write_file"), 1);
    EXPECT_EQ(perm_shell_prefix_allowed(again.get(), "git status -s"), 1);
    EXPECT_EQ(again->ignored, 0u);
    char *d = perm_describe(again.get());
    EXPECT_STREQ(d, "always allowed tools: write_file\nallowed shell prefixes: `git status`, `npm test`\n");
    free(d);

    // Nothing but the file and its lock is left in .agent.
    std::vector<std::string> names;
    for (auto &e : fs::directory_iterator(ws.at(".agent"))) names.push_back(e.path().filename().string());
    // A directory iterator gives names in no fixed order, so they are sorted before the
    // comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"permissions.json", "permissions.json.lock"}));
}

TEST_F(PermTest, CommittedFileInClonedUntrustedWorkspaceGrantsNothing)
{
    // The program wrote the file in the origin; the origin commits it.
    TempDir origin_parent;
    std::string origin = origin_parent.at("origin");
    fs::create_directories(origin);
    {
        auto p = open(origin);
        ASSERT_EQ(perm_allow_tool(p.get(), "run_shell"), 0);
        ASSERT_EQ(perm_allow_shell_prefix(p.get(), "make"), 0);
    }
    // The name and address are passed with -c, so the commit does not depend on the git identity
    // set on the machine.
    std::string cmd = "cd '" + origin + "' && git init -q . && git add -A && "
                      "git -c user.email=t@t -c user.name=t commit -qm perms && "
                      "git clone -q '" + origin + "' '" + ws.at("clone") + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string clone = ws.at("clone");
    ASSERT_TRUE(kivtest::file_exists(file(clone)));

    auto p = open(clone);
    EXPECT_EQ(perm_tool_allowed(p.get(), "run_shell"), 0);
    EXPECT_EQ(perm_shell_prefix_allowed(p.get(), "make all"), 0);
    // The refused file holds two rules and yet this is 1, so the field does not count single
    // rules.
    EXPECT_EQ(p->ignored, 1u);
    char *d = perm_describe(p.get());
    EXPECT_STREQ(d, "always allowed tools: (none)\nallowed shell prefixes: (none)\n");
    free(d);

    // Once the user trusts the workspace, the file counts.
    perm_set_trust_check(trust_all);
    // The same record is loaded again instead of opened anew, which shows that the trust check is
    // asked at load time and its earlier answer is not kept.
    ASSERT_EQ(perm_load(p.get()), 0);
    EXPECT_EQ(perm_tool_allowed(p.get(), "run_shell"), 1);
    EXPECT_EQ(p->ignored, 0u);
}

TEST_F(PermTest, FileChangedBehindTheProgramGrantsNothing)
{
    auto p = open(ws.path());
    ASSERT_EQ(perm_allow_tool(p.get(), "read_file"), 0);
    // The very bytes the program wrote here are not another workspace's file.
    TempDir other;
    fs::create_directories(other.at(".agent"));
    fs::copy_file(file(ws.path()), file(other.path()));
    // The temporary record lives until the end of the full expression, so the pointer from get()
    // is still valid during the call.
    EXPECT_EQ(perm_tool_allowed(open(other.path()).get(), "read_file"), 0);
    EXPECT_EQ(perm_tool_allowed(open(ws.path()).get(), "read_file"), 1);

    // Another writer (a tool, a git pull) adds a rule: the whole file stops counting.
    ws.write(".agent/permissions.json", "{\"tools\": [\"read_file\", \"run_shell\"], \"shell_prefixes\": []}\n");
    auto again = open(ws.path());
    EXPECT_EQ(perm_tool_allowed(again.get(), "read_file"), 0);
    EXPECT_EQ(perm_tool_allowed(again.get(), "run_shell"), 0);
    EXPECT_EQ(again->ignored, 1u);
    // What the user allows next is saved over it and counts again.
    ASSERT_EQ(perm_allow_tool(again.get(), "grep"), 0);
    auto third = open(ws.path());
    EXPECT_EQ(perm_tool_allowed(third.get(), "grep"), 1);
    EXPECT_EQ(perm_tool_allowed(third.get(), "run_shell"), 0);
}

TEST_F(PermTest, LoadingTakesTheFirstEntriesAndCutsThem)
{
    perm_set_trust_check(trust_all);
    std::string tools;
    // Builds "t0" to "t69" with commas between them, more names than the record can hold.
    for (int i = 0; i < 70; i++) tools += (i ? ",\"t" : "\"t") + std::to_string(i) + "\"";
    std::string long_tool(80, 'x');
    std::string long_prefix(150, 'p');
    // The file starts with a byte order mark and mixes in entries that must be passed over: a
    // number, an empty string and a null.
    ws.write(".agent/permissions.json", "\xEF\xBB\xBF{\"tools\":[\"" + long_tool + "\", 5, " + tools +
                                            "], \"shell_prefixes\":[\"\", \"" + long_prefix + "\", null, \"ls\"]}");
    auto p = open(ws.path());
    // The long name takes slot 0 and the number takes none, so t0 lands in slot 1 and t62 in slot
    // 63, the last one. Names are cut to 63 bytes and prefixes to 127.
    ASSERT_EQ(p->tool_count, 64);
    EXPECT_EQ(std::string(p->tools[0]), long_tool.substr(0, 63));
    EXPECT_STREQ(p->tools[1], "t0");
    EXPECT_STREQ(p->tools[63], "t62");
    ASSERT_EQ(p->prefix_count, 2);
    EXPECT_EQ(std::string(p->shell_prefixes[0]), long_prefix.substr(0, 127));
    EXPECT_STREQ(p->shell_prefixes[1], "ls");

    // The load of a file that does not parse still returns 0, but it empties the record, so the
    // rules from the earlier load do not linger.
    ws.write(".agent/permissions.json", "{\"tools\": [\"a\"");   // broken
    ASSERT_EQ(perm_load(p.get()), 0);
    EXPECT_EQ(p->tool_count, 0);
    EXPECT_EQ(p->ignored, 0u);
}

TEST_F(PermTest, PrefixMatching)
{
    // A record filled by hand, with no workspace behind it, so only the matching itself is tested.
    Permissions p{};
    strcpy(p.shell_prefixes[0], "git status");
    strcpy(p.shell_prefixes[1], "make");
    p.prefix_count = 2;
    // Blanks before the command are skipped, and the prefix must be followed by the end or a
    // blank, so "git statusx" and "maker" fail. A later ';', '&&', '>' or '$(' takes the line out
    // of the rule, since the prefix says nothing about what such a part does.
    struct {
        const char *cmd;
        int covered;
    } cases[] = {
        {"git status", 1},
        {"git status --short", 1},
        {"  git status\t-s", 1},
        {"git statusx", 0},
        {"git status; rm -rf x", 0},
        {"git status && rm -rf x", 0},
        {"git status > out", 0},
        {"git status $(rm x)", 0},
        {"make test", 1},
        {"maker", 0},
        {"git log", 0},
        {"", 0},
        {"   ", 0},
    };
    for (auto &c : cases) EXPECT_EQ(perm_shell_prefix_allowed(&p, c.cmd), c.covered) << c.cmd;
    EXPECT_EQ(perm_shell_prefix_allowed(nullptr, "make"), 0);
    EXPECT_EQ(perm_tool_allowed(nullptr, "x"), 0);
    EXPECT_EQ(perm_tool_allowed(&p, nullptr), 0);
}

TEST_F(PermTest, AllowRefusalsAndRepeats)
{
    auto p = open(ws.path());
    EXPECT_EQ(perm_allow_tool(p.get(), ""), -1);
    EXPECT_EQ(perm_allow_tool(p.get(), nullptr), -1);
    // One byte too long is refused here, whereas loading cuts long entries. A cut name would allow
    // something other than what was asked for.
    EXPECT_EQ(perm_allow_tool(p.get(), std::string(64, 'n').c_str()), -1);
    EXPECT_EQ(perm_allow_shell_prefix(p.get(), "   "), -1);
    EXPECT_EQ(perm_allow_shell_prefix(p.get(), "ls | wc"), -1);
    EXPECT_EQ(perm_allow_shell_prefix(p.get(), std::string(128, 'p').c_str()), -1);
    EXPECT_FALSE(kivtest::file_exists(file(ws.path())));

    // The same tool twice: stored once, saved once.
    EXPECT_EQ(perm_allow_tool(p.get(), "grep"), 0);
    // Removing the file makes a second save visible: the repeated call must return 0 without
    // bringing the file back.
    fs::remove(file(ws.path()));
    EXPECT_EQ(perm_allow_tool(p.get(), "grep"), 0);
    EXPECT_EQ(p->tool_count, 1);
    EXPECT_FALSE(kivtest::file_exists(file(ws.path())));
    EXPECT_EQ(perm_allow_shell_prefix(p.get(), "ls"), 0);
    EXPECT_EQ(perm_allow_shell_prefix(p.get(), " ls"), 0);
    EXPECT_EQ(p->prefix_count, 1);

    // Starts at 1 because grep already holds a slot, so the loop fills the table exactly.
    for (int i = 1; i < PERM_MAX_TOOLS; i++) ASSERT_EQ(perm_allow_tool(p.get(), ("t" + std::to_string(i)).c_str()), 0);
    EXPECT_EQ(perm_allow_tool(p.get(), "one-more"), -1);
    EXPECT_EQ(p->tool_count, 64);
    EXPECT_EQ(perm_tool_allowed(p.get(), "one-more"), 0);

    EXPECT_EQ(perm_reset(p.get()), 0);
    auto again = open(ws.path());
    EXPECT_EQ(again->tool_count, 0);
    EXPECT_EQ(again->prefix_count, 0);
    EXPECT_EQ(strings_of(kivtest::read_file(file(ws.path())), "tools").size(), 0u);
}

TEST_F(PermTest, UnsavedRecordKeepsTheRuleForThisRun)
{
    Permissions p{};
    EXPECT_EQ(perm_save(&p), -1);
    // The result is -1 because saving failed, yet the rule is kept in memory. So -1 does not
    // always mean that the tool stayed forbidden, unlike the refusals for bad names or a full
    // table.
    EXPECT_EQ(perm_allow_tool(&p, "edit_file"), -1);
    EXPECT_EQ(perm_tool_allowed(&p, "edit_file"), 1);
    char *d = perm_describe(nullptr);
    EXPECT_STREQ(d, "always allowed tools: (none)\nallowed shell prefixes: (none)\n");
    free(d);
}

TEST_F(PermTest, LinkedAgentFolderIsNeitherReadNorWritten)
{
    TempDir outside;
    outside.write("permissions.json", "{\"tools\":[\"run_shell\"],\"shell_prefixes\":[]}");
    fs::create_directory_symlink(outside.path(), ws.at(".agent"));
    // With trust granted, the refusal below can only come from .agent being a link.
    perm_set_trust_check(trust_all);
    auto p = open(ws.path());
    EXPECT_EQ(perm_tool_allowed(p.get(), "run_shell"), 0);
    EXPECT_EQ(perm_allow_tool(p.get(), "grep"), -1);
    EXPECT_EQ(kivtest::read_file(outside.at("permissions.json")), "{\"tools\":[\"run_shell\"],\"shell_prefixes\":[]}");
    EXPECT_FALSE(kivtest::file_exists(outside.at("permissions.json.lock")));
}

} // namespace

// After a sandboxed command changed the file, only what this program wrote
// counts, even in a trusted workspace.
TEST_F(PermTest, ADistrustedFileGrantsOnlyWhatThisProgramWrote)
{
    perm_set_trust_check(trust_all);
    ws.write(".agent/permissions.json", "{\"tools\":[\"grep\"],\"shell_prefixes\":[]}");
    auto p = open(ws.path());
    EXPECT_EQ(perm_tool_allowed(p.get(), "grep"), 1);
    // This takes a folder and not a record, so p is loaded again afterwards to see the effect.
    perm_distrust_file(ws.path().c_str());
    ASSERT_EQ(perm_load(p.get()), 0);
    EXPECT_EQ(perm_tool_allowed(p.get(), "grep"), 0);
    EXPECT_EQ(p->ignored, 1u);
    ASSERT_EQ(perm_allow_tool(p.get(), "glob"), 0);   // written by the program: honoured again
    auto again = open(ws.path());
    EXPECT_EQ(perm_tool_allowed(again.get(), "glob"), 1);
    // Other workspaces keep the trust rule.
    TempDir other;
    // The same content that was just refused still counts here, which shows that the distrust is
    // kept per workspace.
    other.write(".agent/permissions.json", "{\"tools\":[\"grep\"],\"shell_prefixes\":[]}");
    EXPECT_EQ(perm_tool_allowed(open(other.path()).get(), "grep"), 1);
}
