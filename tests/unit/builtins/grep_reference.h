// The grep tool's first, one-file-at-a-time form, kept as the reference the
// tool's results are compared with.
#pragma once
#include <string>
#include <utility>
#include <vector>

namespace greptest {

using Args = std::vector<std::pair<std::string, std::string>>;

// The text and error flag grep gave for these arguments in the workspace.
std::pair<std::string, int> grep_reference(const char *workspace, const Args &args);

} // namespace greptest
