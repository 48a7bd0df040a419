// The workspace's remembered permissions (.agent/permissions.json): tools the
// user always allows and shell-command prefixes the user always allows.
//
// A file in the workspace could come from anyone who can commit to it, so it
// grants something only when the workspace is trusted or when its bytes are
// exactly what this program last wrote there (a hash kept in the
// configuration folder, keyed by the workspace's real path).
//
// How the engine uses this module:
// - at start-up, before any perm_open: perm_set_trust_check(settings_workspace_trusted);
// - after the workspace's trust changes, perm_load(record) so the new trust applies;
// - the call gate: perm_tool_allowed, perm_shell_prefix_allowed (run_shell only),
//   perm_command_is_read_only, and on an "always" answer perm_allow_tool or
//   perm_command_prefix + perm_allow_shell_prefix.
#pragma once
#include <cstddef>
#include <cstdint>

#include "tools/shell_rules.h"

constexpr int PERM_MAX_TOOLS = 64;
constexpr int PERM_MAX_PREFIXES = 64;

// All zero is an empty, unsaved set.
struct Permissions {
    char path[4096];                      // "<workspace>/.agent/permissions.json"
    char tools[PERM_MAX_TOOLS][64];
    int32_t tool_count;
    char shell_prefixes[PERM_MAX_PREFIXES][128];
    int32_t prefix_count;
    uint32_t ignored;                     // the file held rules that were not honoured
};

// Decides whether a workspace is trusted (settings_workspace_trusted has this
// shape). Until one is set, or with NULL, no workspace is trusted. Process-wide.
void perm_set_trust_check(int (*trusted)(const char *workspace));

// From now on in this run the workspace's file grants something only when
// its bytes are what this program last wrote there, trusted or not (called
// when a sandboxed command changed it).
void perm_distrust_file(const char *workspace);

// A new record for the workspace with its file loaded; NULL when memory runs out.
Permissions *perm_open(const char *workspace);
void perm_free(Permissions *p);
// Empties the record and fills it from its file when the file is honoured;
// a missing or unreadable file leaves it empty. 0, or -1 without a record.
int perm_load(Permissions *p);
// Writes the whole file (creating .agent); 0 or -1.
int perm_save(Permissions *p);
int perm_tool_allowed(const Permissions *p, const char *name);
int perm_shell_prefix_allowed(const Permissions *p, const char *cmd);
int perm_allow_tool(Permissions *p, const char *name);
int perm_allow_shell_prefix(Permissions *p, const char *prefix);
int perm_reset(Permissions *p);
// Drops the remembered prefixes for which drop(prefix) is 1 and, when one
// went, saves the file. names (may be NULL) gets the dropped ones, each in
// backticks, joined by ", ". The number dropped, or -1 when the save failed.
int perm_forget_shell_prefixes(Permissions *p, int (*drop)(const char *prefix), char *names, size_t cap);
// "always allowed tools: ...\nallowed shell prefixes: ...\n"; heap text the
// caller frees; NULL when memory runs out.
char *perm_describe(const Permissions *p);
