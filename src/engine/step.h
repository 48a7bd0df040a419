// One model step of a turn as the reply streams in: reasoning split from
// visible text, visible text fed to the protocol's call parser, tool calls of
// every protocol collected into one list (and run at once where the protocol
// runs them inside the stream), usage priced and the "step" metrics record.
#pragma once
#include <cstddef>
#include <cstdint>

#include "foundation/strbuf.h"
#include "tools/tool.h"

struct Agent;
struct AgentCallbacks;
struct Attachment;
struct CtlEvent;
struct CtlParser;
struct StepStats;
struct XmlCallParser;

enum CallStatus : uint32_t {
    CALL_OK = 0,
    CALL_DENIED = 1,
    CALL_DUP = 2,
    CALL_UNKNOWN = 3,
    CALL_INVALID_ARGS = 4,
};

// "ok", "denied", "dup", "unknown", "invalid_args"; "ok" for other values.
const char *call_status_name(uint32_t status);

// One collected call. It begins with its ToolCall, so a StepCall is handed
// wherever a ToolCall is expected.
struct StepCall {
    ToolCall call;
    char *raw_args;          // native calls: the arguments JSON ("{}" when none or invalid)
    int32_t invalid_args;    // native arguments were not a JSON object or too large
    int32_t started;         // the gate has taken the call
    int32_t exit;
    uint32_t status;         // CallStatus
    char *result;            // result text given to the model
    uint64_t result_len;
    Attachment *atts;
    uint32_t att_count;
    const char *origin;      // "native", "ctl" or "xml"
    // ms since the step's t_start; -1 = not yet set
    double t_call_open;
    double t_call_ready;
    double t_exec_start;
    double t_exec_end;
};

constexpr int STEP_OPEN_TIMES = 64;
constexpr size_t STEP_HELD_MAX = 16;

// The state of one step; the turn zeroes it at the start of every step.
struct Step {
    Agent *agent;
    const AgentCallbacks *callbacks;
    uint32_t protocol;
    int32_t step;
    uint32_t final_pass;        // the last step after a tool round: calls are not accepted
    double t_start;             // plat_now_ms when the step's first request was sent
    StrBuf visible;             // visible answer text
    StrBuf raw;                 // everything fed to the parser
    StrBuf reasoning;           // kept only when the model needs it passed back
    uint64_t raw_at_last_call;
    uint32_t in_reasoning;
    int32_t continuations;
    int32_t prefix_break;
    const char *prefix_reason;
    char held[STEP_HELD_MAX];   // bytes that may still become a think tag
    uint64_t held_len;
    CtlParser *ctl;
    XmlCallParser *xml;
    StepCall *calls;
    int32_t call_count;
    uint32_t call_cap;
    int32_t native_calls;
    int32_t call_completed;
    int32_t stop;               // handed to the transport: end the stream early as a success
    int32_t parse_error;
    char parse_error_text[256];
    double open_times[STEP_OPEN_TIMES];
    double last_call_open;
    uint64_t bytes_in;          // every byte the stream delivered to this step
    uint64_t answer_bytes;      // answer and reasoning text of the step, each
    uint64_t reasoning_bytes;   // held to LLM_MAX_REPLY across continuations
    int32_t too_large;          // the reply passed that cap: the step fails
    int32_t too_many_calls;     // more than LLM_MAX_TOOL_CALLS calls; the rest were dropped
};

// How one call is run; the gate fills it, the runner and finishing read it.
struct ToolExec {
    ToolEnv env;
    const ToolDef *def;
    const char *command;        // run_shell's command (borrowed from the call), or NULL
    uint64_t fingerprint;
    int32_t ready;              // the gate passed the call: run it
    int32_t changes_files;
    ToolResult result;
};

// Stream callbacks; user is the Step.
void step_on_stream_text(const char *bytes, size_t len, void *step);
void step_on_tool_open(int index, const char *id, const char *name, void *step);
void step_on_native_call(const char *id, const char *name, const char *args, void *step);
// Parser callbacks; user is the Step.
void step_on_ctl_event(const CtlEvent *ev, void *step);
void step_on_xml_event(const CtlEvent *ev, void *step);

// Visible text into raw and the call parser, in pieces that end after "\n" or ">".
void step_feed_text(Step *step, const char *bytes, size_t len);
// Bytes the tag splitter still holds go on as visible text; inside a
// reasoning block they stay held until the block ends.
void step_release_held(Step *step);
// Appends a call parsed from the text ("ctl" or "xml"); gated and run at once
// under the protocols that run calls inside the stream.
void step_add_text_call(Step *step, const ToolCall *parsed, const char *origin);
// Frees what one call holds (arguments, raw arguments, result, images).
void step_call_free(StepCall *call);
// Frees everything the step holds and zeroes it.
void step_free(Step *step);

// Prices one request into the session and turn totals; the cost, or -1 when
// the request is not counted or has no price.
double agent_account_usage(Agent *agent, const StepStats *stats);
// The "step" record of the request just finished (result 0 or -1).
void step_write_metrics(Step *step, const StepStats *stats, int result, double cost);

// Callback helpers for the gate, the tool round and the turn: each does
// nothing when the slot is empty.
void step_status(const Step *step, const char *text);
void step_tool_event(const Step *step, const char *event, const StepCall *call, const char *detail);
// Milliseconds since the step's t_start.
double step_now(const Step *step);

// Bridges placed in every ToolEnv; data is the Step.
void agent_todo_bridge(const char *text, void *step);
int agent_ask_bridge(const char *question, const char *options, char *answer, size_t cap, void *step);
