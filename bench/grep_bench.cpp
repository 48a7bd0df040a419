// The grep tool on a real tree (the system headers and the Python library,
// copied side by side into one workspace) against rg -n on the same copy, in
// the same run; and the peak memory of searches whose every line matches.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "builtins/search.h"
#include "tools/tool_runtime.h"

namespace fs = std::filesystem;

namespace {

// Times grep_tool and the rg command on the same temporary trees, and measures the peak memory of
// both on floods of matching lines. A Tree is a folder under /tmp that its destructor removes;
// real_tree and flood_tree build theirs on first use and share it between benchmarks, outside the
// timed loops. The benchmark argument picks a row of kCases or kFloods; run_grep calls the tool in
// this process, while rg_command builds a shell line for rg. For memory, child_peak_mib runs one
// more search in a forked child.
struct Tree {
    std::string root;
    explicit Tree(const std::vector<std::string> &sources)
    {
        char tmpl[] = "/tmp/kiv-grep-bench-XXXXXX";
        root = mkdtemp(tmpl);
        for (const std::string &src : sources) {
            std::string cmd = "cp -a '" + src + "' '" + root + "/'";
            if (system(cmd.c_str()) != 0)
                fprintf(stderr, "grep_bench: cannot copy %s\n", src.c_str());
        }
        // Push the copied files to disk now, so that their write-back does not run on into the
        // timed searches.
        sync();
    }
    ~Tree()
    {
        std::error_code ec;
        fs::remove_all(root, ec);
        fs::remove(root + ".out", ec);
    }
};

// The real tree: /usr/include and /usr/lib/python3.11 (KIV_GREP_TREE names
// other folders, separated by ":").
Tree &real_tree()
{
    static Tree t([] {
        std::vector<std::string> src;
        const char *env = getenv("KIV_GREP_TREE");
        std::string list = env && *env ? env : "/usr/include:/usr/lib/python3.11";
        size_t a = 0;
        // Empty entries are skipped: "/a::/b" gives /a, nothing at offset 3, then /b, after which
        // a is 7, past the size of 6, and the loop ends.
        while (a <= list.size()) {
            size_t b = list.find(':', a);
            if (b == std::string::npos)
                b = list.size();
            if (b > a)
                src.push_back(list.substr(a, b - a));
            a = b + 1;
        }
        return src;
    }());
    return t;
}

// Files whose every line matches: 31 of 2 MiB of "foo" lines, 40 of 2 MiB of
// newlines.
Tree &flood_tree()
{
    // An empty source list copies nothing; the files are written below, on the first call.
    static Tree t({});
    static bool made = false;
    if (!made) {
        made = true;
        fs::create_directories(t.root + "/foo");
        fs::create_directories(t.root + "/nl");
        std::string foo, nl(2097152, '\n');
        // 4 divides 2097152, so the text is exactly 524288 whole lines, and the 31 files hold
        // 16252928 matches.
        while (foo.size() + 4 <= 2097152)
            foo += "foo\n";
        for (int i = 0; i < 40; i++) {
            if (i < 31)
                std::ofstream(t.root + "/foo/f" + std::to_string(100 + i) + ".txt") << foo;
            std::ofstream(t.root + "/nl/n" + std::to_string(100 + i) + ".txt") << nl;
        }
        sync();
    }
    return t;
}

struct Case {
    const char *label, *pattern, *rg_pattern;
    bool icase;
};
// The benchmark argument is an index into this table, so the DenseRange bounds of BM_GrepTool and
// BM_Rg must follow its length.
const Case kCases[] = {
    {"literal", "PyObject_GetAttr", "PyObject_GetAttr", false},
    {"literal with \\d+", "Copyright \\d+", "Copyright \\d+", false},
    {"ignore_case", "todo", "todo", true},
    {"no literal", "[a-f0-9]{32}", "[a-f0-9]{32}", false},
    {"alternation", "TODO|FIXME", "TODO|FIXME", false},
};

// path is a folder inside flood_tree: the tool gets it as an argument, and rg is started in it.
struct Flood {
    const char *label, *path, *pattern;
    bool icase;
};
const Flood kFloods[] = {
    {"foo, ignore_case, 31 files of 2 MiB foo lines", "foo", "foo", true},
    {"^, 40 files of 2 MiB newlines", "nl", "^", false},
};

// Runs one search through the tool's own call interface and returns the first line of its text, or
// an empty string if there is none. The benchmarks show that line in their label.
std::string run_grep(const std::string &ws, const char *pattern, bool icase, const char *path = nullptr)
{
    ToolCall c = {};
    snprintf(c.name, sizeof c.name, "grep");
    auto arg = [&](const char *name, const char *value) {
        ToolArg &a = c.args[c.argc++];
        snprintf(a.name, sizeof a.name, "%s", name);
        // The values are heap copies because the call's arguments are released by
        // tool_call_free_args below.
        a.value = strdup(value);
        a.len = strlen(value);
    };
    arg("pattern", pattern);
    if (icase)
        arg("ignore_case", "true");
    if (path)
        arg("path", path);
    ToolEnv env = {};
    env.workspace = ws.c_str();
    ToolResult r = {};
    grep_tool(&env, &c, &r);
    // The line is copied out before tool_result_free releases the text it comes from.
    std::string head = r.text ? std::string(r.text, strcspn(r.text, "\n")) : "";
    tool_result_free(&r);
    tool_call_free_args(&c);
    return head;
}

// The output goes to a file beside dir, not in it, so rg does not search its own results. The
// explicit "." keeps rg from reading standard input instead of the folder.
std::string rg_command(const std::string &dir, const char *pattern, bool icase)
{
    return "cd '" + dir + "' && rg -n " + std::string(icase ? "-i " : "") + "'" + pattern + "' . >'" + dir +
           ".out'";
}

bool have_rg(benchmark::State &st)
{
    if (system("command -v rg >/dev/null 2>&1") == 0)
        return true;
    st.SkipWithError("rg is not installed (scripts/setup installs ripgrep)");
    return false;
}

void BM_GrepTool(benchmark::State &st)
{
    const Case &c = kCases[st.range(0)];
    const std::string &ws = real_tree().root;
    std::string head;
    for (auto _ : st)
        head = run_grep(ws, c.pattern, c.icase);
    st.SetLabel(std::string(c.label) + ": " + head);
}
// Real time is what counts here: rg works in a child process, whose CPU time would not show in
// this process's own.
BENCHMARK(BM_GrepTool)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

void BM_Rg(benchmark::State &st)
{
    const Case &c = kCases[st.range(0)];
    st.SetLabel(c.label);
    if (!have_rg(st))
        return;
    std::string cmd = rg_command(real_tree().root, c.rg_pattern, c.icase);
    for (auto _ : st) {
        int rc = system(cmd.c_str());
        benchmark::DoNotOptimize(rc);
    }
}
BENCHMARK(BM_Rg)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

// The peak resident size of a child that runs fn, in MiB.
template <class Fn> double child_peak_mib(Fn fn)
{
    pid_t pid = fork();
    if (pid == 0) {
        // When fn returns, _exit ends the child without running static destructors; a normal exit
        // would run ~Tree there and delete the folders the parent still uses.
        fn();
        _exit(0);
    }
    int status = 0;
    struct rusage ru = {};
    wait4(pid, &status, 0, &ru);
    // Linux gives ru_maxrss in KiB, so 51200 becomes 50 MiB.
    return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// Time in this process; peak memory of one more run in a child of its own,
// which starts as small as this process was before the trees were made.
void BM_FloodTool(benchmark::State &st)
{
    const Flood &f = kFloods[st.range(0)];
    const std::string &ws = flood_tree().root;
    std::string head;
    for (auto _ : st)
        head = run_grep(ws, f.pattern, f.icase, f.path);
    st.counters["peak_MiB"] = child_peak_mib([&] { run_grep(ws, f.pattern, f.icase, f.path); });
    // An empty child shows what the fork alone accounts for, as a floor to read peak_MiB against.
    st.counters["base_MiB"] = child_peak_mib([] {});
    st.SetLabel(std::string(f.label) + ": " + head);
}
BENCHMARK(BM_FloodTool)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->MinTime(1)->UseRealTime();

void BM_FloodRg(benchmark::State &st)
{
    const Flood &f = kFloods[st.range(0)];
    st.SetLabel(f.label);
    if (!have_rg(st))
        return;
    std::string dir = flood_tree().root + "/" + f.path;
    std::string cmd = rg_command(dir, f.pattern, f.icase);
    for (auto _ : st) {
        int rc = system(cmd.c_str());
        benchmark::DoNotOptimize(rc);
    }
    std::string out = dir + ".out";
    // The child becomes rg itself through exec, with no shell between, so wait4 reports on that
    // process. Output goes to the same file as in the timed runs. If a step or the exec fails, the
    // lambda returns and the child exits.
    st.counters["peak_MiB"] = child_peak_mib([&] {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || dup2(fd, 1) < 0 || chdir(dir.c_str()) != 0)
            return;
        if (f.icase)
            execlp("rg", "rg", "-n", "-i", f.pattern, ".", static_cast<char *>(nullptr));
        else
            execlp("rg", "rg", "-n", f.pattern, ".", static_cast<char *>(nullptr));
    });
}
BENCHMARK(BM_FloodRg)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->MinTime(1)->UseRealTime();

} // namespace
