// The shell sandbox (Landlock): detection, sandboxed shell runs that may write
// only to the workspace root and the sandbox temporary folder, the ledger of
// folders opened to sandboxed commands, and the permission-denied test.
#pragma once
#include <cstddef>
#include <cstdint>

#include "foundation/proc.h"

enum SandboxKind : int32_t {
    SANDBOX_NONE = 0,
    SANDBOX_LANDLOCK = 1,
    SANDBOX_SEATBELT = 2,
    SANDBOX_SECCOMP = 3,
    SANDBOX_LOWIL = 4,
};

// The kind in force, detected on the first call and kept for the run:
// landlock when the kernel offers Landlock ABI 3 or later and KIV_SANDBOX is
// unset, "landlock" or "lowil"; none otherwise.
int sandbox_kind(void);

// "none", "landlock", "seatbelt", "seccomp", "lowil"; "none" for any other value.
const char *sandbox_kind_name(int kind);

// The kernel's Landlock ABI version, 0 when it has none.
int sandbox_landlock_abi(void);

// Makes a secret file (the credentials and their temporary file) readable and
// writable by its owner only; sandboxed commands never get to read it.
// 0, or -1 for a missing path or one that is not a regular file.
int sandbox_protect_file(const char *path);

// 1 when sandboxed commands may not be given write access to dir: "/" and
// folders of two bytes or fewer, HOME, the configuration, data and cache
// folders, the temporary folder itself, any folder holding HOME or the
// configuration folder, and system folders (/usr, /etc, /lib*, /var, ...).
int sandbox_path_refused(const char *dir);

// The folders listed in <config>/sandbox-labels, each followed by "\n", as a
// heap text; NULL when the file is missing or lists none.
char *sandbox_labels_list(void);

// Empties the ledger: each listed folder is reported "restored" or "gone    "
// ("%s %s\n", tag and folder) into *report (a heap text the caller frees,
// possibly empty). The number of folders dealt with, or -1 when any failed.
int sandbox_reset_labels(char **report);

// Runs cmd like shell_run, in the sandbox: writes only to dir and the sandbox
// temporary folder, no reading of the credentials, no signals to processes
// outside, TEMP/TMP/TMPDIR set to the sandbox folder, no secret variables
// (sandbox_env_name_secret, provider keys) in the environment, and none of the
// capabilities that reach past the file rules (ptrace, administration, raw
// devices and network, file handles). Where namespaces can be made
// (sandbox_wall_available) a private mount view comes first: every other
// mount read-only (so chmod, chown, utimes and xattr calls fail with EROFS),
// dir's .git (and the folders a .git file names) and .agent read-only, the
// secret stores under HOME (sandbox_secret_paths) hidden (empty), raw disks
// and the terminals of the outside (/dev/pts, /dev/tty?*, /dev/console,
// /dev/ptmx, /dev/vcs*) replaced by the null device or an empty folder, and
// the same for trusted workspaces inside dir (sandbox_set_trusted_source).
// Landlock itself refuses reading the terminals, and connecting to pathname
// Unix sockets outside the write roots where it can
// (sandbox_unix_right_available); the command servers' variables (TMUX,
// STY, DBUS_SESSION_BUS_ADDRESS, DOCKER_HOST, XDG_RUNTIME_DIR ...) are
// removed. The command runs in a PID namespace of its own with its own
// /proc, so nothing in it can name the agent or any other outside process,
// and all of it ends with the run or with the agent. With or without
// namespaces, the calls that act on another process by pid (limits,
// priorities, scheduling, memory) are refused.
// A command that cannot be sandboxed is not run: exit code 126 with a
// "[kiv: sandbox..." text. 0 when it ran or was refused, -1 when the run
// itself failed.
int sandbox_shell_run(const char *dir, const char *cmd, size_t cap, ProcOutput *out);

// Keeps one more variable (a provider's key variable) out of the environment
// of every later sandboxed command.
void sandbox_hide_env(const char *name);

// Runs cmd with no write right at all (only the null devices), for read-only
// commands that run without asking: confined whenever sandbox_readonly_available,
// whatever KIV_SANDBOX says, with the same hidden files and environment as
// sandbox_shell_run. Without Landlock it runs as shell_run_as, the secret
// variables removed; with a confinement that cannot be applied it is not run
// (126). env: overrides as shell_run_as takes them (may be NULL).
int sandbox_shell_run_readonly(const char *dir, const char *cmd, size_t cap, ProcOutput *out,
                               const char *const *env);

// 1 when sandbox_shell_run_readonly confines (the kernel offers Landlock ABI 3
// or later), independent of KIV_SANDBOX; else 0.
int sandbox_readonly_available(void);

// 1 when sandboxed commands get the private mount view (namespaces can be
// made here), else 0: Landlock alone. Probed once per run.
int sandbox_wall_available(void);

// 1 when the kernel's Landlock can refuse connections to pathname Unix
// sockets: sandboxed commands then reach only the sockets in their write
// roots (and those they made themselves). Without it the usual command
// servers' sockets (tmux, screen, the user's runtime folder, docker, podman)
// are hidden in the mount view instead. Probed once per run.
int sandbox_unix_right_available(void);

// 1 when name (an entry of /dev) is one of the outside's terminals that
// sandboxed and confined commands may not open: pts, ptmx, console, tty
// followed by more (tty1, ttyS0; /dev/tty itself is the command's own, and
// it has none) and vcs*.
int sandbox_terminal_name(const char *name);

// For tests: off != 0 runs later commands as on a kernel without that right.
void sandbox_test_unix_right_off(int off);

// Where the trusted workspaces are listed, filled in at start-up: list returns
// a heap text, one path per line, or NULL. A trusted workspace inside a write
// root gets its .git and .agent read-only, as the workspace's own.
void sandbox_set_trusted_source(char *(*list)(void));

// The trusted workspaces inside dir (real paths, dir itself left out), each
// followed by "\n", as a heap text; NULL when there are none or no source.
char *sandbox_trusted_beneath(const char *dir);

// The secret stores hidden from sandboxed commands, relative to HOME
// (".ssh", ".netrc", ...), NULL-terminated. The credentials are not listed.
const char *const *sandbox_secret_paths(void);

// 1 when a variable name (len bytes) holds KEY, SECRET, TOKEN, PASSWORD,
// PASSWD or CREDENTIAL in any case: such variables never reach sandboxed commands.
int sandbox_env_name_secret(const char *name, size_t len);

// 1 when exit_code is not 0 and the output holds a permission-denied text.
int sandbox_output_denied(const char *out, size_t len, int exit_code);
