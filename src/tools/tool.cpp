/*
 * Maps profile texts to numbers, and profile and kind numbers back to fixed texts that callers
 * must not free.
 */
#include "tools/tool.h"

#include <cstring>

int tool_profile_parse(const char *text, int32_t *out)
{
    if (!text || !out)
        return -1;
    // "full" selects the same value as "default", so tool_profile_name later gives it back as
    // "default".
    if (strcmp(text, "default") == 0 || strcmp(text, "full") == 0) {
        *out = TOOL_PROFILE_DEFAULT;
        return 0;
    }
    if (strcmp(text, "minimal") == 0) {
        *out = TOOL_PROFILE_MINIMAL;
        return 0;
    }
    return -1;
}

const char *tool_profile_name(int32_t profile)
{
    return profile == TOOL_PROFILE_MINIMAL ? "minimal" : "default";
}

const char *tool_kind_name(uint32_t kind)
{
    static const char *names[] = {"read", "write", "shell", "net", "ask", "meta"};
    return kind < 6 ? names[kind] : "?";
}
