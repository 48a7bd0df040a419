// Inputs that used to cost quadratic time, each against ordinary input of the
// same size in the same run: a 1 MB line of "$" against 1 MB of prose for
// both Markdown renderers, and opening a 3M-line transcript against reading
// the same file line by line.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include <cjson/cJSON.h>

#include "engine/transcript.h"
#include "markdown/render.h"

namespace {

constexpr size_t MD_SIZE = 1000000;
constexpr int LINES = 3000000;

const std::string &dollar_line()
{
    static const std::string s = std::string(MD_SIZE, '$') + "\n";
    return s;
}

// Prose of the same size: sentences in paragraphs, some inline markup.
const std::string &ordinary_text()
{
    static const std::string s = [] {
        std::string t;
        static const char *words[] = {"the", "renderer", "streams", "**tokens**", "into", "`blocks`", "while",
                                      "answers", "arrive", "and", "lines", "wrap"};
        for (int i = 0; t.size() < MD_SIZE; i++) {
            t += words[i % 12];
            t += (i % 97 == 96) ? ".\n\n" : " ";
        }
        t.resize(MD_SIZE);
        return t;
    }();
    return s;
}

void render(benchmark::State &state, const std::string &md, MdRenderKind kind)
{
    std::vector<char> buf(md.size() * 8 + 4096);
    for (auto _ : state) {
        size_t n = 0;
        if (md_render(md.data(), md.size(), buf.data(), buf.size(), &n, kind) != 0)
            state.SkipWithError("render failed");
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * md.size()));
}

void BM_MdHtmlDollarLine1MB(benchmark::State &s) { render(s, dollar_line(), MD_RENDER_HTML); }
void BM_MdHtmlOrdinary1MB(benchmark::State &s) { render(s, ordinary_text(), MD_RENDER_HTML); }
void BM_MdAnsiDollarLine1MB(benchmark::State &s) { render(s, dollar_line(), MD_RENDER_ANSI); }
void BM_MdAnsiOrdinary1MB(benchmark::State &s) { render(s, ordinary_text(), MD_RENDER_ANSI); }

// A 3M-line transcript of short user prompts (about 100 MB), written once.
const std::string &big_transcript()
{
    static const std::string path = [] {
        const char *t = getenv("TMPDIR");
        std::string p = std::string(t && *t ? t : "/tmp") + "/kivbench-3m-" + std::to_string(getpid()) + ".jsonl";
        FILE *f = fopen(p.c_str(), "we");
        if (!f)
            abort();
        for (int i = 0; i < LINES; i++)
            fprintf(f, "{\"role\":\"user\",\"content\":\"prompt number %d\"}\n", i);
        fclose(f);
        atexit([] { unlink(big_transcript().c_str()); });
        return p;
    }();
    return path;
}

void BM_TranscriptOpen3M(benchmark::State &state)
{
    const std::string &path = big_transcript();
    for (auto _ : state) {
        Transcript *t = transcript_open(path.c_str());
        if (!t || transcript_count(t) != LINES)
            state.SkipWithError("open failed");
        transcript_close(t);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * LINES);
}

// Baseline: getline and a cJSON parse of every line, nothing kept.
void BM_BaselineGetlineParse3M(benchmark::State &state)
{
    const std::string &path = big_transcript();
    for (auto _ : state) {
        FILE *f = fopen(path.c_str(), "re");
        char *line = nullptr;
        size_t cap = 0;
        ssize_t n;
        int count = 0;
        while ((n = getline(&line, &cap, f)) >= 0) {
            cJSON *j = cJSON_ParseWithLength(line, static_cast<size_t>(n));
            count += j != nullptr;
            cJSON_Delete(j);
        }
        free(line);
        fclose(f);
        if (count != LINES)
            state.SkipWithError("read failed");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * LINES);
}

} // namespace

BENCHMARK(BM_MdHtmlDollarLine1MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MdHtmlOrdinary1MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MdAnsiDollarLine1MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MdAnsiOrdinary1MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TranscriptOpen3M)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BaselineGetlineParse3M)->Unit(benchmark::kMillisecond)->Iterations(3);
