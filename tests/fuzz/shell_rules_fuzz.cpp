// Command lines of any bytes: the reader never crashes, and an offered
// prefix is always one that can be remembered and that covers the line.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/permissions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string cmd(reinterpret_cast<const char *>(data), size);
    cmd = cmd.c_str();   // up to the first NUL, as callers pass it
    perm_command_is_read_only(cmd.c_str());
    char prefix[128];
    perm_command_prefix(cmd.c_str(), prefix, sizeof prefix);
    if (prefix[0]) {
        if (shell_has_metachar(prefix)) abort();
        Permissions p{};
        strcpy(p.shell_prefixes[0], prefix);
        p.prefix_count = 1;
        if (!shell_has_metachar(cmd.c_str()) && strlen(prefix) < 127 && !perm_shell_prefix_allowed(&p, cmd.c_str()))
            abort();
    }
    return 0;
}
