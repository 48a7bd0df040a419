// Event-stream decoding of a recorded 10 MB stream (replayed from a file in
// 4096-byte chunks), against a plain memchr line splitter over the same bytes
// and chunks.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "engine/llm.h"
#include "engine/transcript.h"

namespace {

// Measures how fast llm_stream_chat decodes a large event stream replayed from files, next to a
// simple line splitter on the same bytes. The setup function makes the scratch folder, turns on
// replay through environment variables and finds the number of the next replay file; both
// benchmarks call it first. BM_SseReplay then writes the recorded text under that number before
// each call and advances next_number after it, so file names and calls must stay in step. The
// folder name below is a template that mkdtemp fills in place.
char folder[] = "/tmp/kiv-sse-bench-XXXXXX";
// Negative until setup has run; afterwards the number of the file that the next llm_stream_chat
// call will read.
int next_number = -1;

// About 10 MB of content deltas with usage at the end, as a provider sends them.
const std::string &recorded()
{
    static std::string s = [] {
        std::string out;
        for (int i = 0; out.size() < 10u * 1000 * 1000; i++)
            out += "data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,"
                   "\"delta\":{\"content\":\"token " + std::to_string(i) + " of the answer \"},\"finish_reason\":null}]}"
                   "\n\n";
        out += "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}],\"usage\":{\"prompt_tokens\":10,"
               "\"completion_tokens\":99}}\n\ndata: [DONE]\n\n";
        return out;
    }();
    return s;
}

// The request holds pointers to the caller's message, stats and counter, so these must outlive the
// call. user must point to a size_t, because on_text adds the length of each text piece to it.
LlmRequest request(const Message *m, StepStats *st, void *user)
{
    LlmRequest r{};
    r.api_base = "http://127.0.0.1:9";
    r.model = "m";
    r.messages = m;
    r.message_count = 1;
    r.stats = st;
    r.user = user;
    r.on_text = [](const char *, size_t n, void *u) { *static_cast<size_t *>(u) += n; };
    return r;
}

void setup()
{
    // Runs once: mkdtemp has replaced the X's of the template, so a second call on it would fail.
    if (next_number >= 0)
        return;
    if (!mkdtemp(folder))
        abort();
    setenv("KIV_REPLAY_SSE", folder, 1);
    setenv("KIV_REPLAY_CHUNK", "4096", 1);
    unsetenv("KIV_RECORD_SSE");
    Message m{};
    m.role = MSG_ROLE_USER;
    m.content = const_cast<char *>("x");
    StepStats st;
    size_t n = 0;
    LlmRequest r = request(&m, &st, &n);
    char err[512] = "";
    // A probe call made while the folder is still empty. The number after the last slash of its
    // error text tells which file it looked for: "0000.sse" reads as 0, so the next one is 1.
    // Without a slash, counting starts at 0.
    llm_stream_chat(&r, err, sizeof err);
    const char *slash = strrchr(err, '/');
    next_number = slash ? atoi(slash + 1) + 1 : 0;
}

void BM_SseReplay(benchmark::State &state)
{
    setup();
    const std::string &in = recorded();
    Message m{};
    m.role = MSG_ROLE_USER;
    m.content = const_cast<char *>("x");
    for (auto _ : state) {
        // Writing and deleting the 10 MB file is kept out of the measured time.
        state.PauseTiming();
        char path[128];
        snprintf(path, sizeof path, "%s/%04d.sse", folder, next_number);
        FILE *f = fopen(path, "wb");
        fwrite(in.data(), 1, in.size(), f);
        fclose(f);
        state.ResumeTiming();
        size_t text = 0;
        StepStats st;
        LlmRequest r = request(&m, &st, &text);
        char err[512];
        if (llm_stream_chat(&r, err, sizeof err) != 0)
            state.SkipWithError(err);
        // One step per call, matching the numbering that the replay follows.
        next_number++;
        benchmark::DoNotOptimize(text);
        state.PauseTiming();
        unlink(path);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_SseReplay)->Unit(benchmark::kMillisecond);

// The baseline: read the same file in 4096-byte chunks and split it into
// lines with memchr, carrying partial lines over.
void BM_MemchrLinesFromFile(benchmark::State &state)
{
    setup();
    const std::string &in = recorded();
    char path[128];
    // This name has no number, so it cannot collide with a replay file.
    snprintf(path, sizeof path, "%s/baseline.sse", folder);
    FILE *w = fopen(path, "wb");
    fwrite(in.data(), 1, in.size(), w);
    fclose(w);
    for (auto _ : state) {
        FILE *f = fopen(path, "rb");
        char buf[4096];
        size_t got, lines = 0;
        std::string carry;
        while ((got = fread(buf, 1, sizeof buf, f)) > 0) {
            const char *p = buf, *end = buf + got;
            while (p < end) {
                const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
                if (!nl) {
                    // No newline is left in this chunk, so the rest waits for the next one: "dat"
                    // at the end of a chunk and "a: x" before the next newline join to "data: x".
                    carry.append(p, static_cast<size_t>(end - p));
                    break;
                }
                carry.append(p, static_cast<size_t>(nl - p));
                // Blank lines, which separate the events, are not counted. The recorded text ends
                // in a newline, so nothing is left in carry after the last chunk.
                lines += carry.size() > 0;
                carry.clear();
                p = nl + 1;
            }
        }
        fclose(f);
        benchmark::DoNotOptimize(lines);
    }
    unlink(path);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_MemchrLinesFromFile)->Unit(benchmark::kMillisecond);

} // namespace
