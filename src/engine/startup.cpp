#include "engine/startup.h"

#include <cstdio>

void startup_load_extensions(const CliState *, char *summary, size_t cap)
{
    if (summary && cap)
        summary[0] = 0;
}

int startup_run_front_end(CliState *st)
{
    if (st->web_selected) {
        fprintf(stderr, "kiv-agent: the WebUI is not available yet\n");
        return 1;
    }
    if (st->config.headless) {
        if (!st->prompt) {
            fprintf(stderr, "--headless requires --prompt\n");
            return 1;
        }
        fprintf(stderr, "kiv-agent: headless turns are not available yet\n");
        return 1;
    }
    fprintf(stderr, "kiv-agent: the terminal UI is not available yet\n");
    return 1;
}
