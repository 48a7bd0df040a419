/*
 * Decides for each tool call whether it runs, is answered with a ready-made text, or needs the
 * user's consent first. step_prepare_call works through the checks in order: cancellation, unknown
 * tools, plan mode, bad arguments, repeats, then permissions and approval. A call that passes goes
 * to mark_ready, which takes the undo snapshots and sets exec->ready; one that is stopped carries
 * its result in the StepCall instead. The agent's permissions, seen-call tables and change counter
 * link one call to the next, and gate_remember_answer adds to those permissions.
 * gate_forget_unchanged belongs after a write, to drop snapshots that turned out needless.
 */
#include "engine/gate.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/statfs.h>
#include <vector>

#include "engine/agent.h"
#include "engine/step.h"
#include "foundation/files.h"
#include "foundation/paths.h"
#include "foundation/sandbox.h"
#include "foundation/text.h"
#include "foundation/utf8.h"
#include "tools/agent_files_guard.h"
#include "tools/git_guard.h"
#include "tools/permissions.h"
#include "tools/registry.h"
#include "tools/shell_rules.h"
#include "tools/tool_runtime.h"
#include "tools/undo.h"

namespace {

constexpr size_t SUMMARY_CAP = 512;
constexpr size_t SUMMARY_VALUE_MAX = 160;
// Once the summary is longer than this, gate_arg_summary starts no further argument.
constexpr size_t SUMMARY_STOP_AFTER = 503;
constexpr size_t UNKNOWN_TEXT_MAX = 767;
// Rows in each path list below; a row holds 1024 bytes.
constexpr int UNDO_MAX_PATHS = 16;

const char TEXT_CANCELLED[] = "error: cancelled by the user before it ran";
const char TEXT_INVALID_ARGS[] =
    "error: tool arguments are not a valid JSON object (or exceed 1 MiB); nothing was executed";
const char TEXT_DUP_READ_FILE[] =
    "note: this exact read_file already ran earlier in this turn and no file changed since; reuse that output.";
const char TEXT_DUP_READ[] =
    "note: this exact call already ran earlier in this turn and no file changed since; reuse that output.";
const char TEXT_DUP_EDIT[] = "note: this exact edit was already applied earlier in this turn and nothing changed "
                             "since; it was not run again. Re-read the file if unsure of its state.";
const char TEXT_DENIED[] = "denied by user";

// Takes a heap copy and frees the old result first, so text must not point into that result. If
// the copy fails, the length is 0 and the status still stands.
void set_result(StepCall *call, const char *text, int exit_code, uint32_t status)
{
    free(call->result);
    call->result = strdup(text);
    call->result_len = call->result ? strlen(call->result) : 0;
    call->exit = exit_code;
    call->status = status;
}

int is_builtin_owner(const char *owner)
{
    // A tool without an owner counts as built in.
    return !owner || strncmp(owner, "builtin:", 8) == 0;
}

// Both values must match: a call seen at change counter 3 is no repeat once the counter is 4,
// because files may differ by then.
int table_has(const AgentSeenCall *table, int count, uint64_t fp, uint32_t counter)
{
    for (int i = 0; i < count; i++)
        if (table[i].fingerprint == fp && table[i].change_counter == counter)
            return 1;
    return 0;
}

bool names_git_metadata(std::string_view p)
{
    size_t start = 0;
    // Compares whole path parts, so "a/.git/config" matches but "a/x.git" and ".gitignore" do not.
    // Using <= lets the loop end one past the last part.
    while (start <= p.size()) {
        size_t end = p.find('/', start);
        if (end == std::string_view::npos)
            end = p.size();
        std::string_view part = p.substr(start, end - start);
        if (part == ".git" || part == ".gitattributes" || part == ".gitmodules")
            return true;
        start = end + 1;
    }
    return false;
}

// The trust files (remembered permissions, MCP servers, plugins, skills,
// roles) decide what runs later, outside the sandbox.
bool names_trust_file(std::string_view p, const char *rws)
{
    // With "/w/app" as workspace, "/w/app/x" is tested as "x", while "/w/application/x" stays
    // whole because no slash follows the prefix. An empty rws strips nothing.
    size_t wl = strlen(rws);
    if (wl && p.size() > wl && p.compare(0, wl, rws) == 0 && p[wl] == '/')
        p.remove_prefix(wl + 1);
    return agent_files_is_trust_path(std::string(p).c_str()) != 0;
}

std::string lexical(std::string_view p);

// A trusted workspace inside this one decides what runs at its own start:
// its trust files count as the workspace's own.
bool names_sub_trust_file(const std::string &real, const char *rws)
{
    // One folder per line, in heap text that is freed here.
    char *list = sandbox_trusted_beneath(rws);
    if (!list)
        return false;
    bool hit = false;
    std::string_view rest(list);
    while (!rest.empty() && !hit) {
        size_t nl = rest.find('\n');
        std::string t(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        // Asks for at least one character after the folder and its slash, so the folder itself is
        // no hit. The rest is tested relative to that inner workspace.
        if (!t.empty() && real.size() > t.size() + 1 && real.compare(0, t.size(), t) == 0 && real[t.size()] == '/')
            hit = agent_files_is_trust_path(real.c_str() + t.size() + 1) != 0;
    }
    free(list);
    return hit;
}

// Where the path really leads inside the workspace, links followed, for its
// longest leading part that exists (a write makes the missing folders).
bool leads_into_git_metadata(const char *ws, const char *rws, const char *path)
{
    // Shortens p from the end until it resolves. If "link" points to .git and "link/new/f" is to
    // be written, "link/new/f" and "link/new" fail, "link" resolves, and "/new/f" is put back
    // behind the real folder. p stays a leading part of path, so path + p.size() is the part cut
    // off.
    std::string p(path);
    std::string real(4096, '\0');
    for (;;) {
        if (plat_resolve_in_workspace(ws, p.c_str(), real.data(), real.size()) == 0) {
            // The part not made yet goes on after the real folder, as the
            // folders a write makes on the way lead.
            std::string r = lexical(real.c_str() + std::string(path + p.size()));
            size_t wl = strlen(rws);
            if (r.size() < wl || r.compare(0, wl, rws) != 0)
                return false;
            // The workspace prefix is cut off first, so a .git folder above the workspace does not
            // make each path inside it a hit.
            return names_git_metadata(std::string_view(r).substr(wl)) || names_trust_file(r, rws) ||
                   names_sub_trust_file(r, rws);
        }
        size_t cut = p.find_last_of('/');
        if (cut == std::string::npos || cut == 0)
            return false;
        p.resize(cut);
    }
}

bool path_is_git_metadata(const char *ws, const char *rws, const char *path)
{
    // The path as written is tested first, which works even when the workspace could not be
    // resolved; following links needs a real workspace path.
    return names_git_metadata(path) || names_trust_file(path, rws) ||
           (rws[0] && leads_into_git_metadata(ws, rws, path));
}

// Git runs programs its configuration and attributes name (fsmonitor, pagers,
// diff and filter drivers) even for commands that only read, and such git
// commands run unasked; the trust files name servers and plugins that start
// unconfined. A write that could plant one is therefore never approved on
// its own, also not through a link to those folders.
bool touches_git_metadata(const char *ws, const ToolCall *call)
{
    char rws[4096];
    if (plat_realpath(ws, rws, sizeof rws) != 0)
        rws[0] = '\0';
    // The path arguments whole: one too long for the list of touched files
    // is still a path the tool writes.
    for (const char *name : {"path", "from", "to"}) {
        const char *v = tool_call_arg(call, name);
        if (v && path_is_git_metadata(ws, rws, v))
            return true;
    }
    // Without memory for the list the answer is yes, so the write goes to the user instead of
    // being approved on its own.
    char (*paths)[1024] = static_cast<char (*)[1024]>(calloc(UNDO_MAX_PATHS, 1024));
    if (!paths)
        return true;
    int n = tool_call_paths(call, paths, UNDO_MAX_PATHS);
    bool hit = false;
    for (int i = 0; i < n && !hit; i++)
        hit = path_is_git_metadata(ws, rws, paths[i]);
    free(paths);
    return hit;
}

// The type statfs reports for a proc file system.
constexpr long kProcMagic = 0x9fa0;

// "." and ".." taken out, without looking at the file system.
std::string lexical(std::string_view p)
{
    // The result starts with "/" whatever comes in: "a/./b/../c" gives "/a/c", "/../x" gives "/x"
    // and an empty path gives "/".
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i <= p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string_view::npos)
            j = p.size();
        std::string_view c = p.substr(i, j - i);
        if (c == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!c.empty() && c != ".") {
            parts.push_back(c);
        }
        i = j + 1;
    }
    std::string out;
    for (std::string_view c : parts)
        out.append("/").append(c);
    return out.empty() ? "/" : out;
}

// Where a path leads: links resolved in the part that exists, the rest
// taken as written. *proc is set when that part lies on a proc file system.
std::string resolve(const std::string &abs, bool *proc)
{
    // head shrinks while tail collects what was cut. For "/a/link/new" with link pointing to /b,
    // head becomes "/a/link", tail "/new", and the result is "/b/new".
    std::string head = lexical(abs), tail;
    char real[4096];
    for (;;) {
        if (plat_realpath(head.c_str(), real, sizeof real) == 0) {
            struct statfs fs;
            // Only ever set, never cleared, so the caller must start with false.
            if (statfs(real, &fs) == 0 && fs.f_type == kProcMagic)
                *proc = true;
            std::string r = real;
            if (!tail.empty())
                r = lexical(r + tail);
            return r;
        }
        size_t cut = head.rfind('/');
        if (cut == std::string::npos || head == "/")
            return lexical(abs);
        // Each cut part goes in front of the earlier ones, which keeps their order.
        tail = head.substr(cut) + tail;
        head = cut == 0 ? "/" : head.substr(0, cut);
    }
}

bool path_within(const std::string &base, const std::string &p)
{
    // The slash test keeps "/a/bc" out of "/a/b", while "/a/b" itself and "/a/b/c" are within it.
    return base == "/" || p == base || (p.size() > base.size() && p.compare(0, base.size(), base) == 0 &&
                                         p[base.size()] == '/');
}

// Handed to names_secret through its void pointer; ws is the base for relative paths.
struct SecretRoots {
    std::string ws;
    std::vector<std::string> roots;
};

// Callback for perm_read_only_words; 1 means the word names something private.
int names_secret(const char *path, int beneath, void *u)
{
    const SecretRoots *sr = static_cast<const SecretRoots *>(u);
    std::string abs = path[0] == '/' ? std::string(path) : sr->ws + "/" + path;
    bool proc = false;
    std::string where = resolve(abs, &proc);
    // Tested both by file system and by name, so a link into proc counts, and so does a name under
    // /proc that does not exist.
    if (proc || path_within("/proc", lexical(abs)))
        return 1;
    // Another terminal shows what is typed there.
    for (const std::string &p : {where, lexical(abs)})
        if (p.compare(0, 5, "/dev/") == 0 && sandbox_terminal_name(p.substr(5, p.find('/', 5) - 5).c_str()))
            return 1;
    // With beneath set, a folder that contains a root counts too: for the root "/h/keys", the path
    // "/h" is a hit only then, while "/h/keys/a" is one either way.
    for (const std::string &r : sr->roots)
        if (path_within(r, where) || (beneath && path_within(where, r)))
            return 1;
    return 0;
}

void refuse_denied(Step *step, StepCall *call, const char *summary, const char *text)
{
    // The denied event follows the result, so the call is already complete when it is reported.
    set_result(call, text, 1, CALL_DENIED);
    step_tool_event(step, "denied", call, summary);
}

// The tool runs: undo snapshots of the files a write will touch, then ready.
// A write whose snapshot cannot be saved does not run.
void mark_ready(Step *step, StepCall *call, ToolExec *exec)
{
    Agent *a = step->agent;
    if (exec->def && exec->def->kind == TOOL_KIND_WRITE) {
        char (*paths)[1024] = static_cast<char (*)[1024]>(calloc(UNDO_MAX_PATHS, 1024));
        if (paths) {
            int n = tool_call_paths(&call->call, paths, UNDO_MAX_PATHS);
            char name[256];
            agent_ids(a, name, sizeof name, nullptr, 0);
            for (int i = 0; i < n; i++) {
                // Any outcome but a failure lets the write go on to its next path.
                if (undo_snapshot_file(a->config.workspace, name, a->turn_id, paths[i]) != UNDO_SNAPSHOT_FAILED)
                    continue;
                char text[1400];
                // errno is read before the clean-up below, whose calls could change it. The path
                // is cut to 1024 bytes so that the message fits.
                snprintf(text, sizeof text, "error: cannot save the undo backup of %.1024s: %s", paths[i],
                         strerror(errno));
                // The call does not run: the entries it already has go.
                for (int k = 0; k < i; k++)
                    undo_forget_unchanged(a->config.workspace, name, a->turn_id, paths[k]);
                free(paths);
                // Reported as a tool that ran into an error, not as a refusal. exec->ready stays
                // 0, and that is what holds the write back.
                set_result(call, text, 1, CALL_OK);
                return;
            }
            free(paths);
        }
    }
    step_tool_event(step, "run", call, nullptr);
    exec->ready = 1;
}

} // namespace

void gate_arg_summary(const StepCall *call, char *out, size_t cap)
{
    if (!out || !cap)
        return;
    out[0] = '\0';
    if (!call)
        return;
    // The smaller of the caller's buffer and SUMMARY_CAP, with the final NUL included.
    size_t limit = cap < SUMMARY_CAP ? cap : SUMMARY_CAP;
    size_t len = 0;
    for (int i = 0; i < call->call.argc && i < TOOL_MAX_ARGS; i++) {
        if (len > SUMMARY_STOP_AFTER)
            break;
        const ToolArg *a = &call->call.args[i];
        size_t vlen = a->value ? static_cast<size_t>(a->len) : 0;
        // Long values are cut at a character boundary, so the summary stays valid UTF-8 if the
        // value was.
        if (vlen > SUMMARY_VALUE_MAX)
            vlen = utf8_complete_len(a->value, SUMMARY_VALUE_MAX);
        char piece[SUMMARY_CAP + 80];
        int n = snprintf(piece, sizeof piece, "%s%s=%.*s", len ? " " : "", a->name, static_cast<int>(vlen),
                         a->value ? a->value : "");
        if (n < 0)
            break;
        // snprintf returns the length it wanted, which may exceed the piece; only the bytes really
        // written may be copied.
        size_t pn = static_cast<size_t>(n) < sizeof piece ? static_cast<size_t>(n) : sizeof piece - 1;
        // With a limit of 512 and 500 bytes used, at most 11 more fit before the NUL.
        if (len + pn > limit - 1)
            pn = utf8_complete_len(piece, limit - 1 - len);
        memcpy(out + len, piece, pn);
        len += pn;
        out[len] = '\0';
        if (len >= limit - 1)
            break;
    }
}

// Covers the tool name and the arguments in their order but not the call's id, so the same call
// under a new id is still seen as a repeat.
uint64_t gate_call_fingerprint(const StepCall *call)
{
    uint64_t h = UTIL_FNV_START;
    if (!call)
        return h;
    h = util_fnv1a64(h, call->call.name, strlen(call->call.name));
    // Keeps neighbouring arguments apart: without it, a="1b=2" would hash the same as a="1"
    // followed by b="2".
    const unsigned char sep = 0x1f;
    for (int i = 0; i < call->call.argc && i < TOOL_MAX_ARGS; i++) {
        const ToolArg *a = &call->call.args[i];
        h = util_fnv1a64(h, &sep, 1);
        h = util_fnv1a64(h, a->name, strlen(a->name));
        h = util_fnv1a64(h, "=", 1);
        if (a->value && a->len)
            h = util_fnv1a64(h, a->value, static_cast<size_t>(a->len));
    }
    return h;
}

void step_prepare_call(Step *step, StepCall *call, ToolExec *exec)
{
    if (!exec)
        return;
    // Zeroed before the other pointers are checked, so a call that returns early is never marked
    // ready.
    memset(exec, 0, sizeof *exec);
    if (!step || !step->agent || !call)
        return;
    Agent *a = step->agent;
    AgentConfig *cfg = &a->config;
    // Set ahead of the checks, so refused and repeated calls have a start time as well.
    call->started = 1;
    call->t_exec_start = step_now(step);

    char summary[SUMMARY_CAP];
    gate_arg_summary(call, summary, sizeof summary);

    const ToolDef *def = tool_find(call->call.name);
    exec->def = def;
    exec->env.workspace = cfg->workspace;
    exec->env.agent = a;
    exec->env.full_profile = cfg->tool_profile != TOOL_PROFILE_MINIMAL;
    exec->env.todo = agent_todo_bridge;
    exec->env.todo_data = step;
    exec->env.callbacks = step->callbacks;
    // The ask bridge is set only when someone can answer; otherwise the tool finds a null pointer.
    if (step->callbacks && step->callbacks->on_ask) {
        exec->env.ask = agent_ask_bridge;
        exec->env.ask_data = step;
    }

    // Comes before all other checks, so a cancelled turn asks nothing and takes no snapshots.
    if (__atomic_load_n(&a->cancel, __ATOMIC_SEQ_CST)) {
        set_result(call, TEXT_CANCELLED, 130, CALL_DENIED);
        return;
    }
    if (!def || !tool_is_enabled(cfg, def)) {
        char *names = tool_names_csv(a);
        char text[UNKNOWN_TEXT_MAX + 1];
        snprintf(text, sizeof text, "error: unknown tool \"%.64s\" (allowed: %s)", call->call.name,
                 names ? names : "");
        free(names);
        // A long list of names may have been cut in the middle of a character; this drops the
        // incomplete bytes.
        text[utf8_complete_len(text, strlen(text))] = '\0';
        set_result(call, text, 1, CALL_UNKNOWN);
        step_status(step, "unknown tool");
        return;
    }
    // Tested ahead of every permission, so neither a remembered answer nor auto_approve lifts it.
    // Tools of other kinds go on to the checks below.
    if (__atomic_load_n(&cfg->plan_mode, __ATOMIC_RELAXED) && (def->kind == TOOL_KIND_WRITE || def->kind == TOOL_KIND_SHELL)) {
        char text[512];
        snprintf(text, sizeof text,
                 "error: Plan mode is on (read-only), so %.64s was not run. Keep investigating with read-only "
                 "tools and answer with a plan; the user switches to Build mode to carry it out.",
                 call->call.name);
        refuse_denied(step, call, summary, text);
        return;
    }
    if (call->invalid_args) {
        set_result(call, TEXT_INVALID_ARGS, 1, CALL_INVALID_ARGS);
        return;
    }

    // A "task" call counts as changing files unless its parallel_safe function exists and says
    // otherwise.
    if (def->kind == TOOL_KIND_WRITE || def->kind == TOOL_KIND_SHELL)
        exec->changes_files = 1;
    else if (strcmp(def->name, "task") == 0)
        exec->changes_files = !(def->parallel_safe && def->parallel_safe(&call->call, def->user_data));
    exec->fingerprint = gate_call_fingerprint(call);

    // Built-in reads end here without a question. Reads from other owners go on to the switch,
    // whose default runs them with no test for repeats.
    if (def->kind == TOOL_KIND_READ && is_builtin_owner(def->owner)) {
        if (table_has(a->read_table, a->read_count, exec->fingerprint, a->change_counter)) {
            set_result(call, strcmp(def->name, "read_file") == 0 ? TEXT_DUP_READ_FILE : TEXT_DUP_READ, 0,
                       CALL_DUP);
            step_status(step, "skip duplicate read");
            return;
        }
        mark_ready(step, call, exec);
        return;
    }

    int confirm = 0;
    const char *command = nullptr;
    switch (def->kind) {
    case TOOL_KIND_WRITE:
        // Repeated edits are held back only outside the minimal profile; the exit code is 0, since
        // the edit is already in place.
        if (exec->env.full_profile &&
            table_has(a->edit_table, a->edit_count, exec->fingerprint, a->change_counter)) {
            set_result(call, TEXT_DUP_EDIT, 0, CALL_DUP);
            step_status(step, "skip repeated edit");
            return;
        }
        confirm = cfg->confirm_write;
        break;
    case TOOL_KIND_SHELL:
        // Remembered prefixes and the read-only rules know run_shell's command only.
        if (strcmp(def->name, "run_shell") == 0) {
            // For any other shell tool command stays null, which rules out the prefix and
            // read-only paths below and leaves whole-tool permission, the workspace sandbox or the
            // user.
            command = shell_call_command(&call->call);
            exec->command = command;
        }
        confirm = cfg->confirm_shell;
        break;
    case TOOL_KIND_NET:
        confirm = cfg->confirm_net;
        break;
    default:
        mark_ready(step, call, exec);
        return;
    }

    // With no confirmation set for this kind, or with auto_approve on, the call runs without the
    // permission lists being consulted.
    if (!confirm || __atomic_load_n(&cfg->auto_approve, __ATOMIC_RELAXED)) {
        mark_ready(step, call, exec);
        return;
    }
    if (perm_tool_allowed(a->permissions, def->name)) {
        mark_ready(step, call, exec);
        return;
    }
    // Once a sandboxed command changed git's files here, git commands leave
    // the sandbox only with the user's approval: what git runs for them is
    // no longer known.
    const bool git_held = command && git_guard_tainted(cfg->workspace) && git_guard_line_runs_git(command);
    if (command && !git_held && perm_shell_prefix_allowed(a->permissions, command)) {
        // A remembered prefix stands for the user's consent, so the command runs outside the
        // sandbox.
        exec->env.sandbox = SHELL_SANDBOX_NONE_UNASKED;
        mark_ready(step, call, exec);
        return;
    }
    // Network tools match neither branch here and go on to the question. So do writes that touch
    // git or trust files, and shell lines that find no sandbox and are not plainly read-only.
    if (__atomic_load_n(&cfg->approval, __ATOMIC_RELAXED) == APPROVAL_AUTO) {
        if (def->kind == TOOL_KIND_WRITE && !touches_git_metadata(cfg->workspace, &call->call)) {
            mark_ready(step, call, exec);
            return;
        }
        if (def->kind == TOOL_KIND_SHELL) {
            // With a sandbox at hand any shell line may run without a question, since the sandbox
            // sets the limits and not the wording of the command.
            if (sandbox_kind() != SANDBOX_NONE) {
                exec->env.sandbox = SHELL_SANDBOX_WORKSPACE;
                mark_ready(step, call, exec);
                return;
            }
            // Without Landlock nothing hides the secrets from such a line.
            if (command && !git_held && perm_command_is_read_only(command) &&
                (sandbox_readonly_available() || !gate_read_only_line_names_secrets(cfg->workspace, command))) {
                exec->env.sandbox = SHELL_SANDBOX_READONLY;
                mark_ready(step, call, exec);
                return;
            }
        }
    }

    // Nobody can be asked, so the answer is no.
    if (!step->callbacks || !step->callbacks->on_confirm) {
        refuse_denied(step, call, summary, TEXT_DENIED);
        return;
    }
    // Stays null for a tool with neither a preview function nor a command; the callback must
    // accept that.
    char *preview = nullptr;
    if (def->preview)
        tool_preview(&exec->env, &call->call, &preview);
    else if (command)
        preview = strdup(command);
    ConfirmAnswer ans = step->callbacks->on_confirm(def->name, summary[0] ? summary : def->name, preview,
                                                    step->callbacks->user);
    free(preview);
    switch (ans) {
    case CONFIRM_DENY:
        refuse_denied(step, call, summary, TEXT_DENIED);
        return;
    // Every answer but a denial lets the call run. gate_remember_answer ignores the ones that hold
    // for this call only.
    default:
        gate_remember_answer(a, def->name, command, ans);
        break;
    }
    mark_ready(step, call, exec);
}

int gate_read_only_line_names_secrets(const char *workspace, const char *cmd)
{
    if (!workspace || !cmd)
        return 0;
    SecretRoots sr;
    char buf[4096];
    // Falls back to the path as given when it cannot be resolved. The string copies buf, which is
    // reused for the configuration folder below.
    sr.ws = plat_realpath(workspace, buf, sizeof buf) == 0 ? buf : workspace;
    bool proc = false;
    // The configuration folder holds the saved keys. Roots are resolved like the words tested
    // against them, so both sides compare as real paths.
    if (plat_config_dir(buf, sizeof buf) == 0)
        sr.roots.push_back(resolve(buf, &proc));
    const char *home = getenv("HOME");
    // Without an absolute HOME the paths under it cannot be placed and are left out; the other
    // roots still apply.
    if (home && home[0] == '/')
        for (const char *const *s = sandbox_secret_paths(); *s; s++)
            sr.roots.push_back(resolve(std::string(home) + "/" + *s, &proc));
    sr.roots.push_back("/proc");
    sr.roots.push_back("/dev/pts");
    // Each word the rules pass to names_secret is compared with these roots; sr only has to live
    // until this call returns.
    return perm_read_only_words(cmd, names_secret, &sr);
}

void gate_remember_answer(Agent *a, const char *tool, const char *command, ConfirmAnswer ans)
{
    if (!a || (ans != CONFIRM_ALWAYS_TOOL && ans != CONFIRM_ALWAYS_PREFIX))
        return;
    // A later run knows nothing of the change to git's files, and would let
    // such a prefix run the repository's hooks unasked.
    if (git_guard_tainted(a->config.workspace))
        perm_forget_shell_prefixes(a->permissions, git_guard_line_runs_repo_programs, nullptr, 0);
    // Allowing the whole tool makes a prefix needless, so nothing more is stored.
    if (ans == CONFIRM_ALWAYS_TOOL) {
        perm_allow_tool(a->permissions, tool);
        return;
    }
    // Only run_shell supplies a command, so for other tools this answer lets the current call run
    // and stores nothing.
    if (!command)
        return;
    char prefix[128];
    perm_command_prefix(command, prefix, sizeof prefix);
    // An empty prefix would stand for no particular command, and the git guard can still refuse
    // one; the user is then asked again next time.
    if (prefix[0] && git_guard_may_remember(a->config.workspace, prefix))
        perm_allow_shell_prefix(a->permissions, prefix);
}

void gate_forget_unchanged(Step *step, StepCall *call, const ToolExec *exec)
{
    // Only writes have snapshots, so there is nothing to drop for other calls or for one that was
    // never prepared.
    if (!step || !step->agent || !call || !exec || !exec->def || exec->def->kind != TOOL_KIND_WRITE)
        return;
    Agent *a = step->agent;
    char (*paths)[1024] = static_cast<char (*)[1024]>(calloc(UNDO_MAX_PATHS, 1024));
    if (!paths)
        return;
    // Workspace, agent name, turn and paths are built just as in mark_ready; they must stay the
    // same in both, or the entries made there would not be found.
    int n = tool_call_paths(&call->call, paths, UNDO_MAX_PATHS);
    char name[256];
    agent_ids(a, name, sizeof name, nullptr, 0);
    for (int i = 0; i < n; i++)
        undo_forget_unchanged(a->config.workspace, name, a->turn_id, paths[i]);
    free(paths);
}
