// CTL frames: the plain-text tool-call protocol ("call", "arg", "end") read
// from a streamed model reply byte by byte, the instruction texts that teach
// it, and the result frames that carry tool output back.
#pragma once
#include <cstddef>
#include <cstdint>

#include "tools/tool.h"

enum CtlEventType : int32_t {
    CTL_EV_CALL = 1,
    CTL_EV_ARG = 2,
    CTL_EV_END = 3,
    CTL_EV_TEXT = 4,
    CTL_EV_ERROR = 5,
};

enum CtlErrorKind : uint32_t {
    CTL_ERR_NONE = 0,
    CTL_ERR_BAD_CALL = 1,
    CTL_ERR_BAD_ARG = 2,
    CTL_ERR_UNEXPECTED_LINE = 3,
    CTL_ERR_BODY_EOF = 4,
    CTL_ERR_HEREDOC_EOF = 5,
    CTL_ERR_LINE_TOO_LONG = 6,
    CTL_ERR_LIMIT = 7,
    CTL_ERR_OOM = 8,
};

constexpr size_t CTL_MAX_LINE = 4095;
constexpr uint64_t CTL_MAX_VALUE = 1048576;

// What a parser reports. call (types 1-3) is the parser's own record, valid
// only during the callback: id and name for CALL, the new argument last for
// ARG, complete for END. data/len (TEXT): one prose line with its "\n" (the
// XML parser sends arbitrary chunks). message (ERROR): the error text.
struct CtlEvent {
    int32_t type;
    const ToolCall *call;
    const char *data;
    size_t len;
    const char *message;
};

typedef void (*CtlEventFn)(const CtlEvent *ev, void *user);

enum CtlState : int32_t {
    CTL_STATE_NEW = 0,
    CTL_STATE_LINES = 1,
    CTL_STATE_COUNTED = 2,
    CTL_STATE_HEREDOC = 3,
    CTL_STATE_FAILED = 4,
};

struct CtlParser {
    CtlEventFn on_event;
    void *user;
    int32_t state;
    char line[4100];
    uint64_t line_len;
    ToolCall call;
    int32_t in_call;
    char key[64];
    char *value;
    uint64_t value_cap;
    uint64_t value_len;
    uint64_t counted_left;
    char terminator[40];
    uint64_t pending;
    uint64_t calls_open;
    uint64_t calls_ready;
    uint64_t args_nbytes;
    uint64_t args_inline;
    uint64_t args_heredoc;
    uint64_t pending_peak;
    uint32_t error_kind;
    char error[256];
    char counted_key[64];
    uint64_t counted_size;
};

struct CtlStats {
    uint64_t calls_open;
    uint64_t calls_ready;
    uint64_t args_nbytes;
    uint64_t args_inline;
    uint64_t args_heredoc;
    uint64_t pending_peak;
    int32_t error_kind;
};

CtlParser *ctl_parser_new(CtlEventFn on_event, void *user);
// 0 while parsing goes on; 3 when this feed failed on a size limit (line too
// long, too many or too large arguments); 1 on any other failure, for a failed
// parser and for NULL.
int ctl_parser_feed(CtlParser *p, const char *bytes, size_t n);
// End of the reply: 0, 1 when it fails (or had failed), 2 when memory ran out
// for the last argument.
int ctl_parser_finish(CtlParser *p);
void ctl_parser_free(CtlParser *p);
void ctl_parser_stats(const CtlParser *p, CtlStats *out);
uint64_t ctl_parser_pending_peak(const CtlParser *p);
const char *ctl_error_kind_name(uint32_t kind);

// "result <id> exit=<code> <n>\n" + body + "\nend", the output cut to cap bytes
// (0 = no cut) at a UTF-8 boundary with a note of what was left out. Heap text.
char *ctl_result_frame(const char *id, int exit_code, const char *output, size_t len, uint64_t cap);

// The system-prompt texts: counted form ("ctl"), heredoc form ("ctl-heredoc"),
// and the rule on numeric inline values that follows either in the full prompt.
extern const char CTL_PROMPT_COUNTED[];
extern const char CTL_PROMPT_HEREDOC[];
extern const char CTL_PROMPT_NUMERIC_RULE[];
