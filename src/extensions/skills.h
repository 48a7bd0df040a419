// Skills: folders holding a SKILL.md with instructions for one kind of task.
// Discovery from the workspace, the configuration folder and registered extra
// folders, the frontmatter reader (also used for sub-agent role files), the
// system-prompt section, loading a skill or one of its files, and the `skill`
// tool.
#pragma once
#include <cstddef>
#include <cstdint>

#include "tools/tool.h"

// One discovered skill (arrays owned by the caller).
struct Skill {
    char name[64];
    char description[600];
    char dir[4096];
    char source[48];    // "workspace", "claude", "user" or a registered label
};

constexpr int SKILL_MAX_EXTRA_DIRS = 16;
constexpr size_t SKILL_FILE_MAX = 262144;   // larger skill files count as unreadable

// The value of key in the frontmatter of text, into buf (cut to fit).
// 1 when the key was found (the value may be empty), 0 when not or when the
// text has no frontmatter.
int skill_fm_get(const char *text, const char *key, char *buf, size_t cap);
// Where the body begins: after the frontmatter and the newlines that follow
// it, or the whole text when there is none.
const char *skill_fm_body(const char *text);

// Every skill of every source, first of a name wins, sorted by name.
// Returns the count (0 for a missing array or a capacity below 1).
int skill_list(const char *workspace, Skill *out, int cap);

// Registers an extra folder of skills under a label ("plugin" when NULL or
// empty). 0 when added or already listed, -1 when the list is full or the
// folder does not fit.
int skill_add_dir(const char *dir, const char *label);
// Removes every registered folder whose label begins with prefix; the count.
int skill_remove_dirs(const char *prefix);

// The skills section of the system prompt (heap text), NULL when there are no skills.
char *skill_prompt_section(const char *workspace);
// The skill's instructions with its file list, or one of its files (file not
// NULL and not empty), or an error text with *is_error set to 1. Heap text;
// NULL only when memory runs out.
char *skill_load(const char *workspace, const char *name, const char *file, int *is_error);
// The prompt of a turn that applies the skill to task (heap text), NULL when
// the skill cannot be loaded.
char *skill_use_prompt(const char *workspace, const char *name, const char *task);
// The fixed /init prompt.
const char *skill_init_prompt(void);

// The `skill` tool: registered under the owner "builtin:skills" unless a tool
// of that name exists (0 then); else what tool_register returns.
int skill_register_tool(void);
int skill_tool(const ToolEnv *env, const ToolCall *call, ToolResult *result);
// The tool's parallel-safe test: always 1.
int skill_op_always(const ToolCall *call, void *user_data);
