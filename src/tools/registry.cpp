#include "tools/registry.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cjson/cJSON.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/agent.h"
#include "foundation/strbuf.h"
#include "foundation/utf8.h"
#include "tools/tool_runtime.h"
#include "builtins/apply_patch.h"
#include "builtins/file_tools.h"
#include "builtins/run_shell.h"
#include "builtins/search.h"
#include "builtins/user_tools.h"
#include "builtins/web_fetch.h"
#include "builtins/write_file.h"

namespace {

using ToolHandler = int (*)(const ToolEnv *, const ToolCall *, ToolResult *);
using ToolPreview = int (*)(const ToolEnv *, const ToolCall *, char **);

constexpr ToolDef builtin(const char *name, uint32_t kind, uint32_t in_minimal, ToolHandler handler,
                          ToolPreview preview, const char *description, const char *short_description,
                          std::initializer_list<ToolParam> params)
{
    ToolDef d{};
    d.name = name;
    d.description = description;
    d.short_description = short_description;
    int i = 0;
    for (const ToolParam &p : params)
        d.params[i++] = p;
    d.kind = kind;
    d.in_minimal = in_minimal;
    d.handler = handler;
    d.preview = preview;
    return d;
}

// The built-in tools, in their fixed order. The handler and preview slots are
// filled by the tool modules as they arrive; a tool without a handler answers
// with an error result instead of running.
constexpr ToolDef builtin_tools[TOOL_BUILTIN_COUNT] = {
    builtin("read_file", TOOL_KIND_READ, 1,
            /* handler */ read_file_tool, /* preview */ nullptr,
            "Read a text file. Output starts with `path · lines a-b of N` and prefixes lines with "
                "`N|` (not part of the file — never copy it into edits). Returns up to 2000 "
                "lines; continue with the offset it prints.",
            "Read a UTF-8 text file under the workspace.",
            {{"path", "string", 1, "file path relative to the workspace"},
             {"offset", "integer", 0, "first line to return (1-based)"},
             {"limit", "integer", 0, "maximum number of lines"},
             {"line_numbers", "boolean", 0, "`N|` line prefixes (default true)"}}),
    builtin("view_image", TOOL_KIND_READ, 0,
            /* handler */ view_image_tool, /* preview */ nullptr,
            "Show a local image to yourself: PNG, JPEG, GIF, WebP or BMP, checked by content. The file "
                "is copied into the session store and comes back as an image you can actually see (not as "
                "text). Use it for screenshots, diagrams and UI checks; path resolves like read_file's.",
            nullptr,
            {{"path", "string", 1, "image file path relative to the workspace"},
             {"detail", "string", 0, "low or high (provider hint; default auto)"}}),
    builtin("run_shell", TOOL_KIND_SHELL, 1,
            /* handler */ shell_tool, /* preview */ nullptr,
            "Run a non-interactive shell command in the workspace root for builds, tests, git and other "
                "CLIs (stdin is empty; long runs are killed). Returns stdout+stderr with colors stripped and "
                "long output cut to head + tail. Prefer read_file/grep/glob/list_dir over cat/grep/find.",
            "Run a shell command in the workspace root (non-interactive, stdin is empty, killed "
                "after a timeout). Returns combined stdout+stderr.",
            {{"cmd", "string", 1, "shell command"}}),
    builtin("write_file", TOOL_KIND_WRITE, 1,
            /* handler */ write_file_tool, /* preview */ write_file_tool_preview,
            "Create a file or replace a whole file (parent directories are created). For changes to "
                "existing files prefer edit_file.",
            "Create or overwrite a whole file under the workspace (parent directories are created).",
            {{"path", "string", 1, "file path"}, {"content", "string", 1, "complete new content"}}),
    builtin("apply_patch", TOOL_KIND_WRITE, 1,
            /* handler */ apply_patch_tool, /* preview */ apply_patch_tool_preview,
            "Apply a unified diff (---/+++ headers, @@ -a,b +c,d @@ hunks, 3 context lines) across one "
                "or more files; all hunks apply or nothing changes. Use for multi-hunk or multi-file edits.",
            "Apply a unified diff (---/+++ headers, @@ -a,b +c,d @@ hunks with context lines) to "
                "one or more files. All hunks must apply or nothing changes.",
            {{"patch", "string", 1, "unified diff text"}}),
    builtin("edit_file", TOOL_KIND_WRITE, 0,
            /* handler */ edit_file_exec, /* preview */ edit_file_preview,
            "Replace an exact snippet in a file — the default for small edits. old_string must "
                "match byte-for-byte (indentation included, without read_file's `N|` prefixes) and be unique "
                "unless replace_all=true.",
            nullptr,
            {{"path", "string", 1, "file path"},
             {"old_string", "string", 1, "exact text to replace"},
             {"new_string", "string", 1, "replacement text"},
             {"replace_all", "boolean", 0, "replace every occurrence"}}),
    builtin("list_dir", TOOL_KIND_READ, 0,
            /* handler */ listdir_tool, /* preview */ nullptr,
            "Show a directory tree (dirs end with /, files show sizes, dirs at the depth limit show "
                "entry counts). Skips .git, node_modules and .gitignore'd paths.",
            nullptr,
            {{"path", "string", 0, "directory (default: workspace root)"},
             {"depth", "integer", 0, "levels to descend (default 2, max 6)"}}),
    builtin("glob", TOOL_KIND_READ, 0,
            /* handler */ glob_tool, /* preview */ nullptr,
            "Find files by name, newest first (max 200). `*`/`?` stay within one path segment, `**` "
                "spans directories (`src/**/*.c`); a pattern without / matches file names at any depth.",
            nullptr,
            {{"pattern", "string", 1, "glob relative to path"},
             {"path", "string", 0, "directory to search (default: workspace root)"}}),
    builtin("grep", TOOL_KIND_READ, 0,
            /* handler */ grep_tool, /* preview */ nullptr,
            "Search file contents with an extended regex (\\d \\w \\s work). Results are grouped by file "
                "as `line:text` under each path, with a total count first; narrow with path/glob when it is "
                "cut.",
            nullptr,
            {{"pattern", "string", 1, "extended regular expression"},
             {"path", "string", 0, "file or directory (default: workspace root)"},
             {"glob", "string", 0, "only files whose name matches, e.g. *.c"},
             {"ignore_case", "boolean", 0, "case-insensitive"},
             {"context", "integer", 0, "lines of context around each match (max 5)"}}),
    builtin("delete_file", TOOL_KIND_WRITE, 0,
            /* handler */ delete_file_exec, /* preview */ delete_file_preview,
            "Delete one file (not directories). Undoable with /undo.",
            nullptr,
            {{"path", "string", 1, "file path"}}),
    builtin("move_file", TOOL_KIND_WRITE, 0,
            /* handler */ move_file_exec, /* preview */ move_file_preview,
            "Move or rename a file; fails if the destination exists.",
            nullptr,
            {{"from", "string", 1, "existing file"}, {"to", "string", 1, "new path"}}),
    builtin("todo_write", TOOL_KIND_META, 0,
            /* handler */ todo_tool, /* preview */ nullptr,
            "Replace your task list for work with 3+ steps; keep exactly one item in progress. One item "
                "per line: `[ ] todo`, `[~] in progress`, `[x] done`.",
            nullptr,
            {{"todos", "string", 1, "the whole list, one item per line"}}),
    builtin("web_fetch", TOOL_KIND_NET, 0,
            /* handler */ webfetch_tool, /* preview */ nullptr,
            "Fetch an http(s) URL (docs, issues, APIs) and return its text; HTML is reduced to readable "
                "text.",
            nullptr,
            {{"url", "string", 1, "http:// or https:// URL"},
             {"max_bytes", "integer", 0, "maximum bytes to return (default 65536)"}}),
    builtin("ask_user", TOOL_KIND_ASK, 0,
            /* handler */ askuser_tool, /* preview */ nullptr,
            "Ask the user and wait for the answer. Only for decisions that are truly theirs "
                "(preferences, credentials, destructive choices).",
            nullptr,
            {{"question", "string", 1, "the question"},
             {"options", "string", 0, "suggested answers, one per line"}}),
};

// The registered tools: heap copies in registration order.
std::mutex reg_mu;
ToolDef *registered[TOOL_MAX_REGISTERED];
int reg_count = 0;
std::atomic<uint64_t> reg_generation{0};

struct JsonDeleter {
    void operator()(cJSON *j) const { cJSON_Delete(j); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

// Callers hold reg_mu.
const ToolDef *at_locked(int index)
{
    if (index < 0)
        return nullptr;
    if (index < TOOL_BUILTIN_COUNT)
        return &builtin_tools[index];
    index -= TOOL_BUILTIN_COUNT;
    return index < reg_count ? registered[index] : nullptr;
}

int index_locked(const char *name)
{
    if (!name)
        return -1;
    for (int i = 0; i < TOOL_BUILTIN_COUNT; i++)
        if (strcmp(builtin_tools[i].name, name) == 0)
            return i;
    for (int i = 0; i < reg_count; i++)
        if (strcmp(registered[i]->name, name) == 0)
            return TOOL_BUILTIN_COUNT + i;
    return -1;
}

int count_locked() { return TOOL_BUILTIN_COUNT + reg_count; }

void free_copy(ToolDef *d)
{
    if (!d)
        return;
    free(const_cast<char *>(d->name));
    free(const_cast<char *>(d->description));
    free(const_cast<char *>(d->schema_json));
    free(const_cast<char *>(d->owner));
    free(d);
}

// Copies text into a heap string; a NULL text stays NULL. ok is cleared when
// memory runs out.
const char *dup_text(const char *s, bool &ok)
{
    if (!s)
        return nullptr;
    char *p = strdup(s);
    if (!p)
        ok = false;
    return p;
}

// ",name," with the name cut to 63 bytes.
void framed(const char *name, char probe[66])
{
    snprintf(probe, 66, ",%.63s,", name ? name : "");
}

bool list_has(const char *list, const char *name)
{
    char probe[66];
    framed(name, probe);
    return strstr(list, probe) != nullptr;
}

bool minimal(const AgentConfig *cfg) { return cfg && cfg->tool_profile == TOOL_PROFILE_MINIMAL; }

// The parameter rows that count: up to the first unnamed row.
int param_rows(const ToolDef *def)
{
    int n = 0;
    while (n < TOOL_MAX_PARAMS && def->params[n].name)
        n++;
    return n;
}

// Parses a tool's schema text; NULL unless it is a JSON object.
JsonPtr parse_schema(const char *schema)
{
    if (!schema)
        return nullptr;
    JsonPtr j(cJSON_Parse(schema));
    if (!j || !cJSON_IsObject(j.get()))
        return nullptr;
    return j;
}

bool reads_as_integer(const char *v, size_t len)
{
    const char *end = v + len;
    const char *p = v;
    while (p < end && (*p == ' ' || *p == '"' || *p == '\''))
        p++;
    if (p == end)
        return false;
    // strtol stops at the value's NUL at the latest.
    char *stop = nullptr;
    errno = 0;
    (void)strtol(p, &stop, 10);
    if (stop == p)
        return false;
    // At least one digit must have been read, not only a sign.
    bool digit = false;
    for (const char *q = p; q < stop; q++)
        if (*q >= '0' && *q <= '9')
            digit = true;
    if (!digit)
        return false;
    for (const char *q = stop; q < end; q++)
        if (*q != ' ' && *q != '\n' && *q != '"' && *q != '\'')
            return false;
    return true;
}

// Parses the whole value as JSON; trailing bytes other than white space fail.
cJSON *parse_whole(const char *v, size_t len)
{
    const char *end = nullptr;
    cJSON *j = cJSON_ParseWithLengthOpts(v, len, &end, 0);
    if (!j)
        return nullptr;
    for (const char *q = end; q && q < v + len; q++)
        if (*q != ' ' && *q != '\t' && *q != '\n' && *q != '\r') {
            cJSON_Delete(j);
            return nullptr;
        }
    return j;
}

// Builds the "parameters" object of one tool.
cJSON *parameters_json(const ToolDef *def, bool min_profile)
{
    if (def->schema_json) {
        JsonPtr schema = parse_schema(def->schema_json);
        if (schema)
            return schema.release();
        cJSON *o = cJSON_CreateObject();
        if (o && (!cJSON_AddStringToObject(o, "type", "object") || !cJSON_AddObjectToObject(o, "properties"))) {
            cJSON_Delete(o);
            return nullptr;
        }
        return o;
    }
    JsonPtr o(cJSON_CreateObject());
    if (!o || !cJSON_AddStringToObject(o.get(), "type", "object"))
        return nullptr;
    cJSON *props = cJSON_AddObjectToObject(o.get(), "properties");
    cJSON *req = cJSON_AddArrayToObject(o.get(), "required");
    if (!props || !req)
        return nullptr;
    int rows = param_rows(def);
    for (int i = 0; i < rows; i++) {
        const ToolParam &p = def->params[i];
        if (min_profile && !p.required)
            continue;
        cJSON *one = cJSON_AddObjectToObject(props, p.name);
        if (!one || !cJSON_AddStringToObject(one, "type", p.type ? p.type : "string"))
            return nullptr;
        if (!min_profile && !cJSON_AddStringToObject(one, "description", p.description ? p.description : ""))
            return nullptr;
        if (p.required) {
            cJSON *s = cJSON_CreateString(p.name);
            if (!s || !cJSON_AddItemToArray(req, s)) {
                cJSON_Delete(s);
                return nullptr;
            }
        }
    }
    return o.release();
}

cJSON *function_json(const ToolDef *def, bool min_profile)
{
    JsonPtr entry(cJSON_CreateObject());
    if (!entry || !cJSON_AddStringToObject(entry.get(), "type", "function"))
        return nullptr;
    cJSON *fn = cJSON_AddObjectToObject(entry.get(), "function");
    if (!fn || !cJSON_AddStringToObject(fn, "name", def->name))
        return nullptr;
    const char *desc = (min_profile && def->short_description) ? def->short_description : def->description;
    if (!cJSON_AddStringToObject(fn, "description", desc ? desc : ""))
        return nullptr;
    cJSON *params = parameters_json(def, min_profile);
    if (!params || !cJSON_AddItemToObject(fn, "parameters", params)) {
        cJSON_Delete(params);
        return nullptr;
    }
    return entry.release();
}

bool in_required(const cJSON *req, const char *name)
{
    const cJSON *r = nullptr;
    if (cJSON_IsArray(req))
        cJSON_ArrayForEach(r, req)
        {
            if (cJSON_IsString(r) && strcmp(r->valuestring, name) == 0)
                return true;
        }
    return false;
}

bool owner_is_builtin(const char *owner) { return !owner || strncmp(owner, "builtin:", 8) == 0; }

// The parameter list of one "Tools:" line.
int list_params(StrBuf *sb, const ToolDef *def)
{
    int rc = 0;
    if (def->schema_json) {
        JsonPtr schema = parse_schema(def->schema_json);
        if (!schema)
            return 0;
        cJSON *props = cJSON_GetObjectItemCaseSensitive(schema.get(), "properties");
        cJSON *req = cJSON_GetObjectItemCaseSensitive(schema.get(), "required");
        bool first = true;
        cJSON *p = nullptr;
        if (!cJSON_IsObject(props))
            return 0;
        cJSON_ArrayForEach(p, props)
        {
            if (!p->string)
                continue;
            const char *mark = in_required(req, p->string) ? "" : "?";
            rc |= sb_appendf(sb, "%s%s%s", first ? "" : ", ", p->string, mark);
            first = false;
        }
        return rc;
    }
    int rows = param_rows(def);
    for (int i = 0; i < rows; i++)
        rc |= sb_appendf(sb, "%s%s%s", i ? ", " : "", def->params[i].name, def->params[i].required ? "" : "?");
    return rc;
}

} // namespace

void tool_sanitize_name(const char *text, char *buf, size_t cap)
{
    if (!buf || cap == 0)
        return;
    size_t max = std::min<size_t>(63, cap - 1);
    size_t i = 0;
    if (text)
        for (; i < max && text[i]; i++) {
            unsigned char c = static_cast<unsigned char>(text[i]);
            bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '-';
            buf[i] = ok ? static_cast<char>(c) : '_';
        }
    buf[i] = '\0';
}

int tool_count(void)
{
    std::lock_guard<std::mutex> lock(reg_mu);
    return count_locked();
}

const ToolDef *tool_at(int index)
{
    std::lock_guard<std::mutex> lock(reg_mu);
    return at_locked(index);
}

int tool_index(const char *name)
{
    std::lock_guard<std::mutex> lock(reg_mu);
    return index_locked(name);
}

const ToolDef *tool_find(const char *name)
{
    std::lock_guard<std::mutex> lock(reg_mu);
    return at_locked(index_locked(name));
}

int tool_is_write_kind(const char *name)
{
    std::lock_guard<std::mutex> lock(reg_mu);
    const ToolDef *d = at_locked(index_locked(name));
    return d && d->kind == TOOL_KIND_WRITE;
}

int tool_register(const ToolDef *def)
{
    if (!def || !def->name || !def->name[0] || (!def->handler && !def->handler_ud))
        return -1;
    ToolDef *copy = static_cast<ToolDef *>(calloc(1, sizeof(ToolDef)));
    if (!copy)
        return -1;
    *copy = *def;
    bool ok = true;
    copy->name = dup_text(def->name, ok);
    copy->description = dup_text(def->description ? def->description : "", ok);
    copy->schema_json = dup_text(def->schema_json, ok);
    copy->owner = dup_text(def->owner, ok);
    copy->short_description = nullptr;
    copy->in_minimal = 0;
    if (!ok) {
        free_copy(copy);
        return -1;
    }
    std::lock_guard<std::mutex> lock(reg_mu);
    if (reg_count >= TOOL_MAX_REGISTERED || index_locked(def->name) >= 0) {
        free_copy(copy);
        return -1;
    }
    registered[reg_count++] = copy;
    reg_generation.fetch_add(1);
    return 0;
}

int tool_unregister_owner(const char *owner)
{
    if (!owner)
        return 0;
    std::lock_guard<std::mutex> lock(reg_mu);
    int kept = 0;
    int removed = 0;
    for (int i = 0; i < reg_count; i++) {
        ToolDef *d = registered[i];
        if (d->owner && strcmp(d->owner, owner) == 0) {
            free_copy(d);
            removed++;
        } else {
            registered[kept++] = d;
        }
    }
    for (int i = kept; i < reg_count; i++)
        registered[i] = nullptr;
    reg_count = kept;
    if (removed)
        reg_generation.fetch_add(1);
    return removed;
}

uint64_t tool_registry_generation(void) { return reg_generation.load(); }

int tool_is_enabled(const AgentConfig *cfg, const ToolDef *def)
{
    if (!def)
        return 0;
    if (!cfg)
        return 1;
    if (cfg->tool_profile == TOOL_PROFILE_MINIMAL && !def->in_minimal)
        return 0;
    if (cfg->read_only && (def->kind == TOOL_KIND_WRITE || def->kind == TOOL_KIND_SHELL))
        return 0;
    if (cfg->subagent_depth > 0 && def->name && strcmp(def->name, "task") == 0)
        return 0;
    if (cfg->allowed_tools[0] && !list_has(cfg->allowed_tools, def->name))
        return 0;
    if (cfg->disabled_tools[0] && list_has(cfg->disabled_tools, def->name))
        return 0;
    return 1;
}

int tool_is_disabled(const AgentConfig *cfg, const char *name)
{
    if (!cfg || !name)
        return 0;
    return list_has(cfg->disabled_tools, name) ? 1 : 0;
}

void tool_set_disabled(AgentConfig *cfg, const char *name, int on)
{
    if (!cfg || !name || !name[0])
        return;
    char *list = cfg->disabled_tools;
    const size_t cap = sizeof cfg->disabled_tools;
    size_t len = strnlen(list, cap);
    size_t nlen = strlen(name);
    if (on) {
        if (tool_is_disabled(cfg, name))
            return;
        if (len + nlen + 2 >= cap)
            return;
        if (len == 0)
            snprintf(list, cap, ",%s,", name);
        else
            snprintf(list + len, cap - len, "%s,", name);
        return;
    }
    char probe[66];
    framed(name, probe);
    size_t plen = strlen(probe);
    // Cut "name," after the leading comma of every match.
    for (char *hit = strstr(list, probe); hit; hit = strstr(hit, probe))
        memmove(hit + 1, hit + plen, strlen(hit + plen) + 1);
    if (strcmp(list, ",") == 0)
        list[0] = '\0';
}

cJSON *tool_schemas_json(const AgentConfig *cfg)
{
    bool min_profile = minimal(cfg);
    JsonPtr arr(cJSON_CreateArray());
    if (!arr)
        return nullptr;
    std::lock_guard<std::mutex> lock(reg_mu);
    std::vector<const ToolDef *> order;
    std::vector<const ToolDef *> others;
    for (int i = 0; i < TOOL_BUILTIN_COUNT; i++)
        if (tool_is_enabled(cfg, &builtin_tools[i]))
            order.push_back(&builtin_tools[i]);
    for (int i = 0; i < reg_count; i++) {
        const ToolDef *d = registered[i];
        if (!tool_is_enabled(cfg, d))
            continue;
        (owner_is_builtin(d->owner) ? order : others).push_back(d);
    }
    std::stable_sort(others.begin(), others.end(),
                     [](const ToolDef *a, const ToolDef *b) { return strcmp(a->name, b->name) < 0; });
    order.insert(order.end(), others.begin(), others.end());
    for (const ToolDef *d : order) {
        cJSON *entry = function_json(d, min_profile);
        if (!entry || !cJSON_AddItemToArray(arr.get(), entry)) {
            cJSON_Delete(entry);
            return nullptr;
        }
    }
    return arr.release();
}

char *tool_list_prompt(const AgentConfig *cfg)
{
    StrBuf sb{};
    int rc = sb_append_str(&sb, "Tools:\n");
    {
        std::lock_guard<std::mutex> lock(reg_mu);
        int n = count_locked();
        for (int i = 0; i < n; i++) {
            const ToolDef *d = at_locked(i);
            if (!tool_is_enabled(cfg, d))
                continue;
            rc |= sb_appendf(&sb, "- %s(", d->name);
            rc |= list_params(&sb, d);
            const char *desc = d->description ? d->description : "";
            size_t dlen = strlen(desc);
            const char *more = "";
            if (d->schema_json && dlen > 300) {
                dlen = utf8_complete_len(desc, 300);
                more = "…";
            }
            rc |= sb_appendf(&sb, "): %.*s%s\n", static_cast<int>(dlen), desc, more);
        }
    }
    if (rc != 0) {
        sb_free(&sb);
        return nullptr;
    }
    return sb_detach(&sb);
}

char *tool_names_csv(const Agent *agent)
{
    // The configuration is the Agent's first member.
    const AgentConfig *cfg = reinterpret_cast<const AgentConfig *>(agent);
    StrBuf sb{};
    int rc = sb_append(&sb, "", 0);
    bool first = true;
    {
        std::lock_guard<std::mutex> lock(reg_mu);
        int n = count_locked();
        for (int i = 0; i < n; i++) {
            const ToolDef *d = at_locked(i);
            if (!tool_is_enabled(cfg, d))
                continue;
            rc |= sb_appendf(&sb, "%s%s", first ? "" : ", ", d->name);
            first = false;
        }
    }
    if (rc != 0) {
        sb_free(&sb);
        return nullptr;
    }
    return sb_detach(&sb);
}

int tool_check_args(const ToolDef *def, const ToolCall *call, char *err, size_t err_cap)
{
    if (err && err_cap)
        err[0] = '\0';
    if (!def || !call)
        return -1;
    auto fail = [&](const char *fmt, const char *arg) {
        if (err && err_cap)
            snprintf(err, err_cap, fmt, def->name, arg);
        return -1;
    };
    if (def->schema_json) {
        JsonPtr schema = parse_schema(def->schema_json);
        if (!schema)
            return 0;
        cJSON *req = cJSON_GetObjectItemCaseSensitive(schema.get(), "required");
        cJSON *r = nullptr;
        if (cJSON_IsArray(req))
            cJSON_ArrayForEach(r, req)
            {
                if (cJSON_IsString(r) && !tool_call_arg(call, r->valuestring))
                    return fail("error: %s needs argument \"%s\"", r->valuestring);
            }
        return 0;
    }
    int rows = param_rows(def);
    for (int i = 0; i < rows; i++) {
        const ToolParam &p = def->params[i];
        size_t len = 0;
        const char *v = tool_call_arg_n(call, p.name, &len);
        if (!v && strcmp(def->name, "run_shell") == 0 && strcmp(p.name, "cmd") == 0) {
            v = shell_call_command(call);
            len = v ? strlen(v) : 0;
        }
        if (!v) {
            if (p.required)
                return fail("error: %s needs argument \"%s\"", p.name);
            continue;
        }
        if (len > 0 && p.type && strcmp(p.type, "integer") == 0 && !reads_as_integer(v, len))
            return fail("error: %s: argument \"%s\" must be an integer", p.name);
    }
    return 0;
}

char *tool_args_json(const ToolDef *def, const ToolCall *call)
{
    if (!def || !call)
        return nullptr;
    JsonPtr schema = parse_schema(def->schema_json);
    cJSON *props = schema ? cJSON_GetObjectItemCaseSensitive(schema.get(), "properties") : nullptr;
    JsonPtr obj(cJSON_CreateObject());
    if (!obj)
        return nullptr;
    int n = std::clamp(call->argc, 0, TOOL_MAX_ARGS);
    for (int i = 0; i < n; i++) {
        const ToolArg &a = call->args[i];
        const char *v = a.value ? a.value : "";
        size_t len = a.value ? static_cast<size_t>(a.len) : 0;
        const char *type = nullptr;
        if (cJSON_IsObject(props)) {
            cJSON *t = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(props, a.name), "type");
            if (cJSON_IsString(t))
                type = t->valuestring;
        }
        if (!type)
            for (int r = 0; r < param_rows(def); r++)
                if (strcmp(def->params[r].name, a.name) == 0) {
                    type = def->params[r].type;
                    break;
                }
        cJSON *item = nullptr;
        if (!type || strcmp(type, "string") != 0) {
            bool try_parse = true;
            if (!type) {
                size_t k = 0;
                while (k < len && (v[k] == ' ' || v[k] == '\n'))
                    k++;
                try_parse = k < len && (v[k] == '{' || v[k] == '[');
            }
            if (try_parse && len > 0) {
                item = parse_whole(v, len);
                if (item && type && strcmp(type, "integer") == 0 && !cJSON_IsNumber(item)) {
                    cJSON_Delete(item);
                    item = nullptr;
                }
            }
        }
        if (!item)
            item = cJSON_CreateString(v);
        if (!item || !cJSON_AddItemToObject(obj.get(), a.name, item)) {
            cJSON_Delete(item);
            return nullptr;
        }
    }
    return cJSON_PrintUnformatted(obj.get());
}

int tool_execute(const ToolEnv *env, const ToolCall *call, ToolResult *result)
{
    if (!env || !call || !result)
        return -1;
    memset(result, 0, sizeof *result);
    char err[256];
    int (*handler)(const ToolEnv *, const ToolCall *, ToolResult *) = nullptr;
    int (*handler_ud)(const ToolEnv *, const ToolCall *, ToolResult *, void *) = nullptr;
    void *user_data = nullptr;
    {
        std::lock_guard<std::mutex> lock(reg_mu);
        const ToolDef *def = at_locked(index_locked(call->name));
        if (!def) {
            snprintf(err, sizeof err, "error: unknown tool: %.64s", call->name);
            tool_result_set(result, err, 1);
            return 0;
        }
        if (tool_check_args(def, call, err, sizeof err) != 0) {
            tool_result_set(result, err, 1);
            return 0;
        }
        handler = def->handler;
        handler_ud = def->handler_ud;
        user_data = def->user_data;
    }
    if (handler_ud)
        return handler_ud(env, call, result, user_data);
    if (handler)
        return handler(env, call, result);
    snprintf(err, sizeof err, "error: %.64s is not available in this build", call->name);
    tool_result_set(result, err, 1);
    return 0;
}

int tool_preview(const ToolEnv *env, const ToolCall *call, char **out)
{
    if (!out)
        return -1;
    *out = nullptr;
    if (!call)
        return -1;
    int (*preview)(const ToolEnv *, const ToolCall *, char **) = nullptr;
    {
        std::lock_guard<std::mutex> lock(reg_mu);
        const ToolDef *def = at_locked(index_locked(call->name));
        if (!def || !def->preview)
            return -1;
        char err[256];
        if (tool_check_args(def, call, err, sizeof err) != 0) {
            *out = strdup(err);
            return -1;
        }
        preview = def->preview;
    }
    return preview(env, call, out);
}

int tool_execute_in(const char *workspace, const ToolCall *call, ToolResult *result)
{
    ToolEnv env{};
    env.workspace = workspace;
    return tool_execute(&env, call, result);
}
