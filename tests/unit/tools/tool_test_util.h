// Small helpers shared by the tool tests: building calls and reading results.
#pragma once
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tools/tool.h"
#include "tools/tool_runtime.h"

namespace tooltest {

// A call owning heap copies of its argument values.
struct Call {
    // Starts zeroed, so argc counts up from 0 and a name cut short by strncpy still ends in a NUL.
    ToolCall c = {};
    Call(const char *name, std::vector<std::pair<std::string, std::string>> args)
    {
        strncpy(c.name, name, sizeof c.name - 1);
        for (auto &a : args) {
            ToolArg &t = c.args[c.argc++];
            strncpy(t.name, a.first.c_str(), sizeof t.name - 1);
            t.value = static_cast<char *>(malloc(a.second.size() + 1));
            // std::string's data() ends in a NUL, so "ab" copies 3 bytes while len is 2; NULs
            // inside the value survive.
            memcpy(t.value, a.second.data(), a.second.size() + 1);
            t.len = a.second.size();
        }
    }
    ~Call() { tool_call_free_args(&c); }
    // A copy would share the value pointers, and both destructors would release them.
    Call(const Call &) = delete;
    Call &operator=(const Call &) = delete;
    const ToolCall *get() const { return &c; }
};

struct Result {
    ToolResult r = {};
    Result() = default;
    // The source is zeroed so that its destructor no longer holds the text taken over here.
    Result(Result &&o) noexcept : r(o.r) { o.r = {}; }
    Result &operator=(Result &&o) noexcept
    {
        // Without this check a self-move would free the result and then clear it.
        if (this != &o) {
            tool_result_free(&r);
            r = o.r;
            o.r = {};
        }
        return *this;
    }
    ~Result() { tool_result_free(&r); }
    std::string text() const { return r.text ? std::string(r.text, r.len) : std::string(); }
};

// Takes ownership of p, which must come from malloc or be null; null gives an empty string.
inline std::string take(char *p)
{
    std::string s = p ? p : "";
    free(p);
    return s;
}

} // namespace tooltest
