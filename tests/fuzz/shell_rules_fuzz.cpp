// Command lines of any bytes: the reader never crashes, and an offered
// prefix is always one that can be remembered and that covers the line.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/permissions.h"
#include "tools/shell_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string cmd(reinterpret_cast<const char *>(data), size);
    cmd = cmd.c_str();   // up to the first NUL, as callers pass it
    const int read_only = perm_command_is_read_only(cmd.c_str());
    // Every text handed out for the secrets check is a C string of the line's
    // words; a line that is not read-only hands out none.
    int seen = 0;
    perm_read_only_words(cmd.c_str(), [](const char *p, int, void *u) {
        *static_cast<int *>(u) += p ? 1 : 0;
        return strlen(p) > 100000 ? 1 : 0;
    }, &seen);
    if (!read_only && seen) abort();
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
