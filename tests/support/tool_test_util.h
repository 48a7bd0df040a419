// Small helpers shared by the tool tests: building calls and reading results.
#pragma once
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "tools/tool.h"
#include "tools/tool_runtime.h"

namespace tooltest {

// A call owning heap copies of its argument values.
struct Call {
    ToolCall c = {};
    Call(const char *name, std::vector<std::pair<std::string, std::string>> args)
    {
        strncpy(c.name, name, sizeof c.name - 1);
        for (auto &a : args) {
            ToolArg &t = c.args[c.argc++];
            strncpy(t.name, a.first.c_str(), sizeof t.name - 1);
            t.value = static_cast<char *>(malloc(a.second.size() + 1));
            memcpy(t.value, a.second.data(), a.second.size() + 1);
            t.len = a.second.size();
        }
    }
    ~Call() { tool_call_free_args(&c); }
    Call(const Call &) = delete;
    Call &operator=(const Call &) = delete;
    const ToolCall *get() const { return &c; }
};

struct Result {
    ToolResult r = {};
    Result() = default;
    Result(Result &&o) noexcept : r(o.r) { o.r = {}; }
    Result &operator=(Result &&o) noexcept
    {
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

inline std::string take(char *p)
{
    std::string s = p ? p : "";
    free(p);
    return s;
}

// Until destroyed, swaps the folder dir with a link to target, back and forth
// on a thread of its own (each swap one atomic exchange of the two names), so
// that a tool that checks a path and then uses it meets the link some of the
// time. The folder is back in its place afterwards.
class FolderSwapper {
  public:
    FolderSwapper(const std::string &dir, const std::string &target) : dir_(dir), other_(dir + ".swap")
    {
        std::filesystem::create_directory_symlink(target, other_);
        thread_ = std::thread([this] {
            while (!stop_)
                renameat2(AT_FDCWD, dir_.c_str(), AT_FDCWD, other_.c_str(), RENAME_EXCHANGE);
        });
    }
    ~FolderSwapper()
    {
        stop_ = true;
        thread_.join();
        // Leave the folder where it was.
        if (std::filesystem::is_symlink(dir_))
            renameat2(AT_FDCWD, dir_.c_str(), AT_FDCWD, other_.c_str(), RENAME_EXCHANGE);
    }
    FolderSwapper(const FolderSwapper &) = delete;
    FolderSwapper &operator=(const FolderSwapper &) = delete;

  private:
    std::string dir_, other_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A workspace whose folder a holds f.txt ("inside\n"), and a folder outside
// holding an f.txt of its own ("SECRET\n").
struct SwapCase {
    kivtest::TempDir ws, outside;
    SwapCase()
    {
        ws.write("a/f.txt", "inside\n");
        outside.write("f.txt", "SECRET\n");
    }
    // Runs round n times, or until a check fails, while a is being swapped
    // for a link to outside.
    template <class Fn> void rounds(int n, Fn round)
    {
        FolderSwapper swap(ws.at("a"), outside.path());
        for (int i = 0; i < n && !::testing::Test::HasFailure(); i++)
            round();
    }
};

} // namespace tooltest
