// For the streaming-parser fuzz targets: run the input whole and in pieces
// whose sizes come from its first bytes, and stop on any difference.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

// Calls feed(bytes, n) for consecutive pieces of the input; no pieces: whole.
template <class Feed>
void fuzz_feed_pieces(const uint8_t *data, size_t size, const std::vector<size_t> &pieces, Feed feed)
{
    size_t at = 0;
    for (size_t i = 0; at < size; i++) {
        size_t n = pieces.empty() ? size : pieces[i % pieces.size()];
        n = n < size - at ? n : size - at;
        feed(reinterpret_cast<const char *>(data) + at, n);
        at += n;
    }
}

// run(data, size, pieces) gives a trace; the trace of the whole input must
// equal the trace of the input cut into 1 to 4 repeating sizes of 1 to max.
template <class Run>
int fuzz_same_in_pieces(const uint8_t *data, size_t size, size_t max, Run run)
{
    std::vector<size_t> pieces;
    if (size > 0)
        for (size_t i = 1; i <= static_cast<size_t>((data[0] & 3) + 1) && i < size; i++)
            pieces.push_back(data[i] % max + 1);
    if (pieces.empty())
        pieces.push_back(1);
    if (run(data, size, std::vector<size_t>{}) != run(data, size, pieces))
        abort();
    return 0;
}
