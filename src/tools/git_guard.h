// Git runs programs that its configuration and attribute files name: the
// file-system monitor, hooks, pagers and editors, diff and filter drivers,
// merge drivers, signature programs, shell aliases, transports and
// credential helpers. It does so even for commands that only read. Sandboxed
// commands may write the workspace's .git folder and .gitattributes files,
// so a git command that later runs outside the sandbox without the user
// being asked (a remembered prefix such as "git status", or the read-only
// rules) could start a planted program unconfined.
//
// Two defences meet here:
// - git_guard_prepare gives such a command an environment in which git
//   names no program that a file inside the workspace (or the sandbox's
//   temporary folder) chose. It holds across runs: it does not depend on
//   having seen the plant being made.
// - git_guard_taint marks a workspace whose git files a sandboxed command
//   changed (agent_files_guard sees it); from then on, for the rest of the
//   run, the call gate lets no git command of it run outside the sandbox
//   without asking. That also covers what the environment leaves to the
//   repository by design (hooks of git commit, transports of git push).
//   Later runs do not know of the change, so the remembered prefixes of
//   such git commands are forgotten with it, and none is remembered while
//   the mark holds.
#pragma once
#include <cstddef>

// A NULL-terminated list of "NAME=value" environment overrides, owned.
struct GitGuardEnv {
    char **vars;
    size_t count;
};

// 1 when some simple command of the line starts with git (a word whose last
// path component is "git", after leading NAME=value assignments); else 0.
int git_guard_line_runs_git(const char *cmd);

// 1 when the line runs git in a form that keeps programs the repository
// names under git_guard_prepare (anything but the reading commands: hooks,
// transports, filters), or points git elsewhere; else 0.
int git_guard_line_runs_repo_programs(const char *cmd);

// Fills *out (zeroed first) with the overrides for running cmd in the
// workspace ws outside the sandbox, unasked; out stays empty when the line
// runs no git. Git commands that only read (status, diff, log, show, ...)
// lose everything that could run a program chosen by the repository: hooks,
// transports, the repository's filter, merge, diff and signature programs,
// and recursion into submodules. Other git commands keep their hooks,
// transports and filters, which they run by design, and lose the rest.
// Returns 0, or -1 when git's configuration could not be read (or the line
// points git elsewhere, or names an alias that the repository defines);
// then *why holds a short reason and out is empty.
int git_guard_prepare(const char *ws, const char *cmd, GitGuardEnv *out, char *why, size_t why_cap);

void git_guard_env_free(GitGuardEnv *env);

// Process-wide, keyed by the workspace's real path: from git_guard_taint on,
// git_guard_tainted is 1 for that workspace for the rest of the run.
void git_guard_taint(const char *ws);
int git_guard_tainted(const char *ws);

// 0 when a remembered shell prefix would let git run the repository's
// programs unasked in a later run of the workspace ws, which is held now
// (git_guard_tainted and git_guard_line_runs_repo_programs); else 1.
int git_guard_may_remember(const char *ws, const char *prefix);
