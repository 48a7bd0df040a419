// The call gate: whether one collected call runs, and how. It refuses calls
// after a cancel, tools that are not offered, writes and commands in plan mode
// and broken arguments; answers repeated reads and edits of the same turn
// from the earlier result; asks the user when the configuration wants
// approval (unless a remembered permission, approval mode auto with the
// sandbox, or the read-only command rules let the call through); and takes
// undo snapshots before a write.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/agent.h"

struct Step;
struct StepCall;
struct ToolExec;

// Takes the call (its started flag is set at once) and fills exec. When
// exec->ready is set the caller runs the tool; otherwise the refusal or
// answer is already written into the call. Either way the caller finishes it.
void step_prepare_call(Step *step, StepCall *call, ToolExec *exec);

// After a write call that failed: the undo entries of its files that are
// still as recorded are dropped, so a call that changed nothing leaves none.
void gate_forget_unchanged(Step *step, StepCall *call, const ToolExec *exec);

// The argument summary shown with an approval question and "denied" events:
// "name=value" pairs (values cut to 160 bytes), at most 511 bytes.
void gate_arg_summary(const StepCall *call, char *out, size_t cap);
// The fingerprint of a call for the duplicate and failure tables.
uint64_t gate_call_fingerprint(const StepCall *call);

// Keeps an "always" answer (CONFIRM_ALWAYS_TOOL or CONFIRM_ALWAYS_PREFIX;
// other answers keep nothing) in the agent's permissions: the tool, or the
// prefix of command (may be NULL). While git is held in the workspace
// (git_guard_tainted), no prefix of a git command that runs the repository's
// programs is kept, and the record loses those it still holds before it is
// saved (another agent's record may have seen the change).
void gate_remember_answer(Agent *a, const char *tool, const char *command, ConfirmAnswer ans);

// 1 when a read-only command line names (also through a link or "..") the
// configuration folder, a secret store under HOME (.ssh, .gnupg, .aws, ...),
// /proc or a terminal (/dev/pts, /dev/tty?*, /dev/console, /dev/ptmx, /dev/vcs*),
// or is a command reading beneath a folder that holds one. Such a
// line is asked, not run unasked, where no Landlock ruleset can hide them.
int gate_read_only_line_names_secrets(const char *workspace, const char *cmd);
