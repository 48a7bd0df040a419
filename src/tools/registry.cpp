/*
 * Keeps one process-wide list of tools under reg_mu, renders it as JSON or text for the model, and
 * checks and runs calls against it. Built-in rows come first in the index space and registered
 * heap copies follow; the _locked helpers walk both while their caller holds the mutex. A call
 * goes through lookup by name, the argument check and then the handler, which runs after the mutex
 * is released. The listing functions keep the mutex while they call the offer predicate, so a
 * predicate that calls a locking function here would deadlock.
 */
#include "tools/registry.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cjson/cJSON.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/strbuf.h"
#include "foundation/utf8.h"
#include "tools/json.h"
#include "tools/tool_runtime.h"

namespace {

// The built-in rows, set at start-up (tool_set_builtins); guarded by reg_mu.
const ToolDef *builtin_tools = nullptr;
// Is 0 whenever builtin_tools is NULL, so the loops over the rows need no separate NULL test.
int builtin_n = 0;

// The registered tools: heap copies in registration order.
std::mutex reg_mu;
// Slots 0 to reg_count - 1 hold owned copies without gaps; tool_unregister_owner closes the holes
// it makes and clears the slots behind them.
ToolDef *registered[TOOL_MAX_REGISTERED];
int reg_count = 0;
// Goes up by one on each successful registration and on each unregistration that removed
// something. Being atomic, it can be read without reg_mu.
std::atomic<uint64_t> reg_generation{0};

// Callers hold reg_mu.
const ToolDef *at_locked(int index)
{
    // Accepting -1 lets callers pass the result of index_locked straight in and get NULL for an
    // unknown name.
    if (index < 0)
        return nullptr;
    if (index < builtin_n)
        return &builtin_tools[index];
    // With 14 built-in rows, index 15 becomes 1 here, the second registered tool.
    index -= builtin_n;
    return index < reg_count ? registered[index] : nullptr;
}

// Returns a position in the shared index space, or -1 for a NULL or unknown name. A hit in the
// registered table is shifted by builtin_n: with 14 built-in rows, registered[2] is index 16.
// Callers hold reg_mu.
int index_locked(const char *name)
{
    if (!name)
        return -1;
    for (int i = 0; i < builtin_n; i++)
        if (strcmp(builtin_tools[i].name, name) == 0)
            return i;
    for (int i = 0; i < reg_count; i++)
        if (strcmp(registered[i]->name, name) == 0)
            return builtin_n + i;
    return -1;
}

int count_locked() { return builtin_n + reg_count; }

// Frees a copy made by tool_register, whose four strings come from strdup; the casts only undo the
// const of the struct's members. A built-in row must not be passed, since the registry does not
// own it.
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
    // ok is cleared but not set here, so one flag can collect the outcome of several copies in a
    // row.
    if (!p)
        ok = false;
    return p;
}

// The parameter rows that count: up to the first unnamed row.
int param_rows(const ToolDef *def)
{
    int n = 0;
    // The bound is tested first, so a table that uses all TOOL_MAX_PARAMS rows needs no unnamed
    // row at its end.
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

// Skips leading blanks and quotes, lets strtol take the number, then allows blanks, newlines and
// quotes behind it. So '42' in quotes passes, while 4.2 fails at the point and 12abc at the a. The
// value must end in a NUL, because strtol is not told len.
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
    // The final 0 lets cJSON stop after the first value instead of failing on what follows; the
    // loop below then judges the rest. For "12 abc", end points behind 12 and the a turns the
    // result into NULL.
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
    // A tool with its own schema text gets that schema whole, in the minimal profile too. Text
    // that is not a JSON object is replaced by an object schema without properties, so the tool
    // still has a parameters entry.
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
    // From here on o owns whatever is attached to it, so each early return frees the partial tree;
    // props and req are borrowed pointers into it.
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
            // The array owns s only once the add has succeeded, so a failed add deletes it here.
            // cJSON_Delete accepts NULL, which covers a failed creation.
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
    // tool_register clears the short description, so a registered tool shows its full one in the
    // minimal profile as well.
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

// A missing or non-array "required" gives false, which makes list_params mark the properties as
// optional. Entries that are not strings are passed over, as their valuestring cannot be compared.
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

// A tool without an owner counts as built-in for the ordering. The 8 is the length of "builtin:",
// colon included, so "builtin:x" matches and plain "builtin" does not.
bool owner_is_builtin(const char *owner) { return !owner || strncmp(owner, "builtin:", 8) == 0; }

// The parameter list of one "Tools:" line.
int list_params(StrBuf *sb, const ToolDef *def)
{
    // Produces names such as "path, depth?", where the question mark stands for optional. Schema
    // text takes precedence over the parameter rows; if it cannot be parsed or has no properties
    // object, nothing is written and that is no error. A failed append makes the result non-zero.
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
    // The last byte is kept for the NUL: a cap of 8 leaves 7 characters and a cap of 1 gives the
    // empty string. Work is per byte, so "a.b c" becomes "a_b_c" and a two-byte character becomes
    // two underscores.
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

// The pointer is used after the lock is released. For a registered tool it stays valid until
// tool_unregister_owner removes that tool; the same holds for tool_find.
const ToolDef *tool_at(int index)
{
    std::lock_guard<std::mutex> lock(reg_mu);
    return at_locked(index);
}

const ToolDef *tool_find(const char *name)
{
    std::lock_guard<std::mutex> lock(reg_mu);
    return at_locked(index_locked(name));
}

// Gives 0 for an unknown or NULL name as well as for tools of another kind, so 0 does not prove
// that the tool exists.
int tool_is_write_kind(const char *name)
{
    std::lock_guard<std::mutex> lock(reg_mu);
    const ToolDef *d = at_locked(index_locked(name));
    return d && d->kind == TOOL_KIND_WRITE;
}

int tool_register(const ToolDef *def)
{
    if (!def || !def->name || !def->name[0] || !def->handler)
        return -1;
    ToolDef *copy = static_cast<ToolDef *>(calloc(1, sizeof(ToolDef)));
    if (!copy)
        return -1;
    *copy = *def;
    // The struct copy above shares the caller's pointers until they are replaced here. All four
    // dup_text calls run even after one has failed; stopping early would let free_copy free
    // strings that still belong to the caller. Other pointers, such as user_data, stay shared.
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
    // A full table or a taken name, built-in names included, is refused. Check and insertion
    // happen under one lock, so two threads cannot both add the same name.
    if (reg_count >= TOOL_MAX_REGISTERED || index_locked(def->name) >= 0) {
        free_copy(copy);
        return -1;
    }
    registered[reg_count++] = copy;
    reg_generation.fetch_add(1);
    return 0;
}

// Compacts the table in place: kept trails i, so the survivors keep their order. With owners a, b,
// a and "a" removed, the middle tool moves to slot 0 and the result is 2. A tool registered
// without an owner is not matched.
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

// Stores the pointer, not a copy, so the table must stay valid while the registry is used. A NULL
// table or a count of 0 or less resets both fields together.
void tool_set_builtins(const ToolDef *table, int count)
{
    std::lock_guard<std::mutex> lock(reg_mu);
    builtin_tools = count > 0 ? table : nullptr;
    builtin_n = builtin_tools ? count : 0;
}

cJSON *tool_schemas_where(ToolOffered offered, const void *ctx, int min_profile)
{
    JsonPtr arr(cJSON_CreateArray());
    if (!arr)
        return nullptr;
    std::lock_guard<std::mutex> lock(reg_mu);
    std::vector<const ToolDef *> order;
    std::vector<const ToolDef *> others;
    for (int i = 0; i < builtin_n; i++)
        if (!offered || offered(&builtin_tools[i], ctx))
            order.push_back(&builtin_tools[i]);
    for (int i = 0; i < reg_count; i++) {
        const ToolDef *d = registered[i];
        if (offered && !offered(d, ctx))
            continue;
        (owner_is_builtin(d->owner) ? order : others).push_back(d);
    }
    // Registered names are unique, so this order depends on the names alone and not on the order
    // of registration, unlike the tools already in order.
    std::stable_sort(others.begin(), others.end(),
                     [](const ToolDef *a, const ToolDef *b) { return strcmp(a->name, b->name) < 0; });
    order.insert(order.end(), others.begin(), others.end());
    for (const ToolDef *d : order) {
        cJSON *entry = function_json(d, min_profile != 0);
        // Entries already added belong to arr and go with it on the early return; the one that
        // could not be added has to be deleted separately.
        if (!entry || !cJSON_AddItemToArray(arr.get(), entry)) {
            cJSON_Delete(entry);
            return nullptr;
        }
    }
    return arr.release();
}

namespace {

// Text made of head and line(sb, d) for each offered tool, under the
// registry's lock; NULL when it cannot be built.
template <class Line> char *offered_text(ToolOffered offered, const void *ctx, const char *head, Line line)
{
    StrBuf sb{};
    // Append results are ORed into rc, so one failure anywhere discards the text instead of
    // returning it with a gap. The inner block ends the lock before the text is handed over.
    int rc = sb_append_str(&sb, head);
    {
        std::lock_guard<std::mutex> lock(reg_mu);
        int n = count_locked();
        for (int i = 0; i < n; i++) {
            const ToolDef *d = at_locked(i);
            if (d && (!offered || offered(d, ctx)))
                rc |= line(&sb, d);
        }
    }
    if (rc != 0) {
        sb_free(&sb);
        return nullptr;
    }
    return sb_detach(&sb);
}

} // namespace

char *tool_list_prompt_where(ToolOffered offered, const void *ctx)
{
    return offered_text(offered, ctx, "Tools:\n", [](StrBuf *sb, const ToolDef *d) {
        int rc = sb_appendf(sb, "- %s(", d->name);
        rc |= list_params(sb, d);
        const char *desc = d->description ? d->description : "";
        size_t dlen = strlen(desc);
        const char *more = "";
        // Descriptions are shortened just for tools with schema text. Above 300 bytes,
        // utf8_complete_len chooses the cut so that no character is split, and an ellipsis
        // follows.
        if (d->schema_json && dlen > 300) {
            dlen = utf8_complete_len(desc, 300);
            more = "…";
        }
        return rc | sb_appendf(sb, "): %.*s%s\n", static_cast<int>(dlen), desc, more);
    });
}

char *tool_names_where(ToolOffered offered, const void *ctx)
{
    // The first offered tool need not sit at index 0, so a flag places the commas. It is captured
    // by reference to keep its value from one tool to the next.
    bool first = true;
    return offered_text(offered, ctx, "", [&first](StrBuf *sb, const ToolDef *d) {
        int rc = sb_appendf(sb, "%s%s", first ? "" : ", ", d->name);
        first = false;
        return rc;
    });
}

// Stops at the first problem found. It takes no lock itself, because tool_execute and tool_preview
// call it with reg_mu held. Tools with schema text are checked for required arguments only;
// parameter rows also get the integer test.
int tool_check_args(const ToolDef *def, const ToolCall *call, char *err, size_t err_cap)
{
    if (err && err_cap)
        err[0] = '\0';
    if (!def || !call)
        return -1;
    // Each format passed in needs exactly two %s, the tool's name first and the argument's second.
    auto fail = [&](const char *fmt, const char *arg) {
        if (err && err_cap)
            snprintf(err, err_cap, fmt, def->name, arg);
        return -1;
    };
    if (def->schema_json) {
        JsonPtr schema = parse_schema(def->schema_json);
        // A schema that cannot be parsed names no required arguments, so the call is let through
        // to the handler.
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
        // For run_shell, a missing cmd gets a second lookup through shell_call_command before it
        // counts as missing.
        if (!v && strcmp(def->name, "run_shell") == 0 && strcmp(p.name, "cmd") == 0) {
            v = shell_call_command(call);
            len = v ? strlen(v) : 0;
        }
        if (!v) {
            if (p.required)
                return fail("error: %s needs argument \"%s\"", p.name);
            continue;
        }
        // An empty value skips the integer test and is left to the handler.
        if (len > 0 && p.type && strcmp(p.type, "integer") == 0 && !reads_as_integer(v, len))
            return fail("error: %s: argument \"%s\" must be an integer", p.name);
    }
    return 0;
}

// Chooses for each argument between parsed JSON and a plain string. The type comes from the
// schema's properties, else from the parameter rows. A declared string is kept as text, so 007
// stays "007", while a declared integer 12 becomes the number 12.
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
                // Without a known type, text is parsed only if it starts with { or [, so a bare 12
                // or true stays a string.
                try_parse = k < len && (v[k] == '{' || v[k] == '[');
            }
            if (try_parse && len > 0) {
                item = parse_whole(v, len);
                // A declared integer whose text parses to something else, such as true, goes back
                // to being a string.
                if (item && type && strcmp(type, "integer") == 0 && !cJSON_IsNumber(item)) {
                    cJSON_Delete(item);
                    item = nullptr;
                }
            }
        }
        // Text that does not parse is passed on as a string rather than dropped: abc for a
        // declared number becomes "abc".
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
    // Clears the result without freeing it, so the caller must have released any earlier contents.
    memset(result, 0, sizeof *result);
    char err[256];
    int (*handler)(const ToolEnv *, const ToolCall *, ToolResult *) = nullptr;
    // The caller's environment is const, so the tool's own user_data is put into a copy. Handler
    // and data are read under the lock and used after it, which leaves the mutex free while the
    // tool runs and lets a handler call registry functions.
    ToolEnv run_env = *env;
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
        run_env.tool_data = def->user_data;
    }
    // tool_register refuses a tool without a handler, so just a built-in row can reach the message
    // below.
    if (handler)
        return handler(&run_env, call, result);
    snprintf(err, sizeof err, "error: %.64s is not available in this build", call->name);
    tool_result_set(result, err, 1);
    return 0;
}

// Reports failure as -1, unlike tool_execute. *out is then NULL for an unknown tool or one without
// a preview, but holds heap text with the error when the arguments are bad, so a caller must be
// ready to free it after a failure too.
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
