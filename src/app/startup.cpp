/*
 * Loads the extensions, then builds the agent and hands it to one front end: the WebUI, a headless
 * run or the terminal UI. Both steps work from the same CliState. The second one unloads the
 * extensions on both of its ways out, so loading comes first.
 */
#include "app/startup.h"

#include <cstdio>

#include "engine/agent.h"
#include "engine/turn.h"
#include "foundation/console.h"
#include "extensions/ext_load.h"
#include "headless/headless.h"
#include "tui/tui.h"
#include "webui/webui.h"

void startup_load_extensions(const CliState *st, char *summary, size_t cap)
{
    ext_load_all(&st->config, summary, cap);
    // --web beats --headless: such a run is a WebUI run, not a headless one.
    if (!st->config.headless || st->web_selected)
        return;
    if (summary && cap && summary[0])
        cp_printf(stderr, "extensions: %s\n", summary);
    ext_print_mcp_status(stderr);
}

namespace {

int run_front_end(CliState *st, Agent *agent)
{
    if (st->web_selected) {
        WebUiOptions opts{};
        opts.host = st->web_host;
        opts.port = st->web_port;
        opts.token = st->web_token;
        opts.web_root = st->web_root;
        opts.open_browser = st->web_open;
        opts.prompt = st->prompt;
        return webui_run(agent, &opts);
    }
    if (st->config.headless) {
        if (!st->prompt) {
            fprintf(stderr, "--headless requires --prompt\n");
            return 1;
        }
        return agent_run_headless(agent, st->prompt);
    }
    // Any non-zero result of tui_run becomes exit code 1, while the results of the other two front
    // ends go out unchanged.
    return tui_run(agent) == 0 ? 0 : 1;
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
    // The agent is freed while the extensions are still loaded.
    agent_free(agent);
    ext_unload_all();
    return rc;
}
