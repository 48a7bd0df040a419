// String buffer and UTF-8 routines against a plain std::string baseline.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "foundation/strbuf.h"
#include "foundation/utf8.h"

namespace {

// Compares the StrBuf and UTF-8 routines with std::string doing similar work. The append and
// format pairs build the same text in both kinds of buffer, starting from an empty one in each
// iteration so that growth is measured too. The UTF-8 benchmarks and the plain copy take their
// input from mixed_text, which repeats pieces with characters of one to four bytes and trims the
// result near the requested size without splitting a character.
std::string mixed_text(size_t n)
{
    static const char *pieces[] = {"hello ", "\xE4\xBD\xA0\xE5\xA5\xBD ", "caf\xC3\xA9 ", "\xF0\x9F\x98\x80 ", "x = y + 1;\n"};
    std::string s;
    for (size_t i = 0; s.size() < n; i++)
        s += pieces[i % 5];
    s.resize(utf8_complete_len(s.data(), n));
    return s;
}

void BM_StrBufAppendSmall(benchmark::State &st)
{
    for (auto _ : st) {
        StrBuf sb{};
        for (int i = 0; i < 10000; i++)
            sb_append(&sb, "token ", 6);
        benchmark::DoNotOptimize(sb.data);
        sb_free(&sb);
    }
    // 10000 appends of 6 bytes make 60000 bytes per iteration; this must change with the loop or
    // the token.
    st.SetBytesProcessed(st.iterations() * 60000);
}
BENCHMARK(BM_StrBufAppendSmall);

void BM_StdStringAppendSmall(benchmark::State &st)
{
    for (auto _ : st) {
        std::string s;
        for (int i = 0; i < 10000; i++)
            s.append("token ", 6);
        benchmark::DoNotOptimize(s.data());
    }
    st.SetBytesProcessed(st.iterations() * 60000);
}
BENCHMARK(BM_StdStringAppendSmall);

void BM_StrBufAppendf(benchmark::State &st)
{
    for (auto _ : st) {
        StrBuf sb{};
        // i & 3 cycles through 0 to 3, so i = 6 gives "[6 role=2] text".
        for (int i = 0; i < 1000; i++)
            sb_appendf(&sb, "[%d role=%d] %s\n", i, i & 3, "text");
        benchmark::DoNotOptimize(sb.data);
        sb_free(&sb);
    }
}
BENCHMARK(BM_StrBufAppendf);

void BM_StdStringFormat(benchmark::State &st)
{
    for (auto _ : st) {
        std::string s;
        // The longest line, for i = 999, has 18 characters, so it fits and n equals the bytes
        // written.
        char buf[64];
        for (int i = 0; i < 1000; i++) {
            int n = snprintf(buf, sizeof buf, "[%d role=%d] %s\n", i, i & 3, "text");
            s.append(buf, n);
        }
        benchmark::DoNotOptimize(s.data());
    }
}
BENCHMARK(BM_StdStringFormat);

void BM_Utf8IsValid(benchmark::State &st)
{
    std::string s = mixed_text(1 << 20);
    for (auto _ : st)
        benchmark::DoNotOptimize(utf8_is_valid(s.data(), s.size()));
    st.SetBytesProcessed(st.iterations() * s.size());
}
BENCHMARK(BM_Utf8IsValid);

void BM_Utf8Sanitize(benchmark::State &st)
{
    std::string s = mixed_text(1 << 20);
    // The byte 0xFF cannot occur in valid UTF-8, so the input is sure to need repair.
    s[1000] = '\xFF';
    for (auto _ : st) {
        char *p = utf8_sanitize(s.data(), s.size(), nullptr);
        benchmark::DoNotOptimize(p);
        // The result is a heap buffer owned by the caller, so its release is timed along with the
        // work.
        free(p);
    }
    st.SetBytesProcessed(st.iterations() * s.size());
}
BENCHMARK(BM_Utf8Sanitize);

// Baseline: a plain copy of the same bytes into a std::string.
void BM_StdStringCopy(benchmark::State &st)
{
    std::string s = mixed_text(1 << 20);
    for (auto _ : st) {
        // Allocating and releasing the copy happen in each iteration, as they do for the buffer in
        // BM_Utf8Sanitize.
        std::string c(s);
        benchmark::DoNotOptimize(c.data());
    }
    st.SetBytesProcessed(st.iterations() * s.size());
}
BENCHMARK(BM_StdStringCopy);

} // namespace
