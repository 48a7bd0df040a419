#include "app/wiring.h"

#include "builtins/builtins.h"
#include "engine/prompt.h"
#include "engine/request.h"
#include "engine/settings.h"
#include "extensions/mcp.h"
#include "extensions/skills.h"
#include "extensions/subagents.h"
#include "foundation/sandbox.h"
#include "tools/agent_files_guard.h"
#include "tools/permissions.h"

void app_wire_layers(void)
{
    // The built-in rows of the tool registry.
    builtins_register();
    // A workspace's own permissions.json grants only in a workspace the user trusts.
    perm_set_trust_check(settings_workspace_trusted);
    // The guard around sandboxed commands takes the workspace's trust away
    // when they changed what a trusted workspace starts.
    agent_files_set_trust_hooks(settings_workspace_trusted, settings_trust_workspace);
    // Trusted workspaces inside a workspace keep their own files from its commands.
    sandbox_set_trusted_source(settings_trusted_list);
    // The extensions' sections of the system prompt; skills before roles,
    // the order the prompt shows them in.
    prompt_register_section("skill", skill_prompt_section);
    prompt_register_section("task", subagent_prompt_section);
    // An agent's first tool schemas wait for MCP servers still starting.
    agent_set_tools_wait(mcp_wait_started);
}
