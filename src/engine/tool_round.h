// The tool round of a step: running the calls the gate passed (consecutive
// read-only calls together on worker threads), finishing each call (sandbox
// denials offered for a rerun outside, the repeated-failure note, the output
// cap, the duplicate tables, the front end and the "call" record), and
// committing the step to the transcript in the protocol's form.
#pragma once
#include <cstddef>
#include <cstdint>

struct Agent;
struct Step;
struct StepCall;
struct ToolExec;

// Output given to the model is cut to this many bytes.
constexpr size_t TOOL_RESULT_MAX = 49152;
constexpr int TOOL_BATCH_MAX = 4;

// One call of a parallel batch.
struct ToolWork {
    ToolExec *exec;
    StepCall *call;
    int *cancel;
};

// The tool round after the stream; calls already started are skipped.
void step_run_calls(Step *step, int *cancel);
// Worker of a parallel batch (item is a ToolWork).
void agent_exec_thread(void *item);
// Gate, run and finish one call at once (calls run inside the stream, and
// calls that are not batched).
void step_run_single(Step *step, StepCall *call);
// Finishes one call, also one the gate refused; takes over exec->result.
void step_finish_call(Step *step, StepCall *call, ToolExec *exec);
// Writes the step to the transcript: the assistant message, then one result
// message per call. 0, or -1 when a message could not be written.
int step_commit(Step *step);
// Appends an assistant message with optional tool calls and reasoning; meta
// (heap text or NULL) is taken over. 0 or -1.
int step_append_assistant(Agent *agent, const char *content, const char *tool_calls, const char *reasoning, char *meta);
// The meta {"protocol":NAME} or {"kind":KIND,"protocol":NAME} (heap text).
char *step_meta(const char *kind, uint32_t protocol);
