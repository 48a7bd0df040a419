// The headless front end: one turn for the prompt given on the command line,
// then the transcript on standard output.
#pragma once

struct Agent;

// Runs the turn, then prints every transcript message as "[%d role=%d] %s"
// on standard output (exit code 0), or "turn failed: %s" on standard error
// (exit code 1).
int agent_run_headless(Agent *agent, const char *prompt);
