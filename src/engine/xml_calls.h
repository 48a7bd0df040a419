// MiniMax-style XML tool blocks in a streamed reply: prose outside the blocks
// goes on as text events while it arrives; every complete block becomes calls,
// reported as CtlEvent records (a CALL event followed at once by its END).
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/ctl.h"

struct XmlCallParser {
    CtlEventFn on_event;
    void *user;
    char *buf;   // NUL-terminated
    uint64_t len;
    uint64_t cap;
    uint32_t in_block;
    uint32_t next_id;   // ids are "mm%u", starting at 1
};

XmlCallParser *xmlcall_parser_new(CtlEventFn on_event, void *user);
// 0, or -1 for a NULL parser or bytes, or when memory runs out.
int xmlcall_feed(XmlCallParser *p, const char *bytes, size_t n);
// End of the reply: passes on what is still held (an unclosed block as prose).
int xmlcall_finish(XmlCallParser *p);
void xmlcall_parser_free(XmlCallParser *p);

// The system-prompt text for the "xml" protocol.
extern const char XMLCALL_PROMPT[];
