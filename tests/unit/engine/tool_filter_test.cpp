/*
 * Drives the tool registry through its C interface, from registering and looking up tools to
 * filtering them by configuration, describing them to the model, checking arguments, running them
 * and previewing them. A test fills a ToolDef with reg_def, registers it, and then asks the
 * registry for names, schemas, prompt text or a result. The table of registered tools is shared by
 * the whole process, so the tests run on the Registry fixture, which clears it by owner
 * afterwards. Calls are built by make_call and released by free_call, while heap strings that come
 * back from the registry pass through take, which frees them.
 */
#include "tools/registry.h"

#include <cjson/cJSON.h>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/agent.h"

namespace {

// The zeroed configuration is the baseline for the filter tests: no allowed or disabled list,
// depth 0, not read-only. With it the 14 built-in tools are offered, as DefaultSchemasExactBytes
// checks, so a test sets just the field it is about.
std::unique_ptr<AgentConfig> config()
{
    auto cfg = std::make_unique<AgentConfig>();
    memset(cfg.get(), 0, sizeof(AgentConfig));
    return cfg;
}

// Takes ownership of a malloc'd string. A null pointer becomes "<null>", so an unexpected null
// shows up as a failed comparison instead of a crash, and free accepts it as well.
std::string take(char *s)
{
    std::string out = s ? s : "<null>";
    free(s);
    return out;
}

// Two allocations are released here: take frees the printed text, and the array is deleted after
// printing because the printer still reads it.
std::string schemas(const AgentConfig *cfg)
{
    cJSON *arr = tool_schemas_json(cfg);
    if (!arr)
        return "<null>";
    std::string out = take(cJSON_PrintUnformatted(arr));
    cJSON_Delete(arr);
    return out;
}

// The names keep the order of the array, so comparing the vector checks order as well as
// membership. A null array yields an empty vector, since both the cJSON loop and cJSON_Delete
// accept null; an empty result therefore does not tell null from "[]".
std::vector<std::string> schema_names(const AgentConfig *cfg)
{
    std::vector<std::string> names;
    cJSON *arr = tool_schemas_json(cfg);
    cJSON *e = nullptr;
    cJSON_ArrayForEach(e, arr)
    {
        names.push_back(cJSON_GetObjectItem(cJSON_GetObjectItem(e, "function"), "name")->valuestring);
    }
    cJSON_Delete(arr);
    return names;
}

// One schema entry of the array, printed.
std::string schema_entry(const AgentConfig *cfg, const char *name)
{
    // The loop runs to the end without a break, so with two entries of one name the last would be
    // returned. "<missing>" cannot equal a JSON object, so an absent tool fails the comparison
    // visibly.
    cJSON *arr = tool_schemas_json(cfg);
    cJSON *e = nullptr;
    std::string out = "<missing>";
    cJSON_ArrayForEach(e, arr)
    {
        if (strcmp(cJSON_GetObjectItem(cJSON_GetObjectItem(e, "function"), "name")->valuestring, name) == 0)
            out = take(cJSON_PrintUnformatted(e));
    }
    cJSON_Delete(arr);
    return out;
}

// Builds a call that owns malloc'd copies of its values, to be released with free_call. The length
// is stored separately and the bytes are copied with memcpy, so a value with an embedded zero
// survives: the 3-byte value "5\0x" in CheckArgs arrives with len 3, though strlen would give 1.
// The number of pairs must fit in the args array.
ToolCall make_call(const char *name, std::vector<std::pair<std::string, std::string>> args)
{
    ToolCall c{};
    snprintf(c.name, sizeof c.name, "%s", name);
    for (auto &[k, v] : args) {
        ToolArg &a = c.args[c.argc++];
        snprintf(a.name, sizeof a.name, "%s", k.c_str());
        a.value = static_cast<char *>(malloc(v.size() + 1));
        memcpy(a.value, v.data(), v.size());
        a.value[v.size()] = '\0';
        a.len = v.size();
    }
    return c;
}

// Setting argc to 0 makes a second call harmless, because the loop then no longer reaches the
// freed pointers.
void free_call(ToolCall &c)
{
    for (int i = 0; i < c.argc; i++)
        free(c.args[i].value);
    c.argc = 0;
}

// Puts the call's name in the text, so a test can tell that the right call reached the handler.
// The text is malloc'd and belongs to whoever reads the result.
int ok_handler(const ToolEnv *, const ToolCall *call, ToolResult *r)
{
    std::string t = std::string("ran ") + call->name;
    r->text = strdup(t.c_str());
    r->len = t.size();
    return 0;
}

// Returns 7 so that a test can tell the handler's own return value from the 0 and -1 that the
// dispatcher gives. It reads tool_data, which is filled from the user_data of the definition, and
// writes "-" for a null workspace so that this case can be checked too.
int ud_handler(const ToolEnv *env, const ToolCall *, ToolResult *r)
{
    std::string t = std::string(static_cast<const char *>(env->tool_data)) + " in " + (env->workspace ? env->workspace : "-");
    r->text = strdup(t.c_str());
    r->len = t.size();
    return 7;
}

int echo_preview(const ToolEnv *, const ToolCall *call, char **out)
{
    *out = strdup(call->name);
    return 0;
}

// Stores the given pointers without copying, so the strings must live until tool_register has
// returned. The other fields start at zero: no preview, no parameter rows, no user data. Tests
// change single fields afterwards.
ToolDef reg_def(const char *name, const char *owner, const char *schema = nullptr)
{
    ToolDef d{};
    d.name = name;
    d.description = "registered tool";
    d.owner = owner;
    d.schema_json = schema;
    d.handler = ok_handler;
    return d;
}

// Every test leaves the registered table as it found it.
class Registry : public testing::Test {
  protected:
    // GoogleTest runs this even when an ASSERT ended the test body early, so a failed test does
    // not leave its tools behind for the next one.
    void TearDown() override
    {
        // A test that uses a new owner string must add it here. Otherwise its tools stay
        // registered and the count check below fails.
        for (const char *o : {"test:a", "test:b", "builtin:skills", "mcp:srv", "mcp:srv2", "plugin:p", "builtin:task"})
            tool_unregister_owner(o);
        ASSERT_EQ(tool_count(), TOOL_BUILTIN_COUNT);
    }
};

} // namespace

TEST_F(Registry, BuiltinTableOrderAndLookup)
{
    // The order matters beyond this test: others expect the first registered tool at index 14 and
    // split name lists at that position.
    const char *names[] = {"read_file", "view_image", "run_shell", "write_file",  "apply_patch",
                           "edit_file", "list_dir",   "glob",      "grep",        "delete_file",
                           "move_file", "todo_write", "web_fetch", "ask_user"};
    ASSERT_EQ(tool_count(), 14);
    for (int i = 0; i < 14; i++) {
        EXPECT_STREQ(tool_at(i)->name, names[i]);
        // Compares pointers, not names, so lookup by name and by index must hand out the same
        // entry.
        EXPECT_EQ(tool_find(names[i]), tool_at(i));
    }
    // With nothing registered, 14 is one past the last valid index. Out-of-range indexes and a
    // null name give a null pointer, and names are matched with regard to case.
    EXPECT_EQ(tool_at(-1), nullptr);
    EXPECT_EQ(tool_at(14), nullptr);
    EXPECT_EQ(tool_find(nullptr), nullptr);
    EXPECT_EQ(tool_find("Read_file"), nullptr);
    EXPECT_EQ(tool_find("nope"), nullptr);
    struct { const char *name; int want; } kinds[] = {
        {"write_file", 1}, {"apply_patch", 1}, {"edit_file", 1}, {"delete_file", 1}, {"move_file", 1},
        {"run_shell", 0},  {"read_file", 0},   {"todo_write", 0}, {"nope", 0},
    };
    for (auto &k : kinds)
        EXPECT_EQ(tool_is_write_kind(k.name), k.want) << k.name;
}

TEST_F(Registry, RegistrationRefusals)
{
    ToolDef d = reg_def("read_file", "test:a");
    EXPECT_EQ(tool_register(&d), -1) << "built-in name";
    d = reg_def("", "test:a");
    EXPECT_EQ(tool_register(&d), -1);
    d = reg_def(nullptr, "test:a");
    EXPECT_EQ(tool_register(&d), -1);
    EXPECT_EQ(tool_register(nullptr), -1);
    d = reg_def("nohandler", "test:a");
    // The same definition is refused without a handler and accepted once it has one, which shows
    // that the missing handler was the reason.
    d.handler = nullptr;
    EXPECT_EQ(tool_register(&d), -1);
    d.handler = ud_handler;
    EXPECT_EQ(tool_register(&d), 0);
    EXPECT_EQ(tool_register(&d), -1) << "registered name";

    char name[32];
    // Starts at 1 because "nohandler" already holds one slot. The loop adds t001 to t255, which
    // makes 256 registered tools and fills the table exactly.
    for (int i = 1; i < TOOL_MAX_REGISTERED; i++) {
        snprintf(name, sizeof name, "t%03d", i);
        d = reg_def(name, "test:b");
        ASSERT_EQ(tool_register(&d), 0) << i;
    }
    EXPECT_EQ(tool_count(), TOOL_BUILTIN_COUNT + 256);
    // A refusal because of a full table leaves no trace that a lookup could find.
    d = reg_def("one_too_many", "test:b");
    EXPECT_EQ(tool_register(&d), -1);
    EXPECT_EQ(tool_find("one_too_many"), nullptr);
}

TEST_F(Registry, RegisteredCopyOwnsItsTexts)
{
    std::string name = "mytool", desc = "long text", owner = "test:a", schema = "{\"type\":\"object\"}";
    ToolDef d = reg_def(name.c_str(), owner.c_str(), schema.c_str());
    d.description = desc.c_str();
    d.short_description = "short";
    d.in_minimal = 1;
    d.user_data = &d;
    ASSERT_EQ(tool_register(&d), 0);
    // Each new text is no longer than the old one, for example 9 characters over "long text", so
    // it fits in the buffer whose address was registered. Had the registry kept the pointers, the
    // comparisons below would read x's.
    name.assign("xxxxxx");
    desc.assign("xxxxxxxxx");
    owner.assign("xxxxxx");
    schema.assign("xxxxxxxxxxxxxxxx");
    const ToolDef *got = tool_find("mytool");
    ASSERT_NE(got, nullptr);
    EXPECT_NE(got, &d);
    EXPECT_STREQ(got->description, "long text");
    EXPECT_STREQ(got->owner, "test:a");
    EXPECT_STREQ(got->schema_json, "{\"type\":\"object\"}");
    // The short description and the minimal flag were set on d but are not taken over, so a
    // registered tool cannot place itself in the minimal profile.
    EXPECT_EQ(got->short_description, nullptr);
    EXPECT_EQ(got->in_minimal, 0u);
    // Unlike the texts, user_data is kept as a bare pointer. What it points to has to outlive any
    // run of the handler.
    EXPECT_EQ(got->user_data, &d);
    EXPECT_EQ(got->handler, ok_handler);

    ToolDef nodesc = reg_def("nodesc", "test:a");
    // A null description is accepted and stored as an empty string, so readers of a registered
    // tool need no null check for it.
    nodesc.description = nullptr;
    ASSERT_EQ(tool_register(&nodesc), 0);
    EXPECT_STREQ(tool_find("nodesc")->description, "");
}

TEST_F(Registry, UnregisterByExactOwnerKeepsOrder)
{
    // "mcp:srv" is a prefix of "mcp:srv2" and their rows are interleaved. Matching by prefix would
    // remove four tools instead of two, and filling gaps with the last entry would change the
    // order.
    const char *rows[][2] = {{"a1", "mcp:srv"}, {"b1", "mcp:srv2"}, {"a2", "mcp:srv"}, {"c1", "plugin:p"},
                             {"b2", "mcp:srv2"}};
    for (auto &r : rows) {
        ToolDef d = reg_def(r[0], r[1]);
        ASSERT_EQ(tool_register(&d), 0);
    }
    uint64_t gen = tool_registry_generation();
    // "mcp:sr" begins both server owners but equals neither, so nothing is removed. The generation
    // must stay put as well, since no tool came or went.
    EXPECT_EQ(tool_unregister_owner("mcp:sr"), 0);
    EXPECT_EQ(tool_unregister_owner(nullptr), 0);
    EXPECT_EQ(tool_registry_generation(), gen) << "nothing changed";
    EXPECT_EQ(tool_unregister_owner("mcp:srv"), 2);
    EXPECT_NE(tool_registry_generation(), gen);
    ASSERT_EQ(tool_count(), TOOL_BUILTIN_COUNT + 3);
    // With a1 and a2 gone, the remaining b1, c1 and b2 move up to indexes 14, 15 and 16 in the
    // order they were registered. An index kept from before the removal can therefore name another
    // tool.
    EXPECT_STREQ(tool_at(14)->name, "b1");
    EXPECT_STREQ(tool_at(15)->name, "c1");
    EXPECT_STREQ(tool_at(16)->name, "b2");
    EXPECT_EQ(tool_find("a2"), nullptr);
    EXPECT_EQ(tool_unregister_owner("mcp:srv"), 0);
}

TEST_F(Registry, GenerationChangesOnRegister)
{
    // The generation is compared for being different, not for a certain step, so how far it moves
    // is left open.
    uint64_t g0 = tool_registry_generation();
    ToolDef d = reg_def("gen_tool", "test:a");
    ASSERT_EQ(tool_register(&d), 0);
    uint64_t g1 = tool_registry_generation();
    EXPECT_NE(g1, g0);
    EXPECT_EQ(tool_register(&d), -1);
    EXPECT_EQ(tool_registry_generation(), g1) << "a refused registration changes nothing";
}

TEST_F(Registry, SanitizeName)
{
    // Replacement goes by byte: the accented letter takes two bytes in UTF-8 and becomes two
    // underscores. The capacity includes the terminator, so 4 leaves room for "abc". A null name
    // gives an empty string, like an empty one.
    struct { const char *in; size_t cap; const char *want; } cases[] = {
        {"my tool.v2", 64, "my_tool_v2"},
        {"ok_name-1", 64, "ok_name-1"},
        {"caf\xC3\xA9", 64, "caf__"},
        {"abcdef", 4, "abc"},
        {"", 64, ""},
        {nullptr, 64, ""},
    };
    for (auto &c : cases) {
        char buf[80];
        // Filling the buffer with Z means that a missing terminator would show as extra letters in
        // the comparison.
        memset(buf, 'Z', sizeof buf);
        tool_sanitize_name(c.in, buf, c.cap);
        EXPECT_STREQ(buf, c.want) << (c.in ? c.in : "(null)");
    }
    // 100 characters would fit in the 128-byte buffer, yet 63 come out. The name has its own
    // length limit, apart from the capacity passed in.
    std::string longname(100, 'x');
    char buf[128];
    tool_sanitize_name(longname.c_str(), buf, sizeof buf);
    EXPECT_EQ(strlen(buf), 63u);
}

TEST_F(Registry, EnabledByConfiguration)
{
    auto cfg = config();
    // Registered so that the filters below meet a non-built-in tool too, and one that is held back
    // inside a sub-agent.
    ToolDef task = reg_def("task", "builtin:task");
    ASSERT_EQ(tool_register(&task), 0);

    // The two nulls differ: a null tool is not enabled, while a null configuration filters
    // nothing.
    EXPECT_EQ(tool_is_enabled(cfg.get(), nullptr), 0);
    EXPECT_EQ(tool_is_enabled(nullptr, tool_find("run_shell")), 1);

    cfg->read_only = 1;
    // Six of the 14 built-ins drop out: the five write kinds and run_shell. Read-only mode is thus
    // stricter than tool_is_write_kind, which gives 0 for run_shell.
    std::vector<std::string> want = {"read_file", "view_image", "list_dir", "glob",    "grep",
                                      "todo_write", "web_fetch", "ask_user", "task"};
    EXPECT_EQ(schema_names(cfg.get()), want);
    cfg->read_only = 0;

    // At depth 1 task is withheld although the allowed list names it. Back at depth 0 the same
    // list yields grep and then task, so the output follows the order of the table and not that of
    // the list.
    cfg->subagent_depth = 1;
    // The list carries a comma at both ends as well as between names, the form that
    // tool_set_disabled writes.
    snprintf(cfg->allowed_tools, sizeof cfg->allowed_tools, ",task,grep,");
    EXPECT_EQ(schema_names(cfg.get()), std::vector<std::string>{"grep"});
    cfg->subagent_depth = 0;
    EXPECT_EQ(schema_names(cfg.get()), (std::vector<std::string>{"grep", "task"}));

    snprintf(cfg->allowed_tools, sizeof cfg->allowed_tools, ",grep,");
    EXPECT_EQ(schema_names(cfg.get()), std::vector<std::string>{"grep"});
    // grep is now on both lists, and the disabled list wins.
    snprintf(cfg->disabled_tools, sizeof cfg->disabled_tools, ",grep,");
    EXPECT_EQ(schema_names(cfg.get()), std::vector<std::string>{});
    // The pointer really refers to an AgentConfig, so this holds as long as the configuration sits
    // at the start of Agent and the function reads nothing beyond it.
    EXPECT_EQ(take(tool_names_csv(reinterpret_cast<const Agent *>(cfg.get()))), "");

    // A name is matched whole, not as a part of another.
    cfg->allowed_tools[0] = '\0';
    snprintf(cfg->disabled_tools, sizeof cfg->disabled_tools, ",read_file_x,glob,");
    EXPECT_EQ(tool_is_enabled(cfg.get(), tool_find("read_file")), 1);
    EXPECT_EQ(tool_is_enabled(cfg.get(), tool_find("glob")), 0);
}

TEST_F(Registry, NamesCsv)
{
    auto cfg = config();
    cfg->tool_profile = TOOL_PROFILE_MINIMAL;
    EXPECT_EQ(take(tool_names_csv(reinterpret_cast<const Agent *>(cfg.get()))),
              "read_file, run_shell, write_file, apply_patch");
    ToolDef d = reg_def("zz", "plugin:p");
    ASSERT_EQ(tool_register(&d), 0);
    std::string all = take(tool_names_csv(nullptr));
    // Checks the end of the string: the last match must start exactly as many characters before
    // the end as the pattern is long. A registered tool comes after ask_user, the last built-in.
    EXPECT_EQ(all.rfind("ask_user, zz"), all.size() - strlen("ask_user, zz"));
    EXPECT_EQ(all.find("read_file, view_image, run_shell, "), 0u);
}

TEST_F(Registry, SetDisabled)
{
    auto cfg = config();
    tool_set_disabled(cfg.get(), "a", 1);
    // The first name brings both outer commas with it. Later names add themselves and one comma,
    // so ",a," becomes ",a,b,".
    EXPECT_STREQ(cfg->disabled_tools, ",a,");
    tool_set_disabled(cfg.get(), "b", 1);
    // Disabling a name a second time must not enter it twice. Otherwise a single removal would
    // leave it disabled.
    tool_set_disabled(cfg.get(), "b", 1);
    EXPECT_STREQ(cfg->disabled_tools, ",a,b,");
    EXPECT_EQ(tool_is_disabled(cfg.get(), "b"), 1);
    EXPECT_EQ(tool_is_disabled(cfg.get(), "c"), 0);
    tool_set_disabled(cfg.get(), "a", 0);
    EXPECT_STREQ(cfg->disabled_tools, ",b,");
    tool_set_disabled(cfg.get(), "b", 0);
    // Removing the last name empties the string completely instead of leaving a lone comma, so the
    // next addition starts afresh as ",c,".
    EXPECT_STREQ(cfg->disabled_tools, "");
    tool_set_disabled(cfg.get(), "c", 1);
    EXPECT_STREQ(cfg->disabled_tools, ",c,");
    // An empty name and a null configuration are ignored. The empty name would otherwise add a
    // bare comma to the list.
    tool_set_disabled(cfg.get(), "", 1);
    tool_set_disabled(nullptr, "x", 1);
    EXPECT_STREQ(cfg->disabled_tools, ",c,");

    // The list never overflows its 1024 bytes.
    std::string name(60, 'n');
    // Each name costs 61 bytes with its comma, so 40 of them would need 2440. After ",c," there is
    // room for 16, which makes 979 bytes; a 17th would bring the list to 1040. The changing first
    // character keeps the names distinct and does not reach the comma.
    for (int i = 0; i < 40; i++) {
        name[0] = static_cast<char>('A' + i);
        tool_set_disabled(cfg.get(), name.c_str(), 1);
    }
    size_t len = strlen(cfg->disabled_tools);
    EXPECT_LT(len, 1024u);
    // A comma at the end means that the last name stands there whole: one that does not fit is
    // left out, not cut short.
    EXPECT_EQ(cfg->disabled_tools[len - 1], ',');
}

TEST_F(Registry, MinimalSchemasExactBytes)
{
    auto cfg = config();
    cfg->tool_profile = TOOL_PROFILE_MINIMAL;
    // Registered to show that the minimal profile leaves it out: the expected text ends after
    // apply_patch.
    ToolDef d = reg_def("extra", "builtin:skills");
    ASSERT_EQ(tool_register(&d), 0);
    // The minimal profile shortens the parameters as well as the descriptions: read_file offers
    // just path here, without offset, limit or line_numbers. The comparison covers wording, key
    // order and spacing, so an edit to any of these texts in the registry has to be repeated here.
    EXPECT_EQ(schemas(cfg.get()),
              "[{\"type\":\"function\",\"function\":{\"name\":\"read_file\",\"description\":\"Read a UTF-8 text "
              "file under the workspace.\",\"parameters\":{\"type\":\"object\",\"properties\":{\"path\":{\"type\":"
              "\"string\"}},\"required\":[\"path\"]}}},"
              "{\"type\":\"function\",\"function\":{\"name\":\"run_shell\",\"description\":\"Run a shell command in "
              "the workspace root (non-interactive, stdin is empty, killed after a timeout). Returns combined "
              "stdout+stderr.\",\"parameters\":{\"type\":\"object\",\"properties\":{\"cmd\":{\"type\":\"string\"}},"
              "\"required\":[\"cmd\"]}}},"
              "{\"type\":\"function\",\"function\":{\"name\":\"write_file\",\"description\":\"Create or overwrite a "
              "whole file under the workspace (parent directories are created).\",\"parameters\":{\"type\":"
              "\"object\",\"properties\":{\"path\":{\"type\":\"string\"},\"content\":{\"type\":\"string\"}},"
              "\"required\":[\"path\",\"content\"]}}},"
              "{\"type\":\"function\",\"function\":{\"name\":\"apply_patch\",\"description\":\"Apply a unified diff "
              "(---/+++ headers, @@ -a,b +c,d @@ hunks with context lines) to one or more files. All hunks must "
              "apply or nothing changes.\",\"parameters\":{\"type\":\"object\",\"properties\":{\"patch\":{\"type\":"
              "\"string\"}},\"required\":[\"patch\"]}}}]");
}

TEST_F(Registry, DefaultSchemasExactBytes)
{
    auto cfg = config();
    // The cases cover a tool with required and optional parameters, one with none required, which
    // still prints an empty "required" array, and one whose description contains backslashes that
    // JSON has to escape.
    struct { const char *name; const char *want; } cases[] = {
        {"read_file",
         "{\"type\":\"function\",\"function\":{\"name\":\"read_file\",\"description\":\"Read a text file. Output "
         "starts with `path · lines a-b of N` and prefixes lines with `N|` (not part of the file — never copy it "
         "into edits). Returns up to 2000 lines; continue with the offset it prints.\",\"parameters\":{\"type\":"
         "\"object\",\"properties\":{\"path\":{\"type\":\"string\",\"description\":\"file path relative to the "
         "workspace\"},\"offset\":{\"type\":\"integer\",\"description\":\"first line to return (1-based)\"},"
         "\"limit\":{\"type\":\"integer\",\"description\":\"maximum number of lines\"},\"line_numbers\":{\"type\":"
         "\"boolean\",\"description\":\"`N|` line prefixes (default true)\"}},\"required\":[\"path\"]}}}"},
        {"list_dir",
         "{\"type\":\"function\",\"function\":{\"name\":\"list_dir\",\"description\":\"Show a directory tree (dirs "
         "end with /, files show sizes, dirs at the depth limit show entry counts). Skips .git, node_modules and "
         ".gitignore'd paths.\",\"parameters\":{\"type\":\"object\",\"properties\":{\"path\":{\"type\":\"string\","
         "\"description\":\"directory (default: workspace root)\"},\"depth\":{\"type\":\"integer\",\"description\":"
         "\"levels to descend (default 2, max 6)\"}},\"required\":[]}}}"},
        {"grep",
         "{\"type\":\"function\",\"function\":{\"name\":\"grep\",\"description\":\"Search file contents with an "
         "extended regex (\\\\d \\\\w \\\\s work). Results are grouped by file as `line:text` under each path, with "
         "a total count first; narrow with path/glob when it is cut.\",\"parameters\":{\"type\":\"object\","
         "\"properties\":{\"pattern\":{\"type\":\"string\",\"description\":\"extended regular expression\"},"
         "\"path\":{\"type\":\"string\",\"description\":\"file or directory (default: workspace root)\"},\"glob\":{"
         "\"type\":\"string\",\"description\":\"only files whose name matches, e.g. *.c\"},\"ignore_case\":{"
         "\"type\":\"boolean\",\"description\":\"case-insensitive\"},\"context\":{\"type\":\"integer\","
         "\"description\":\"lines of context around each match (max 5)\"}},\"required\":[\"pattern\"]}}}"},
    };
    for (auto &c : cases)
        EXPECT_EQ(schema_entry(cfg.get(), c.name), c.want);
    // A NULL configuration offers everything with full descriptions.
    EXPECT_EQ(schema_entry(nullptr, "read_file"), cases[0].want);
    EXPECT_EQ(schema_names(cfg.get()).size(), 14u);
}

TEST_F(Registry, SchemaGroupsAndRegisteredParameters)
{
    // The registration order is zeta, skill, alpha, mid, task, while the schemas come as skill,
    // task, alpha, mid, zeta. Tools with a "builtin:" owner go first, and the others do not keep
    // their registration order.
    const char *rows[][3] = {
        {"zeta", "mcp:srv", "{\"type\":\"object\",\"properties\":{\"q\":{\"type\":\"string\"}}}"},
        {"skill", "builtin:skills", nullptr},
        {"alpha", "plugin:p", "not json"},
        {"mid", "mcp:srv2", "[1,2]"},
        {"task", "builtin:task", nullptr},
    };
    for (auto &r : rows) {
        ToolDef d = reg_def(r[0], r[1], r[2]);
        ASSERT_EQ(tool_register(&d), 0);
    }
    auto names = schema_names(nullptr);
    // Skips the 14 built-ins, which come before the registered tools.
    std::vector<std::string> tail(names.begin() + 14, names.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"skill", "task", "alpha", "mid", "zeta"}));
    // A valid schema object goes through as it stands: it has no "required" key, and none is
    // added.
    EXPECT_EQ(schema_entry(nullptr, "zeta"),
              "{\"type\":\"function\",\"function\":{\"name\":\"zeta\",\"description\":\"registered tool\","
              "\"parameters\":{\"type\":\"object\",\"properties\":{\"q\":{\"type\":\"string\"}}}}}");
    // Serves two kinds of unusable schema: "not json" does not parse, and "[1,2]" parses but is no
    // object. Both are replaced by an empty object schema, so the tool stays on offer. It has no
    // "required" key, unlike the one built from parameter rows for skill below.
    const char *empty = "{\"type\":\"function\",\"function\":{\"name\":\"%s\",\"description\":\"registered tool\","
                        "\"parameters\":{\"type\":\"object\",\"properties\":{}}}}";
    char want[512];
    snprintf(want, sizeof want, empty, "alpha");
    EXPECT_EQ(schema_entry(nullptr, "alpha"), want);
    snprintf(want, sizeof want, empty, "mid");
    EXPECT_EQ(schema_entry(nullptr, "mid"), want);
    // A tool without schema text falls back to its (empty) parameter rows.
    EXPECT_EQ(schema_entry(nullptr, "skill"),
              "{\"type\":\"function\",\"function\":{\"name\":\"skill\",\"description\":\"registered tool\","
              "\"parameters\":{\"type\":\"object\",\"properties\":{},\"required\":[]}}}");
}

TEST_F(Registry, ToolsListMinimalExactBytes)
{
    auto cfg = config();
    cfg->tool_profile = TOOL_PROFILE_MINIMAL;
    // The prompt list does not shorten the text as the minimal schemas do: read_file shows its
    // optional parameters, marked with "?", and the long description. The profile just decides
    // which tools are listed.
    EXPECT_EQ(take(tool_list_prompt(cfg.get())),
              "Tools:\n"
              "- read_file(path, offset?, limit?, line_numbers?): Read a text file. Output starts with `path · "
              "lines a-b of N` and prefixes lines with `N|` (not part of the file — never copy it into edits). "
              "Returns up to 2000 lines; continue with the offset it prints.\n"
              "- run_shell(cmd): Run a non-interactive shell command in the workspace root for builds, tests, git "
              "and other CLIs (stdin is empty; long runs are killed). Returns stdout+stderr with colors stripped "
              "and long output cut to head + tail. Prefer read_file/grep/glob/list_dir over cat/grep/find.\n"
              "- write_file(path, content): Create a file or replace a whole file (parent directories are "
              "created). For changes to existing files prefer edit_file.\n"
              "- apply_patch(patch): Apply a unified diff (---/+++ headers, @@ -a,b +c,d @@ hunks, 3 context "
              "lines) across one or more files; all hunks apply or nothing changes. Use for multi-hunk or "
              "multi-file edits.\n");
    cfg->tool_profile = TOOL_PROFILE_DEFAULT;
    // An allowed list that matches no tool filters out the lot, and the heading is still printed.
    snprintf(cfg->allowed_tools, sizeof cfg->allowed_tools, ",nothing,");
    EXPECT_EQ(take(tool_list_prompt(cfg.get())), "Tools:\n");
}

TEST_F(Registry, ToolsListRegisteredLines)
{
    // 298 ASCII bytes and a 3-byte character that would end at byte 301.
    std::string long_desc = std::string(298, 'd') + "\xE4\xBD\xA0" + "tail";
    // Exactly 300 bytes is the longest description that stays uncut. The one above would reach 301
    // with its 3-byte character, so it is cut to 298 bytes and gets an ellipsis.
    std::string exact = std::string(300, 'e');
    // The order b, a, c is not alphabetical, so the expected "b?, a, c?" shows that parameters are
    // listed as the schema has them.
    const char *schema = "{\"type\":\"object\",\"properties\":{\"b\":{},\"a\":{},\"c\":{}},\"required\":[\"a\"]}";
    ToolDef d1 = reg_def("mcp_long", "mcp:srv", schema);
    d1.description = long_desc.c_str();
    ToolDef d2 = reg_def("mcp_bad", "mcp:srv", "{oops");
    d2.description = exact.c_str();
    ToolDef d3 = reg_def("rows", "plugin:p");
    // The third value marks the parameter as required: x has 1 and prints plain, y has 0 and
    // prints as "y?".
    d3.params[0] = {"x", "string", 1, "x"};
    d3.params[1] = {"y", "integer", 0, "y"};
    // The same 305-byte text as for mcp_long, but under a plugin owner. It comes out whole, so the
    // length limit applies by owner.
    d3.description = long_desc.c_str();
    ASSERT_EQ(tool_register(&d1), 0);
    ASSERT_EQ(tool_register(&d2), 0);
    ASSERT_EQ(tool_register(&d3), 0);
    std::string list = take(tool_list_prompt(nullptr));
    // Cuts away the built-in lines before the first registered one. The three lines then follow in
    // registration order, unlike the schema array, which is regrouped.
    std::string tail = list.substr(list.find("- mcp_long("));
    EXPECT_EQ(tail, "- mcp_long(b?, a, c?): " + std::string(298, 'd') + "…\n" +
                        "- mcp_bad(): " + exact + "\n" +
                        "- rows(x, y?): " + long_desc + "\n");
}

TEST_F(Registry, CheckArgs)
{
    // Needs two arguments, so the cases can show that the first missing one in schema order is
    // reported: q when just r is given, r when just q is.
    ToolDef schema_tool = reg_def("needs_q", "test:a", "{\"required\":[\"q\",\"r\"],\"properties\":{}}");
    ASSERT_EQ(tool_register(&schema_tool), 0);
    // A schema that does not parse demands nothing, so the call "loose" passes without arguments.
    ToolDef bad_schema = reg_def("loose", "test:a", "][");
    ASSERT_EQ(tool_register(&bad_schema), 0);
    // The cases fix how lenient the check is. run_shell accepts "command" in place of "cmd". An
    // integer may have a sign, quotes around it, blanks before it and a blank or newline after it,
    // but "1\t" fails. An empty value passes for an optional integer and also counts as present
    // for a required name. The whole length is examined, so "5\0x" fails although it reads as 5 up
    // to the zero. A boolean such as "maybe" is not refused.
    struct Case {
        const char *tool;
        std::vector<std::pair<std::string, std::string>> args;
        const char *err;   // nullptr: passes
    } cases[] = {
        {"run_shell", {{"cmd", "ls"}}, nullptr},
        {"run_shell", {{"command", "ls"}}, nullptr},
        {"run_shell", {}, "error: run_shell needs argument \"cmd\""},
        {"write_file", {{"path", "a"}}, "error: write_file needs argument \"content\""},
        {"write_file", {{"content", "a"}, {"path", "b"}}, nullptr},
        {"read_file", {{"path", "a"}, {"offset", "\"12\""}}, nullptr},
        {"read_file", {{"path", "a"}, {"offset", " 12\n"}}, nullptr},
        {"read_file", {{"path", "a"}, {"offset", "'-3' "}}, nullptr},
        {"read_file", {{"path", "a"}, {"offset", "+7"}}, nullptr},
        {"read_file", {{"path", "a"}, {"offset", ""}}, nullptr},
        {"read_file", {{"path", "a"}, {"offset", "12abc"}}, "error: read_file: argument \"offset\" must be an integer"},
        {"read_file", {{"path", "a"}, {"offset", "abc"}}, "error: read_file: argument \"offset\" must be an integer"},
        {"read_file", {{"path", "a"}, {"limit", "-"}}, "error: read_file: argument \"limit\" must be an integer"},
        {"read_file", {{"path", "a"}, {"limit", "\"\""}}, "error: read_file: argument \"limit\" must be an integer"},
        {"read_file", {{"path", "a"}, {"limit", "1\t"}}, "error: read_file: argument \"limit\" must be an integer"},
        {"read_file", {{"path", "a"}, {"limit", std::string("5\0x", 3)}},
         "error: read_file: argument \"limit\" must be an integer"},
        {"read_file", {{"path", "a"}, {"line_numbers", "maybe"}}, nullptr},
        // The first argument of a name counts.
        {"read_file", {{"path", "a"}, {"offset", "x"}, {"offset", "1"}},
         "error: read_file: argument \"offset\" must be an integer"},
        {"needs_q", {{"r", "1"}}, "error: needs_q needs argument \"q\""},
        {"needs_q", {{"q", "1"}}, "error: needs_q needs argument \"r\""},
        {"needs_q", {{"q", ""}, {"r", "zz"}}, nullptr},
        {"loose", {}, nullptr},
    };
    for (auto &c : cases) {
        ToolCall call = make_call(c.tool, c.args);
        char err[256] = "untouched";
        int rc = tool_check_args(tool_find(c.tool), &call, err, sizeof err);
        if (c.err) {
            EXPECT_EQ(rc, -1) << c.tool;
            EXPECT_STREQ(err, c.err);
        } else {
            EXPECT_EQ(rc, 0) << c.tool << ": " << err;
        }
        free_call(call);
    }
    ToolCall call = make_call("run_shell", {});
    // Room for 11 characters and the terminator, which is "error: run_". A message that is cut
    // short does not change the return value.
    char small[12];
    EXPECT_EQ(tool_check_args(tool_find("run_shell"), &call, small, sizeof small), -1);
    EXPECT_STREQ(small, "error: run_");
}

TEST_F(Registry, ArgsJson)
{
    ToolDef typed = reg_def("typed", "test:a",
                            "{\"properties\":{\"n\":{\"type\":\"integer\"},\"s\":{\"type\":\"string\"},\"b\":{"
                            "\"type\":\"boolean\"},\"o\":{\"type\":\"object\"},\"u\":{}}}");
    // The schema names u without a type, and this row supplies it, so "7" becomes the number 7.
    // Without the row it would be handled like the undeclared "free", where "12" stays a string.
    typed.params[0] = {"u", "integer", 0, "rows fill in what the schema leaves open"};
    ASSERT_EQ(tool_register(&typed), 0);
    // A value is converted when it fits the declared type and otherwise stays a string, as with
    // "4x" for an integer, so nothing is lost. An undeclared name is converted when its text is a
    // complete array; numbers, quoted text and broken JSON remain strings. Repeated names are both
    // kept, in order.
    struct Case {
        const char *tool;
        std::vector<std::pair<std::string, std::string>> args;
        const char *want;
    } cases[] = {
        {"typed", {{"n", "42"}}, "{\"n\":42}"},
        {"typed", {{"n", "4x"}}, "{\"n\":\"4x\"}"},
        {"typed", {{"n", "[1]"}}, "{\"n\":\"[1]\"}"},
        {"typed", {{"s", "123"}}, "{\"s\":\"123\"}"},
        {"typed", {{"b", "true"}, {"b", "yes"}}, "{\"b\":true,\"b\":\"yes\"}"},
        {"typed", {{"o", "{\"k\":[1,2]}"}}, "{\"o\":{\"k\":[1,2]}}"},
        {"typed", {{"u", "7"}}, "{\"u\":7}"},
        {"typed", {{"free", " \n[1, \"a\"]"}}, "{\"free\":[1,\"a\"]}"},
        {"typed", {{"free", "[1, 2"}}, "{\"free\":\"[1, 2\"}"},
        {"typed", {{"free", "12"}}, "{\"free\":\"12\"}"},
        {"typed", {{"free", "\"q\""}}, "{\"free\":\"\\\"q\\\"\"}"},
        {"read_file", {{"path", "a.c"}, {"offset", "10"}, {"line_numbers", "false"}},
         "{\"path\":\"a.c\",\"offset\":10,\"line_numbers\":false}"},
        {"read_file", {{"limit", "lots"}}, "{\"limit\":\"lots\"}"},
        {"read_file", {}, "{}"},
    };
    for (auto &c : cases) {
        ToolCall call = make_call(c.tool, c.args);
        // Nothing is checked here for required arguments: read_file without path simply gives
        // "{}".
        EXPECT_EQ(take(tool_args_json(tool_find(c.tool), &call)), c.want);
        free_call(call);
    }
}

TEST_F(Registry, ExecuteDispatch)
{
    ToolEnv env{};
    env.workspace = "/ws";
    ToolResult r{};
    ToolCall call = make_call("no_such_tool", {});
    // A null environment, call or result makes the dispatcher return -1. An unknown tool is
    // different: it returns 0 and puts the error in the result.
    EXPECT_EQ(tool_execute(nullptr, &call, &r), -1);
    EXPECT_EQ(tool_execute(&env, nullptr, &r), -1);
    EXPECT_EQ(tool_execute(&env, &call, nullptr), -1);

    r.text = reinterpret_cast<char *>(0x1);   // must be zeroed, not freed
    r.is_error = 5;
    ASSERT_EQ(tool_execute(&env, &call, &r), 0);
    EXPECT_EQ(std::string(r.text, r.len), "error: unknown tool: no_such_tool");
    EXPECT_EQ(r.is_error, 1);
    free(r.text);

    // The missing path is reported with the same text as from tool_check_args, again as a return
    // of 0 with is_error set.
    ToolCall bad = make_call("read_file", {{"offset", "1"}});
    ASSERT_EQ(tool_execute(&env, &bad, &r), 0);
    EXPECT_STREQ(r.text, "error: read_file needs argument \"path\"");
    EXPECT_EQ(r.is_error, 1);
    free(r.text);
    free_call(bad);

    // A built-in whose module is not part of this build answers with an error.
    ToolCall ls = make_call("list_dir", {});
    // Whether this built-in has a handler depends on what is linked in. With a handler the block
    // is skipped, since the error would not appear.
    if (!tool_find("list_dir")->handler) {
        ASSERT_EQ(tool_execute(&env, &ls, &r), 0);
        EXPECT_EQ(strncmp(r.text, "error: ", 7), 0);
        EXPECT_EQ(r.is_error, 1);
        free(r.text);
    }

    // Static because the registry keeps this pointer until TearDown, which runs after the test's
    // local variables are gone.
    static char ud[] = "ud";
    ToolDef d = reg_def("with_ud", "test:a");
    d.handler = ud_handler;
    d.user_data = ud;
    ASSERT_EQ(tool_register(&d), 0);
    ToolCall c2 = make_call("with_ud", {});
    EXPECT_EQ(tool_execute(&env, &c2, &r), 7) << "the handler's own return value";
    EXPECT_STREQ(r.text, "ud in /ws");
    free(r.text);
    // Without a workspace the handler still receives its user data and sees a null workspace,
    // which it prints as "-".
    EXPECT_EQ(tool_execute_in(nullptr, &c2, &r), 7);
    EXPECT_STREQ(r.text, "ud in -");
    free(r.text);

    ToolDef plain = reg_def("plain", "test:a");
    ASSERT_EQ(tool_register(&plain), 0);
    ToolCall c3 = make_call("plain", {});
    EXPECT_EQ(tool_execute_in("/w", &c3, &r), 0);
    EXPECT_STREQ(r.text, "ran plain");
    free(r.text);
}

TEST_F(Registry, Preview)
{
    ToolEnv env{};
    // Starts as an invalid pointer so that the test notices if a failing preview leaves it
    // untouched. A caller may then look at out after any of these failures.
    char *out = reinterpret_cast<char *>(0x1);
    ToolCall none = make_call("no_such_tool", {});
    EXPECT_EQ(tool_preview(&env, &none, &out), -1);
    EXPECT_EQ(out, nullptr);

    ToolDef nop = reg_def("nopreview", "test:a");
    ASSERT_EQ(tool_register(&nop), 0);
    ToolCall c1 = make_call("nopreview", {});
    EXPECT_EQ(tool_preview(&env, &c1, &out), -1);
    EXPECT_EQ(out, nullptr);

    // Requires x so that the argument check can fail before the preview function runs.
    ToolDef pv = reg_def("withpreview", "test:a", "{\"required\":[\"x\"]}");
    pv.preview = echo_preview;
    ASSERT_EQ(tool_register(&pv), 0);
    ToolCall c2 = make_call("withpreview", {});
    // This -1 comes with a text, while the two failures above left out null. A caller has to test
    // the pointer, not just the return value, and free the text when there is one.
    EXPECT_EQ(tool_preview(&env, &c2, &out), -1);
    EXPECT_EQ(take(out), "error: withpreview needs argument \"x\"");
    ToolCall c3 = make_call("withpreview", {{"x", "1"}});
    EXPECT_EQ(tool_preview(&env, &c3, &out), 0);
    EXPECT_EQ(take(out), "withpreview");
    free_call(c3);
}
