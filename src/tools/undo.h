// Undo snapshots: before a write tool changes a file, the file as it was is
// recorded under .agent/undo/<session>/<step>/ (a MANIFEST line per file and
// "<index>.bak" with its bytes); one step is one turn, and an undo restores
// the newest step and consumes it.
#pragma once
#include <cstddef>

constexpr size_t UNDO_MAX_FILE = 8388608;   // larger files are not copied

// 1 when a path may stand in a MANIFEST: not empty, not absolute, no ".."
// component (a tab, newline or carriage return is written escaped).
int undo_path_ok(const char *path);

// Records the file at path (relative to the workspace, or absolute inside it)
// once per step, under its resolved workspace-relative path, so that "a.txt",
// "./a.txt" and the absolute spelling are one entry. session may be empty
// ("_"). Each MANIFEST ends in a keyed hash (HMAC-SHA-256 under a key kept in
// the configuration folder) over its lines, which include the hash of every
// backup, so that an undo restores only what this program recorded. A
// folder, FIFO, socket or device at the name gets no entry; "absent" means
// nothing of any kind is there. 0; -1 when the path cannot be recorded
// (missing workspace or step, a path outside the workspace or not accepted);
// UNDO_SNAPSHOT_FAILED with errno when the backup of a file that fits the
// limit, or the MANIFEST, could not be written, or a folder of the store is
// a link or no folder (the write must not go ahead).
constexpr int UNDO_SNAPSHOT_FAILED = -2;
int undo_snapshot_file(const char *workspace, const char *session, const char *step, const char *path);

// After a write that failed: drops the step's entry for path when the name
// is still as recorded (nothing there for "absent", the same bytes for
// "file"), so that a call which changed nothing leaves no entry; the step
// goes when it has no entry left. 0, or -1 when there is no such step of
// ours or it could not be rewritten.
int undo_forget_unchanged(const char *workspace, const char *session, const char *step, const char *path);

// The number of stored steps of the session that this program took (0 when none).
int undo_count(const char *workspace, const char *session);

// Restores the newest step of the session that carries a valid hash (newer
// ones without are reported as skipped and left alone), in reverse order of
// recording, and removes it; nothing is written into git's files or the
// trust files, and an "absent" entry removes only a file or a link; the report lines go into report (cut to cap). Backups that
// could not be put back are kept in a folder beside the steps, named in the
// report. 0, or -1 for "nothing to undo", "undo path too long", or a step in
// which nothing could be restored.
int undo_restore_last(const char *workspace, const char *session, char *report, size_t cap);
