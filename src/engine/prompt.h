// What the model is told about itself and its situation: the system prompt,
// the project notes, the git branch, and the "[kiv]" notes that report later
// changes without touching the system message (so prompt caches keep
// matching). Also the two transcript helpers the step engine and session
// opening use.
#pragma once
#include <cstddef>
#include <cstdint>

struct Agent;
struct AgentConfig;
struct Attachment;
struct StrBuf;

// What the model was last told about its situation.
struct ContextSnapshot {
    int32_t plan;           // plan mode
    char approval[96];      // prompt_approval_text
    char branch[128];       // git branch, or empty
    char day[16];           // local date "%Y-%m-%d"
    char notes[24];         // "%016llx" hash of the project notes, empty without notes
};

// The system prompt for cfg (NULL: the minimal prompt without plan mode) and
// protocol. notes may be NULL; notes_file names the file they came from
// ("AGENTS.md" when NULL). Heap text, NULL when memory runs out.
char *prompt_build_system(const AgentConfig *cfg, uint32_t protocol, const char *notes, const char *notes_file);
// prompt_build_system for the agent's configuration with plan mode off (plan
// mode reaches the model only through notes); snap (may be NULL) receives the
// current snapshot with plan cleared.
char *prompt_build_system_stable(Agent *agent, ContextSnapshot *snap);
// A section of the full prompt that a module above the engine supplies: its
// text for the workspace (heap text, NULL for none).
typedef char *(*PromptSectionFn)(const char *workspace);
// Adds fn's section, shown while the tool named tool is offered; sections
// follow the protocol text in the order they were first registered (the same
// tool again replaces its function). 0, or -1 when the table is full.
int prompt_register_section(const char *tool, PromptSectionFn fn);
// Appends the Environment block; 0, or -1 when memory runs out.
int prompt_environment(StrBuf *sb, const AgentConfig *cfg);
// "yolo (no confirmations)", "ask (the user confirms writes and commands)" or
// "auto (edits run; risky commands need confirmation)".
const char *prompt_approval_text(const AgentConfig *cfg);

// The git branch of dir (NULL: ".") or of one of its 7 nearest parents:
// "ref: refs/heads/X" gives X, another HEAD "detached at <12 chars>".
// 0 with the name in out (128 bytes), or -1 with out empty.
int git_branch_name(const char *dir, char *out);

// The project notes of a workspace: AGENTS.md, else KIV.md, at most about
// 16 KiB, without a byte order mark and with invalid UTF-8 repaired. NULL when
// neither file exists or it is empty; *file_name (may be NULL) names the file
// read. Heap text.
char *prompt_read_project_notes(const char *workspace, const char **file_name);
// The hash of project notes as kept in message meta ("" for NULL or "").
void prompt_notes_hash(const char *notes, char out[24]);

void agent_snapshot_context(Agent *agent, ContextSnapshot *snap);
// {"protocol":NAME,"pv":2,"tools":P,"state":{...}} (heap text).
char *agent_system_meta(const Agent *agent, const ContextSnapshot *snap);
// Keeps exactly one current system message at the head of the transcript;
// rewrites it only when the protocol, the tool profile or the prompt layout
// changed. 0, or -1 when the transcript could not be written.
int agent_ensure_system_message(Agent *agent);
// Appends one "[kiv]" user note for changes of plan mode, approval, git
// branch, date and project notes since the model was last told. 1 when a
// note was appended, 0 when nothing changed, -1 on failure.
int agent_note_context_changes(Agent *agent);
// Reads the project notes into the agent (the caller has freed the old ones).
void agent_load_project_notes(Agent *agent);
// Appends one message: content "" when NULL, tool call id and tool name cut
// to 63 bytes, tool_calls and reasoning (NULL or "" for none) borrowed, a copy
// of the attachments; meta (heap text or NULL) is taken over and freed. 0 or -1.
int agent_append_message(Agent *agent, uint32_t role, const char *content, const char *tool_call_id,
                         const char *tool_name, const char *tool_calls, char *meta, const Attachment *atts,
                         int att_count, int prefix, const char *reasoning);
// The task list from the newest todo_write result that holds task lines.
void agent_reload_todo(Agent *agent);
