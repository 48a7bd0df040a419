#include "headless/headless.h"

#include <cstdio>

#include "engine/agent.h"
#include "engine/transcript.h"
#include "engine/turn.h"
#include "foundation/console.h"

int agent_run_headless(Agent *agent, const char *prompt)
{
    char err[512];
    if (agent_run_turn_plain(agent, prompt, err, sizeof err) != 0) {
        cp_printf(stderr, "turn failed: %s\n", err);
        return 1;
    }
    Transcript *tr = agent_transcript(agent);
    transcript_lock(tr);
    int n = transcript_count(tr);
    for (int i = 0; i < n; i++) {
        const Message *m = transcript_get(tr, i);
        // Answers and tool output are outside text: on a terminal they are
        // shown with their control characters made visible.
        cp_printf(stdout, "[%d role=%d] %s\n", i, m ? static_cast<int>(m->role) : 0, m && m->content ? m->content : "");
    }
    transcript_unlock(tr);
    fflush(stdout);
    return 0;
}
