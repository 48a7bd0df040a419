/*
 * Loads the extensions and runs the chosen front end on a new agent, where only a headless run
 * with a prompt reaches the agent and the other choices print a message and return 1.
 */
#include "engine/startup.h"

#include <cstdio>

#include "engine/agent.h"
#include "engine/turn.h"
#include "tools/extensions/ext_load.h"

void startup_load_extensions(const CliState *st, char *summary, size_t cap)
{
    ext_load_all(&st->config, summary, cap);
    if (!st->config.headless)
        return;
    // Only a headless run reports here; otherwise the summary is left to the caller.
    if (summary && cap && summary[0])
        fprintf(stderr, "extensions: %s\n", summary);
    ext_print_mcp_status(stderr);
}

namespace {

int run_front_end(CliState *st, Agent *agent)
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
        return agent_run_headless(agent, st->prompt);
    }
    fprintf(stderr, "kiv-agent: the terminal UI is not available yet\n");
    return 1;
}

} // namespace

int startup_run_front_end(CliState *st)
{
    Agent *agent = agent_create(&st->config);
    if (!agent) {
        fprintf(stderr, "failed to create agent (session path?)\n");
        ext_unload_all();
        return 1;
    }
    int rc = run_front_end(st, agent);
    // The agent goes before the extensions, so they stay loaded for its whole life.
    agent_free(agent);
    ext_unload_all();
    return rc;
}
