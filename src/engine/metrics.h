// The metrics log of a session: one JSON object per line, flushed at once,
// describing each model request ("step"), tool call ("call") and turn ("turn").
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

struct cJSON;
struct CtlStats;
struct StepStats;

struct MetricsLog {
    FILE *file;
    char path[4096];
};

// KIV_METRICS_PATH, else .agent/metrics/<session>.jsonl of the workspace;
// NULL when KIV_METRICS is "0" or the file cannot be opened.
MetricsLog *metrics_open(const char *workspace, const char *transcript_path);
void metrics_close(MetricsLog *log);
// Adds "ts" unless present, writes the object as one line; always deletes it.
void metrics_write(MetricsLog *log, cJSON *record);

// What a "step" record reports about one model request.
struct MetricsStep {
    int32_t turn;
    int32_t step;               // 0-based
    uint32_t protocol;          // ToolProtocol
    const char *model;
    int32_t final_pass;
    int32_t ok;
    const StepStats *stats;     // NULL counts as all zero
    double cost;                // below 0: no price known
    int32_t prefix_break;       // -2, -1 or a message index
    const char *prefix_reason;  // NULL or "" when not set
    int32_t continuation;
    int32_t calls;
    uint64_t text_bytes;
    const CtlStats *ctl;        // written for the ctl protocols only
    const char *parse_error;    // NULL or "" when none
};

struct MetricsCall {
    int32_t turn;
    int32_t step;
    uint32_t protocol;
    const char *origin;         // "native", "ctl" or "xml"
    const char *id;
    const char *name;
    double t_call_open;         // ms since the step's request was sent; -1 when not set
    double t_call_ready;
    double t_exec_start;
    double t_exec_end;
    int32_t exit;
    uint64_t bytes_out;
    const char *status;         // "ok", "denied", "dup", "unknown", "invalid_args"
};

// The records with their members in the log's order (NULL when memory runs out).
cJSON *metrics_step_record(const MetricsStep *s);
cJSON *metrics_call_record(const MetricsCall *c);
cJSON *metrics_turn_record(int32_t turn, uint32_t protocol, const char *model, int32_t steps, int32_t rc,
                           double t_total, const char *error);
