// Running a child process and capturing its merged output: the shell runner,
// direct program runs, and the process start shared with piped children.
#pragma once
#include <cstddef>
#include <cstdint>

// One captured child process, owned by the caller (free with proc_output_free).
// data is always NUL-terminated: the merged standard output and error as read
// (capped, re-decoded to UTF-8 when needed), followed by the runner's notes.
// exit_code: the child's own code (128+signal when a signal killed it);
// 127 program not found, 124 time-out, 130 cancelled, 126 refused by the
// sandbox, 1 when the code could not be read.
struct ProcOutput {
    char *data;
    uint64_t len;
    int32_t exit_code;
};

// What a child applies to itself between fork and exec, prepared by the
// sandbox before the fork. The caller keeps ownership of the descriptor.
// A confined child also may not start a session of its own (setsid fails
// with EPERM), so nothing it starts can leave its job, nor change the limits,
// priority or scheduling of any process but itself (pid 0) nor read or write
// another's memory. With a wall the command runs in a PID namespace of its
// own with a /proc of that namespace: nothing inside can name a process
// outside, and everything inside ends with the namespace's first process,
// which ends with the agent.
// When the child cannot apply it, nothing runs: the run ends with exit code
// 126 and fail_text as its output.
struct ProcWall;
struct ProcConfine {
    int ruleset_fd;          // a Landlock ruleset, applied after no_new_privs
    const char *fail_text;
    uint64_t drop_caps;      // capabilities (bit n = capability n) removed from the
                             // bounding, effective, permitted and inheritable sets
    const ProcWall *wall;    // a private view of the file system built first (may be NULL)
    uint64_t proc_rights;    // with a wall: the Landlock rights on the command's own /proc,
                             // added to the ruleset once that is mounted
};

// The child's own view of the file system, made before anything else in a
// private mount namespace (inside a user namespace of its own when user_ns):
// every mount read-only but the writable trees; inside those, the read-only
// entries; empty read-only folders over hidden_dirs and the null device over
// hidden_files. Lists are NULL-terminated real paths; writable ones sorted
// so that a folder comes before anything inside it.
struct ProcWall {
    int user_ns;
    int join_user_fd;        // >= 0: join these namespaces, made earlier by
    int join_mnt_fd;         // proc_wall_hold, instead of building the view
    const char *uid_map;     // "<inside> <outside> 1" for the user namespace
    const char *gid_map;
    const char *const *writable;
    const char *const *readonly;
    const char *const *hidden_dirs;
    const char *const *hidden_files;
};

// Builds w in a child process that then ends, keeping its namespaces open:
// *mnt_fd (and *user_fd when w->user_ns, else -1) for later children to join,
// which is much cheaper than making and tearing down a namespace for each.
// 0, or -1 when the view cannot be built.
int proc_wall_hold(const ProcWall *w, int *user_fd, int *mnt_fd);

// 1 when a child process can build w (namespaces allowed, mounts changeable)
// and make a PID namespace with its own /proc there,
// else 0. Forks once; nothing outside the child changes.
int proc_wall_try(const ProcWall *w);

// Results of proc_create below 0.
constexpr int PROC_FAIL = -1;          // nothing started (pipe, fork, folder, ...); *err is errno
constexpr int PROC_FAIL_CONFINE = -2;  // the confinement could not be applied; *err is errno
constexpr int PROC_FAIL_EXEC = -3;     // the program could not be executed; *err is errno

// The cap used when a caller passes 0: 512 KiB.
constexpr size_t PROC_DEFAULT_CAP = 524288;

// The shell program: KIV_SHELL when set and not empty, else busybox beside
// the program, else plain "busybox" (found along PATH). 0, or -1 when the
// buffer is missing or its capacity is below 2 (or the path does not fit).
int shell_path(char *buf, size_t cap);

// Runs cmd through the shell ("busybox sh -c cmd", or "<shell> -c cmd") in dir
// (NULL or "" = the current folder), keeping at most cap bytes of output
// (0 = PROC_DEFAULT_CAP). 0 when the command ran or was not found (127);
// -1 when it could not be run at all (the record then holds no data).
int shell_run(const char *dir, const char *cmd, size_t cap, ProcOutput *out);

// shell_run with a confinement (may be NULL) and environment overrides (may be
// NULL; a NULL-terminated list of "NAME=value" to set or "NAME" to remove).
int shell_run_as(const char *dir, const char *cmd, size_t cap, ProcOutput *out,
                 const ProcConfine *confine, const char *const *env);

// The routine under both: runs argv[0] directly (searched along PATH when it
// holds no "/"); argv ends with NULL. Same capture, limits and notes as
// shell_run.
int proc_run_capture(const char *dir, const char *const *argv, size_t cap, ProcOutput *out,
                     const ProcConfine *confine, const char *const *env);

// Starts argv in dir with fd_in, fd_out, fd_err as its standard descriptors
// (nothing else is inherited). The child leads a new session and process
// group, which is its job: *pid and *job (the group id) are filled on success.
// Returns 0, or one of the PROC_FAIL values with *err filled.
int proc_create(const char *dir, const char *const *argv, const char *const *env,
                const ProcConfine *confine, int fd_in, int fd_out, int fd_err,
                int *pid, int *job, int *err);

// Makes this process the reaper of orphans among its descendants
// (PR_SET_CHILD_SUBREAPER): a process that leaves its job's session and
// clears its environment is still handed to the agent, not to init, when
// its parent ends. 0, or -1 when the kernel refuses.
int proc_become_subreaper(void);

// Kills every process of a job with SIGKILL and waits, up to 1 s, until none
// is alive: its leader and everything below it, whatever its pid, group or
// session, and what was handed to this process (the subreaper) from the job,
// told by its group or session, or by a mark in its environment or a tag in
// its resource limits that a new session and a cleared environment keep, with
// everything below that. Where this process is no subreaper, also every
// process in the job's group or session or with its mark or tag. Zombies of
// the job handed to this process are reaped; the leader is left to its waiter.
// 1 when a live process was there to stop, else 0.
int proc_job_kill(int job);

// 1 when a live (not zombie) process is still in the job (the leader counts
// while it runs), else 0. Reaps the job's zombies as proc_job_kill does.
int proc_job_active(int job);

// The running jobs that proc_stop_all_jobs ends: the runner and the piped
// children keep theirs here while they run (at most 256 at a time; a job
// beyond that is still stopped by its own runner). Lock-free.
void proc_job_track(int job);
void proc_job_untrack(int job);

// Starts the keeper: a process that outlives the agent however it ends
// (also by SIGKILL) and then ends every job still tracked, by group, session
// and tag, with all that descends from them. Call it early, before any
// thread is started. 0, or -1 when it cannot be started.
int proc_start_keeper(void);

// Ends every tracked job as proc_job_kill does.
void proc_stop_all_jobs(void);

// From now on SIGTERM, SIGHUP and SIGINT first end every tracked job, then
// call the hook set by proc_set_exit_hook (the terminal UI puts the terminal
// back), then end the program by the same signal. The handler only wakes a
// thread that does the work. 0, or -1 when the thread cannot be started.
int proc_watch_exit_signals(void);
void proc_set_exit_hook(void (*hook)(void));

// Removes NAME from the environment and overwrites its text where it lies
// in the block the program was started with, which /proc/<pid>/environ
// shows to other processes whatever unsetenv did. Copy the value first.
void proc_env_wipe(const char *name);

// Releases data; accepts NULL.
void proc_output_free(ProcOutput *out);
