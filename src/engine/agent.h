// The agent object: its configuration, the front end's callbacks, usage
// totals and the operations the front ends call between turns.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/attachments.h"
#include "engine/models.h"
// What the tool handlers may ask of the agent, and which tools the
// configuration offers, go with the record.
#include "engine/tool_filter.h"
#include "engine/tool_host.h"

struct Agent;
struct Message;
struct MetricsLog;
struct Permissions;
struct StepCall;
struct Transcript;

enum ToolProtocol : uint32_t {
    PROTO_NATIVE_EOS = 0,
    PROTO_NATIVE_INC = 1,
    PROTO_CTL = 2,
    PROTO_CTL_HEREDOC = 3,
    PROTO_XML = 4,
};

enum ApprovalMode : int32_t {
    APPROVAL_ASK = 0,
    APPROVAL_AUTO = 1,
    APPROVAL_YOLO = 2,
};

enum ConfirmAnswer : int32_t {
    CONFIRM_DENY = 0,
    CONFIRM_ONCE = 1,
    CONFIRM_ALWAYS_TOOL = 2,
    CONFIRM_ALWAYS_PREFIX = 3,
};

// The run configuration; main builds it, agent_create copies it whole and the
// copy inside the Agent is the live configuration from then on.
struct AgentConfig {
    char workspace[4096];
    char session_file[4096];
    char api_base[512];
    char api_key[512];
    char model[128];
    char provider[32];
    char effort[16];
    uint32_t protocol;
    int32_t max_steps;
    uint64_t tool_out_cap;
    int32_t headless;
    int32_t confirm_shell;
    int32_t confirm_write;
    int32_t confirm_net;
    int32_t auto_approve;
    int32_t approval;
    int32_t plan_mode;
    int32_t tool_profile;
    char disabled_tools[1024];
    int32_t subagent_depth;
    int32_t read_only;
    char allowed_tools[1024];
    const char *role_prompt;
    char session_label[128];
    char turn_id[64];
};

struct AgentCallbacks {
    void (*on_status)(const char *text, void *user);
    void (*on_text)(const char *bytes, size_t len, void *user);
    void (*on_tool)(const char *event, const StepCall *call, const char *detail, void *user);
    void (*on_thinking)(const char *bytes, size_t len, void *user);
    ConfirmAnswer (*on_confirm)(const char *tool, const char *detail, const char *preview, void *user);
    int (*on_ask)(const char *question, const char *options, char *answer, size_t cap, void *user);
    void (*on_todo)(const char *text, void *user);
    void (*on_tool_result)(const StepCall *call, const char *text, size_t len, int exit_code, void *user);
    void *user;
};

struct UsageTotals {
    int32_t calls;
    int32_t prompt;
    int32_t cached;
    int32_t cache_miss;
    int32_t cache_write;
    int32_t completion;
    double cost;
    int32_t cost_known;
    char currency[8];
};

// A call of this turn that succeeded, with the change counter at that time.
struct AgentSeenCall {
    uint64_t fingerprint;
    uint32_t change_counter;
};

// A call of this turn that failed, with how often.
struct AgentFailedCall {
    uint64_t fingerprint;
    uint32_t failures;
};

constexpr int AGENT_READ_TABLE = 256;
constexpr int AGENT_FAILURE_TABLE = 32;
constexpr int AGENT_EDIT_TABLE = 32;
constexpr int AGENT_MAX_IMAGES = 8;
constexpr int64_t AGENT_IMAGES_MAX_BYTES = 33554432;   // all pending images together

// The engine state of one conversation. Other subsystems touch only the
// embedded configuration and the operations below.
struct Agent {
    AgentConfig config;
    Transcript *transcript;
    MetricsLog *metrics;
    int32_t cancel;         // set from any thread by agent_cancel
    uint32_t change_counter;
    AgentSeenCall read_table[AGENT_READ_TABLE];
    int32_t read_count;
    AgentFailedCall failure_table[AGENT_FAILURE_TABLE];
    int32_t failure_count;
    AgentSeenCall edit_table[AGENT_EDIT_TABLE];
    int32_t edit_count;
    int32_t turn_counter;
    char *project_notes;
    char project_notes_file[16];    // the file the notes came from ("AGENTS.md" or "KIV.md")
    char *todo_text;
    char turn_id[64];
    int32_t last_prompt_tokens;
    Permissions *permissions;
    Attachment *pending_images;
    int32_t pending_count;
    int32_t pending_cap;
    ModelCaps caps;
    char *tools_json;
    uint64_t tools_json_key;
    int32_t window_start;
    uint64_t *message_fingerprints;
    int32_t fingerprint_count;
    int32_t fingerprint_cap;
    uint64_t tools_fingerprint;
    char last_model[128];
    int32_t rebased;
    int32_t prefix_unsupported;
    int32_t cache_hints_rejected;
    int32_t images_refused;
    char images_refused_model[128];
    char cache_key[128];
    UsageTotals usage_session;
    UsageTotals usage_turn;
};

// Creation and access.
Agent *agent_create(const AgentConfig *config);
void agent_free(Agent *agent);
AgentConfig *agent_config(Agent *agent);
// Copies a live configuration whole. The switches a front end may flip while
// a turn runs (max_steps, auto_approve, approval, plan_mode) are written and
// read atomically everywhere.
void agent_config_copy(const AgentConfig *from, AgentConfig *to);
const char *agent_workspace(const Agent *agent);
Transcript *agent_transcript(Agent *agent);
void agent_session_name(const Agent *agent, char *buf, size_t cap);
void agent_ids(const Agent *agent, char *name, size_t name_cap, char *turn, size_t turn_cap);
void agent_cancel(Agent *agent);
void agent_usage(const Agent *agent, UsageTotals *session, UsageTotals *turn);
int agent_prompt_tokens(const Agent *agent);
const char *agent_todo_text(const Agent *agent);
const char *agent_project_notes(const Agent *agent);
// Frees the project notes and reads them again, unless KIV_NO_PROJECT_NOTES
// begins with "1".
void agent_reload_project_notes(Agent *agent);

// Images for the next user message.
int agent_image_count(const Agent *agent);
void agent_clear_images(Agent *agent);
// Hands the pending images over to the caller (free with image_list_free) and
// leaves none pending; count gets their number.
Attachment *agent_take_images(Agent *agent, int32_t *count);
int agent_image_describe(const Agent *agent, int index, char *buf, size_t cap);
int agent_sees_images(const Agent *agent);
int agent_attach_image_file(Agent *agent, const char *path, char *err, size_t cap);
int agent_attach_image_bytes(Agent *agent, const char *name, const void *bytes, size_t len, char *err, size_t cap);

// Sessions, undo and retry.
int agent_open_session(Agent *agent, const char *path);
int agent_new_session(Agent *agent, char *id, size_t cap);
int agent_switch_session(Agent *agent, const char *name);
int agent_set_workspace(Agent *agent, const char *dir, char *err, size_t cap);
int agent_undo(Agent *agent, char *report, size_t cap);
int agent_undo_count(const Agent *agent);
// The last real prompt, taken off the transcript for a retry (heap; caller frees).
char *agent_retry_pop(Agent *agent);

const char *agent_protocol_name(uint32_t protocol);
int agent_protocol_parse(const char *text, uint32_t *out);
int agent_protocol_is_text(uint32_t protocol);

// A user message whose meta marks it as a context note.
int msg_is_note(const Message *m);
