// The few things a tool handler may ask of the agent in its ToolEnv, so the
// handlers need nothing else of the agent.
#pragma once

struct Agent;
struct Permissions;

// The transcript file of the agent's session.
const char *agent_session_file(const Agent *agent);
// The remembered permissions the call gate consults.
Permissions *agent_permissions(Agent *agent);
