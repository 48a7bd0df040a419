// The steps of start-up that belong to subsystems still on their way into
// this program: extensions, the agent and its front ends. Each does the honest minimum until its owner
// lands the real one.
#pragma once
#include "app/cli.h"

// Loads the extensions (summary into the buffer); a headless run prints it.
void startup_load_extensions(const CliState *st, char *summary, size_t cap);
// Creates the agent, runs the chosen front end, frees the agent and unloads
// the extensions; the exit code.
int startup_run_front_end(CliState *st);
