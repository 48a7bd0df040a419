// The search tools and the diff against the command-line programs that do the
// same work, on the same data (generated, or a copy of a real tree), in the
// same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tools/diff.h"
#include "builtins/search.h"
#include "tools/tool_runtime.h"

namespace fs = std::filesystem;

namespace {

// A temporary folder, removed with the output file beside it.
struct TempTree {
    std::string root;
    TempTree()
    {
        char tmpl[] = "/tmp/kiv-bench-tree-XXXXXX";
        // mkdtemp overwrites the X characters in place, which is why the template is a writable
        // array and not a literal.
        root = mkdtemp(tmpl);
    }
    ~TempTree()
    {
        // The overloads taking an error_code do not throw on a file system error, which matters
        // inside a destructor. A missing .out file is no problem.
        std::error_code ec;
        fs::remove_all(root, ec);
        fs::remove(root + ".out", ec);
    }
};

// 50,000 files in 500 folders of 100, about 600 bytes each; one file in 97
// holds a line with "needle" and a number.
struct Tree : TempTree {
    Tree()
    {
        for (int d = 0; d < 500; d++) {
            std::string dir = root + "/src/mod" + std::to_string(d);
            fs::create_directories(dir);
            for (int f = 0; f < 100; f++) {
                // A number unique over the whole tree: folder 3, file 7 is 307.
                int n = d * 100 + f;
                std::ofstream out(dir + "/file" + std::to_string(f) + (f % 4 == 0 ? ".c" : ".txt"));
                for (int l = 0; l < 12; l++)
                    out << "line " << l << " of file " << n << " with some ordinary words\n";
                // Matches 0, 97, 194 and so on up to 49955, which makes 516 files with a needle
                // line.
                if (n % 97 == 0)
                    out << "a needle" << n << " in the hay\n";
            }
        }
        // The new files' write-back would otherwise slow the first runs.
        sync();
    }
};

Tree &tree()
{
    // Made on first use and shared by the benchmarks that ask for it; the destructor removes the
    // folder at normal program exit.
    static Tree t;
    return t;
}

// Times an in-process tool that takes one argument. The call is built once and reused. tree() is
// first touched before the loop, so creating the files stays out of the measurement.
void run_tool(benchmark::State &st, int (*fn)(const ToolEnv *, const ToolCall *, ToolResult *), const char *name,
              const char *arg, const char *value)
{
    ToolCall c = {};
    snprintf(c.name, sizeof c.name, "%s", name);
    snprintf(c.args[0].name, sizeof c.args[0].name, "%s", arg);
    // A heap copy, handed to tool_call_free_args after the loop.
    c.args[0].value = strdup(value);
    c.args[0].len = strlen(value);
    c.argc = 1;
    ToolEnv env = {};
    env.workspace = tree().root.c_str();
    for (auto _ : st) {
        ToolResult r = {};
        fn(&env, &c, &r);
        benchmark::DoNotOptimize(r.text);
        // Freed in every iteration so results don't pile up; the cost of freeing is part of the
        // measured time.
        tool_result_free(&r);
    }
    tool_call_free_args(&c);
}

// system starts a shell for every iteration, so process start-up counts towards the command's
// time. The exit status is not checked, since grep and diff use nonzero codes for ordinary
// outcomes.
void run_command(benchmark::State &st, const std::string &cmd)
{
    for (auto _ : st) {
        int rc = system(cmd.c_str());
        benchmark::DoNotOptimize(rc);
    }
}

// The grep tool's patterns and the same searches for rg (which knows \d
// itself).
struct GrepCase {
    // The label names the row in the report; the two patterns are kept apart so that each program
    // can have its own spelling of the same search.
    const char *label, *pattern, *rg_pattern;
    bool icase;
};
// Indexed by the benchmark argument, so DenseRange(0, 4) at the registrations must cover exactly
// these five rows.
const GrepCase kGrepCases[] = {
    {"word", "needle", "needle", false},
    {"needle\\d+", "needle\\d+", "needle\\d+", false},
    {"word, ignore_case", "needle", "needle", true},
    {"[0-9]{4}-[0-9]{2}", "[0-9]{4}-[0-9]{2}", "[0-9]{4}-[0-9]{2}", false},
    {"[0-9]{6} (no literal at all)", "[0-9]{6}", "[0-9]{6}", false},
};

// The first 200 folders in the walker's byte order: the 20,000 files the grep
// tool scans before its cap.
std::string same_files()
{
    std::vector<std::string> names;
    for (int d = 0; d < 500; d++)
        names.push_back("mod" + std::to_string(d));
    // Byte order is not numeric order: mod1, mod10, mod100 to mod109 and mod11 come before mod2.
    // The 200 names taken below therefore run from mod0 to mod278, not to mod199.
    std::sort(names.begin(), names.end());
    std::string list;
    for (int i = 0; i < 200; i++)
        list += " " + names[i];
    return list;
}

// Results go to a file: some programs stop at the first match when their
// output is /dev/null.
std::string sink() { return " >'" + tree().root + ".out'"; }

// One grep call, made as often as asked.
struct GrepCall {
    // Starts zeroed, so argc is 0 and arg() fills the slots from the front.
    ToolCall c = {};
    ToolEnv env = {};
    GrepCall(const std::string &ws, const char *pattern, bool icase, const char *path = nullptr)
    {
        snprintf(c.name, sizeof c.name, "grep");
        arg("pattern", pattern);
        if (icase)
            arg("ignore_case", "true");
        if (path)
            arg("path", path);
        // Only the pointer is kept, so the workspace string must outlive this object. The callers
        // pass the root of a static tree.
        env.workspace = ws.c_str();
    }
    ~GrepCall() { tool_call_free_args(&c); }
    // Appends one argument and takes a heap copy of the value, which the destructor hands to
    // tool_call_free_args. The constructor adds at most three.
    void arg(const char *name, const char *value)
    {
        ToolArg &a = c.args[c.argc++];
        snprintf(a.name, sizeof a.name, "%s", name);
        a.value = strdup(value);
        a.len = strlen(value);
    }
    // The first line of the result.
    std::string run()
    {
        ToolResult r = {};
        grep_tool(&env, &c, &r);
        // The line is copied out before the result is freed. strcspn stops at the newline or at
        // the end of the text, and a null text gives an empty string.
        std::string head = r.text ? std::string(r.text, strcspn(r.text, "\n")) : "";
        tool_result_free(&r);
        return head;
    }
};

void BM_GrepTool(benchmark::State &st)
{
    const GrepCase &g = kGrepCases[st.range(0)];
    st.SetLabel(g.label);
    GrepCall call(tree().root, g.pattern, g.icase);
    for (auto _ : st)
        benchmark::DoNotOptimize(call.run());
    // A rate is files per second; inverting it gives seconds per file. Ten iterations in 2 seconds
    // make 200,000 files, reported as 10 microseconds each.
    st.counters["per_file"] = benchmark::Counter(20000.0 * static_cast<double>(st.iterations()),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_GrepTool)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

// Marks the benchmark as skipped when the shell finds no rg. The caller must then leave without
// entering its timing loop.
bool have_rg(benchmark::State &st)
{
    if (system("command -v rg >/dev/null 2>&1") == 0)
        return true;
    st.SkipWithError("rg is not installed (scripts/setup installs ripgrep)");
    return false;
}

// The files argument only feeds the per_file counter, so it has to agree with what same selects:
// 20,000 for the listed folders, 50,000 for the whole tree.
void rg_case(benchmark::State &st, bool same, double files)
{
    const GrepCase &g = kGrepCases[st.range(0)];
    st.SetLabel(g.label);
    if (!have_rg(st))
        return;
    // The cd makes the folder names from same_files() resolve, as they are relative to src. Single
    // quotes keep the shell from touching backslashes and braces in the pattern.
    std::string cmd = "cd '" + tree().root + "/src' && rg -n " + (g.icase ? "-i " : "") + "'" + g.rg_pattern + "'" +
                      (same ? same_files() : std::string(" .")) + sink();
    for (auto _ : st) {
        int rc = system(cmd.c_str());
        benchmark::DoNotOptimize(rc);
    }
    st.counters["per_file"] = benchmark::Counter(files * static_cast<double>(st.iterations()),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// rg over the same 20,000 files, and over all 50,000.
void BM_RgSameFiles(benchmark::State &st) { rg_case(st, true, 20000); }
// Wall-clock time is used because the CPU time measured by default covers this process and not the
// rg child.
BENCHMARK(BM_RgSameFiles)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

void BM_RgAllFiles(benchmark::State &st) { rg_case(st, false, 50000); }
BENCHMARK(BM_RgAllFiles)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

void BM_GrepRnSameFiles(benchmark::State &st)
{
    // Extended regular expressions have no \d, so the digits are written as a bracket range.
    run_command(st, "cd '" + tree().root + "/src' && grep -rnE 'needle[0-9]+'" + same_files() + sink());
}
BENCHMARK(BM_GrepRnSameFiles)->Unit(benchmark::kMillisecond)->MinTime(2);

// Every fourth file of a folder ends in .c, so the glob has 25 * 500 = 12,500 matches to find, as
// does the find command below.
void BM_GlobTool(benchmark::State &st) { run_tool(st, glob_tool, "glob", "pattern", "*.c"); }
BENCHMARK(BM_GlobTool)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_Find(benchmark::State &st) { run_command(st, "find '" + tree().root + "' -name '*.c' >/dev/null"); }
BENCHMARK(BM_Find)->Unit(benchmark::kMillisecond)->MinTime(2);

// ---- a real tree ----

// Folders copied side by side into one workspace.
struct CopiedTree : TempTree {
    // The base class has already made root. Each source keeps its last path component below it. A
    // copy that fails is only reported, and the benchmarks then run on whatever arrived.
    explicit CopiedTree(const std::vector<std::string> &sources)
    {
        for (const std::string &src : sources) {
            std::string cmd = "cp -a '" + src + "' '" + root + "/'";
            if (system(cmd.c_str()) != 0)
                fprintf(stderr, "tools_bench: cannot copy %s\n", src.c_str());
        }
        sync();
    }
};

// The system headers and the Python library (KIV_GREP_TREE names other
// folders, separated by ":").
CopiedTree &real_tree()
{
    static CopiedTree t([] {
        std::vector<std::string> src;
        const char *env = getenv("KIV_GREP_TREE");
        // An empty variable counts as unset.
        std::string list = env && *env ? env : "/usr/include:/usr/lib/python3.11";
        // For "/x:/y" the pieces are [0,2) and [3,5), then a becomes 6 and ends the loop. A
        // missing separator is clamped to the end of the list, and empty pieces, as in "a::b", are
        // dropped.
        for (size_t a = 0; a <= list.size();) {
            size_t b = std::min(list.find(':', a), list.size());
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
struct FloodTree : TempTree {
    FloodTree()
    {
        fs::create_directories(root + "/foo");
        fs::create_directories(root + "/nl");
        std::string foo, nl(2097152, '\n');
        // Four bytes a line, so this stops at exactly 2 MiB with 524,288 whole lines.
        while (foo.size() + 4 <= 2097152)
            foo += "foo\n";
        // One loop fills both folders; foo gets only the first 31 rounds. Adding 100 keeps the
        // names equally long, so byte order matches creation order.
        for (int i = 0; i < 40; i++) {
            if (i < 31)
                std::ofstream(root + "/foo/f" + std::to_string(100 + i) + ".txt") << foo;
            std::ofstream(root + "/nl/n" + std::to_string(100 + i) + ".txt") << nl;
        }
        sync();
    }
};

FloodTree &flood_tree()
{
    static FloodTree t;
    return t;
}

const GrepCase kRealCases[] = {
    {"literal", "PyObject_GetAttr", "PyObject_GetAttr", false},
    {"literal with \\d+", "Copyright \\d+", "Copyright \\d+", false},
    {"ignore_case", "todo", "todo", true},
    {"no literal", "[a-f0-9]{32}", "[a-f0-9]{32}", false},
    {"alternation", "TODO|FIXME", "TODO|FIXME", false},
};

struct Flood {
    // The path is a folder below the flood tree's root: the tool gets it as an argument, while rg
    // is started inside it.
    const char *label, *path, *pattern;
    bool icase;
};
const Flood kFloods[] = {
    {"foo, ignore_case, 31 files of 2 MiB foo lines", "foo", "foo", true},
    {"^, 40 files of 2 MiB newlines", "nl", "^", false},
};

// The output goes beside the searched folder and not into it, so rg does not search its own
// output. For a tree's root this is the .out file that ~TempTree removes.
std::string rg_command(const std::string &dir, const char *pattern, bool icase)
{
    return "cd '" + dir + "' && rg -n " + std::string(icase ? "-i " : "") + "'" + pattern + "' . >'" + dir +
           ".out'";
}

void BM_RealGrepTool(benchmark::State &st)
{
    const GrepCase &g = kRealCases[st.range(0)];
    GrepCall call(real_tree().root, g.pattern, g.icase);
    std::string head;
    for (auto _ : st)
        head = call.run();
    // The label is set after the loop because it includes the first line of the last result, which
    // shows what the search found.
    st.SetLabel(std::string(g.label) + ": " + head);
}
BENCHMARK(BM_RealGrepTool)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

void BM_RealRg(benchmark::State &st)
{
    const GrepCase &g = kRealCases[st.range(0)];
    st.SetLabel(g.label);
    if (have_rg(st))
        run_command(st, rg_command(real_tree().root, g.rg_pattern, g.icase));
}
BENCHMARK(BM_RealRg)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

// The peak resident size of a child that runs fn, in MiB.
template <class Fn> double child_peak_mib(Fn fn)
{
    pid_t pid = fork();
    if (pid == 0) {
        fn();
        // _exit skips the static destructors and stdio flushing. With exit, the child would delete
        // the trees the parent still uses.
        _exit(0);
    }
    int status = 0;
    struct rusage ru = {};
    // wait4 reports usage for this one child, so earlier and larger children do not affect the
    // figure.
    wait4(pid, &status, 0, &ru);
    // Linux gives ru_maxrss in KiB, so 51200 becomes 50 MiB.
    return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// Time in this process; peak memory of one more run in a child of its own
// (and of a child that does nothing, the floor).
void BM_FloodGrepTool(benchmark::State &st)
{
    const Flood &f = kFloods[st.range(0)];
    GrepCall call(flood_tree().root, f.pattern, f.icase, f.path);
    std::string head;
    for (auto _ : st)
        head = call.run();
    st.counters["peak_MiB"] = child_peak_mib([&] { call.run(); });
    // A forked child starts with this process's memory, so part of any peak is inherited; the
    // empty child shows how much.
    st.counters["floor_MiB"] = child_peak_mib([] {});
    st.SetLabel(std::string(f.label) + ": " + head);
}
BENCHMARK(BM_FloodGrepTool)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->MinTime(1)->UseRealTime();

void BM_FloodRg(benchmark::State &st)
{
    const Flood &f = kFloods[st.range(0)];
    st.SetLabel(f.label);
    if (!have_rg(st))
        return;
    std::string dir = flood_tree().root + "/" + f.path;
    run_command(st, rg_command(dir, f.pattern, f.icase));
    std::string out = dir + ".out";
    // exec keeps the process id, so the wait4 in child_peak_mib measures rg itself, without a
    // shell between. If a step before it fails, the lambda returns and the child just exits.
    st.counters["peak_MiB"] = child_peak_mib([&] {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || dup2(fd, 1) < 0 || chdir(dir.c_str()) != 0)
            return;
        // A null in the middle would end the argument list, so a case-sensitive search repeats -n
        // to fill the slot.
        execlp("rg", "rg", "-n", f.icase ? "-i" : "-n", f.pattern, ".", static_cast<char *>(nullptr));
    });
}
BENCHMARK(BM_FloodRg)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->MinTime(1)->UseRealTime();

// Two versions of a 10,000-line file with 100 changed, added or removed lines.
struct Versions {
    std::string a, b, dir;
    Versions()
    {
        for (int i = 0; i < 10000; i++) {
            std::string line = "    value_" + std::to_string(i) + " = compute(" + std::to_string(i * 7) + ");\n";
            a += line;
            if (i % 100 == 17)
                b += "    changed_" + std::to_string(i) + " = other();\n";
            else if (i % 100 == 53)
                b += line + "    inserted_" + std::to_string(i) + "();\n";
            else if (i % 100 != 89)
                b += line;
        }
        char tmpl[] = "/tmp/kiv-bench-diff-XXXXXX";
        dir = mkdtemp(tmpl);
        // The same bytes are kept in memory for diff_unified and on disk for the diff program.
        std::ofstream(dir + "/a") << a;
        std::ofstream(dir + "/b") << b;
    }
    ~Versions()
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Versions &versions()
{
    static Versions v;
    return v;
}

void BM_DiffUnified(benchmark::State &st)
{
    Versions &v = versions();
    for (auto _ : st) {
        char *d = diff_unified("f", v.a.data(), v.a.size(), v.b.data(), v.b.size());
        benchmark::DoNotOptimize(d);
        free(d);
    }
}
BENCHMARK(BM_DiffUnified)->Unit(benchmark::kMillisecond);

void BM_DiffU(benchmark::State &st)
{
    Versions &v = versions();
    // diff exits with 1 when the files differ, which is the expected outcome here and which
    // run_command does not check.
    run_command(st, "diff -u '" + v.dir + "/a' '" + v.dir + "/b' >/dev/null");
}
BENCHMARK(BM_DiffU)->Unit(benchmark::kMillisecond);

} // namespace
