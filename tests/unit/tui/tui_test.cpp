/*
 * Checks three small pieces of the terminal UI: the header with its folder and git branch, the
 * hint about queued prompts, and the cached model list with the checks that use it. Headers are
 * built from git folders written into a temporary directory, with HOME pointing into it. The model
 * cache is filled without a Tui, so what one step publishes stays there for the checks after it.
 */
#include "tui/tui.h"

#include "engine/settings.h"
#include "tui_rig.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using kivtest::ScopedEnv;
using kivtest::TempDir;

std::string header(const std::string &ws)
{
    char out[300];
    tui_make_header(ws.c_str(), out, sizeof out);
    return out;
}

TEST(TuiHeader, BranchesWorktreesAndHome)
{
    TempDir d;
    ScopedEnv home("HOME", d.at("home"));
    d.write("home/proj/.git/HEAD", "ref: refs/heads/main\n");
    d.write("home/proj/src/x", "");
    // The search climbs from src to the parent that holds .git, and the home folder is shortened
    // to ~.
    EXPECT_EQ(header(d.at("home/proj/src")), "~/proj/src:main");
    EXPECT_EQ(header(d.at("home/proj")), "~/proj:main");

    // A worktree: .git is a file naming a git folder relative to the workspace.
    d.write("wt/.git", "gitdir: ../repo/.git/worktrees/wt\r\n");
    d.write("repo/.git/worktrees/wt/HEAD", "ref: refs/heads/feature/x\n");
    // The line ending is stripped from the path, and only refs/heads/ is cut from the reference,
    // so a slash in the branch name survives.
    EXPECT_EQ(header(d.at("wt")), d.at("wt") + ":feature/x");

    d.write("det/.git/HEAD", "0123456789abcdef\n");
    // A HEAD that holds a commit instead of a reference is shown by its first seven characters.
    EXPECT_EQ(header(d.at("det")), d.at("det") + ":0123456");

    // A git file naming a folder without HEAD ends the search without a branch.
    d.write("home/proj/broken/.git", "gitdir: nowhere\n");
    EXPECT_EQ(header(d.at("home/proj/broken")), "~/proj/broken");

    // HOME must be at least two bytes and end at a folder boundary.
    ScopedEnv short_home("HOME", d.at("ho"));
    d.write("hole/.keep", "");
    // HOME is a textual prefix of this path ("ho" of "hole") but not a parent folder, so nothing
    // is shortened.
    EXPECT_EQ(header(d.at("hole")), d.at("hole"));
}

TEST(TuiQueueHint, CountsTheQueue)
{
    TuiRig rig;
    char hint[128] = "x";
    tui_queue_hint(rig.get(), hint, sizeof hint);
    EXPECT_STREQ(hint, "");
    rig->queue_count = 2;
    tui_queue_hint(rig.get(), hint, sizeof hint);
    EXPECT_STREQ(hint, "2 queued · empty Enter sends the next one");
    // The count was set without any queued strings, and the destructor frees as many entries as it
    // says.
    rig->queue_count = 0;
}

TEST(TuiModels, CacheAndTheChecksOnIt)
{
    TuiRig rig;
    AgentConfig *cfg = agent_config(rig.agent);
    static char names[3][128] = {"alpha", "beta", "gamma"};
    tui_models_publish("openai", names, 3, "");
    // Without an output array the call only tells whether a list is cached: 0 if there is one, -1
    // if not.
    EXPECT_EQ(tui_cached_models("openai", nullptr, 0), 0);
    EXPECT_EQ(tui_cached_models("deepseek", nullptr, 0), -1);
    char out[2][128];
    // Three names are cached, but the result is limited to the room for two.
    EXPECT_EQ(tui_cached_models("openai", out, 2), 2);
    EXPECT_STREQ(out[1], "beta");

    tui_check_models(rig.get());
    EXPECT_STREQ(rig->status, "zz-test-model is not in openai's model list — /model to pick one");
    cfg->model[0] = 0;
    // With no model chosen, the first one listed is taken and saved as the provider's choice.
    tui_check_models(rig.get());
    EXPECT_STREQ(cfg->model, "alpha");
    EXPECT_STREQ(rig->status, "model → alpha (3 listed by openai) — /model to change");
    Settings s{};
    ASSERT_EQ(settings_load(&s), 0);
    EXPECT_STREQ(settings_model_for(&s, "openai"), "alpha");

    tui_models_publish("openai", nullptr, -2, "http 401");
    // A negative count records a failed fetch: the list reads as absent and the check reports the
    // error instead.
    EXPECT_EQ(tui_cached_models("openai", nullptr, 0), -1);
    tui_check_models(rig.get());
    EXPECT_STREQ(rig->status, "the openai API key was rejected — /key to replace it");
    // An empty list is a list.
    tui_models_publish("openai", nullptr, 0, "");
    EXPECT_EQ(tui_cached_models("openai", out, 2), 0);
}

} // namespace
