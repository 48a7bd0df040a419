// Long-running children spoken to over their standard input and output
// (MCP servers): start, write-all, timed read and the close schedule.
#pragma once
#include <cstddef>

// One piped child, owned by the caller. All-zero (pid 0) is "no child".
struct ProcPipes {
    int pid;      // the child; 0 when there is none
    int job;      // its process group, the job; 0 when there is none
    int in_fd;    // write end of the child's standard input; -1 once closed
    int out_fd;   // read end of the child's standard output; -1 when none
};

// Starts argv (ending with NULL) in dir (NULL or "" = the current folder) with
// env overrides as proc_create takes them (may be NULL). The child's standard
// error goes to log_path (created anew, mode 0600) when given, else to the
// null device; when that cannot be opened it shares the output pipe.
// 0 when the child runs; -1 otherwise, with the record left empty.
int proc_spawn_piped(const char *dir, const char *const *argv, const char *const *env,
                     const char *log_path, ProcPipes *pp);

// Writes all n bytes to the child's standard input. 0, or -1 when the input is
// closed, the child has gone or a write fails.
int proc_pipes_write(ProcPipes *pp, const void *bytes, size_t n);

// Reads what has arrived, waiting at most timeout_ms: the number of bytes
// (at least 1), 0 at the end of the stream, -2 when nothing came in time,
// -1 on any other error or when there is no output pipe.
int proc_pipes_read(ProcPipes *pp, char *buf, size_t cap, int timeout_ms);

// Closes the child's input, gives it 500 ms to end, then kills its job and
// waits up to 2000 ms more; everything of the job is gone afterwards and the
// record is empty. Must not run while another thread still reads.
void proc_pipes_close(ProcPipes *pp);
