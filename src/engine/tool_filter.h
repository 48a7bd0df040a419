// Which tools an agent's configuration offers (profile, read-only, sub-agent
// depth, allow list, disabled list) and the registry's views of just those.
#pragma once

#include "tools/tool.h"

struct AgentConfig;
struct Agent;
struct cJSON;

// Whether cfg offers def (profile, read-only, sub-agent depth, allow list,
// disabled list). cfg NULL offers everything.
int tool_is_enabled(const AgentConfig *cfg, const ToolDef *def);
int tool_is_disabled(const AgentConfig *cfg, const char *name);
void tool_set_disabled(AgentConfig *cfg, const char *name, int on);

// The offered tools as native function schemas; the caller deletes the array.
cJSON *tool_schemas_json(const AgentConfig *cfg);
// The "Tools:" list for the text protocols (heap text).
char *tool_list_prompt(const AgentConfig *cfg);
// Names of the offered tools separated by ", " (heap text); every tool for NULL.
char *tool_names_csv(const Agent *agent);
