// Sandboxed commands may write the whole workspace, its .agent folder too,
// and three things there decide what runs outside the sandbox later: the
// remembered permissions (.agent/permissions.json) and, in a trusted
// workspace, the MCP servers (.agent/mcp.json) and plugins (.agent/plugins)
// that start at the next start or reload. The sandbox cannot leave them out
// of its write root, so every sandboxed command that may write runs through
// here: the three are fingerprinted (names, sizes, modification times and
// content hashes; a link or special file always counts as changed) right
// before and right after the command, and when one changed
// - permissions.json is put back: saved from the record the call gate uses
//   when that holds rules, else the bytes from before the command, else
//   removed; either way the file is never honoured again in this run unless
//   this program wrote it (perm_distrust_file);
// - for mcp.json or plugins the workspace's trust is taken away, so nothing
//   planted there runs until the user trusts the workspace again;
// and one "[kiv: ...]" line per changed file is appended to the output.
// Git's own files work the same way for git: its configuration (and what it
// includes), hooks, info/attributes, the submodules' likewise and the top
// .gitattributes and .gitmodules name programs that git runs, also for
// commands that only read. When a sandboxed command changed them, git
// commands of the workspace leave the sandbox only with the user's approval
// for the rest of the run (git_guard_taint), with one "[kiv: ...]" line, and
// the remembered prefixes of git commands that run the repository's hooks
// and transports are forgotten from perm and its file (one more line).
#pragma once
#include <cstddef>

struct Permissions;
struct ProcOutput;

// sandbox_shell_run(workspace, cmd, cap, out) with the guard around it.
// workspace is the command's folder (a real path); perm is the record the
// call gate consults (may be NULL). Returns what sandbox_shell_run returned.
int agent_files_sandbox_run(const char *workspace, const char *cmd, size_t cap, ProcOutput *out,
                            Permissions *perm);

// Where the workspace's trust is kept: trusted(path) says whether it is
// trusted, trust(path, 0) takes that away (0 on success). Set at start-up
// (builtins_register); without them no workspace counts as trusted here.
void agent_files_set_trust_hooks(int (*trusted)(const char *path), int (*trust)(const char *path, int add));

// 1 when the workspace-relative path (components "/"-separated, "." and
// empty ones ignored) is one of the files that decide what runs or what is
// allowed outside the sandbox: .agent/permissions.json, .agent/mcp.json, or
// anything in .agent/plugins, .agent/skills or .agent/agents (the folders
// themselves included).
int agent_files_is_trust_path(const char *rel);
