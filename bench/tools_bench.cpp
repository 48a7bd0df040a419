// The search tools and the diff against the command-line programs that do the
// same work, on the same generated data, in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tools/diff.h"
#include "builtins/search.h"
#include "tools/tool_runtime.h"

namespace fs = std::filesystem;

namespace {

// 50,000 files in 500 folders of 100, about 600 bytes each; one file in 97
// holds a line with "needle" and a number.
struct Tree {
    std::string root;
    Tree()
    {
        char tmpl[] = "/tmp/kiv-bench-tree-XXXXXX";
        root = mkdtemp(tmpl);
        for (int d = 0; d < 500; d++) {
            std::string dir = root + "/src/mod" + std::to_string(d);
            fs::create_directories(dir);
            for (int f = 0; f < 100; f++) {
                int n = d * 100 + f;
                std::ofstream out(dir + "/file" + std::to_string(f) + (f % 4 == 0 ? ".c" : ".txt"));
                for (int l = 0; l < 12; l++)
                    out << "line " << l << " of file " << n << " with some ordinary words\n";
                if (n % 97 == 0)
                    out << "a needle" << n << " in the hay\n";
            }
        }
        // The new files' write-back would otherwise slow the first runs.
        sync();
    }
    ~Tree()
    {
        std::error_code ec;
        fs::remove_all(root, ec);
        fs::remove(root + ".out", ec);
    }
};

Tree &tree()
{
    static Tree t;
    return t;
}

void run_tool(benchmark::State &st, int (*fn)(const ToolEnv *, const ToolCall *, ToolResult *), const char *name,
              const char *arg, const char *value)
{
    ToolCall c = {};
    snprintf(c.name, sizeof c.name, "%s", name);
    snprintf(c.args[0].name, sizeof c.args[0].name, "%s", arg);
    c.args[0].value = strdup(value);
    c.args[0].len = strlen(value);
    c.argc = 1;
    ToolEnv env = {};
    env.workspace = tree().root.c_str();
    for (auto _ : st) {
        ToolResult r = {};
        fn(&env, &c, &r);
        benchmark::DoNotOptimize(r.text);
        tool_result_free(&r);
    }
    tool_call_free_args(&c);
}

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
    const char *label, *pattern, *rg_pattern;
    bool icase;
};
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
    std::sort(names.begin(), names.end());
    std::string list;
    for (int i = 0; i < 200; i++)
        list += " " + names[i];
    return list;
}

// Results go to a file: some programs stop at the first match when their
// output is /dev/null.
std::string sink() { return " >'" + tree().root + ".out'"; }

void BM_GrepTool(benchmark::State &st)
{
    const GrepCase &g = kGrepCases[st.range(0)];
    st.SetLabel(g.label);
    ToolCall c = {};
    snprintf(c.name, sizeof c.name, "grep");
    auto arg = [&](const char *name, const char *value) {
        ToolArg &a = c.args[c.argc++];
        snprintf(a.name, sizeof a.name, "%s", name);
        a.value = strdup(value);
        a.len = strlen(value);
    };
    arg("pattern", g.pattern);
    if (g.icase)
        arg("ignore_case", "true");
    ToolEnv env = {};
    env.workspace = tree().root.c_str();
    for (auto _ : st) {
        ToolResult r = {};
        grep_tool(&env, &c, &r);
        benchmark::DoNotOptimize(r.text);
        tool_result_free(&r);
    }
    tool_call_free_args(&c);
    st.counters["per_file"] = benchmark::Counter(20000.0 * static_cast<double>(st.iterations()),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_GrepTool)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

bool have_rg(benchmark::State &st)
{
    if (system("command -v rg >/dev/null 2>&1") == 0)
        return true;
    st.SkipWithError("rg is not installed (scripts/setup installs ripgrep)");
    return false;
}

void rg_case(benchmark::State &st, bool same, double files)
{
    const GrepCase &g = kGrepCases[st.range(0)];
    st.SetLabel(g.label);
    if (!have_rg(st))
        return;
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
BENCHMARK(BM_RgSameFiles)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

void BM_RgAllFiles(benchmark::State &st) { rg_case(st, false, 50000); }
BENCHMARK(BM_RgAllFiles)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

void BM_GrepRnSameFiles(benchmark::State &st)
{
    run_command(st, "cd '" + tree().root + "/src' && grep -rnE 'needle[0-9]+'" + same_files() + sink());
}
BENCHMARK(BM_GrepRnSameFiles)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_GlobTool(benchmark::State &st) { run_tool(st, glob_tool, "glob", "pattern", "*.c"); }
BENCHMARK(BM_GlobTool)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_Find(benchmark::State &st) { run_command(st, "find '" + tree().root + "' -name '*.c' >/dev/null"); }
BENCHMARK(BM_Find)->Unit(benchmark::kMillisecond)->MinTime(2);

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
    run_command(st, "diff -u '" + v.dir + "/a' '" + v.dir + "/b' >/dev/null");
}
BENCHMARK(BM_DiffU)->Unit(benchmark::kMillisecond);

} // namespace
