#include "builtins/user_tools.h"

#include "foundation/strbuf.h"
#include "tools/tool_runtime.h"

#include <cstring>
#include <string_view>

namespace {

constexpr size_t kAnswerCap = 2048;

} // namespace

int todo_write_tool(const ToolEnv *env, const ToolCall *call, ToolResult *result)
{
    size_t len = 0;
    const char *todos = tool_call_arg_n(call, "todos", &len);
    if (!todos)
        return tool_result_set(result, "error: missing todos", 1);
    StrBuf list = {};
    int total = 0, done = 0, doing = 0;
    std::string_view rest(todos, len);
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        // A last line without a newline leaves nl at npos, so line takes all that remains and rest
        // becomes empty, which ends the loop.
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
            line.remove_suffix(1);
        if (line.empty())
            continue;
        char mark = ' ';
        if (line[0] == '-' || line[0] == '*') {
            if (line.size() == 1 || line[1] != ' ') {
                // Not a list marker: the whole line is an open item.
                sb_append_str(&list, "[ ] ");
                sb_append(&list, line.data(), line.size());
                sb_append(&list, "\n", 1);
                total++;
                continue;
            }
            line.remove_prefix(2);
        }
        // "- [X] ship" arrives here as "[X] ship" and leaves as "[x] ship". An unknown mark such
        // as "[?]" is stripped and the item counts as open.
        if (line.size() >= 3 && line[0] == '[' && line[2] == ']') {
            char m = line[1];
            bool is_done = m == 'x' || m == 'X';
            bool is_doing = m == '~' || m == '-' || m == '/' || m == '>';
            line.remove_prefix(3);
            while (!line.empty() && line.front() == ' ')
                line.remove_prefix(1);
            // A box without text is dropped before any counter moves, so done and doing cannot
            // exceed total.
            if (line.empty())
                continue;
            if (is_done) {
                mark = 'x';
                done++;
            } else if (is_doing) {
                mark = '~';
                doing++;
            }
        }
        sb_appendf(&list, "[%c] ", mark);
        sb_append(&list, line.data(), line.size());
        sb_append(&list, "\n", 1);
        total++;
    }
    if (total == 0) {
        sb_free(&list);
        return tool_result_set(result, "error: no todo items (one per line: `[ ] task`)", 1);
    }
    // The bridge gets a pointer into list, which is freed further down, so the text is valid only
    // during the call.
    if (env && env->todo)
        env->todo(list.data, env->todo_data);
    StrBuf sb = {};
    sb_appendf(&sb, "todo list updated: %d/%d done, %d in progress\n", done, total, doing);
    sb_append(&sb, list.data, list.len);
    sb_free(&list);
    return tool_result_take(result, &sb, 0);
}

int ask_user_tool(const ToolEnv *env, const ToolCall *call, ToolResult *result)
{
    const char *question = tool_call_arg(call, "question");
    if (!question || !*question)
        return tool_result_set(result, "error: missing question", 1);
    if (!env || !env->ask)
        return tool_result_set(result,
                               "error: no interactive user is available (headless run). Decide yourself and state the "
                               "assumption in your answer.",
                               1);
    char answer[kAnswerCap];
    answer[0] = '\0';
    if (env->ask(question, tool_call_arg(call, "options"), answer, sizeof answer, env->ask_data) != 0)
        return tool_result_set(result,
                               "the user dismissed the question without answering; continue with your best judgement",
                               1);
    // Forces an end inside the buffer even when the bridge filled all of it, so at most 2047 bytes
    // of answer are reported.
    answer[sizeof answer - 1] = '\0';
    return tool_result_printf(result, 0, "user answered: %s", answer);
}
