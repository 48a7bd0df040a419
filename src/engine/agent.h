// The agent object: its configuration, the front end's callbacks, usage
// totals and the operations the front ends call between turns.
#pragma once
#include <cstddef>
#include <cstdint>

struct Agent;
struct Message;
struct StepCall;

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
    char workspace[4096];   // first field: a pointer to the Agent is a pointer to this path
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

const char *agent_protocol_name(uint32_t protocol);
int agent_protocol_parse(const char *text, uint32_t *out);
int agent_protocol_is_text(uint32_t protocol);

// A user message whose meta marks it as a context note.
int msg_is_note(const Message *m);
