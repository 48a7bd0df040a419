/*
 * Decides which tools an agent may use and keeps the comma-framed list of disabled ones.
 * tool_is_enabled is the single test: the schema, prompt and name views pass it to the registry
 * through offered_by, so they agree with each other. The lists are stored as ",a,b," in fixed
 * arrays in the configuration, and an empty string means no entries.
 */
#include "engine/tool_filter.h"

#include <cstdio>
#include <cstring>

#include "engine/agent.h"
#include "tools/registry.h"

namespace {

// ",name," with the name cut to 63 bytes.
void framed(const char *name, char probe[66])
{
    // 63 name bytes, two commas and the terminator fill the 66 bytes exactly.
    snprintf(probe, 66, ",%.63s,", name ? name : "");
}

// Both commas take part in the match, so "read" is not found in ",read_file,".
bool list_has(const char *list, const char *name)
{
    char probe[66];
    framed(name, probe);
    return strstr(list, probe) != nullptr;
}

bool minimal(const AgentConfig *cfg) { return cfg && cfg->tool_profile == TOOL_PROFILE_MINIMAL; }

int offered_by(const ToolDef *def, const void *ctx)
{
    return tool_is_enabled(static_cast<const AgentConfig *>(ctx), def);
}

} // namespace

int tool_is_enabled(const AgentConfig *cfg, const ToolDef *def)
{
    if (!def)
        return 0;
    if (!cfg)
        return 1;
    if (cfg->tool_profile == TOOL_PROFILE_MINIMAL && !def->in_minimal)
        return 0;
    if (cfg->read_only && (def->kind == TOOL_KIND_WRITE || def->kind == TOOL_KIND_SHELL))
        return 0;
    if (cfg->subagent_depth > 0 && def->name && strcmp(def->name, "task") == 0)
        return 0;
    // An empty allow list restricts nothing. The disabled list is tested afterwards, so it wins
    // over an allow-list entry.
    if (cfg->allowed_tools[0] && !list_has(cfg->allowed_tools, def->name))
        return 0;
    if (cfg->disabled_tools[0] && list_has(cfg->disabled_tools, def->name))
        return 0;
    return 1;
}

int tool_is_disabled(const AgentConfig *cfg, const char *name)
{
    if (!cfg || !name)
        return 0;
    return list_has(cfg->disabled_tools, name) ? 1 : 0;
}

void tool_set_disabled(AgentConfig *cfg, const char *name, int on)
{
    if (!cfg || !name || !name[0])
        return;
    char *list = cfg->disabled_tools;
    const size_t cap = sizeof cfg->disabled_tools;
    size_t len = strnlen(list, cap);
    size_t nlen = strlen(name);
    if (on) {
        if (tool_is_disabled(cfg, name))
            return;
        // Leaves room for two commas and the terminator; a name that does not fit leaves the list
        // unchanged.
        if (len + nlen + 2 >= cap)
            return;
        if (len == 0)
            snprintf(list, cap, ",%s,", name);
        else
            snprintf(list + len, cap - len, "%s,", name);
        return;
    }
    char probe[66];
    framed(name, probe);
    size_t plen = strlen(probe);
    // Cut "name," after the leading comma of every match.
    for (char *hit = strstr(list, probe); hit; hit = strstr(hit, probe))
        memmove(hit + 1, hit + plen, strlen(hit + plen) + 1);
    // Removing "a" from ",a," leaves a lone comma, which must become the empty string that stands
    // for no entries.
    if (strcmp(list, ",") == 0)
        list[0] = '\0';
}

cJSON *tool_schemas_json(const AgentConfig *cfg)
{
    return tool_schemas_where(offered_by, cfg, minimal(cfg) ? 1 : 0);
}

char *tool_list_prompt(const AgentConfig *cfg) { return tool_list_prompt_where(offered_by, cfg); }

char *tool_names_csv(const Agent *agent)
{
    // The configuration is the Agent's first member.
    const AgentConfig *cfg = reinterpret_cast<const AgentConfig *>(agent);
    return tool_names_where(offered_by, cfg);
}
