// Writing a 1 MiB file into a workspace: the synced temporary file and rename
// the tools use, against writing the file in place (with and without a sync)
// in the same run, the whole write_file call for scale, and a small write in a
// large folder.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <fcntl.h>
#include <unistd.h>

#include "foundation/safe_files.h"
#include "tools/tool_runtime.h"
#include "builtins/write_file.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kSize = 1 << 20;

// A workspace under TMPDIR (else /tmp) holding a 1 MiB file.
struct Workspace {
    std::string root, file;
    std::string a, b;
    Workspace()
    {
        const char *t = getenv("TMPDIR");
        std::string tmpl = std::string(t && *t ? t : "/tmp") + "/kiv-bench-write-XXXXXX";
        root = mkdtemp(tmpl.data());
        file = root + "/big.txt";
        for (size_t i = 0; a.size() < kSize; i++)
            a += "line " + std::to_string(i) + " of a file of ordinary text\n";
        a.resize(kSize);
        b = a;
        for (size_t i = 0; i < b.size(); i += 4096)
            b[i] = '#';
        safe_write_beneath(root.c_str(), file.c_str(), a.data(), a.size());
    }
    ~Workspace()
    {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    const std::string &next(size_t n) const { return n % 2 ? b : a; }
};

Workspace &ws()
{
    static Workspace w;
    return w;
}

void BM_WriteInPlace(benchmark::State &st)
{
    Workspace &w = ws();
    size_t n = 0;
    for (auto _ : st) {
        const std::string &d = w.next(n++);
        int fd = open(w.file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0 || safe_write_fd(fd, d.data(), d.size()) != 0)
            st.SkipWithError("write failed");
        if (fd >= 0)
            close(fd);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kSize));
}
BENCHMARK(BM_WriteInPlace)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_WriteInPlaceSynced(benchmark::State &st)
{
    Workspace &w = ws();
    size_t n = 0;
    for (auto _ : st) {
        const std::string &d = w.next(n++);
        int fd = open(w.file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0 || safe_write_fd(fd, d.data(), d.size()) != 0 || fsync(fd) != 0)
            st.SkipWithError("write failed");
        if (fd >= 0)
            close(fd);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kSize));
}
BENCHMARK(BM_WriteInPlaceSynced)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_WriteTempSyncRename(benchmark::State &st)
{
    Workspace &w = ws();
    size_t n = 0;
    for (auto _ : st) {
        const std::string &d = w.next(n++);
        if (safe_write_beneath(w.root.c_str(), w.file.c_str(), d.data(), d.size()) != 0)
            st.SkipWithError("write failed");
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kSize));
}
BENCHMARK(BM_WriteTempSyncRename)->Unit(benchmark::kMillisecond)->MinTime(2);

// The whole tool call: reads the old file, adapts line ends, writes, diffs.
void BM_WriteFileTool(benchmark::State &st)
{
    Workspace &w = ws();
    size_t n = 0;
    for (auto _ : st) {
        const std::string &d = w.next(n++);
        ToolCall c = {};
        snprintf(c.name, sizeof c.name, "write_file");
        c.argc = 2;
        snprintf(c.args[0].name, sizeof c.args[0].name, "path");
        c.args[0].value = const_cast<char *>("big.txt");
        c.args[0].len = 7;
        snprintf(c.args[1].name, sizeof c.args[1].name, "content");
        c.args[1].value = const_cast<char *>(d.data());
        c.args[1].len = d.size();
        ToolResult r = {};
        write_file_exec(w.root.c_str(), &c, &r);
        if (r.is_error)
            st.SkipWithError("write_file failed");
        tool_result_free(&r);
    }
}
BENCHMARK(BM_WriteFileTool)->Unit(benchmark::kMillisecond)->MinTime(2);

// A 4 KiB file rewritten in a folder that holds n other files: every write
// lists its folder for temporary files a killed write left, so the cost of
// that listing shows against n = 0 in the same run.
void BM_WriteSmallBesideOthers(benchmark::State &st)
{
    const char *t = getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/kiv-bench-write-XXXXXX";
    std::string root = mkdtemp(tmpl.data());
    for (int i = 0; i < st.range(0); i++) {
        std::string f = root + "/other-" + std::to_string(i) + ".txt";
        safe_write_beneath(root.c_str(), f.c_str(), "x\n", 2);
    }
    std::string a(4096, 'a'), b(4096, 'b');
    size_t n = 0;
    for (auto _ : st) {
        const std::string &d = n++ % 2 ? b : a;
        if (safe_write_beneath(root.c_str(), "small.txt", d.data(), d.size()) != 0)
            st.SkipWithError("write failed");
    }
    std::error_code ec;
    fs::remove_all(root, ec);
}
BENCHMARK(BM_WriteSmallBesideOthers)->Arg(0)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(2);

} // namespace
