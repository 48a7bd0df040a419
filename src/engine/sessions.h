// Sessions of a workspace under .agent/sessions: ids, paths, the current
// session, listing with summaries, titles and deletion; and the start-up
// steps that list and select a session from the command line.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

struct SessionInfo {
    char name[128];
    int64_t mtime;      // the transcript's modification time, seconds
    int32_t count;      // lines of at least 2 bytes
    char title[128];
    char preview[128];  // the first real user prompt
};

int session_dir(const char *workspace, char *buf, size_t cap);
// Makes .agent and .agent/sessions and writes .agent/.gitignore when missing.
int session_dir_ensure(const char *workspace);
// <sessions>/<name><suffix>; -1 for an empty name, one holding "/" or "\",
// or one longer than 159 bytes.
int session_file_path(const char *workspace, const char *name, const char *suffix, char out[4096]);
int session_new_id(char *buf, size_t cap);
// A name holding "/" or "\" is a path, taken as it is; else <sessions>/<name>.jsonl.
int session_path_for(const char *workspace, const char *name, char *out, size_t cap);
int session_set_current(const char *workspace, const char *name);
int session_get_current(const char *workspace, char *buf, size_t cap);
// The session to open at start-up: CURRENT when its transcript exists, else a
// new id that becomes current.
int session_resolve_current(const char *workspace, char *path, size_t path_cap, char *id, size_t id_cap);
// The n newest session names (without ".jsonl"), newest first; the count.
int session_list(const char *workspace, char (*names)[128], int n);
int session_info(const char *workspace, const char *name, SessionInfo *info);
int session_set_title(const char *workspace, const char *name, const char *title);
int session_delete(const char *workspace, const char *name);

// Start-up. The listing of --list-sessions on out; returns the exit code (0).
int session_cli_list(const char *workspace, FILE *out);
// Selects the session unless --session was given: resume_id (or NULL), the
// --new flag; fills session_file and prints "session ..." on err. Returns 0
// to go on, or the exit code 1 after printing the reason (if any) on err.
int session_cli_select(const char *workspace, const char *resume_id, int new_session, char *session_file,
                       size_t cap, FILE *err);
