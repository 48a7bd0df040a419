// Linked into the unit-test programs of the engine and the layers above it:
// they start as the agent does, with the built-in tools in the registry (the
// engine's turn tests run real tools, which sit one layer above it).
#include "builtins/builtins.h"

namespace {
const bool builtins_registered = (builtins_register(), true);
}
