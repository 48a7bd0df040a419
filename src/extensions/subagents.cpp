/*
 * Runs a sub-agent inside one call of the task tool: picks a role, reserves a numbered transcript,
 * adapts a copy of the parent's configuration, runs one turn of a child agent and returns its last
 * answer with a footer. Roles are three built-ins plus Markdown files, loaded from disk whenever
 * they are needed. The child's callbacks go to forwarders that relabel them and call the parent
 * under progress_mu, while a ticker thread passes on the parent's cancel flag. Role list and
 * SubagentTask must outlive the turn, as the child's configuration and callbacks point into them.
 */
#include "extensions/subagents.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <cjson/cJSON.h>

#include "engine/agent.h"
#include "foundation/fixed_text.h"
#include "engine/sessions.h"
#include "engine/transcript.h"
#include "engine/turn.h"
#include "foundation/files.h"
#include "foundation/paths.h"
#include "foundation/strbuf.h"
#include "foundation/text.h"
#include "foundation/thread.h"
#include "foundation/utf8.h"
#include "extensions/skills.h"
#include "foundation/handles.h"
#include "tools/registry.h"
#include "foundation/safe_files.h"
#include "tools/json.h"
#include "tools/tool_runtime.h"

namespace {

constexpr size_t kRoleFileMax = 65536;
constexpr size_t kStatusFileMax = 65536;
constexpr size_t kSectionMax = 2048;
constexpr int kNameTries = 99;
// The ticker's pause. A cancel reaches the child after about this long at most, and the end of a
// run may wait as long for the ticker to be joined.
constexpr int kTickMs = 50;

struct Builtin {
    const char *name;
    int read_only;
    const char *description;
    const char *prompt;
};

const Builtin kBuiltins[] = {
    {"general", 0, "General-purpose agent for multi-step work: researches, edits files and runs commands as needed.", ""},
    {"explore", 1,
     "Fast read-only explorer: searches and reads the codebase to answer a question (where is X, how does Y work, "
     "which files do Z). Several can run at once.",
     "You only read. Search broadly first (grep, glob, list_dir), then read just the relevant parts. Report concrete "
     "findings: file paths with line numbers, short excerpts when they matter, and a direct answer. Say what you "
     "looked for and did not find."},
    {"plan", 1, "Read-only planner: investigates the code involved and returns a step-by-step implementation plan.",
     "You only read. Investigate the code involved, then return a concrete plan: the files to change and what to "
     "change in each, risks and edge cases, and how to verify. Sketch code only where it removes ambiguity."},
};
// Must equal the number of entries in kBuiltins: it bounds the loop in subagent_roles_load and
// sizes its replaced array.
constexpr int kBuiltinCount = 3;

const char kToolDescription[] =
    "Hand a self-contained task to a sub-agent with its own context; you get back only its final report. Use it for "
    "broad searches or investigations that would flood your context, and for independent subtasks. It sees none of "
    "this conversation, so put everything it needs in prompt. Read-only agents (explore, plan) called together in one "
    "step run in parallel.";

// Guards remembered_workspace. subagent_register_tool writes it for subagent_call_readonly, which
// is given only a call and has no other way to learn the workspace.
std::mutex workspace_mu;
char remembered_workspace[4096];

// Held while reserve_run looks for the highest number and creates the file, so that runs started
// in parallel here do not compete for one number.
std::mutex naming_mu;
// Makes children that run in parallel take turns in the parent's callbacks. It stays held while a
// confirmation is open, so just one question is asked at a time and progress reports wait
// meanwhile.
std::mutex progress_mu;

// Returns a copy, so the lock is not held while the caller reads role files.
std::string workspace_copy()
{
    std::lock_guard<std::mutex> lock(workspace_mu);
    return remembered_workspace;
}

// Session and run names become a single path component, so a name with a slash of either kind is
// refused.
bool has_slash(const char *s) { return strchr(s, '/') || strchr(s, '\\'); }

// ",a,b," from a list written "[a, b]" or "a, b": blanks, tabs, double
// quotes and brackets dropped, repeated commas collapsed.
void framed_tools(const char *value, char *out, size_t cap)
{
    std::string items;
    for (const char *p = value; *p; p++) {
        char c = *p;
        if (c == ' ' || c == '\t' || c == '"' || c == '[' || c == ']')
            continue;
        if (c == ',' && (items.empty() || items.back() == ','))
            continue;
        items += c;
    }
    while (!items.empty() && items.back() == ',')
        items.pop_back();
    out[0] = '\0';
    if (items.empty())
        return;
    std::string framed = "," + items + ",";
    // A list that does not fit loses whole names, never part of one.
    while (framed.size() >= cap) {
        // size - 2 steps over the closing comma, so the search finds the one before the last name.
        // ",ab,cd," with cap 6: the comma at 3 is found and ",ab," remains. A comma at 0 means
        // that a single name is left and does not fit.
        size_t cut = framed.rfind(',', framed.size() - 2);
        if (cut == std::string::npos || cut == 0) {
            framed.clear();
            break;
        }
        framed.resize(cut + 1);
    }
    ftext_copy(out, cap, framed.c_str());
}

// Leaves *out alone when it refuses, so a bad max_steps stays at the 0 that task_tool takes as not
// set.
bool positive_number(const char *s, int32_t *out)
{
    char *end = nullptr;
    // strtol reports overflow through errno and never clears it, so it has to be 0 beforehand.
    errno = 0;
    long v = strtol(s, &end, 10);
    // Refuses text without digits (end == s) and text after the number, such as "12x".
    if (end == s || *end || errno || v <= 0 || v > 0x7fffffff)
        return false;
    *out = static_cast<int32_t>(v);
    return true;
}

// Fills *r and gives it a prompt on the heap, which whoever keeps the role must free. After false
// there is nothing to free.
bool read_role_file(const std::string &path, const std::string &file_name, const char *source, Role *r)
{
    size_t len = 0;
    char *text = fs_read_all(path.c_str(), &len, kRoleFileMax);
    if (!text)
        return false;
    text_strip_bom(text, &len);
    memset(r, 0, sizeof *r);
    char value[1024];
    // The file name without its ".md" stands in for a missing name: "review.md" gives "review".
    // role_files lets through only names of at least four bytes, so something is left.
    if (!skill_fm_get(text, "name", value, sizeof value) || !value[0])
        ftext_copy(value, sizeof value, file_name.substr(0, file_name.size() - 3).c_str());
    tool_sanitize_name(value, r->name, sizeof r->name);
    skill_fm_get(text, "description", r->description, sizeof r->description);
    skill_fm_get(text, "model", r->model, sizeof r->model);
    // Lists in either form arrive joined by commas and plain text as written; framed_tools takes
    // both.
    if (skill_fm_get(text, "tools", value, sizeof value))
        framed_tools(value, r->tools, sizeof r->tools);
    if (skill_fm_get(text, "max_steps", value, sizeof value))
        positive_number(value, &r->max_steps);
    // read_only is looked up only when readonly is absent. A value other than "true", "yes" or
    // "1", compared by exact case, means that the role may write.
    if (skill_fm_get(text, "readonly", value, sizeof value) || skill_fm_get(text, "read_only", value, sizeof value))
        r->read_only = strcmp(value, "true") == 0 || strcmp(value, "yes") == 0 || strcmp(value, "1") == 0;
    ftext_copy(r->source, sizeof r->source, source);
    const char *body = skill_fm_body(text);
    // skill_fm_body skips newlines only after frontmatter; for a file without any, the leading
    // ones go here.
    while (*body == '\n' || *body == '\r')
        body++;
    r->prompt = strdup(body);
    free(text);
    return r->prompt != nullptr;
}

std::vector<std::string> role_files(const std::string &dir)
{
    std::vector<std::string> names;
    DirIter *it = plat_dir_open(dir.c_str());
    if (!it)
        return names;
    while (const DirEntry *e = plat_dir_next(it)) {
        size_t n = strlen(e->name);
        // Four bytes at least, so a name has something before ".md". Hidden files are passed over.
        if (n >= 4 && e->name[0] != '.' && strcmp(e->name + n - 3, ".md") == 0)
            names.emplace_back(e->name);
    }
    plat_dir_close(it);
    // Of two files in one folder that declare the same role, the first by file name is always the
    // one kept.
    std::sort(names.begin(), names.end());
    return names;
}

// Owns the roles of one load and frees their prompts at the end, so a Role from find, and its
// prompt, last only as long as the list. The unique_ptr also prevents copies, which would free the
// prompts twice.
struct RoleList {
    std::unique_ptr<Role[]> items;
    int count = 0;
    bool load(const char *workspace)
    {
        items.reset(new (std::nothrow) Role[SUBAGENT_MAX_ROLES]);
        if (!items)
            return false;
        count = subagent_roles_load(workspace, items.get(), SUBAGENT_MAX_ROLES);
        return true;
    }
    ~RoleList()
    {
        if (items)
            subagent_roles_free(items.get(), count);
    }
    const Role *find(const char *name) const
    {
        for (int i = 0; i < count; i++)
            if (strcmp(items[i].name, name) == 0)
                return &items[i];
        return nullptr;
    }
};

// The state of one running task call, shared by the forwarders and the ticker.
struct SubagentTask {
    const AgentCallbacks *parent;
    const ToolCall *call;
    char role[64];
    char workspace[4096];
    // Short labels of the last two tool calls; each new call moves current into previous.
    char previous[80];
    char current[80];
    int32_t tool_calls;
    // The flag that plat_get_cancel_flag returned before the child started, possibly NULL. The
    // ticker polls it, and task_tool reads it once more after the turn.
    int *parent_cancel;
    Agent *child;
    // Set when the child's turn has returned; it ends the ticker's loop.
    std::atomic<int> finished{0};
};

// The argument that says most about a call, without the workspace prefix,
// up to its first newline and at most 40 bytes.
std::string call_subject(const ToolCall *c, const char *workspace)
{
    // The first key present wins, so a call with both path and pattern is described by its path.
    static const char *const keys[] = {"path", "pattern", "cmd", "command", "url", "query", "name", "file"};
    const char *v = nullptr;
    for (const char *k : keys)
        if ((v = tool_call_arg(c, k)))
            break;
    if (!v)
        return "";
    size_t wl = strlen(workspace);
    // The slash test keeps a neighbour's path whole: with workspace "/w", "/w/src/a.c" becomes
    // "src/a.c" but "/w2/a.c" stays as it is.
    if (wl && strncmp(v, workspace, wl) == 0 && v[wl] == '/')
        v += wl + 1;
    size_t n = strcspn(v, "\n");
    if (n > 40)
        n = utf8_complete_len(v, 40);
    return std::string(v, n);
}

void subagent_on_tool(const char *event, const StepCall *call, const char *, void *user)
{
    SubagentTask *t = static_cast<SubagentTask *>(user);
    if (!t || !event || strcmp(event, "run") != 0 || !call)
        return;
    // A StepCall is read as a ToolCall here and the task's own call is cast the other way below,
    // so the two types must stay interchangeable.
    const ToolCall *c = reinterpret_cast<const ToolCall *>(call);
    // Counted before the parent's callback is tested, because the footer and the status file need
    // the number even when nobody listens.
    t->tool_calls++;
    memcpy(t->previous, t->current, sizeof t->previous);
    std::string subject = call_subject(c, t->workspace);
    snprintf(t->current, sizeof t->current, "%.30s%s%.40s", c->name, subject.empty() ? "" : " ", subject.c_str());
    if (!t->parent || !t->parent->on_tool)
        return;
    char detail[320];
    // Reads like "explore · grep foo · read_file a.c": role, previous call, current call.
    snprintf(detail, sizeof detail, "%s%s%s · %s", t->role, t->previous[0] ? " · " : "", t->previous, t->current);
    std::lock_guard<std::mutex> lock(progress_mu);
    // The parent is given its own task call, not the child's, so that the progress belongs to a
    // call it knows.
    t->parent->on_tool("progress", reinterpret_cast<const StepCall *>(t->call), detail, t->parent->user);
}

ConfirmAnswer subagent_on_confirm(const char *tool, const char *detail, const char *preview, void *user)
{
    SubagentTask *t = static_cast<SubagentTask *>(user);
    // With nobody to ask, the answer is no.
    if (!t || !t->parent || !t->parent->on_confirm)
        return CONFIRM_DENY;
    const char *d = detail ? detail : (tool ? tool : "");
    static const char kSandbox[] = "[sandbox] ";
    std::string text;
    // The marker stays in front and the role goes behind it: "[sandbox] make" becomes "[sandbox]
    // [general] make".
    if (strncmp(d, kSandbox, sizeof kSandbox - 1) == 0)
        text = std::string(kSandbox) + "[" + t->role + "] " + (d + sizeof kSandbox - 1);
    else
        text = std::string("[") + t->role + "] " + d;
    std::lock_guard<std::mutex> lock(progress_mu);
    return t->parent->on_confirm(tool, text.c_str(), preview, t->parent->user);
}

// Repeats agent_cancel in each round while the flag is up, so a cancel that came before the
// child's turn began is sent again. It uses t->child, so it must be joined before the child is
// freed.
void subagent_ticker(SubagentTask *t)
{
    while (!t->finished.load()) {
        if (t->parent_cancel && __atomic_load_n(t->parent_cancel, __ATOMIC_SEQ_CST))
            agent_cancel(t->child);
        std::this_thread::sleep_for(std::chrono::milliseconds(kTickMs));
    }
}

// The status file, replaced whole.
void write_status(int dirfd, int n, const char *role, const char *description, const char *status, int steps,
                  int tools, double ms)
{
    // Failures are not reported: the run goes on, and the folder keeps whatever status file it
    // had.
    JsonPtr obj(cJSON_CreateObject());
    if (!obj)
        return;
    cJSON_AddStringToObject(obj.get(), "role", role);
    cJSON_AddStringToObject(obj.get(), "description", description);
    cJSON_AddStringToObject(obj.get(), "status", status);
    cJSON_AddNumberToObject(obj.get(), "steps", steps);
    cJSON_AddNumberToObject(obj.get(), "tools", tools);
    cJSON_AddNumberToObject(obj.get(), "ms", ms);
    char *text = cJSON_PrintUnformatted(obj.get());
    if (!text)
        return;
    std::string line = std::string(text) + "\n";
    cJSON_free(text);
    char name[32];
    snprintf(name, sizeof name, "sub-%d.json", n);
    safe_replace_file(dirfd, name, line.data(), line.size(), 0600);
}

// N from "sub-N<suffix>", or -1.
int run_number(const char *file, const char *suffix)
{
    // "sub-12.jsonl" gives 12 for ".jsonl" but -1 for ".json", since the rest must equal the
    // suffix whole. This keeps transcripts out of the list of status files.
    if (strncmp(file, "sub-", 4) != 0)
        return -1;
    const char *p = file + 4;
    if (*p < '0' || *p > '9')
        return -1;
    long n = 0;
    while (*p >= '0' && *p <= '9') {
        n = n * 10 + (*p - '0');
        // Keeps n far enough below the limit of int that reserve_run can add its 99 tries without
        // overflow.
        if (n > 1000000000)
            return -1;
        p++;
    }
    return strcmp(p, suffix) == 0 ? static_cast<int>(n) : -1;
}

// The folder of a session's runs; -1 when the name is unusable or the path does not fit.
int runs_dir(const char *workspace, const char *session, char *out, size_t cap)
{
    if (!session || !*session || has_slash(session))
        return -1;
    char sessions[4096];
    if (session_dir(workspace, sessions, sizeof sessions) != 0)
        return -1;
    return plat_path_join(out, cap, sessions, session);
}

// The folder of a session's runs, opened folder by folder from the workspace
// and made when missing, never through a link: a link planted below .agent
// must not carry a run's transcript or status file out of the workspace.
int open_runs_dir(const char *workspace, const char *session)
{
    if (!workspace || !*workspace || !session || !*session || has_slash(session))
        return -1;
    // Must name the same folder as runs_dir: task_tool takes the path from there and the
    // descriptor from here, and reserve_run uses both together.
    std::string rel = std::string(".agent/sessions/") + session;
    return safe_dir_open(workspace, rel.c_str(), 1);
}

// Picks and reserves the next free run number in the open folder dirfd
// (whose path is dir); -1 when none is free.
int reserve_run(int dirfd, const char *dir, char *transcript, size_t cap)
{
    std::lock_guard<std::mutex> lock(naming_mu);
    int top = 0;
    // closedir also closes the descriptor it was given, so a duplicate is listed and dirfd stays
    // open for the caller.
    int lfd = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (DIR *d = lfd >= 0 ? fdopendir(lfd) : nullptr) {
        // Other names give -1 and never raise top. Gaps are not filled: with sub-1 and sub-4
        // present, the next number is 5.
        while (const struct dirent *e = readdir(d))
            top = std::max(top, run_number(e->d_name, ".jsonl"));
        closedir(d);
    } else if (lfd >= 0) {
        // When fdopendir fails it has not taken over the descriptor, so it is closed here.
        close(lfd);
    }
    for (int i = 1; i <= kNameTries; i++) {
        int n = top + i;
        char name[32];
        snprintf(name, sizeof name, "sub-%d.jsonl", n);
        if (plat_path_join(transcript, cap, dir, name) != 0)
            return -1;
        // Creating the file is the reservation. With O_EXCL just one creator succeeds, even
        // against another process; the loser gets EEXIST and tries the next number, while other
        // errors end the search.
        int fd = safe_file_open_at(dirfd, name, O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd >= 0) {
            close(fd);
            return n;
        }
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

// The calls are kept as JSON text; NULL, blank text and a text that begins with "[]" all mean
// none.
bool no_tool_calls(const Message *m)
{
    if (!m->tool_calls)
        return true;
    const char *p = m->tool_calls;
    while (*p == ' ' || *p == '\n' || *p == '\t' || *p == '\r')
        p++;
    return !*p || strncmp(p, "[]", 2) == 0;
}

// Steps and the final report from the child's transcript.
void read_outcome(Agent *child, int *steps, std::string *report)
{
    *steps = 0;
    report->clear();
    Transcript *t = agent_transcript(child);
    if (!t)
        return;
    // Held while messages are read. The report is copied into a std::string, so it outlives both
    // the lock and the child.
    transcript_lock(t);
    int n = transcript_count(t);
    bool started = false;
    for (int i = 0; i < n; i++) {
        Message *m = transcript_get(t, i);
        if (!m)
            continue;
        // Skips everything up to and including the first user message that is not a tool's answer,
        // which is where the task begins.
        if (!started) {
            started = m->role == MSG_ROLE_USER && !m->tool_call_id[0];
            continue;
        }
        if (m->role != MSG_ROLE_ASSISTANT)
            continue;
        (*steps)++;
        // Later messages overwrite earlier ones, so the last text without tool calls is the
        // report. An assistant message with a call followed by "Done." gives 2 steps and the
        // report "Done."
        if (no_tool_calls(m) && m->content && m->content[0])
            *report = m->content;
    }
    transcript_unlock(t);
}

void trim_end(std::string &s)
{
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r'))
        s.pop_back();
}

} // namespace

// Fills the array with built-ins first, then the roles from files. Each role holds its own heap
// prompt, so the caller must pass the array and the count to subagent_roles_free.
int subagent_roles_load(const char *workspace, Role *roles, int n)
{
    if (!roles || n <= 0)
        return 0;
    int count = 0;
    for (int i = 0; i < kBuiltinCount && count < n; i++) {
        Role &r = roles[count];
        memset(&r, 0, sizeof r);
        ftext_copy(r.name, sizeof r.name, kBuiltins[i].name);
        ftext_copy(r.description, sizeof r.description, kBuiltins[i].description);
        ftext_copy(r.source, sizeof r.source, "builtin");
        r.read_only = kBuiltins[i].read_only;
        // Copied even though the text is constant, so that the prompt of every role can be freed
        // alike.
        r.prompt = strdup(kBuiltins[i].prompt);
        if (!r.prompt)
            return count;
        count++;
    }
    // Slots below this number hold built-ins, which role files may take over in place.
    int builtins = count;
    // The workspace comes first, so its role wins over a user's role of the same name.
    std::vector<std::pair<std::string, std::string>> dirs;
    if (workspace && *workspace)
        dirs.push_back({std::string(workspace) + "/.agent/agents", "workspace"});
    char cfg[4096];
    if (plat_config_dir(cfg, sizeof cfg) == 0)
        dirs.push_back({std::string(cfg) + "/agents", "user"});
    // Each built-in can be taken over once, so a user's file does not undo what a workspace file
    // has replaced.
    bool replaced[kBuiltinCount] = {};
    for (const auto &d : dirs) {
        for (const std::string &file : role_files(d.first)) {
            // A workspace role is read only where it resolves inside the
            // workspace: a planted link must not make a file from elsewhere
            // the prompt that goes to the model.
            std::string path = d.first + "/" + file;
            char real[4096];
            if (d.second == "workspace") {
                if (plat_resolve_in_workspace(workspace, path.c_str(), real, sizeof real) != 0)
                    continue;
                path = real;
            }
            Role r;
            // The fallback name comes from the directory entry, so a link counts under its own
            // name and not its target's.
            if (!read_role_file(path, file, d.second.c_str(), &r))
                continue;
            int same = -1;
            for (int i = 0; i < count && same < 0; i++)
                if (strcmp(roles[i].name, r.name) == 0)
                    same = i;
            if (same >= 0 && same < builtins && !replaced[same]) {
                // The file takes the built-in's place, read-only flag included.
                free(roles[same].prompt);
                // A plain copy that hands r's prompt over to the array, which is why the old one
                // is freed first and r's is not.
                roles[same] = r;
                replaced[same] = true;
                continue;
            }
            // Tested after the takeover above, so a built-in can still be replaced when the array
            // is full. A role that is not kept gives up its prompt here.
            if (same >= 0 || count >= n) {
                free(r.prompt);
                continue;
            }
            roles[count++] = r;
        }
    }
    // Only the added roles are sorted; the built-ins keep their places at the front.
    std::sort(roles + builtins, roles + count, [](const Role &a, const Role &b) { return strcmp(a.name, b.name) < 0; });
    return count;
}

void subagent_roles_free(Role *roles, int n)
{
    if (!roles)
        return;
    for (int i = 0; i < n; i++) {
        free(roles[i].prompt);
        // Cleared so that a second call finds nothing left to free. The array itself stays with
        // the caller.
        roles[i].prompt = nullptr;
    }
}

char *subagent_prompt_section(const char *workspace)
{
    RoleList roles;
    if (!roles.load(workspace))
        return nullptr;
    StrBuf sb = {};
    int rc = sb_append_str(&sb, "\nSub-agents (task tool, agent=<name>; default general):\n");
    // Tested before each line, so the section can pass the limit by the length of one line.
    for (int i = 0; i < roles.count && sb.len < kSectionMax; i++) {
        const Role &r = roles.items[i];
        size_t d = strlen(r.description);
        int keep = static_cast<int>(d > 200 ? utf8_complete_len(r.description, 200) : d);
        rc |= sb_appendf(&sb, "- %s%s: %.*s\n", r.name, r.read_only ? " (read-only)" : "", keep, r.description);
    }
    if (rc != 0) {
        sb_free(&sb);
        return nullptr;
    }
    return sb_detach(&sb);
}

int subagent_register_tool(const AgentConfig *cfg)
{
    // Done before the early return below, so a later call with another configuration updates the
    // workspace although the tool is already there.
    if (cfg && cfg->workspace[0]) {
        std::lock_guard<std::mutex> lock(workspace_mu);
        ftext_copy(remembered_workspace, sizeof remembered_workspace, cfg->workspace);
    }
    if (tool_find("task"))
        return 0;
    RoleList roles;
    if (!roles.load(cfg ? cfg->workspace : nullptr))
        return -1;
    // The names in the schema are those found at registration. task_tool loads the roles afresh,
    // so a file added later works although it is not named here.
    std::string names;
    for (int i = 0; i < roles.count; i++) {
        if (i)
            names += ", ";
        names += roles.items[i].name;
    }
    if (names.empty())
        names = "general";
    StrBuf schema = {};
    if (sb_appendf(&schema,
                   "{\"type\":\"object\",\"properties\":{\"description\":{\"type\":\"string\",\"description\":\"3-6 "
                   "word summary shown to the user\"},\"prompt\":{\"type\":\"string\",\"description\":\"the complete "
                   "task: goal, context, constraints and what to report back\"},\"agent\":{\"type\":\"string\","
                   "\"description\":\"one of: %s (default general)\"}},\"required\":[\"description\",\"prompt\"]}",
                   names.c_str()) != 0) {
        sb_free(&schema);
        return -1;
    }
    ToolDef def = {};
    def.name = "task";
    def.description = kToolDescription;
    def.kind = TOOL_KIND_ASK;
    def.schema_json = schema.data;
    def.handler = task_tool;
    def.owner = "builtin:task";
    def.parallel_safe = subagent_call_readonly;
    int rc = tool_register(&def);
    sb_free(&schema);
    return rc;
}

int subagent_call_readonly(const ToolCall *call, void *)
{
    const char *agent = tool_call_arg(call, "agent");
    // No name means general, as in task_tool. Both are answered with 0 without loading the roles.
    if (!agent || !*agent || strcmp(agent, "general") == 0)
        return 0;
    // Role files may replace explore and plan with roles that write, so the
    // files decide for every name.
    RoleList roles;
    std::string ws = workspace_copy();
    if (!roles.load(ws.c_str()))
        return 0;
    const Role *r = roles.find(agent);
    // An unknown role counts as one that writes, like a failed load above, so in doubt the call is
    // not run in parallel.
    return r && r->read_only ? 1 : 0;
}

int task_tool(const ToolEnv *env, const ToolCall *call, ToolResult *result)
{
    if (!result)
        return -1;
    Agent *parent = env ? env->agent : nullptr;
    if (!parent)
        return tool_result_set(result, "error: task needs a running agent", 1);
    const AgentConfig *pc = &parent->config;
    // The child's depth is set to the parent's plus one below, so only an agent at depth 0 gets
    // past this and nesting ends after one level.
    if (pc->subagent_depth > 0)
        return tool_result_set(result, "error: a sub-agent cannot start sub-agents; do the work yourself", 1);
    const char *prompt = tool_call_arg(call, "prompt");
    if (!call || call->argc == 0 || !prompt || !*prompt)
        return tool_result_set(result, "error: prompt is required", 1);
    const char *role_name = tool_call_arg(call, "agent");
    if (!role_name || !*role_name)
        role_name = "general";

    // Must live until the child is done, since cfg->role_prompt will point into it.
    RoleList roles;
    if (!roles.load(pc->workspace))
        return tool_result_set(result, "error: out of memory", 1);
    const Role *role = roles.find(role_name);
    if (!role) {
        std::string text = "error: no agent named \"" + std::string(role_name) + "\" (available:";
        for (int i = 0; i < roles.count; i++)
            text += std::string(i ? ", " : " ") + roles.items[i].name;
        text += ")";
        return tool_result_set(result, text.c_str(), 1);
    }
    const char *desc = tool_call_arg(call, "description");
    if (!desc || !*desc)
        desc = role->name;

    char session[256], turn_id[64];
    agent_session_name(parent, session, sizeof session);
    turn_id[0] = '\0';
    snprintf(turn_id, sizeof turn_id, "%s", parent->turn_id);
    char dir[4096], transcript[4096];
    // The path serves for naming the transcript, the descriptor for creating files in the folder.
    UniqueFd runs(runs_dir(pc->workspace, session, dir, sizeof dir) == 0 ? open_runs_dir(pc->workspace, session) : -1);
    const int dirfd = runs.get();
    // Reserved before the configuration is filled, as the transcript's path goes into it.
    int n = dirfd >= 0 ? reserve_run(dirfd, dir, transcript, sizeof transcript) : -1;
    if (n < 0)
        return tool_result_set(result, "error: cannot create the sub-agent transcript", 1);

    std::unique_ptr<AgentConfig> cfg(new (std::nothrow) AgentConfig());
    std::unique_ptr<SubagentTask> task(new (std::nothrow) SubagentTask());
    if (!cfg || !task)
        return tool_result_set(result, "error: out of memory", 1);
    // The child starts with the parent's settings; what follows changes only where it has to
    // differ.
    agent_config_copy(pc, cfg.get());
    cfg->subagent_depth = pc->subagent_depth + 1;
    // Reads plan_mode from the copy, so it must come before the next line clears it. A parent in
    // plan mode thus gets a child that is read-only but not itself planning.
    cfg->read_only = role->read_only || cfg->plan_mode ? 1 : 0;
    cfg->plan_mode = 0;
    ftext_copy(cfg->allowed_tools, sizeof cfg->allowed_tools, role->tools);
    tool_set_disabled(cfg.get(), "ask_user", 1);
    cfg->role_prompt = role->prompt;
    // An empty model, like a max_steps of 0 below, leaves the parent's value in force.
    if (role->model[0])
        ftext_copy(cfg->model, sizeof cfg->model, role->model);
    if (role->max_steps > 0)
        cfg->max_steps = role->max_steps;
    ftext_copy(cfg->session_file, sizeof cfg->session_file, transcript);
    ftext_copy(cfg->session_label, sizeof cfg->session_label, session);
    ftext_copy(cfg->turn_id, sizeof cfg->turn_id, turn_id);

    // May be NULL; the forwarders test it before each use.
    task->parent = env->callbacks;
    task->call = call;
    ftext_copy(task->role, sizeof task->role, role->name);
    ftext_copy(task->workspace, sizeof task->workspace, pc->workspace);
    task->parent_cancel = plat_get_cancel_flag();
    AgentCallbacks cbs = {};
    cbs.on_tool = subagent_on_tool;
    cbs.on_confirm = subagent_on_confirm;
    cbs.user = task.get();

    Agent *child = agent_create(cfg.get());
    if (!child)
        return tool_result_set(result, "error: cannot start the sub-agent", 1);
    task->child = child;
    // Written only once the child exists. If the process ends during the turn, the file goes on
    // saying "running", since the final state is written at the end.
    write_status(dirfd, n, role->name, desc, "running", 0, 0, 0);
    if (task->parent && task->parent->on_tool) {
        char detail[128];
        snprintf(detail, sizeof detail, "%s · starting", role->name);
        std::lock_guard<std::mutex> lock(progress_mu);
        task->parent->on_tool("progress", reinterpret_cast<const StepCall *>(call), detail, task->parent->user);
    }

    std::thread ticker;
    bool ticking = false;
    // std::thread throws when the system cannot start one. The turn then runs without a ticker,
    // and ticking keeps join from being called on an empty thread, which would throw too.
    try {
        ticker = std::thread(subagent_ticker, task.get());
        ticking = true;
    } catch (...) {
    }
    double t0 = plat_now_ms();
    char err[512] = "";
    int rc = agent_run_turn(child, prompt, &cbs, err, sizeof err);
    double ms = plat_now_ms() - t0;
    // Has to come before the join, since the ticker loops until it sees this. Both must precede
    // agent_free, as the ticker may still be using the child.
    task->finished.store(1);
    if (ticking)
        ticker.join();

    // Matters only when rc is not 0: a turn that ended well counts as done even if a cancel came
    // in late.
    bool cancelled = task->parent_cancel && __atomic_load_n(task->parent_cancel, __ATOMIC_SEQ_CST);
    int steps = 0;
    std::string report;
    // Transcript and token count belong to the child, so they are read before it is freed.
    read_outcome(child, &steps, &report);
    int tokens = agent_prompt_tokens(child);

    std::string text;
    // A report found before the failure is added after the error, so partial work is not lost.
    if (rc != 0) {
        text = std::string("error: sub-agent ") + (cancelled ? "cancelled" : "failed") + ": " +
               (err[0] ? err : "unknown error") + "\n" + report;
    } else {
        size_t lead = report.find_first_not_of(" \n");
        text = lead == std::string::npos
                   ? "(the sub-agent ended without a final report; its transcript has the details)"
                   : report.substr(lead);
    }
    // The footer brings its own blank line, so trailing newlines of the report would only widen
    // the gap.
    trim_end(text);
    char tok[32] = "";
    // 12345 tokens show as "12.3k tokens"; without a count this part of the footer stays empty.
    if (tokens > 0)
        snprintf(tok, sizeof tok, " · %.1fk tokens", tokens / 1000.0);
    char footer[512];
    snprintf(footer, sizeof footer, "\n\n[task %s · %d step%s · %d tool call%s · %.1f s%s · transcript "
                                    ".agent/sessions/%s/sub-%d.jsonl]",
             role->name, steps, steps == 1 ? "" : "s", task->tool_calls, task->tool_calls == 1 ? "" : "s", ms / 1000.0,
             tok, session, n);
    text += footer;

    // Replaces the "running" record under the same number, now with the final counts and the time
    // taken.
    write_status(dirfd, n, role->name, desc, rc == 0 ? "done" : cancelled ? "cancelled" : "error", steps,
                 task->tool_calls, ms);
    agent_free(child);
    // Puts back the flag that was current before the child ran, for the rest of the parent's turn.
    plat_set_cancel_flag(task->parent_cancel);
    // 0 for a turn that succeeded, 130 for one that was cancelled, 1 for other failures.
    int code = rc == 0 ? 0 : cancelled ? 130 : 1;
    return tool_result_set(result, text.c_str(), code);
}

int subagent_list_runs(const char *workspace, const char *session, SubagentRun *runs, int cap)
{
    if (!runs || cap <= 0)
        return 0;
    char dir[4096];
    if (runs_dir(workspace, session, dir, sizeof dir) != 0)
        return 0;
    DirIter *it = plat_dir_open(dir);
    if (!it)
        return 0;
    std::vector<std::pair<int, std::string>> files;
    while (const DirEntry *e = plat_dir_next(it)) {
        int n = run_number(e->name, ".json");
        if (n >= 0)
            files.push_back({n, e->name});
    }
    plat_dir_close(it);
    int count = 0;
    for (const auto &f : files) {
        if (count >= cap)
            break;
        char path[4096];
        if (plat_path_join(path, sizeof path, dir, f.second.c_str()) != 0)
            continue;
        size_t len = 0;
        char *text = fs_read_all(path, &len, kStatusFileMax);
        if (!text)
            continue;
        JsonPtr obj(cJSON_ParseWithLength(text, len));
        free(text);
        // Also catches text that does not parse: obj is then NULL, which is not an object either.
        if (!cJSON_IsObject(obj.get()))
            continue;
        SubagentRun &r = runs[count];
        memset(&r, 0, sizeof r);
        // The name comes from the file's number, not from anything written inside the file.
        snprintf(r.name, sizeof r.name, "sub-%d", f.first);
        // The file lies in the workspace, where anything may have written
        // it: texts are cut whole, counts kept to what a count can be.
        auto str = [&](const char *key, char *out, size_t out_cap) {
            const cJSON *v = cJSON_GetObjectItemCaseSensitive(obj.get(), key);
            // A missing key or a value of another type reads as an empty text.
            const char *text = cJSON_IsString(v) ? v->valuestring : "";
            size_t n = strlen(text);
            if (n >= out_cap)
                n = utf8_complete_len(text, out_cap - 1);
            memcpy(out, text, n);
            out[n] = '\0';
        };
        auto num = [&](const char *key) {
            const cJSON *v = cJSON_GetObjectItemCaseSensitive(obj.get(), key);
            return cJSON_IsNumber(v) ? v->valuedouble : 0.0;
        };
        auto count_of = [&](const char *key) {
            double v = num(key);
            // Values below 1, and NaN, fail the comparison and give 0. Large ones stop at
            // 2147483647, as converting a double outside the range of int32_t is undefined.
            return v >= 1.0 ? static_cast<int32_t>(std::min(v, 2147483647.0)) : 0;
        };
        str("role", r.role, sizeof r.role);
        str("description", r.description, sizeof r.description);
        str("status", r.status, sizeof r.status);
        r.steps = count_of("steps");
        r.tool_calls = count_of("tools");
        r.ms = num("ms");
        FileStat st;
        // If this fails, mtime keeps the 0 from the memset above.
        if (plat_stat(path, &st) == 0)
            r.mtime = static_cast<int64_t>(st.mtime);
        count++;
    }
    // Ordered by number, so sub-2 comes before sub-10, which a comparison of the texts would turn
    // round. The suffix is empty because these names carry no extension.
    std::sort(runs, runs + count, [](const SubagentRun &a, const SubagentRun &b) {
        return run_number(a.name, "") < run_number(b.name, "");
    });
    return count;
}

// Only builds the path: "sub-3" gives sub-3.jsonl in the session's folder. Whether such a file
// exists is left to the caller to find out.
int subagent_transcript_path(const char *workspace, const char *session, const char *run, char *buf, size_t cap)
{
    if (!buf || cap == 0 || !run || !*run || has_slash(run))
        return -1;
    char dir[4096];
    if (runs_dir(workspace, session, dir, sizeof dir) != 0)
        return -1;
    std::string file = std::string(run) + ".jsonl";
    return plat_path_join(buf, cap, dir, file.c_str());
}
