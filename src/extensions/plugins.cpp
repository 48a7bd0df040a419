/*
 * Turns folders holding a plugin.json into registered tools, skill folders and MCP servers, and
 * later runs those tools as shell commands. Loading goes from plugin_load_all through
 * plugin_load_dir and load_manifest to add_tool, which hands the registry a PluginTool as user
 * data; plugin_tool gets that record back on a call, passes the arguments as JSON on standard
 * input and returns the output with its exit code. Tools and skills carry the owner text
 * "plugin:<name>", by which plugin_unload_all finds them again. The plugin table and the list of
 * tool records are changed under one mutex.
 */
#include "extensions/plugins.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <cjson/cJSON.h>

#include "engine/agent.h"
#include "foundation/fixed_text.h"
#include "engine/settings.h"
#include "foundation/files.h"
#include "foundation/paths.h"
#include "foundation/proc.h"
#include "foundation/sandbox.h"
#include "foundation/strbuf.h"
#include "foundation/text.h"
#include "foundation/thread.h"
#include "foundation/utf8.h"
#include "extensions/mcp.h"
#include "extensions/skills.h"
#include "foundation/handles.h"
#include "tools/agent_files_guard.h"
#include "tools/json.h"
#include "tools/registry.h"
#include "tools/tool_runtime.h"

namespace {

constexpr size_t kManifestMax = 262144;
// Counts the names that do not start with a dot, before anyone has checked whether they are
// folders.
constexpr int kNamesPerFolder = 64;
constexpr size_t kOutputCap = 524288;
constexpr int kDefaultTimeout = 60;
constexpr int kMaxTimeout = 600;

// The user data of one registered plugin tool.
struct PluginTool {
    char tool[64];
    char plugin[64];
    char dir[4096];
    // Heap text owned by the record, already in shell syntax as command_text built it;
    // plugin_unload_all frees it.
    char *command;
    // In seconds, from 1 to kMaxTimeout.
    int timeout;
    // Empty means that plugin_tool makes no trust check.
    char trust_ws[4096];  // a workspace plugin's workspace: its tools run only while it stays trusted
    PluginTool *next;
};

// Guards the table, its count and tool_list. It is not recursive and stays held while a manifest
// is loaded, so nothing called from load_manifest may enter a function here that locks it.
std::mutex plugins_mu;
Plugin plugins[PLUGIN_MAX];
// Only the entries below this count are valid; unloading resets the count and leaves the old bytes
// in place.
int plugin_count = 0;
PluginTool *tool_list = nullptr;   // newest first

// One value for a shell command line: in single quotes, each single quote
// inside written as '\''.
std::string sh_quote(const char *value)
{
    // For example, it's becomes 'it'\''s'. NULL and empty text give '', which the shell still sees
    // as one empty word.
    std::string out = "'";
    for (const char *p = value ? value : ""; *p; p++) {
        if (*p == '\'')
            out += "'\\''";
        else
            out += *p;
    }
    out += '\'';
    return out;
}

// The real path of path when it lies inside the folder dir.
bool is_inside(const char *dir, const char *path, std::string *real_path)
{
    // Both sides are resolved before they are compared, so a name with ".." or a symbolic link
    // that leads out of dir is refused. *real_path is written only on success.
    char real_dir[4096], real[4096];
    if (plat_realpath(dir, real_dir, sizeof real_dir) != 0 || plat_realpath(path, real, sizeof real) != 0 ||
        !plat_path_within(real_dir, real))
        return false;
    *real_path = real;
    return true;
}

// True when dir/name is an existing regular file that really lies in dir. *full then receives the
// joined path, not the resolved one; a path too long for the buffer counts as no match instead of
// being cut.
bool is_regular_inside(const char *dir, const char *name, std::string *full)
{
    char path[4096];
    if (snprintf(path, sizeof path, "%s/%s", dir, name) >= static_cast<int>(sizeof path))
        return false;
    struct stat st;
    std::string real;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode) || !is_inside(dir, path, &real))
        return false;
    *full = path;
    return true;
}

// The command text of a tool entry; false when "command" has the wrong shape.
bool command_text(const cJSON *cmd, const char *dir, std::string *out)
{
    // The braces make the input redirection that plugin_tool appends apply to the whole text: "a;
    // b" becomes "{ a; b", a newline and "}", so a reads the arguments too, not just b. The
    // newline ends the last command, even one closing with a # comment, so that the brace is
    // recognised.
    if (cJSON_IsString(cmd) && cmd->valuestring[0]) {
        *out = std::string("{ ") + cmd->valuestring + "\n}";
        return true;
    }
    if (!cJSON_IsArray(cmd) || cJSON_GetArraySize(cmd) == 0)
        return false;
    // The array form runs one program in place of the shell. Every element is quoted, so blanks, $
    // and * reach the program unchanged.
    std::string text = "exec";
    const cJSON *e = nullptr;
    cJSON_ArrayForEach(e, cmd)
    {
        if (!cJSON_IsString(e))
            return false;
        std::string arg = e->valuestring;
        std::string full;
        // A relative name of a file in the plugin folder is replaced by its joined path, so it is
        // found whatever directory the command runs in. With dir /p holding run.py, ["python3",
        // "run.py"] becomes exec 'python3' '/p/run.py'; python3 stays as it is unless the folder
        // has a file of that name.
        if (arg[0] != '-' && arg[0] != '/' && !arg.empty() && is_regular_inside(dir, arg.c_str(), &full))
            arg = full;
        text += ' ';
        text += sh_quote(arg.c_str());
    }
    *out = text;
    return true;
}

// Matching is exact: a missing entry, a non-string or an unknown word such as "Read" ends up as
// the shell kind.
int kind_for(const cJSON *perm)
{
    if (cJSON_IsString(perm)) {
        if (strcmp(perm->valuestring, "read") == 0)
            return TOOL_KIND_READ;
        if (strcmp(perm->valuestring, "write") == 0)
            return TOOL_KIND_WRITE;
        if (strcmp(perm->valuestring, "net") == 0)
            return TOOL_KIND_NET;
    }
    return TOOL_KIND_SHELL;
}

int timeout_for(const cJSON *t)
{
    // Written as a negation so that NaN also gets the default, as zero and negative numbers do.
    if (!cJSON_IsNumber(t) || !(t->valuedouble > 0))
        return kDefaultTimeout;
    // Compared as a double before the cast, because converting a number too large for int is
    // undefined. 900 gives 600, 2.9 gives 2 and 0.5 is raised to 1.
    if (t->valuedouble > kMaxTimeout)
        return kMaxTimeout;
    int s = static_cast<int>(t->valuedouble);
    return s < 1 ? 1 : s;
}

// fmt must be a literal with exactly one string conversion; text from a manifest goes into arg. A
// later error replaces an earlier one, and long text is cut to the field.
void set_error(Plugin *p, const char *fmt, const char *arg)
{
    snprintf(p->error, sizeof p->error, fmt, arg);
}

// Needs plugins_mu held. A failure is noted in p->error and drops this tool only; the caller goes
// on with the next entry.
void add_tool(Plugin *p, const char *owner, const cJSON *entry)
{
    const cJSON *name = cJSON_GetObjectItemCaseSensitive(entry, "name");
    if (!cJSON_IsString(name) || !name->valuestring[0]) {
        set_error(p, "%s", "a tool has no name");
        return;
    }
    char tool_name[64];
    tool_sanitize_name(name->valuestring, tool_name, sizeof tool_name);
    std::string command;
    if (!command_text(cJSON_GetObjectItemCaseSensitive(entry, "command"), p->dir, &command)) {
        set_error(p, "tool %s: \"command\" must be a string or an array of strings", tool_name);
        return;
    }
    const cJSON *schema = cJSON_GetObjectItemCaseSensitive(entry, "parameters");
    if (!schema)
        schema = cJSON_GetObjectItemCaseSensitive(entry, "inputSchema");
    // The texts go into every request: bytes that are not UTF-8 become "?"
    // so that the provider does not refuse every turn.
    char *printed = cJSON_IsObject(schema) ? cJSON_PrintUnformatted(schema) : nullptr;
    char *schema_text = printed ? utf8_sanitize(printed, strlen(printed), nullptr) : nullptr;
    cJSON_free(printed);
    const cJSON *desc = cJSON_GetObjectItemCaseSensitive(entry, "description");
    MallocPtr<char> desc_text(
        cJSON_IsString(desc) ? utf8_sanitize(desc->valuestring, strlen(desc->valuestring), nullptr) : nullptr);

    // Zeroed memory leaves trust_ws empty, which is the right value for plugins that are not from
    // a workspace.
    PluginTool *pt = static_cast<PluginTool *>(calloc(1, sizeof(PluginTool)));
    if (pt)
        pt->command = strdup(command.c_str());
    if (!pt || !pt->command) {
        if (pt)
            free(pt);
        free(schema_text);
        set_error(p, "tool %s: out of memory", tool_name);
        return;
    }
    ftext_copy(pt->tool, sizeof pt->tool, tool_name);
    ftext_copy(pt->plugin, sizeof pt->plugin, p->name);
    ftext_copy(pt->dir, sizeof pt->dir, p->dir);
    pt->timeout = timeout_for(cJSON_GetObjectItemCaseSensitive(entry, "timeout"));
    if (strcmp(p->source, "workspace") == 0) {
        std::string_view dir = p->dir;
        // Recovers the workspace from the folder: /w/.agent/plugins/foo gives /w. The last match
        // is taken because the workspace path may itself contain this sequence.
        size_t at = dir.rfind("/.agent/plugins/");
        ftext_copy(pt->trust_ws, sizeof pt->trust_ws, std::string(dir.substr(0, at == dir.npos ? 0 : at)).c_str());
        // Left empty, the field would switch the trust check off.
        if (!pt->trust_ws[0])
            ftext_copy(pt->trust_ws, sizeof pt->trust_ws, "/");  // never trusted: fails closed
    }

    // The texts def points to last no longer than this call, and schema_text only until it is
    // freed below. user_data must live as long as the registration.
    ToolDef def = {};
    def.name = tool_name;
    def.description = desc_text ? desc_text.get() : "";
    def.kind = static_cast<uint32_t>(kind_for(cJSON_GetObjectItemCaseSensitive(entry, "perm")));
    def.schema_json = schema_text ? schema_text : "{\"type\":\"object\",\"properties\":{}}";
    def.handler = plugin_tool;
    def.user_data = pt;
    def.owner = owner;
    // The first tool to claim a name keeps it, so load order decides: workspace plugins before
    // user plugins, and sorted folder names within each.
    bool taken = tool_find(tool_name) != nullptr;
    int rc = taken ? -1 : tool_register(&def);
    free(schema_text);
    if (rc != 0) {
        set_error(p, taken ? "tool %s: name already taken" : "tool %s: cannot be registered", tool_name);
        free(pt->command);
        free(pt);
        return;
    }
    // Linked only after registration succeeded; from here on plugin_unload_all frees the record.
    pt->next = tool_list;
    tool_list = pt;
    p->tool_count++;
}

void load_manifest(Plugin *p, const char *text, size_t len)
{
    JsonPtr root(cJSON_ParseWithLength(text, len));
    if (!cJSON_IsObject(root.get())) {
        set_error(p, "%s", "plugin.json is not a JSON object");
        return;
    }
    // Must come before the owner text and the tools, since both copy p->name. Without a usable
    // name the folder's name stays.
    const cJSON *name = cJSON_GetObjectItemCaseSensitive(root.get(), "name");
    if (cJSON_IsString(name) && name->valuestring[0])
        tool_sanitize_name(name->valuestring, p->name, sizeof p->name);
    const cJSON *desc = cJSON_GetObjectItemCaseSensitive(root.get(), "description");
    if (cJSON_IsString(desc)) {
        size_t n = strlen(desc->valuestring);
        if (n > sizeof p->description - 1)
            n = utf8_complete_len(desc->valuestring, sizeof p->description - 1);
        memcpy(p->description, desc->valuestring, n);
        p->description[n] = '\0';
    }
    char owner[96];
    // plugin_unload_all rebuilds this text from p->name, so both formats must stay the same.
    snprintf(owner, sizeof owner, "plugin:%.63s", p->name);

    const cJSON *tools = cJSON_GetObjectItemCaseSensitive(root.get(), "tools");
    if (cJSON_IsArray(tools) || cJSON_IsObject(tools)) {
        const cJSON *t = nullptr;
        // The loop walks the children of an array or an object alike. Keys of an object are
        // ignored; each entry needs its own "name".
        cJSON_ArrayForEach(t, tools) add_tool(p, owner, t);
    }

    const cJSON *skills = cJSON_GetObjectItemCaseSensitive(root.get(), "skills");
    // Without a string here the folder "skills" is tried, and its absence is no error.
    const char *skills_name = cJSON_IsString(skills) ? skills->valuestring : "skills";
    char skills_dir[4096];
    struct stat st;
    if (snprintf(skills_dir, sizeof skills_dir, "%s/%s", p->dir, skills_name) < static_cast<int>(sizeof skills_dir) &&
        stat(skills_dir, &st) == 0 && S_ISDIR(st.st_mode)) {
        // The manifest names a folder of the plugin, not one elsewhere.
        std::string inside;
        if (!is_inside(p->dir, skills_dir, &inside))
            set_error(p, "skills %.100s: outside the plugin folder", skills_name);
        else if (skill_add_dir(skills_dir, owner) == 0)
            p->has_skills = 1;
    }

    const cJSON *servers = cJSON_GetObjectItemCaseSensitive(root.get(), "mcpServers");
    // Fallbacks are tried only when the top-level key is absent: first mcp.mcpServers, then
    // mcp.servers. cJSON returns NULL for a lookup in a NULL object, so a missing "mcp" needs no
    // check.
    if (!servers) {
        const cJSON *mcp = cJSON_GetObjectItemCaseSensitive(root.get(), "mcp");
        servers = cJSON_GetObjectItemCaseSensitive(mcp, "mcpServers");
        if (!servers)
            servers = cJSON_GetObjectItemCaseSensitive(mcp, "servers");
    }
    if (cJSON_IsObject(servers)) {
        const cJSON *s = nullptr;
        cJSON_ArrayForEach(s, servers)
        {
            char *one = cJSON_PrintUnformatted(s);
            // The server is only entered in the table here; mcp_start_all starts it. Relative
            // "cwd" values are taken against the plugin folder, and a refused server, such as one
            // whose name is already present, is just not counted.
            if (one && s->string && mcp_add_server(s->string, one, p->dir, owner) == 0)
                p->mcp_count++;
            cJSON_free(one);
        }
    }
}

std::vector<std::string> plugin_folders(const char *dir)
{
    std::vector<std::string> names;
    DirIter *it = plat_dir_open(dir);
    if (!it)
        return names;
    while (const DirEntry *e = plat_dir_next(it))
        if (e->name[0] != '.' && names.size() < static_cast<size_t>(kNamesPerFolder))
            names.emplace_back(e->name);
    plat_dir_close(it);
    // Directory order is arbitrary; sorting makes the order of loading, and so the winner of a
    // duplicate tool name, repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

bool is_folder(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool has_manifest(const std::string &folder)
{
    struct stat st;
    return stat((folder + "/plugin.json").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

int plugin_load_dir(const char *dir, const char *source)
{
    if (!dir || !*dir)
        return 0;
    int added = 0;
    for (const std::string &name : plugin_folders(dir)) {
        // Taken anew for each plugin, so other threads can get a snapshot between two of them.
        std::lock_guard<std::mutex> lock(plugins_mu);
        if (plugin_count >= PLUGIN_MAX)
            break;
        std::string folder = std::string(dir) + "/" + name;
        // Overlong paths are skipped because a cut p->dir would name another folder.
        if (!is_folder(folder) || folder.size() >= sizeof plugins[0].dir)
            continue;
        size_t len = 0;
        char *text = fs_read_all((folder + "/plugin.json").c_str(), &len, kManifestMax);
        if (!text)
            continue;
        text_strip_bom(text, &len);
        // The slot is used up before the manifest is parsed, so a broken plugin still appears in
        // snapshots with its error and counts as added.
        Plugin *p = &plugins[plugin_count++];
        memset(p, 0, sizeof *p);
        tool_sanitize_name(name.c_str(), p->name, sizeof p->name);
        ftext_copy(p->dir, sizeof p->dir, folder.c_str());
        ftext_copy(p->source, sizeof p->source, source ? source : "");
        load_manifest(p, text, len);
        free(text);
        added++;
    }
    return added;
}

int plugin_load_all(const AgentConfig *cfg, int trusted, int *untrusted_count)
{
    if (untrusted_count)
        *untrusted_count = 0;
    int loaded = 0;
    if (cfg && cfg->workspace[0]) {
        std::string dir = std::string(cfg->workspace) + "/.agent/plugins";
        // Plugins of an untrusted workspace are only counted, by the presence of a plugin.json;
        // its content is not read.
        if (trusted) {
            loaded += plugin_load_dir(dir.c_str(), "workspace");
        } else if (untrusted_count) {
            for (const std::string &name : plugin_folders(dir.c_str()))
                if (is_folder(dir + "/" + name) && has_manifest(dir + "/" + name))
                    (*untrusted_count)++;
        }
    }
    char conf[4096];
    if (plat_config_dir(conf, sizeof conf) == 0) {
        char dir[4096];
        // The 4000-byte limit leaves room for "/plugins" and the end of the string.
        snprintf(dir, sizeof dir, "%.4000s/plugins", conf);
        loaded += plugin_load_dir(dir, "user");
    }
    return loaded;
}

// Tools are unregistered before their records are freed, because the registry holds pointers to
// them as user data. MCP servers added from manifests are not removed here; mcp_stop_all empties
// their table.
void plugin_unload_all(void)
{
    std::lock_guard<std::mutex> lock(plugins_mu);
    for (int i = 0; i < plugin_count; i++) {
        char owner[96];
        snprintf(owner, sizeof owner, "plugin:%.63s", plugins[i].name);
        tool_unregister_owner(owner);
    }
    skill_remove_dirs("plugin:");
    while (tool_list) {
        PluginTool *next = tool_list->next;
        free(tool_list->command);
        free(tool_list);
        tool_list = next;
    }
    plugin_count = 0;
}

int plugin_snapshot(Plugin *out, int n)
{
    if (!out || n <= 0)
        return 0;
    std::lock_guard<std::mutex> lock(plugins_mu);
    int k = std::min(n, plugin_count);
    for (int i = 0; i < k; i++)
        out[i] = plugins[i];
    return k;
}

// Returns -1 without touching a result when the call, the result or the tool record is missing.
// Later failures are reported to the caller as error text in the result.
int plugin_tool(const ToolEnv *env, const ToolCall *call, ToolResult *result)
{
    const PluginTool *pt = static_cast<const PluginTool *>(env ? env->tool_data : nullptr);
    if (!result || !call || !pt)
        return -1;
    // Trust taken away since loading (a sandboxed command changed the
    // workspace's plugins) stops them at once, not at the next reload.
    if (pt->trust_ws[0] && !settings_workspace_trusted(pt->trust_ws)) {
        char text[256];
        snprintf(text, sizeof text,
                 "error: plugin %s comes from the workspace, which is no longer trusted; /plugins trust to use it "
                 "again",
                 pt->plugin);
        return tool_result_set(result, text, 1);
    }
    const ToolDef *def = tool_find(call->name);
    // If the tool is no longer registered, args stays NULL and the command receives "{}".
    char *args = def ? tool_args_json(def, call) : nullptr;
    char arg_path[4096];
    int fd = plat_temp_file(arg_path, sizeof arg_path, "kiv-plugin-");
    if (fd < 0) {
        free(args);
        return tool_result_set(result, "error: cannot create the argument file", 1);
    }
    const char *json = args ? args : "{}";
    size_t len = strlen(json), done = 0;
    while (done < len) {
        // write may accept only part of the text, so the loop continues from done; an early stop
        // shows afterwards as done != len.
        ssize_t w = write(fd, json + done, len - done);
        if (w <= 0)
            break;
        done += static_cast<size_t>(w);
    }
    free(args);
    // close comes first in the condition so that the descriptor is released even after a short
    // write, and because a delayed write error may surface there.
    if (close(fd) != 0 || done != len) {
        unlink(arg_path);
        return tool_result_set(result, "error: cannot write the argument file", 1);
    }

    const char *ws = env && env->workspace ? env->workspace : "";
    char real_ws[4096];
    if (ws[0] && plat_realpath(ws, real_ws, sizeof real_ws) == 0)
        ws = real_ws;
    // The variables are set and exported as separate commands, since the shell does not allow
    // assignments in front of a { } group. The redirection has to stay last, right behind the
    // command.
    std::string line = "KIV_PLUGIN_DIR=" + sh_quote(pt->dir) + " KIV_WORKSPACE=" + sh_quote(ws) +
                       " KIV_TOOL=" + sh_quote(pt->tool) + "; export KIV_PLUGIN_DIR KIV_WORKSPACE KIV_TOOL; " +
                       pt->command + " < " + sh_quote(arg_path);

    // The shell time-out is borrowed for this run; no return may come between setting it and
    // restoring it.
    int previous = shell_get_timeout();
    shell_set_timeout(pt->timeout);
    ProcOutput out = {};
    int rc = env && env->sandbox ? agent_files_sandbox_run(ws, line.c_str(), kOutputCap, &out,
                                                           agent_permissions(env->agent))
                                 : shell_run(ws, line.c_str(), kOutputCap, &out);
    shell_set_timeout(previous);
    unlink(arg_path);
    // rc tells only whether the command could be run; the command's own failure is in
    // out.exit_code and is passed on with its output.
    if (rc != 0) {
        proc_output_free(&out);
        return tool_result_set(result, "error: could not start the plugin command", 1);
    }
    std::string text(out.data ? out.data : "", out.data ? static_cast<size_t>(out.len) : 0);
    int code = out.exit_code;
    proc_output_free(&out);
    // Large enough for the longest note: up to 4095 bytes of folder, 63 of plugin name and about
    // 65 of fixed text.
    char note[4400] = "";
    if (code == 124)
        snprintf(note, sizeof note, "\n[plugin %s: timed out after %d s]", pt->plugin, pt->timeout);
    else if (code == 127)
        snprintf(note, sizeof note, "\n[plugin %s: command not found — check \"command\" in %s/plugin.json]",
                 pt->plugin, pt->dir);
    text += note;
    tool_result_free(result);
    StrBuf sb = {};
    // The buffer belongs to the result once tool_result_take succeeds; on failure it is still
    // freed here.
    if (sb_append(&sb, text.data(), text.size()) != 0 || tool_result_take(result, &sb, code) != 0) {
        sb_free(&sb);
        return tool_result_set(result, "error: out of memory", 1);
    }
    return 0;
}
