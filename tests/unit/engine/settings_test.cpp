/*
 * Checks how settings.json is written, read and changed one setting at a time, and how the trust
 * recorded there decides whether a workspace's own permission file counts. Tests that touch the
 * disk first point the configuration lookup at a temporary folder, so they share no state through
 * the file. They then change settings through the public calls and look at the result by loading
 * it, reading the raw text or listing the folder. The last part installs the settings lookup as
 * the permission code's trust check and follows one workspace from untrusted to trusted.
 */
#include "engine/settings.h"

#include "config_home.h"
#include "engine/agent.h"
#include "tools/permissions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <sys/wait.h>
#include <atomic>
#include <thread>
#include <unistd.h>

namespace {

// Names are sorted because readdir gives no fixed order and the callers compare against a literal
// list. A folder that cannot be opened gives an empty list, just like an empty one.
std::vector<std::string> entries(const std::string &dir)
{
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return out;
    while (dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
            out.push_back(e->d_name);
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// Members not set here stay zero. snprintf cuts a value too long for its field and still
// terminates it.
AgentConfig config_for(const char *provider, const char *model, const char *effort = "high")
{
    AgentConfig c{};
    snprintf(c.provider, sizeof c.provider, "%s", provider);
    snprintf(c.model, sizeof c.model, "%s", model);
    snprintf(c.effort, sizeof c.effort, "%s", effort);
    return c;
}

TEST(Settings, WritesTheFileExactly)
{
    ConfigHome home;
    Settings s{};
    strcpy(s.provider, "deepseek");
    strcpy(s.effort, "max");
    strcpy(s.approval, "ask");
    s.show_thinking = 1;
    s.trusted_count = 2;
    strcpy(s.trusted_workspaces[0], "/w/one");
    strcpy(s.trusted_workspaces[1], "/w/two");
    s.model_count = 2;
    strcpy(s.models[0].provider, "deepseek");
    strcpy(s.models[0].model, "deepseek-v4-pro");
    strcpy(s.models[1].provider, "openai");
    strcpy(s.models[1].model, "gpt-4o");
    ASSERT_EQ(settings_save(&s), 0);
    // The comparison is byte for byte, so it pins the key order, the tabs, the trusted list on one
    // line and the final newline. A change in formatting must be made here too.
    EXPECT_EQ(kivtest::read_file(home.at("settings.json")),
              "{\n\t\"provider\":\t\"deepseek\",\n\t\"effort\":\t\"max\",\n\t\"approval\":\t\"ask\",\n"
              "\t\"show_thinking\":\ttrue,\n\t\"trusted_workspaces\":\t[\"/w/one\", \"/w/two\"],\n"
              "\t\"models\":\t{\n\t\t\"deepseek\":\t\"deepseek-v4-pro\",\n\t\t\"openai\":\t\"gpt-4o\"\n\t}\n}\n");
    // ConfigHome leaves the folder to be created (a later test makes it with mkdir), so both modes
    // come from settings_save: owner access only, for the folder as well as the file.
    struct stat st;
    ASSERT_EQ(stat(home.dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(home.at("settings.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Left uninitialised on purpose: memcmp covers the whole struct, so loading must also zero the
    // unused slots and the bytes after each string's end, as in the value-initialised s.
    Settings back;
    ASSERT_EQ(settings_load(&back), 0);
    EXPECT_EQ(memcmp(&back, &s, sizeof s), 0);

    // Empty values and a false switch are left out; "models" is always there.
    Settings empty{};
    ASSERT_EQ(settings_save(&empty), 0);
    EXPECT_EQ(kivtest::read_file(home.at("settings.json")), "{\n\t\"models\":\t{\n\t}\n}\n");
}

TEST(Settings, ReadsLeniently)
{
    ConfigHome home;
    std::string trusted;
    // Gives 34 elements, of which number 3 is the bare number 7. That leaves 33 strings for a list
    // that holds 32. The number takes no slot, so "/t4" moves up to index 3 and one path finds no
    // room.
    for (int i = 0; i < 34; i++)
        trusted += std::string(i ? "," : "") + (i == 3 ? "7" : "\"/t" + std::to_string(i) + "\"");
    // Starts with a UTF-8 byte order mark, which must not make the parse fail. Members of the
    // wrong type are passed over one by one; they don't spoil the rest of the file.
    home.write("settings.json", "\xef\xbb\xbf{\"provider\": \"a-provider-name-that-is-much-too-long-for-it\","
                                " \"effort\": 5, \"approval\": \"never\", \"show_thinking\": 1,"
                                " \"trusted_workspaces\": [" + trusted + "],"
                                " \"models\": {\"p1\": \"m1\", \"p2\": 3, \"p3\": \"\"}}");
    Settings s;
    ASSERT_EQ(settings_load(&s), 0);
    EXPECT_STREQ(s.provider, "a-provider-name-that-is-much-to");   // cut to 31 bytes
    EXPECT_STREQ(s.effort, "");
    EXPECT_STREQ(s.approval, "never");   // loaded as it stands ...
    // Starts at a value that is no mode, to show that a refused word leaves the output untouched.
    int32_t mode = 7;
    EXPECT_EQ(settings_approval_parse(s.approval, &mode), -1);   // ... and refused here
    EXPECT_EQ(mode, 7);
    EXPECT_EQ(s.show_thinking, 0);       // only the value true sets it
    EXPECT_EQ(s.trusted_count, 32);
    EXPECT_STREQ(s.trusted_workspaces[3], "/t4");
    // Two of the three pairs are counted, yet only p1 yields a model below. A caller must
    // therefore test the lookup for null and not rely on the count.
    EXPECT_EQ(s.model_count, 2);
    EXPECT_STREQ(settings_model_for(&s, "p1"), "m1");
    EXPECT_EQ(settings_model_for(&s, "p3"), nullptr);   // an empty model is none
    EXPECT_EQ(settings_model_for(&s, "p2"), nullptr);

    // A FIFO in place of the file reads as missing instead of blocking.
    unlink(home.at("settings.json").c_str());
    // Opening a FIFO for reading normally waits for a writer, so a plain open here would hang the
    // test.
    ASSERT_EQ(mkfifo(home.at("settings.json").c_str(), 0600), 0);
    EXPECT_EQ(settings_load(&s), -1);
    unlink(home.at("settings.json").c_str());

    // Valid JSON that is no object, broken JSON and an empty file fail alike. The 0x55 fill proves
    // that a failed load clears the struct, so callers that ignore the result see zeros and no
    // leftovers.
    for (const char *bad : {"[]", "{broken", ""}) {
        home.write("settings.json", bad);
        memset(&s, 0x55, sizeof s);
        EXPECT_EQ(settings_load(&s), -1) << bad;
        Settings zero{};
        EXPECT_EQ(memcmp(&s, &zero, sizeof s), 0);
    }
    unlink(home.at("settings.json").c_str());
    EXPECT_EQ(settings_load(&s), -1);
}

// Parsing is strict and case-sensitive, and on failure m keeps its starting 9. Naming is lenient:
// numbers outside 0 to 2, such as -1 and 3, come back as "auto".
TEST(Settings, ApprovalWords)
{
    struct {
        const char *word;
        int rc, mode;
    } cases[] = {{"ask", 0, 0}, {"auto", 0, 1}, {"yolo", 0, 2}, {"Ask", -1, 9}, {"never", -1, 9}, {"", -1, 9}};
    for (auto &c : cases) {
        int32_t m = 9;
        EXPECT_EQ(settings_approval_parse(c.word, &m), c.rc) << c.word;
        EXPECT_EQ(m, c.mode) << c.word;
    }
    int32_t m = 9;
    EXPECT_EQ(settings_approval_parse(nullptr, &m), -1);
    EXPECT_STREQ(settings_approval_name(0), "ask");
    EXPECT_STREQ(settings_approval_name(1), "auto");
    EXPECT_STREQ(settings_approval_name(2), "yolo");
    EXPECT_STREQ(settings_approval_name(-1), "auto");
    EXPECT_STREQ(settings_approval_name(3), "auto");
}

// Every call here changes its own part of the file and must carry over what earlier calls stored.
// Remembering a model sets the current provider and effort as well as that provider's pair.
TEST(Settings, SingleChangesKeepTheRest)
{
    ConfigHome home;
    AgentConfig c = config_for("deepseek", "deepseek-flash");
    ASSERT_EQ(settings_remember_model(&c), 0);
    ASSERT_EQ(settings_save_approval(APPROVAL_YOLO), 0);
    ASSERT_EQ(settings_save_show_thinking(1), 0);
    c = config_for("openai", "gpt-4o", "low");
    ASSERT_EQ(settings_remember_model(&c), 0);
    c = config_for("deepseek", "deepseek-v4-pro", "medium");
    ASSERT_EQ(settings_remember_model(&c), 0);

    Settings s;
    ASSERT_EQ(settings_load(&s), 0);
    EXPECT_STREQ(s.provider, "deepseek");
    EXPECT_STREQ(s.effort, "medium");
    EXPECT_STREQ(s.approval, "yolo");
    EXPECT_EQ(s.show_thinking, 1);
    // Three models were remembered for two providers. The second deepseek call overwrites slot 0,
    // so the order stays deepseek, openai even though deepseek came last.
    ASSERT_EQ(s.model_count, 2);   // deepseek's pair replaced in place
    EXPECT_STREQ(s.models[0].provider, "deepseek");
    EXPECT_STREQ(s.models[0].model, "deepseek-v4-pro");
    EXPECT_STREQ(s.models[1].model, "gpt-4o");

    // Switching it off removes the key from the file; no false value is written.
    ASSERT_EQ(settings_save_show_thinking(0), 0);
    EXPECT_EQ(kivtest::read_file(home.at("settings.json")).find("show_thinking"), std::string::npos);
    // Nothing but the files themselves and the lock stays behind.
    EXPECT_EQ(entries(home.dir()), (std::vector<std::string>{"settings.json", "settings.json.lock"}));
}

// The list holds 16 pairs. Remembering p16 as the 17th drops p0 and moves the others down one, so
// p1 is at index 0 and p16 at index 15.
TEST(Settings, SeventeenthProviderDropsTheOldestPair)
{
    ConfigHome home;
    for (int i = 0; i < 17; i++) {
        std::string p = "p" + std::to_string(i);
        AgentConfig c = config_for(p.c_str(), ("m" + std::to_string(i)).c_str());
        ASSERT_EQ(settings_remember_model(&c), 0) << i;
    }
    Settings s;
    ASSERT_EQ(settings_load(&s), 0);
    ASSERT_EQ(s.model_count, 16);
    EXPECT_STREQ(s.models[0].provider, "p1");
    EXPECT_STREQ(s.models[15].provider, "p16");
    EXPECT_STREQ(s.provider, "p16");
}

TEST(Settings, TrustedWorkspaces)
{
    ConfigHome home;
    kivtest::TempDir ws;
    // The link sits beside the configuration folder, not in it, and names the same workspace by
    // another path.
    std::string link = home.tmp.path() + "/ws-link";
    ASSERT_EQ(symlink(ws.path().c_str(), link.c_str()), 0);

    EXPECT_EQ(settings_workspace_trusted(ws.path().c_str()), 0);
    ASSERT_EQ(settings_trust_workspace(link.c_str(), 1), 0);   // stored by its real path
    ASSERT_EQ(settings_trust_workspace(ws.path().c_str(), 1), 0);
    Settings s;
    ASSERT_EQ(settings_load(&s), 0);
    // Trusting the link and then the real path leaves one entry, since both resolve to the same
    // folder and duplicates are not added.
    ASSERT_EQ(s.trusted_count, 1);
    EXPECT_EQ(std::string(s.trusted_workspaces[0]), ws.path());
    EXPECT_EQ(settings_workspace_trusted(link.c_str()), 1);
    // A path that doesn't exist can't be resolved, so it is compared and stored as spelled.
    EXPECT_EQ(settings_workspace_trusted("/does/not/exist"), 0);
    ASSERT_EQ(settings_trust_workspace("/does/not/exist", 1), 0);   // taken as given
    EXPECT_EQ(settings_workspace_trusted("/does/not/exist"), 1);
    EXPECT_EQ(settings_workspace_trusted(nullptr), 0);

    EXPECT_EQ(settings_trust_workspace("", 1), -1);
    EXPECT_EQ(settings_trust_workspace(nullptr, 1), -1);
    // This path is 512 characters long before its terminator. It is refused with -1, like the
    // empty and null paths above.
    EXPECT_EQ(settings_trust_workspace(("/" + std::string(511, 'x')).c_str(), 1), -1);

    // A zero flag withdraws trust from this path alone; the other entry must survive.
    ASSERT_EQ(settings_trust_workspace(ws.path().c_str(), 0), 0);
    EXPECT_EQ(settings_workspace_trusted(ws.path().c_str()), 0);
    EXPECT_EQ(settings_workspace_trusted("/does/not/exist"), 1);

    // One entry is left at this point, so 32 more make 33 and push out the first.
    for (int i = 0; i < 32; i++)
        ASSERT_EQ(settings_trust_workspace(("/w/" + std::to_string(i)).c_str(), 1), 0);
    ASSERT_EQ(settings_load(&s), 0);
    ASSERT_EQ(s.trusted_count, 32);
    EXPECT_STREQ(s.trusted_workspaces[0], "/w/0");   // "/does/not/exist" was the oldest
    EXPECT_STREQ(s.trusted_workspaces[31], "/w/31");
}

TEST(Settings, FailedSaveLeavesTheOldFile)
{
    ConfigHome home;
    // settings.json is a folder here, so the final rename must fail.
    ASSERT_EQ(mkdir(home.dir().c_str(), 0700), 0);
    home.write("settings.json/keep", "x");
    Settings s{};
    strcpy(s.provider, "openai");
    EXPECT_EQ(settings_save(&s), -1);
    // A change to one setting reports the failed write just as a full save does.
    EXPECT_EQ(settings_save_approval(APPROVAL_ASK), -1);
    EXPECT_EQ(kivtest::read_file(home.at("settings.json/keep")), "x");
    // The listing shows that the failed save also removed its temporary file; the lock file is
    // meant to stay.
    EXPECT_EQ(entries(home.dir()), (std::vector<std::string>{"settings.json", "settings.json.lock"}));

    // With both variables unset there is no place to derive the configuration folder from, so
    // saving and loading fail.
    home.set("XDG_CONFIG_HOME", std::nullopt);
    home.set("HOME", std::nullopt);
    EXPECT_EQ(settings_save(&s), -1);
    EXPECT_EQ(settings_load(&s), -1);
}

// Makes 4 * 4 * 2 = 32 changes, exactly what the trusted list holds. Raising one of the constants
// would push out older paths and fail the test even with correct locking.
TEST(Settings, ConcurrentChangesAreNotLost)
{
    ConfigHome home;
    // Four processes with four threads each, every thread trusting its own paths.
    const int procs = 4, threads = 4, per_thread = 2;
    // Threads note a failure in an atomic, and the lambda returns it as the process's result. They
    // hold a reference to that local, so all must be joined before the lambda returns.
    EXPECT_TRUE(run_in_processes(procs, [](int p) {
        std::vector<std::thread> ts;
        std::atomic<int> bad{0};
        for (int t = 0; t < threads; t++)
            ts.emplace_back([p, t, &bad] {
                for (int i = 0; i < per_thread; i++) {
                    std::string path = "/c/" + std::to_string(p) + "-" + std::to_string(t) + "-" + std::to_string(i);
                    if (settings_trust_workspace(path.c_str(), 1) != 0)
                        bad = 1;
                }
            });
        for (auto &t : ts)
            t.join();
        return bad.load();
    }));
    Settings s;
    ASSERT_EQ(settings_load(&s), 0);
    // If two writers had loaded the same old file, the later save would have wiped the other's
    // path and the count would be below 32.
    EXPECT_EQ(s.trusted_count, procs * threads * per_thread);
    for (int p = 0; p < procs; p++)
        for (int t = 0; t < threads; t++)
            for (int i = 0; i < per_thread; i++) {
                std::string path = "/c/" + std::to_string(p) + "-" + std::to_string(t) + "-" + std::to_string(i);
                EXPECT_EQ(settings_workspace_trusted(path.c_str()), 1) << path;
            }
    EXPECT_EQ(entries(home.dir()), (std::vector<std::string>{"settings.json", "settings.json.lock"}));
}

} // namespace

namespace {

// Lets unique_ptr release the handle through perm_free. unique_ptr doesn't call its deleter for a
// null handle.
struct PermDeleter {
    void operator()(Permissions *p) const { perm_free(p); }
};
using PermPtr = std::unique_ptr<Permissions, PermDeleter>;

// Its own configuration folder and, outside the test, no trust decision.
class PermTrust : public ::testing::Test {
  protected:
    // Must stay above xdg: members are built in declaration order and xdg takes its value from
    // cfg. Destruction runs the other way, so xdg goes before the folder.
    kivtest::TempDir cfg;
    kivtest::TempDir ws;
    kivtest::ScopedEnv xdg{"XDG_CONFIG_HOME", cfg.path()};
    // The trust check is set without a handle, so it outlives a single Permissions object.
    // Clearing it before and after keeps one test's check from reaching the next.
    void SetUp() override { perm_set_trust_check(nullptr); }
    void TearDown() override { perm_set_trust_check(nullptr); }

    PermPtr open(const std::string &w) { return PermPtr(perm_open(w.c_str())); }
};

// The engine's wiring: trust as settings.json records it.
TEST_F(PermTrust, TrustFromTheSettings)
{
    // The workspace's own file allows grep, so the answers below differ only through trust.
    ws.write(".agent/permissions.json", "{\"tools\":[\"grep\"],\"shell_prefixes\":[]}");
    perm_set_trust_check(settings_workspace_trusted);
    // Permissions are opened anew for each question, so the trust stored by then is what counts.
    // The temporary handle lives until the end of the full expression, which keeps get() valid
    // during the call.
    EXPECT_EQ(perm_tool_allowed(open(ws.path()).get(), "grep"), 0);
    ASSERT_EQ(settings_trust_workspace(ws.path().c_str(), 1), 0);
    EXPECT_EQ(perm_tool_allowed(open(ws.path()).get(), "grep"), 1);
    // Spelled through a link, it is the same workspace.
    kivtest::TempDir links;
    std::filesystem::create_directory_symlink(ws.path(), links.at("ws"));
    EXPECT_EQ(perm_tool_allowed(open(links.at("ws")).get(), "grep"), 1);
}

} // namespace
