// The prompt sections the extensions hand the engine's prompt builder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/agent.h"
#include "engine/prompt.h"
#include "extensions/skills.h"
#include "extensions/subagents.h"
#include "test_support.h"
#include "tools/registry.h"

using kivtest::ScopedEnv;
using kivtest::TempDir;

namespace {

// Takes ownership of a malloc'ed string, copies it and frees it. Null becomes an empty string.
std::string take(char *p)
{
    std::string s = p ? p : "";
    free(p);
    return s;
}

AgentConfig *new_config(const std::string &workspace)
{
    // Zeroed memory leaves every other setting at zero. The caller owns the block and must release
    // it with free, as ConfigPtr does.
    auto *cfg = static_cast<AgentConfig *>(calloc(1, sizeof(AgentConfig)));
    snprintf(cfg->workspace, sizeof cfg->workspace, "%s", workspace.c_str());
    cfg->approval = APPROVAL_AUTO;
    return cfg;
}

// Owns the configuration for one test. Do not copy it: both copies would free the same block.
struct ConfigPtr {
    AgentConfig *p;
    explicit ConfigPtr(const std::string &ws) : p(new_config(ws)) {}
    ~ConfigPtr() { free(p); }
    AgentConfig *operator->() { return p; }
};

} // namespace

// The skills and sub-agent sections join the prompt when those tools are offered.
TEST(SystemPrompt, SkillsAndRolesSectionsWhenTheirToolsAreOffered)
{
    // as start-up does
    prompt_register_section("skill", skill_prompt_section);
    prompt_register_section("task", subagent_prompt_section);
    TempDir ws, home;
    ScopedEnv h("HOME", home.path());
    ScopedEnv x("XDG_CONFIG_HOME", home.at("config"));
    ws.write(".agent/skills/lint/SKILL.md", "---\nname: lint\ndescription: Runs the linters\n---\nRun make lint.\n");
    ConfigPtr cfg(ws.path());
    // Both sections are registered and the skill exists, yet its text must stay out, because the
    // tools are not registered yet.
    std::string without = take(prompt_build_system(cfg.p, PROTO_NATIVE_EOS, nullptr, nullptr));
    EXPECT_EQ(without.find("Runs the linters"), std::string::npos);

    ASSERT_EQ(skill_register_tool(), 0);
    ASSERT_EQ(subagent_register_tool(cfg.p), 0);
    std::string skills = take(skill_prompt_section(ws.path().c_str()));
    std::string roles = take(subagent_prompt_section(ws.path().c_str()));
    std::string with = take(prompt_build_system(cfg.p, PROTO_NATIVE_EOS, nullptr, nullptr));
    // Done before the checks on the texts, because a failing ASSERT leaves the test at once and
    // the tools would stay registered for later tests.
    tool_unregister_owner("builtin:skills");
    tool_unregister_owner("builtin:task");
    ASSERT_NE(skills.find("Runs the linters"), std::string::npos);
    EXPECT_NE(with.find(skills), std::string::npos);
    // An empty string is found in any text, so without this check the search below would prove
    // nothing.
    ASSERT_FALSE(roles.empty());
    EXPECT_NE(with.find(roles), std::string::npos);
}
