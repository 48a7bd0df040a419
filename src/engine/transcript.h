// A session's conversation: the messages in memory and their JSON-lines file,
// one flushed line per message; whole rewrites go through a synced temporary
// file, so the file on disk is always either the old or the new conversation.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "engine/attachments.h"

enum MsgRole : uint32_t {
    MSG_ROLE_SYSTEM = 0,
    MSG_ROLE_USER = 1,
    MSG_ROLE_ASSISTANT = 2,
    MSG_ROLE_TOOL = 3,
};

struct Message {
    uint32_t role;              // MsgRole
    char *content;              // never NULL inside a transcript
    char tool_call_id[64];
    char tool_name[64];
    char *tool_calls;           // JSON array text or NULL
    char *meta;                 // JSON object text or NULL
    Attachment *attachments;
    int32_t attachment_count;
    char *reasoning;            // NULL when none
    uint32_t prefix;            // request-only; never stored
};

struct Transcript {
    char path[4096];
    Message *messages;
    int32_t count;
    int32_t capacity;
    FILE *file;                 // append handle; NULL when it could not be opened
    std::mutex mutex;
};

// "system", "user", "assistant", "tool"; "user" for any other number.
const char *msg_role_name(uint32_t role);
int msg_is_tool_result(const Message *m);
// Deep copy (texts and attachments) into out; -1 (out zeroed) when memory runs out.
int msg_copy(Message *out, const Message *m);
// Frees the heap fields of a message and zeroes it.
void msg_free(Message *m);
// Writes the message as one JSON line and flushes; 0 or -1.
int msg_to_json_line(FILE *f, const Message *m);

// NULL path means "session.jsonl".
Transcript *transcript_open(const char *path);
void transcript_close(Transcript *t);
void transcript_lock(Transcript *t);
void transcript_unlock(Transcript *t);
int transcript_append(Transcript *t, const Message *m);
int transcript_replace(Transcript *t, const Message *messages, int count);
// These three do not lock; readers hold transcript_lock around them.
int transcript_count(const Transcript *t);
Message *transcript_get(Transcript *t, int index);
const char *transcript_path(const Transcript *t);

// The Markdown export of a conversation (heap text; NULL for no transcript).
char *export_markdown(Transcript *t, const char *title, const char *session, const char *model);
