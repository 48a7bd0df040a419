// Undo snapshots: before a write tool changes a file, the file as it was is
// recorded under .agent/undo/<session>/<step>/ (a MANIFEST line per file and
// "<index>.bak" with its bytes); one step is one turn, and an undo restores
// the newest step and consumes it.
#pragma once
#include <cstddef>

constexpr size_t UNDO_MAX_FILE = 8388608;   // larger files are not copied

// 1 when a path may stand in a MANIFEST: not empty, not absolute, no drive
// letter, no ".." component, no tab or newline.
int undo_path_ok(const char *path);

// Records the file at path (relative to the workspace, or absolute inside it)
// once per step, under its resolved workspace-relative path, so that "a.txt",
// "./a.txt" and the absolute spelling are one entry. session may be empty
// ("_"). 0, or -1 when nothing could be recorded (missing workspace or step,
// a path outside the workspace or not accepted, no step folder, MANIFEST not
// writable).
int undo_snapshot_file(const char *workspace, const char *session, const char *step, const char *path);

// The number of stored steps of the session (0 when none).
int undo_count(const char *workspace, const char *session);

// Restores the newest step of the session, in reverse order of recording,
// and removes it; the report lines go into report (cut to cap). Backups that
// could not be put back are kept in a folder beside the steps, named in the
// report. 0, or -1 for "nothing to undo", "undo path too long", or a step in
// which nothing could be restored.
int undo_restore_last(const char *workspace, const char *session, char *report, size_t cap);
