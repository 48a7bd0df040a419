// The streaming chat/completions client: the request record and what one
// request reports.
#pragma once
#include <cstdint>

// What one model request reports; the metrics log writes it under the same names.
struct StepStats {
    int32_t http_status;        // of the last attempt; 0 when none was received
    char finish_reason[32];     // the last non-empty one
    int32_t prompt_tokens;
    int32_t completion_tokens;
    int32_t cached_tokens;      // prompt tokens read from the provider's cache
    int32_t cache_miss_tokens;
    int32_t cache_write_tokens;
    double t_first_byte;        // ms from the start of the call; -1 = none
    double t_stream_end;        // ms from the start of the call to its end
    int32_t client_stopped;     // the stream was ended by the stop flag
    int32_t retries;
    char error[512];
};
