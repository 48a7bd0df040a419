/*
 * Builds the text that tells the model about itself and its situation, and keeps that text in step
 * with the transcript. Prompt wording comes from an embedded file split into named sections, which
 * the full or minimal builder joins according to the offered tools and the call protocol. A
 * rebuilt system message stores a snapshot of approval, branch, day and notes hash in its JSON
 * meta; later changes are found by comparing a fresh snapshot with the newest stored one, and go
 * out as a user message that carries the new snapshot. Load the project notes before building or
 * comparing, because both use the copy held by the agent. The table of registered sections is
 * shared between threads under its own mutex, and transcript reads happen under the transcript
 * lock.
 */
#include "engine/prompt.h"
#include "foundation/files.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/agent.h"
#include "engine/ctl.h"
#include "foundation/fixed_text.h"
#include "engine/request.h"
#include "engine/transcript.h"
#include "engine/xml_calls.h"
#include "foundation/console.h"
#include "foundation/embedded.h"
#include "foundation/sandbox.h"
#include "foundation/strbuf.h"
#include "foundation/text.h"
#include "foundation/thread.h"
#include "foundation/utf8.h"
#include "tools/registry.h"
#include "foundation/safe_files.h"

namespace {

// In bytes. Limits both what is read from the notes file and what is quoted in a prompt or a
// change note.
constexpr size_t NOTES_MAX = 16384;

constexpr int SECTION_HOOKS_MAX = 8;

// The tool name is the key of an entry and has room for 63 bytes and the terminator;
// prompt_register_section refuses longer names instead of cutting them, so two long names cannot
// collapse into one key.
struct SectionHook {
    char tool[64];
    PromptSectionFn fn;
};

// Guards the table and its count together. Entries are added or get a new function but are never
// removed, so the order of first registration stays stable.
std::mutex section_hooks_mu;
SectionHook section_hooks[SECTION_HOOKS_MAX];
int section_hook_count = 0;

// The sections of data/system_prompt.txt: "[[name]]" lines start them; a
// section's text ends before the line feed that precedes the next header.
const std::unordered_map<std::string_view, std::string_view> &prompt_sections()
{
    // Filled once, then only read, so lookups need no lock. Keys and values are views into the
    // embedded bytes, not copies, so those bytes must stay in place for the life of the process.
    // If the file is not embedded the map stays empty and every section reads as empty text.
    static std::unordered_map<std::string_view, std::string_view> map;
    static std::once_flag once;
    std::call_once(once, [] {
        size_t len = 0;
        const char *data = embedded_file("data/system_prompt.txt", &len);
        if (!data)
            return;
        std::string_view all(data, len);
        size_t pos = 0;
        std::string_view name;
        size_t text_start = std::string_view::npos;
        // Ends the section that is open, if there is one; text before the first header is dropped
        // because text_start is still npos. One line feed is removed: in "[[a]]\nhi\n\n[[b]]"
        // section a starts at 6, the next header is at 10, and the stored text is "hi\n". To end a
        // section with a line feed, the file therefore needs a blank line before the next header.
        auto close = [&](size_t end) {
            if (text_start == std::string_view::npos)
                return;
            if (end > text_start && all[end - 1] == '\n')
                end--;
            // emplace keeps the existing entry, so when a name occurs twice the first section
            // wins.
            map.emplace(name, all.substr(text_start, end - text_start));
        };
        while (pos < len) {
            size_t eol = all.find('\n', pos);
            size_t line_end = eol == std::string_view::npos ? len : eol;
            std::string_view line = all.substr(pos, line_end - pos);
            // The size test leaves out "[[]]", which would give an empty name. The brackets must
            // be the first and last characters of the line, so a trailing space or a CR turns a
            // header into ordinary text.
            if (line.size() > 4 && line.starts_with("[[") && line.ends_with("]]")) {
                close(pos);
                name = line.substr(2, line.size() - 4);
                text_start = eol == std::string_view::npos ? len : eol + 1;
            }
            pos = eol == std::string_view::npos ? len : eol + 1;
        }
        close(len);
    });
    return map;
}

// An unknown name gives an empty view, so a misspelled section name adds nothing to the prompt and
// raises no error.
std::string_view section(std::string_view name)
{
    const auto &map = prompt_sections();
    auto it = map.find(name);
    return it == map.end() ? std::string_view() : it->second;
}

// Appends a section with each "%s" replaced by the next value ("" when the
// values run out) and "%%" by "%".
int append_section(StrBuf *sb, std::string_view name, std::initializer_list<const char *> values = {})
{
    // Text is copied in runs: run marks the first byte not yet written, and a run is flushed only
    // when a placeholder is met. With "a %s b%%" and the value "x", the pieces are "a ", "x", " b"
    // and "%", giving "a x b%". A "%" before another character, or at the very end, stays as it
    // is. Inserted values are not scanned again, so a "%s" inside a value is harmless.
    std::string_view text = section(name);
    const char *const *next = values.begin();
    int rc = 0;
    size_t run = 0;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '%' || i + 1 >= text.size())
            continue;
        char c = text[i + 1];
        if (c != 's' && c != '%')
            continue;
        rc |= sb_append(sb, text.data() + run, i - run);
        if (c == '%') {
            rc |= sb_append(sb, "%", 1);
        } else if (next != values.end()) {
            // A null value prints as nothing but still uses up its place, so the values after it
            // keep their positions.
            rc |= sb_append_str(sb, *next ? *next : "");
            next++;
        }
        i++;
        run = i + 1;
    }
    rc |= sb_append(sb, text.data() + run, text.size() - run);
    return rc;
}

bool offered(const AgentConfig *cfg, const char *name)
{
    return tool_is_enabled(cfg, tool_find(name)) != 0;
}

// Takes ownership of text and frees it even when the append fails. NULL counts as nothing to add,
// not as an error, which lets a section function decline by returning NULL.
int append_owned(StrBuf *sb, char *text)
{
    if (!text)
        return 0;
    int rc = sb_append_str(sb, text);
    free(text);
    return rc;
}

// The sections registered from above the engine, each while its tool is
// offered. Copied out first so a section may take its time unlocked.
int append_registered_sections(StrBuf *sb, const AgentConfig *cfg)
{
    // The callbacks run on this copy without the mutex held, so one of them could call
    // prompt_register_section without deadlocking. A registration made in the meantime shows up in
    // the next prompt.
    SectionHook list[SECTION_HOOKS_MAX];
    int n = 0;
    {
        std::lock_guard<std::mutex> lock(section_hooks_mu);
        n = section_hook_count;
        for (int i = 0; i < n; i++)
            list[i] = section_hooks[i];
    }
    int rc = 0;
    for (int i = 0; i < n; i++)
        if (offered(cfg, list[i].tool))
            rc |= append_owned(sb, list[i].fn(cfg->workspace));
    return rc;
}

// The notes, at most 16 KiB without splitting a character, and a line feed.
int append_notes_text(StrBuf *sb, const char *notes)
{
    size_t len = strlen(notes);
    // Cutting at exactly NOTES_MAX could leave half of a multi-byte character, so the length is
    // moved back to the last complete one.
    if (len > NOTES_MAX)
        len = utf8_complete_len(notes, NOTES_MAX);
    int rc = sb_append(sb, notes, len);
    rc |= sb_append(sb, "\n", 1);
    return rc;
}

int append_notes(StrBuf *sb, const char *notes, const char *notes_file)
{
    if (!notes || !*notes)
        return 0;
    int rc = append_section(sb, "notes", {notes_file && *notes_file ? notes_file : "AGENTS.md"});
    rc |= append_notes_text(sb, notes);
    return rc;
}

// Adds the call syntax for the text protocols; any other protocol falls to the default and adds
// nothing. The numeric rule goes only with the two CTL forms, and only the full prompt asks for
// it.
int append_protocol_text(StrBuf *sb, uint32_t protocol, bool numeric_rule)
{
    int rc = 0;
    switch (protocol) {
    case PROTO_CTL_HEREDOC:
        rc |= sb_append_str(sb, CTL_PROMPT_HEREDOC);
        if (numeric_rule)
            rc |= sb_append_str(sb, CTL_PROMPT_NUMERIC_RULE);
        break;
    case PROTO_XML:
        rc |= sb_append_str(sb, XMLCALL_PROMPT);
        break;
    case PROTO_CTL:
        rc |= sb_append_str(sb, CTL_PROMPT_COUNTED);
        if (numeric_rule)
            rc |= sb_append_str(sb, CTL_PROMPT_NUMERIC_RULE);
        break;
    default:
        break;
    }
    return rc;
}

// The order of the appends is the order the model reads. Advice that concerns a tool is added only
// when that tool is offered, so the prompt does not point to tools the model cannot call. Failures
// are gathered in rc and the building goes on; prompt_build_system discards the result if rc is
// not 0.
int build_full(StrBuf *sb, const AgentConfig *cfg, uint32_t protocol, const char *notes, const char *notes_file)
{
    int rc = append_section(sb, "full.opening");
    if (agent_protocol_is_text(protocol))
        rc |= append_owned(sb, tool_list_prompt(cfg));
    else
        rc |= append_section(sb, "full.native");

    rc |= append_section(sb, "full.workflow");
    // Builds a bracketed list that closes only if it was opened: with glob and grep offered it
    // reads " (glob, grep)", with none of the three nothing is added.
    const char *finders[] = {"list_dir", "glob", "grep"};
    int shown = 0;
    for (const char *name : finders) {
        if (!offered(cfg, name))
            continue;
        rc |= sb_append_str(sb, shown ? ", " : " (");
        rc |= sb_append_str(sb, name);
        shown++;
    }
    if (shown)
        rc |= sb_append_str(sb, ")");
    if (offered(cfg, "read_file"))
        rc |= append_section(sb, "full.read_slices");
    rc |= append_section(sb, "full.make_change");

    bool any_edit = false;
    // Each pair is a tool and the section describing it. The first one offered is introduced by ":
    // " and later ones by ", ", and the full stop follows in any case. These sections are joined
    // within a sentence, which works because the parser drops the line feed before the next
    // header.
    const char *editors[][2] = {
        {"edit_file", "full.edit_file"}, {"apply_patch", "full.apply_patch"}, {"write_file", "full.write_file"}};
    for (const auto &e : editors) {
        if (!offered(cfg, e[0]))
            continue;
        rc |= sb_append_str(sb, any_edit ? ", " : ": ");
        rc |= append_section(sb, e[1]);
        any_edit = true;
    }
    rc |= sb_append_str(sb, ".\n");

    bool shell = offered(cfg, "run_shell");
    if (shell)
        rc |= append_section(sb, "full.verify");
    if (offered(cfg, "todo_write"))
        rc |= append_section(sb, "full.todo");
    if (offered(cfg, "ask_user"))
        rc |= append_section(sb, "full.ask");
    rc |= append_section(sb, "full.finish");

    rc |= append_section(sb, "full.tool_use");
    // This section needs the shell and at least one of the search tools; with only one side
    // offered it is left out.
    if (shell && (offered(cfg, "grep") || offered(cfg, "glob")))
        rc |= append_section(sb, "full.tool_use_files");
    rc |= append_section(sb, "full.tool_use_parallel");
    if (offered(cfg, "read_file"))
        rc |= append_section(sb, "full.tool_use_read");
    rc |= append_section(sb, "full.tool_use_failures");

    rc |= append_section(sb, "full.safety");
    if (shell)
        rc |= append_section(sb, "full.safety_sandbox");

    rc |= append_protocol_text(sb, protocol, true);
    rc |= append_registered_sections(sb, cfg);
    rc |= append_notes(sb, notes, notes_file);
    rc |= prompt_environment(sb, cfg);

    if (cfg->subagent_depth > 0) {
        rc |= append_section(sb, "subagent");
        if (cfg->role_prompt && *cfg->role_prompt) {
            rc |= append_section(sb, "subagent.role");
            rc |= sb_append_str(sb, cfg->role_prompt);
            rc |= sb_append_str(sb, "\n");
        }
    }
    // Not reached for text from prompt_build_system_stable, which clears plan_mode in its copy of
    // the configuration. It applies when prompt_build_system is given a configuration with plan
    // mode on. The relaxed atomic load is there because the flag may change in another thread.
    if (__atomic_load_n(&cfg->plan_mode, __ATOMIC_RELAXED))
        rc |= append_section(sb, "plan_mode");
    return rc;
}

// Unlike build_full this accepts a null cfg, hence the test before plan_mode is read. It adds no
// environment block, no registered sections and no subagent text.
int build_minimal(StrBuf *sb, const AgentConfig *cfg, uint32_t protocol, const char *notes, const char *notes_file)
{
    int rc = append_section(sb, "minimal.opening");
    if (agent_protocol_is_text(protocol)) {
        rc |= append_section(sb, "minimal.tools");
        rc |= append_protocol_text(sb, protocol, false);
    } else {
        rc |= append_section(sb, "minimal.native");
        rc |= append_section(sb, "minimal.tools");
    }
    rc |= append_notes(sb, notes, notes_file);
    if (cfg && __atomic_load_n(&cfg->plan_mode, __ATOMIC_RELAXED))
        rc |= append_section(sb, "plan_mode");
    return rc;
}

// Writes ten characters such as a four-digit year, month and day joined by hyphens, or an empty
// string if the conversion fails, so callers can compare and print the result without checking an
// error.
void local_day(char *out, size_t cap)
{
    time_t now = time(nullptr);
    struct tm tm {};
    if (plat_localtime(&now, &tm) != 0 || strftime(out, cap, "%Y-%m-%d", &tm) == 0)
        snprintf(out, cap, "%s", "");
}

// The first line of a file, CR and LF removed, at most cap - 1 bytes.
int read_first_line(const char *path, char *out, size_t cap)
{
    out[0] = '\0';
    // O_NONBLOCK keeps open from waiting for a writer when the path is a FIFO; the type of the
    // file is checked only once it is open, on the descriptor itself.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    if (plat_fd_regular_or_close(fd, &st) != 0)
        return -1;
    ssize_t n = read(fd, out, cap - 1);
    close(fd);
    if (n < 0)
        return -1;
    out[n] = '\0';
    out[strcspn(out, "\r\n")] = '\0';
    return 0;
}

} // namespace

int prompt_register_section(const char *tool, PromptSectionFn fn)
{
    // The size test includes the terminator: 63 bytes fit, 64 are refused.
    if (!tool || !fn || strlen(tool) >= sizeof section_hooks[0].tool)
        return -1;
    std::lock_guard<std::mutex> lock(section_hooks_mu);
    // Looked up before the capacity test, so replacing the function of a known tool still works
    // when the table is full.
    for (int i = 0; i < section_hook_count; i++) {
        if (strcmp(section_hooks[i].tool, tool) == 0) {
            section_hooks[i].fn = fn;
            return 0;
        }
    }
    if (section_hook_count == SECTION_HOOKS_MAX)
        return -1;
    SectionHook &h = section_hooks[section_hook_count];
    ftext_copy(h.tool, sizeof h.tool, tool);
    h.fn = fn;
    section_hook_count++;
    return 0;
}

const char *prompt_approval_text(const AgentConfig *cfg)
{
    // A front end may switch the mode while a turn reads it.
    int32_t mode = cfg ? __atomic_load_n(&cfg->approval, __ATOMIC_RELAXED) : 0;
    // auto_approve overrides the mode: with APPROVAL_ASK and auto_approve set the answer is the
    // yolo text. A null cfg, or a mode that is neither ask nor auto, ends there too. The mode is
    // loaded once, so both comparisons see the same value. The wording is also what the snapshots
    // store and compare, so changing it makes older transcripts report an approval change.
    if (cfg && !__atomic_load_n(&cfg->auto_approve, __ATOMIC_RELAXED)) {
        if (mode == APPROVAL_ASK)
            return "ask (the user confirms writes and commands)";
        if (mode == APPROVAL_AUTO)
            return "auto (edits run; risky commands need confirmation)";
    }
    return "yolo (no confirmations)";
}

int prompt_environment(StrBuf *sb, const AgentConfig *cfg)
{
    // Stands in for a null cfg, so the code below can read the workspace and the flags without
    // further tests.
    static const AgentConfig empty{};
    if (!cfg)
        cfg = &empty;
    char os[256];
    if (plat_os_version(os, sizeof os) < 0)
        os[0] = '\0';
    StrBuf os_text{};
    // The system text is rendered from its own section first and then passed as one value to the
    // main section. It is held in a fixed buffer, so at most 255 bytes of it are used.
    int rc = append_section(&os_text, "environment.os", {os});
    char os_cut[256];
    snprintf(os_cut, sizeof os_cut, "%s", os_text.data ? os_text.data : "");
    sb_free(&os_text);

    char day[16];
    local_day(day, sizeof day);
    char branch[128];
    bool git = git_branch_name(cfg->workspace[0] ? cfg->workspace : ".", branch) == 0;
    // The last three values form one bracket: on branch main they read " (git: main)", and without
    // a branch, where branch is empty, " (not a git repo)". The order of the values must match the
    // order of the placeholders in the section.
    rc |= append_section(sb, "environment",
                         {os_cut, day, cfg->workspace[0] ? cfg->workspace : ".", git ? " (git: " : " (not a git repo",
                          branch, ")"});
    if (offered(cfg, "run_shell"))
        rc |= append_section(sb, "environment.approval_sandbox",
                             {prompt_approval_text(cfg), sandbox_kind_name(sandbox_kind())});
    else
        rc |= append_section(sb, "environment.approval", {prompt_approval_text(cfg)});
    return rc ? -1 : 0;
}

char *prompt_build_system(const AgentConfig *cfg, uint32_t protocol, const char *notes, const char *notes_file)
{
    StrBuf sb{};
    int rc;
    // A null cfg selects the minimal prompt, so build_full can rely on having one.
    if (cfg && cfg->tool_profile != TOOL_PROFILE_MINIMAL)
        rc = build_full(&sb, cfg, protocol, notes, notes_file);
    else
        rc = build_minimal(&sb, cfg, protocol, notes, notes_file);
    // A partly built prompt is never handed out: any failed append frees the buffer and gives
    // NULL.
    if (rc != 0) {
        sb_free(&sb);
        return nullptr;
    }
    return sb_detach(&sb);
}

int git_branch_name(const char *dir, char *out)
{
    out[0] = '\0';
    char cur[4096];
    snprintf(cur, sizeof cur, "%s", dir && *dir ? dir : ".");
    // Looks for ".git" in cur and then cuts the last path component to climb. From "/a/b" it tries
    // "/a/b/.git" and "/a/.git" and stops, since the only slash left is the leading one; the root
    // itself is not tried. A path without a slash, such as ".", is tried once. The first ".git"
    // found decides the result: if its HEAD cannot be used, the search does not go on to the
    // parents.
    for (int level = 0; level < 8; level++) {
        char entry[4200];
        snprintf(entry, sizeof entry, "%s/.git", cur);
        struct stat st {};
        if (stat(entry, &st) == 0) {
            char head[4200];
            if (S_ISDIR(st.st_mode)) {
                snprintf(head, sizeof head, "%s/.git/HEAD", cur);
            } else {
                // In linked worktrees and submodules ".git" is a file that names the real
                // directory. A relative target is taken from the directory holding that file:
                // "gitdir: ../r/x" found in "/w/t" leads to "/w/t/../r/x/HEAD".
                char line[512];
                if (read_first_line(entry, line, sizeof line) != 0 || strncmp(line, "gitdir: ", 8) != 0)
                    return -1;
                const char *gitdir = line + 8;
                char joined[4100];
                if (gitdir[0] == '/')
                    snprintf(joined, sizeof joined, "%s", gitdir);
                else
                    snprintf(joined, sizeof joined, "%.2000s/%.2000s", cur, gitdir);
                snprintf(head, sizeof head, "%s/HEAD", joined);
            }
            char line[512];
            if (read_first_line(head, line, sizeof line) != 0)
                return -1;
            // The prefix is 16 characters and the rest is the name, slashes included: "ref:
            // refs/heads/fix/a" gives "fix/a". The name is cut to 100 bytes, which fits the 128
            // that callers must provide. The other form needs at least 12 characters, so the
            // shortened id is always complete.
            if (strncmp(line, "ref: refs/heads/", 16) == 0)
                snprintf(out, 128, "%.100s", line + 16);
            else if (strlen(line) > 11)
                snprintf(out, 128, "detached at %.12s", line);
            return out[0] ? 0 : -1;
        }
        char *slash = strrchr(cur, '/');
        if (!slash || slash == cur)
            break;
        *slash = '\0';
    }
    return -1;
}

char *prompt_read_project_notes(const char *workspace, const char **file_name)
{
    if (file_name)
        *file_name = nullptr;
    static const char *const names[] = {"AGENTS.md", "KIV.md"};
    int fd = -1;
    const char *found = nullptr;
    // A name that cannot be opened or is not a regular file, such as a directory called AGENTS.md,
    // is passed over. The first regular file that opens ends the search, so an empty AGENTS.md
    // gives NULL even if KIV.md has text.
    for (const char *name : names) {
        char path[4200];
        snprintf(path, sizeof path, "%s/%s", workspace && *workspace ? workspace : ".", name);
        fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0)
            continue;
        struct stat st {};
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            found = name;
            break;
        }
        close(fd);
        fd = -1;
    }
    if (fd < 0)
        return nullptr;
    StrBuf raw{};
    // What was read before an error still counts.
    (void)safe_read_fd(fd, NOTES_MAX, &raw);
    close(fd);
    size_t bom = text_bom_len(raw.data, raw.len);
    char *notes = nullptr;
    if (raw.len > bom) {
        size_t out_len = 0;
        notes = utf8_sanitize(raw.data + bom, raw.len - bom, &out_len);
    }
    sb_free(&raw);
    // Empty text becomes NULL so that having no notes has a single form. file_name is set only
    // together with notes, which agent_load_project_notes relies on to keep the earlier name.
    if (notes && !*notes) {
        free(notes);
        notes = nullptr;
    }
    if (notes && file_name)
        *file_name = found;
    return notes;
}

void prompt_notes_hash(const char *notes, char out[24])
{
    out[0] = '\0';
    if (!notes || !*notes)
        return;
    // Sixteen hex digits and the terminator take 17 of the 24 bytes. The hash only serves to
    // notice that the notes changed, so the meta need not hold their text.
    uint64_t h = util_fnv1a64(UTIL_FNV_START, notes, strlen(notes));
    snprintf(out, 24, "%016llx", static_cast<unsigned long long>(h));
}

// ---- the agent's system message, notes and task list ----

namespace {

// The member names must match those in read_state, which parses this object back from the meta of
// a stored message.
cJSON *state_json(const ContextSnapshot *snap)
{
    cJSON *state = cJSON_CreateObject();
    if (!state)
        return nullptr;
    cJSON_AddNumberToObject(state, "plan", snap->plan);
    cJSON_AddStringToObject(state, "approval", snap->approval);
    cJSON_AddStringToObject(state, "branch", snap->branch);
    cJSON_AddStringToObject(state, "day", snap->day);
    cJSON_AddStringToObject(state, "notes", snap->notes);
    return state;
}

// Takes ownership of obj, which may be NULL, and returns text that the caller releases with free.
char *print_and_delete(cJSON *obj)
{
    char *text = obj ? cJSON_PrintUnformatted(obj) : nullptr;
    cJSON_Delete(obj);
    if (!text)
        return nullptr;
    // cJSON's allocator is malloc unless hooks are installed; copy to be sure.
    char *copy = strdup(text);
    cJSON_free(text);
    return copy;
}

// Because the note carries a full state, it becomes the baseline that the next
// agent_note_context_changes compares with.
char *note_meta(const ContextSnapshot *snap)
{
    cJSON *meta = cJSON_CreateObject();
    if (!meta)
        return nullptr;
    cJSON_AddStringToObject(meta, "kind", "note");
    if (cJSON *state = state_json(snap))
        cJSON_AddItemToObject(meta, "state", state);
    return print_and_delete(meta);
}

// The previous state: members that are missing count as 0 or empty.
void read_state(const cJSON *state, ContextSnapshot *out)
{
    *out = ContextSnapshot{};
    const cJSON *plan = cJSON_GetObjectItemCaseSensitive(state, "plan");
    if (cJSON_IsNumber(plan))
        out->plan = static_cast<int32_t>(plan->valuedouble);
    ftext_copy(out->approval, sizeof out->approval,
               cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(state, "approval")));
    ftext_copy(out->branch, sizeof out->branch,
               cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(state, "branch")));
    ftext_copy(out->day, sizeof out->day, cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(state, "day")));
    ftext_copy(out->notes, sizeof out->notes, cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(state, "notes")));
}

// True when the stored system message was built for the present protocol, tool profile and prompt
// layout. Missing or malformed meta counts as outdated. The state member is deliberately not
// compared, since changes there are reported by notes and must not cause a rewrite.
bool system_meta_current(const char *meta, const AgentConfig &cfg)
{
    cJSON *j = cJSON_Parse(meta);
    bool ok = false;
    if (cJSON_IsObject(j)) {
        const cJSON *pv = cJSON_GetObjectItemCaseSensitive(j, "pv");
        const char *proto = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(j, "protocol"));
        const cJSON *tools = cJSON_GetObjectItemCaseSensitive(j, "tools");
        // The 2 must equal the "pv" that agent_system_meta writes. Raise both together when stored
        // prompts should be rebuilt; raising one alone would make every check fail and rewrite the
        // message each time.
        ok = cJSON_IsNumber(pv) && pv->valuedouble == 2 && proto &&
             strcmp(proto, agent_protocol_name(cfg.protocol)) == 0 && cJSON_IsNumber(tools) &&
             tools->valuedouble == cfg.tool_profile;
    }
    cJSON_Delete(j);
    return ok;
}

void after_rewrite(Agent *agent)
{
    agent_drop_tools_json(agent);
    agent->window_start = 0;
    agent->rebased = 1;
}

const char *notes_file_name(const Agent *agent)
{
    return agent->project_notes_file[0] ? agent->project_notes_file : "AGENTS.md";
}

} // namespace

// The notes hash comes from the text held by the agent, not from disk, so an edited file is
// noticed only after agent_load_project_notes. The branch lookup's result can be ignored because
// it leaves the name empty on failure, which here means no branch.
void agent_snapshot_context(Agent *agent, ContextSnapshot *snap)
{
    *snap = ContextSnapshot{};
    if (!agent)
        return;
    const AgentConfig &cfg = agent->config;
    snap->plan = __atomic_load_n(&cfg.plan_mode, __ATOMIC_RELAXED) ? 1 : 0;
    ftext_copy(snap->approval, sizeof snap->approval, prompt_approval_text(&cfg));
    git_branch_name(cfg.workspace[0] ? cfg.workspace : ".", snap->branch);
    local_day(snap->day, sizeof snap->day);
    prompt_notes_hash(agent->project_notes, snap->notes);
}

// The state stored here is the baseline for the first change note after this system message.
char *agent_system_meta(const Agent *agent, const ContextSnapshot *snap)
{
    if (!agent || !snap)
        return nullptr;
    cJSON *meta = cJSON_CreateObject();
    if (!meta)
        return nullptr;
    cJSON_AddStringToObject(meta, "protocol", agent_protocol_name(agent->config.protocol));
    cJSON_AddNumberToObject(meta, "pv", 2);
    cJSON_AddNumberToObject(meta, "tools", agent->config.tool_profile);
    if (cJSON *state = state_json(snap))
        cJSON_AddItemToObject(meta, "state", state);
    return print_and_delete(meta);
}

char *prompt_build_system_stable(Agent *agent, ContextSnapshot *snap)
{
    if (!agent)
        return nullptr;
    // Plan mode is cleared in a copy, so the agent's live setting is not disturbed while the
    // prompt is built.
    auto copy = std::make_unique<AgentConfig>();
    agent_config_copy(&agent->config, copy.get());
    copy->plan_mode = 0;
    char *text = prompt_build_system(copy.get(), copy->protocol, agent->project_notes, notes_file_name(agent));
    if (snap) {
        agent_snapshot_context(agent, snap);
        // The prompt says nothing about plan mode, so the snapshot must not claim that it did. If
        // the mode is on, the next agent_note_context_changes compares 1 with this 0 and tells the
        // model.
        snap->plan = 0;
    }
    return text;
}

// meta is freed on every path, including the early return, so a caller can pass the result of
// agent_system_meta or note_meta directly. The other texts are only lent for the call, and the
// casts merely fit them to the fields of Message; agent_ensure_system_message frees its prompt as
// soon as this returns.
int agent_append_message(Agent *agent, uint32_t role, const char *content, const char *tool_call_id,
                         const char *tool_name, const char *tool_calls, char *meta, const Attachment *atts,
                         int att_count, int prefix, const char *reasoning)
{
    if (!agent || !agent->transcript) {
        free(meta);
        return -1;
    }
    Message m{};
    m.role = role;
    m.content = const_cast<char *>(content ? content : "");
    ftext_copy(m.tool_call_id, sizeof m.tool_call_id, tool_call_id);
    ftext_copy(m.tool_name, sizeof m.tool_name, tool_name);
    m.tool_calls = const_cast<char *>(tool_calls);
    m.meta = meta;
    m.attachments = const_cast<Attachment *>(atts);
    m.attachment_count = atts && att_count > 0 ? att_count : 0;
    m.reasoning = const_cast<char *>(reasoning && *reasoning ? reasoning : nullptr);
    m.prefix = prefix ? 1 : 0;
    int rc = transcript_append(agent->transcript, &m);
    free(meta);
    return rc;
}

int agent_ensure_system_message(Agent *agent)
{
    if (!agent || !agent->transcript)
        return -1;
    Transcript *t = agent->transcript;
    transcript_lock(t);
    int count = transcript_count(t);
    if (count == 0) {
        transcript_unlock(t);
        ContextSnapshot snap;
        char *prompt = prompt_build_system_stable(agent, &snap);
        if (!prompt)
            return -1;
        int rc = agent_append_message(agent, MSG_ROLE_SYSTEM, prompt, nullptr, nullptr, nullptr,
                                      agent_system_meta(agent, &snap), nullptr, 0, 0, nullptr);
        free(prompt);
        return rc;
    }
    // The first system message is used wherever it stands in the list. If its meta is current
    // nothing is written, which keeps the start of the conversation identical from turn to turn.
    const Message *first_system = nullptr;
    for (int i = 0; i < count && !first_system; i++)
        if (transcript_get(t, i)->role == MSG_ROLE_SYSTEM)
            first_system = transcript_get(t, i);
    if (first_system && system_meta_current(first_system->meta, agent->config)) {
        transcript_unlock(t);
        return 0;
    }
    // The new system message heads the conversation; other system messages
    // go. The list shares the stored texts: transcript_replace copies them
    // before it frees the old messages, and only this thread writes.
    ContextSnapshot snap;
    char *prompt = prompt_build_system_stable(agent, &snap);
    char *meta = agent_system_meta(agent, &snap);
    // One slot more than the present count, for the case that no system message exists: five other
    // messages then give six entries. With one old system message among five, the result is five
    // again.
    Message *list = static_cast<Message *>(calloc(static_cast<size_t>(count) + 1, sizeof(Message)));
    int n = 0;
    // If the prompt, the meta or the list could not be allocated, n stays 0, the replacement is
    // skipped and the stored messages remain as they were.
    if (prompt && meta && list) {
        list[n].role = MSG_ROLE_SYSTEM;
        list[n].content = prompt;
        list[n].meta = meta;
        n++;
        for (int i = 0; i < count; i++) {
            const Message *m = transcript_get(t, i);
            if (m->role != MSG_ROLE_SYSTEM)
                list[n++] = *m;
        }
    }
    transcript_unlock(t);
    int rc = -1;
    if (n > 0)
        rc = transcript_replace(t, list, n);
    // Frees only the array. The copied entries still point at texts owned by the transcript, while
    // prompt and meta belong to this function and are freed separately.
    free(list);
    free(prompt);
    free(meta);
    after_rewrite(agent);
    return rc;
}

int agent_note_context_changes(Agent *agent)
{
    if (!agent || !agent->transcript)
        return -1;
    Transcript *t = agent->transcript;
    char *prev_meta = nullptr;
    transcript_lock(t);
    // Searches from the end, so the latest state wins, whether it sits in a system message or a
    // note. The substring test avoids parsing the meta of each message, and the copy lets the
    // parsing happen after the lock is released.
    for (int i = transcript_count(t) - 1; i >= 0; i--) {
        const Message *m = transcript_get(t, i);
        if (m->meta && strstr(m->meta, "\"state\"")) {
            prev_meta = strdup(m->meta);
            break;
        }
    }
    transcript_unlock(t);
    ContextSnapshot prev;
    cJSON *parsed = cJSON_Parse(prev_meta);
    // Without an earlier state prev is all zero and empty, so each value that is set now counts as
    // a change and is reported.
    read_state(cJSON_GetObjectItemCaseSensitive(parsed, "state"), &prev);
    cJSON_Delete(parsed);
    free(prev_meta);

    ContextSnapshot now;
    agent_snapshot_context(agent, &now);
    StrBuf note{};
    int rc = 0;
    // All changes found in one call are gathered into a single message: a new approval mode and a
    // new day give two lines in one note.
    if (now.plan != prev.plan) {
        rc |= sb_append_str(&note, now.plan
                                       ? "[kiv] Plan mode is now ON: you may only read and research; tools that change "
                                         "files or run shell commands are refused. Investigate, then answer with a "
                                         "concrete step-by-step plan: files to touch, what to change, how to verify. "
                                         "The user switches to Build mode to carry it out.\n"
                                       : "[kiv] Plan mode is now OFF (Build mode): every tool is available again.\n");
    }
    if (strcmp(now.approval, prev.approval) != 0)
        rc |= sb_appendf(&note, "[kiv] Approval mode is now %s.\n", now.approval);
    if (strcmp(now.branch, prev.branch) != 0)
        rc |= sb_appendf(&note, "[kiv] The git branch is now %s.\n", now.branch[0] ? now.branch : "(none)");
    if (strcmp(now.day, prev.day) != 0)
        rc |= sb_appendf(&note, "[kiv] Today's date is now %s.\n", now.day);
    if (strcmp(now.notes, prev.notes) != 0) {
        const char *file = notes_file_name(agent);
        const char *notes = agent->project_notes;
        if (notes && *notes) {
            rc |= sb_appendf(&note,
                             "[kiv] The workspace's %s changed; follow these project instructions from now on:\n",
                             file);
            rc |= append_notes_text(&note, notes);
        } else {
            rc |= sb_appendf(&note, "[kiv] The workspace's %s was removed; its earlier instructions no longer apply.\n",
                             file);
        }
    }
    if (rc != 0) {
        sb_free(&note);
        return -1;
    }
    if (note.len == 0)
        return 0;
    // Each line added above ends in a line feed, and the notes may bring more of their own; the
    // message is stored without them.
    while (note.len > 0 && note.data[note.len - 1] == '\n')
        note.data[--note.len] = '\0';
    // The whole new snapshot is stored, not just the changed parts, so the next call finds nothing
    // to report unless something changes again. If the append fails no state is recorded, and the
    // same changes are found on the next call.
    rc = agent_append_message(agent, MSG_ROLE_USER, note.data, nullptr, nullptr, nullptr, note_meta(&now), nullptr, 0,
                              0, nullptr);
    sb_free(&note);
    return rc == 0 ? 1 : -1;
}

void agent_load_project_notes(Agent *agent)
{
    if (!agent)
        return;
    free(agent->project_notes);
    const char *file = nullptr;
    agent->project_notes = prompt_read_project_notes(agent->config.workspace, &file);
    // Without notes the name of the file last read stays, for the note that
    // tells the model it was removed.
    if (file)
        ftext_copy(agent->project_notes_file, sizeof agent->project_notes_file, file);
}

void agent_reload_todo(Agent *agent)
{
    if (!agent || !agent->transcript)
        return;
    Transcript *t = agent->transcript;
    transcript_lock(t);
    free(agent->todo_text);
    agent->todo_text = nullptr;
    for (int i = transcript_count(t) - 1; i >= 0 && !agent->todo_text; i--) {
        const Message *m = transcript_get(t, i);
        if (strcmp(m->tool_name, "todo_write") != 0 || !m->content)
            continue;
        StrBuf list{};
        const char *p = m->content;
        while (*p) {
            const char *nl = strchr(p, '\n');
            size_t len = nl ? static_cast<size_t>(nl - p) : strlen(p);
            size_t text_len = len > 0 && p[len - 1] == '\r' ? len - 1 : len;
            // Only lines that start with one of the three markers are kept, without a trailing CR:
            // "Saved\r\n[x] a\r\n[ ] b" becomes "[x] a\n[ ] b\n". Indented items do not match.
            if (text_len >= 3 && (strncmp(p, "[ ]", 3) == 0 || strncmp(p, "[x]", 3) == 0 || strncmp(p, "[~]", 3) == 0)) {
                sb_append(&list, p, text_len);
                sb_append(&list, "\n", 1);
            }
            // Steps over the line feed if there is one; on the last line it stops exactly at the
            // terminator, which ends the loop.
            p += nl ? len + 1 : len;
        }
        if (list.len > 0)
            agent->todo_text = sb_detach(&list);
        sb_free(&list);
    }
    transcript_unlock(t);
}
