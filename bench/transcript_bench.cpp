// Transcript throughput: appending 100k messages one flushed line at a time,
// and loading a 100k-line transcript; each against a plain baseline on the
// same data in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include <cjson/cJSON.h>

#include "engine/transcript.h"

namespace {

constexpr int N = 100000;

// Makes a new folder and leaves its removal to the caller. An unset or empty TMPDIR means /tmp.
// mkdtemp writes the final name into the string's own buffer; without a folder nothing can be
// measured, so failure aborts.
std::string temp_dir()
{
    const char *t = getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/kivbench-XXXXXX";
    if (!mkdtemp(tmpl.data()))
        abort();
    return tmpl;
}

// A typical mix: prompts, answers with tool calls, tool results.
Message sample(int i, std::string *store)
{
    Message m{};
    *store = "message " + std::to_string(i) + ": " + std::string(180, 'x');
    // The message borrows the caller's string, so it is valid only until the next sample() call
    // with the same store.
    m.content = store->data();
    switch (i % 3) {
    case 0:
        m.role = MSG_ROLE_USER;
        break;
    case 1:
        m.role = MSG_ROLE_ASSISTANT;
        // These fields point at literals, so a message from here must be neither modified nor
        // freed.
        m.tool_calls = const_cast<char *>(
            "[{\"id\":\"call_1\",\"type\":\"function\",\"function\":{\"name\":\"read_file\",\"arguments\":\"{\\\"path\\\":\\\"src/a.c\\\"}\"}}]");
        m.meta = const_cast<char *>("{\"protocol\":\"native-eos\"}");
        break;
    default:
        m.role = MSG_ROLE_TOOL;
        strcpy(m.tool_call_id, "call_1");
        strcpy(m.tool_name, "read_file");
        break;
    }
    return m;
}

void BM_TranscriptAppend100k(benchmark::State &state)
{
    std::string dir = temp_dir(), path = dir + "/s.jsonl", text;
    for (auto _ : state) {
        // Each iteration starts from no file. Otherwise transcript_open would load the previous
        // 100,000 lines and the file would keep growing.
        unlink(path.c_str());
        Transcript *t = transcript_open(path.c_str());
        for (int i = 0; i < N; i++) {
            Message m = sample(i, &text);
            transcript_append(t, &m);
        }
        transcript_close(t);
    }
    state.SetItemsProcessed(state.iterations() * N);
    unlink(path.c_str());
    rmdir(dir.c_str());
}

// Baseline: the same lines, already printed, written with fputs + fflush.
void BM_BaselineFputsFlush100k(benchmark::State &state)
{
    std::string dir = temp_dir(), path = dir + "/s.jsonl", text;
    std::string lines[3];
    // Each of the three message kinds is printed once through a temporary file, outside the
    // timing, so the loop below pays only for writing. The numbers in these lines stay at 0 to 2,
    // which makes them up to four digits shorter than the appended ones.
    for (int k = 0; k < 3; k++) {
        Message m = sample(k, &text);
        FILE *f = tmpfile();
        msg_to_json_line(f, &m);
        rewind(f);
        char buf[2048];
        lines[k] = fgets(buf, sizeof buf, f);
        fclose(f);
    }
    for (auto _ : state) {
        FILE *f = fopen(path.c_str(), "wb");
        for (int i = 0; i < N; i++) {
            // The same rotation of kinds as sample() uses, so the mix of line lengths matches.
            fputs(lines[i % 3].c_str(), f);
            fflush(f);
        }
        fclose(f);
    }
    state.SetItemsProcessed(state.iterations() * N);
    unlink(path.c_str());
    rmdir(dir.c_str());
}

std::string make_file()
{
    // The transcript is written once and reused by both load benchmarks. Callers fetch the path
    // before timing, so writing it is not measured.
    static std::string path;
    if (!path.empty())
        return path;
    std::string dir = temp_dir(), text;
    path = dir + "/load.jsonl";
    Transcript *t = transcript_open(path.c_str());
    for (int i = 0; i < N; i++) {
        Message m = sample(i, &text);
        transcript_append(t, &m);
    }
    transcript_close(t);
    return path;
}

void BM_TranscriptLoad100k(benchmark::State &state)
{
    std::string path = make_file();
    for (auto _ : state) {
        Transcript *t = transcript_open(path.c_str());
        // Opening loads the file, so a count other than N means the timing would cover the wrong
        // amount of work.
        if (transcript_count(t) != N)
            state.SkipWithError("wrong count");
        transcript_close(t);
    }
    state.SetItemsProcessed(state.iterations() * N);
}

// Baseline: getline and cJSON_Parse of every line, nothing kept.
void BM_BaselineGetlineParse100k(benchmark::State &state)
{
    std::string path = make_file();
    for (auto _ : state) {
        FILE *f = fopen(path.c_str(), "rb");
        char *line = nullptr;
        size_t cap = 0;
        ssize_t n;
        int count = 0;
        // getline reuses the buffer and enlarges it when a line needs more, so a single free after
        // the loop is enough.
        while ((n = getline(&line, &cap, f)) >= 0) {
            cJSON *j = cJSON_ParseWithLength(line, (size_t)n);
            // A line that does not parse gives null: it is not counted, and cJSON_Delete accepts
            // null.
            count += j != nullptr;
            cJSON_Delete(j);
        }
        free(line);
        fclose(f);
        benchmark::DoNotOptimize(count);
    }
    state.SetItemsProcessed(state.iterations() * N);
}

} // namespace

BENCHMARK(BM_TranscriptAppend100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineFputsFlush100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TranscriptLoad100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineGetlineParse100k)->Unit(benchmark::kMillisecond);
