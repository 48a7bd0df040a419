#include "engine/prompt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/agent.h"
#include "engine/ctl.h"
#include "engine/xml_calls.h"
#include "foundation/console.h"
#include "foundation/embedded.h"
#include "foundation/sandbox.h"
#include "foundation/strbuf.h"
#include "foundation/text.h"
#include "foundation/thread.h"
#include "foundation/utf8.h"
#include "tools/registry.h"

namespace {

constexpr size_t NOTES_MAX = 16384;

// The sections of data/system_prompt.txt: "[[name]]" lines start them; a
// section's text ends before the line feed that precedes the next header.
const std::unordered_map<std::string_view, std::string_view> &prompt_sections()
{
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
        auto close = [&](size_t end) {
            if (text_start == std::string_view::npos)
                return;
            if (end > text_start && all[end - 1] == '\n')
                end--;
            map.emplace(name, all.substr(text_start, end - text_start));
        };
        while (pos < len) {
            size_t eol = all.find('\n', pos);
            size_t line_end = eol == std::string_view::npos ? len : eol;
            std::string_view line = all.substr(pos, line_end - pos);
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

// Hand-over points for the skill and sub-agent extensions: their sections
// join the prompt here once those extensions provide them.
char *skills_prompt_hook(const char *workspace)
{
    (void)workspace;
    return nullptr;
}

char *subagents_prompt_hook(const char *workspace)
{
    (void)workspace;
    return nullptr;
}

int append_owned(StrBuf *sb, char *text)
{
    if (!text)
        return 0;
    int rc = sb_append_str(sb, text);
    free(text);
    return rc;
}

int append_notes(StrBuf *sb, const char *notes, const char *notes_file)
{
    if (!notes || !*notes)
        return 0;
    int rc = append_section(sb, "notes", {notes_file && *notes_file ? notes_file : "AGENTS.md"});
    size_t len = strlen(notes);
    if (len > NOTES_MAX)
        len = utf8_complete_len(notes, NOTES_MAX);
    rc |= sb_append(sb, notes, len);
    rc |= sb_append(sb, "\n", 1);
    return rc;
}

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

int build_full(StrBuf *sb, const AgentConfig *cfg, uint32_t protocol, const char *notes, const char *notes_file)
{
    int rc = append_section(sb, "full.opening");
    if (agent_protocol_is_text(protocol))
        rc |= append_owned(sb, tool_list_prompt(cfg));
    else
        rc |= append_section(sb, "full.native");

    rc |= append_section(sb, "full.workflow");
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
    if (offered(cfg, "skill"))
        rc |= append_owned(sb, skills_prompt_hook(cfg->workspace));
    if (offered(cfg, "task"))
        rc |= append_owned(sb, subagents_prompt_hook(cfg->workspace));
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
    if (cfg->plan_mode)
        rc |= append_section(sb, "plan_mode");
    return rc;
}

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
    if (cfg && cfg->plan_mode)
        rc |= append_section(sb, "plan_mode");
    return rc;
}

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
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    ssize_t n = read(fd, out, cap - 1);
    close(fd);
    if (n < 0)
        return -1;
    out[n] = '\0';
    out[strcspn(out, "\r\n")] = '\0';
    return 0;
}

} // namespace

const char *prompt_approval_text(const AgentConfig *cfg)
{
    if (cfg && !cfg->auto_approve) {
        if (cfg->approval == APPROVAL_ASK)
            return "ask (the user confirms writes and commands)";
        if (cfg->approval == APPROVAL_AUTO)
            return "auto (edits run; risky commands need confirmation)";
    }
    return "yolo (no confirmations)";
}

int prompt_environment(StrBuf *sb, const AgentConfig *cfg)
{
    static const AgentConfig empty{};
    if (!cfg)
        cfg = &empty;
    char os[256];
    if (plat_os_version(os, sizeof os) < 0)
        os[0] = '\0';
    StrBuf os_text{};
    int rc = append_section(&os_text, "environment.os", {os});
    char os_cut[256];
    snprintf(os_cut, sizeof os_cut, "%s", os_text.data ? os_text.data : "");
    sb_free(&os_text);

    char day[16];
    local_day(day, sizeof day);
    char branch[128];
    bool git = git_branch_name(cfg->workspace[0] ? cfg->workspace : ".", branch) == 0;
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
    if (cfg && cfg->tool_profile != TOOL_PROFILE_MINIMAL)
        rc = build_full(&sb, cfg, protocol, notes, notes_file);
    else
        rc = build_minimal(&sb, cfg, protocol, notes, notes_file);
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
    for (int level = 0; level < 8; level++) {
        char entry[4200];
        snprintf(entry, sizeof entry, "%s/.git", cur);
        struct stat st {};
        if (stat(entry, &st) == 0) {
            char head[4200];
            if (S_ISDIR(st.st_mode)) {
                snprintf(head, sizeof head, "%s/.git/HEAD", cur);
            } else {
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
    char chunk[4096];
    while (raw.len < NOTES_MAX) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0)
            break;
        if (sb_append(&raw, chunk, static_cast<size_t>(n)) != 0)
            break;
    }
    close(fd);
    size_t bom = text_bom_len(raw.data, raw.len);
    char *notes = nullptr;
    if (raw.len > bom) {
        size_t out_len = 0;
        notes = utf8_sanitize(raw.data + bom, raw.len - bom, &out_len);
    }
    sb_free(&raw);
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
    uint64_t h = util_fnv1a64(UTIL_FNV_START, notes, strlen(notes));
    h = util_fnv1a64(h, "\x1f", 1);
    snprintf(out, 24, "%016llx", static_cast<unsigned long long>(h));
}
