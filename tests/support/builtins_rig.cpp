// Linked into the unit-test programs of the engine and the layers above it:
// they start as the agent does, with the built-in tools in the registry (the
// engine's turn tests run real tools, which sit one layer above it) and the
// trust hooks start-up gives the tool core and the sandbox.
#include "builtins/builtins.h"
#include "engine/settings.h"
#include "foundation/sandbox.h"
#include "tools/agent_files_guard.h"

namespace {

bool wire_builtins()
{
    builtins_register();
    agent_files_set_trust_hooks(settings_workspace_trusted, settings_trust_workspace);
    sandbox_set_trusted_source(settings_trusted_list);
    return true;
}

const bool builtins_registered = wire_builtins();

} // namespace
