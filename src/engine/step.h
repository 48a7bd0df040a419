// The step engine of a turn: one streaming request and what its reply
// brings. For now: pricing a finished request into the agent's totals.
#pragma once

struct Agent;
struct StepStats;

// Prices one request into the session and turn totals; the cost, or -1 when
// the request is not counted or has no price.
double agent_account_usage(Agent *agent, const StepStats *stats);
