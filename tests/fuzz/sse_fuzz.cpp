// Replays the input as a recorded event stream twice, in 4096-byte and in
// small chunks, and requires the same callbacks and statistics both times,
// with reasoning frames that open and close in turn.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "engine/llm.h"
#include "engine/transcript.h"

namespace {

// A writable array, because mkdtemp replaces the X characters in place; the replay paths and the
// final rmdir then use the real name.
char folder[] = "/tmp/kiv-sse-fuzz-XXXXXX";
// Number of the recording the next request will open. It must move in step with the engine's own
// request count, so each llm_stream_chat call uses up one number.
int next_number = 0;

struct Rec {
    std::string out;
    bool in_think = false;
};

void on_text(const char *b, size_t n, void *u)
{
    Rec &r = *static_cast<Rec *>(u);
    if (n == 0)
        abort();
    std::string t(b, n);
    if (t == "<think>" || t == "</think>") {
        // Aborts on an opening marker while a frame is open and on a closing one while none is.
        // Only a callback whose whole text is the marker counts.
        if ((t == "<think>") == r.in_think)
            abort();
        r.in_think = !r.in_think;
    }
    // The \x1f ends each callback's record, so the same text cut into different callbacks gives a
    // different string.
    r.out += "T" + t + '\x1f';
}

void on_call(const char *id, const char *name, const char *args, void *u)
{
    // The id may be empty but not null, while the name must hold at least one character.
    if (!name || !name[0] || !id)
        abort();
    static_cast<Rec *>(u)->out += std::string("C") + id + "|" + name + "|" + (args ? args : "(null)") + '\x1f';
}

void on_open(int index, const char *id, const char *name, void *u)
{
    static_cast<Rec *>(u)->out += "O" + std::to_string(index) + "|" + id + "|" + name + '\x1f';
}

std::string replay(const uint8_t *data, size_t size, const char *chunk)
{
    char path[128];
    // Number 7 gives 0007.sse in the folder KIV_REPLAY_SSE names; the file must be complete before
    // the request starts.
    snprintf(path, sizeof path, "%s/%04d.sse", folder, next_number++);
    FILE *f = fopen(path, "wb");
    if (!f)
        abort();
    fwrite(data, 1, size, f);
    fclose(f);
    setenv("KIV_REPLAY_CHUNK", chunk, 1);
    Message m{};
    m.role = MSG_ROLE_USER;
    m.content = const_cast<char *>("x");
    Rec rec;
    StepStats st;
    LlmRequest r{};
    r.api_base = "http://127.0.0.1:9";
    r.model = "m";
    r.messages = &m;
    r.message_count = 1;
    r.on_text = on_text;
    r.on_tool_call = on_call;
    r.on_tool_open = on_open;
    r.user = &rec;
    r.stats = &st;
    char err[512];
    int rc = llm_stream_chat(&r, err, sizeof err);
    unlink(path);
    if (rec.in_think)
        abort();
    char tail[1024];
    // Result code, error text and statistics join the recorded callbacks, so one string comparison
    // covers them all.
    snprintf(tail, sizeof tail, "rc=%d err=%s fr=%s p=%d c=%d h=%d m=%d w=%d", rc, err, st.finish_reason,
             st.prompt_tokens, st.completion_tokens, st.cached_tokens, st.cache_miss_tokens, st.cache_write_tokens);
    return rec.out + tail;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (!mkdtemp(folder))
        abort();
    // rmdir removes only an empty folder, which holds because replay unlinks each recording after
    // use.
    atexit([] { rmdir(folder); });
    setenv("KIV_REPLAY_SSE", folder, 1);
    unsetenv("KIV_RECORD_SSE");
    // Learn the number of the next request from the file a replay misses.
    Message m{};
    m.role = MSG_ROLE_USER;
    m.content = const_cast<char *>("x");
    LlmRequest r{};
    r.api_base = "http://127.0.0.1:9";
    r.model = "m";
    r.messages = &m;
    r.message_count = 1;
    char err[512] = "";
    llm_stream_chat(&r, err, sizeof err);
    // The missed file's number follows the last slash: a path ending in /0003.sse gives 3, so the
    // first replay writes number 4. Without a slash, counting starts at 0.
    const char *slash = strrchr(err, '/');
    next_number = slash ? atoi(slash + 1) + 1 : 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char small[8];
    // The first byte picks a chunk of 1 to 13 bytes: 200 % 13 + 1 is 6. Empty input uses 1.
    snprintf(small, sizeof small, "%d", size ? (data[0] % 13) + 1 : 1);
    // The two calls may run in either order; each takes the next number, so the result is the
    // same.
    if (replay(data, size, "4096") != replay(data, size, small))
        abort();
    return 0;
}
