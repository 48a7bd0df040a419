// Wall time of one captured shell run, plain and sandboxed, against spawning
// /bin/sh -c true directly and against bubblewrap.
#include "foundation/proc.h"
#include "foundation/sandbox.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

// A scratch workspace and configuration folder, so the ledger of the real
// user is never touched.
struct Scratch {
    std::string root;
    Scratch()
    {
        char tmpl[] = "/tmp/kivbench-XXXXXX";
        root = mkdtemp(tmpl);
        std::string ws = root + "/ws";
        mkdir(ws.c_str(), 0755);
        setenv("XDG_CONFIG_HOME", (root + "/cfg").c_str(), 1);
        // As in the agent, which is the reaper of all its commands start.
        proc_become_subreaper();
    }
    ~Scratch()
    {
        std::string cmd = "rm -rf '" + root + "'";
        if (system(cmd.c_str()) != 0)
            fprintf(stderr, "could not remove %s\n", root.c_str());
    }
    std::string ws() const { return root + "/ws"; }
};

Scratch &scratch()
{
    static Scratch s;
    return s;
}

void spawn_and_wait(benchmark::State &state, const char *prog, char **argv)
{
    for (auto _ : state) {
        pid_t pid;
        if (posix_spawnp(&pid, prog, nullptr, nullptr, argv, environ) != 0) {
            state.SkipWithError("posix_spawn failed");
            break;
        }
        int st;
        waitpid(pid, &st, 0);
        // What bubblewrap leaves comes back to this process, the subreaper.
        while (waitpid(-1, &st, WNOHANG) > 0) {
        }
    }
}

void BM_DirectSpawnShTrue(benchmark::State &state)
{
    char *argv[] = {const_cast<char *>("/bin/sh"), const_cast<char *>("-c"), const_cast<char *>("true"), nullptr};
    spawn_and_wait(state, "/bin/sh", argv);
}
BENCHMARK(BM_DirectSpawnShTrue)->Unit(benchmark::kMicrosecond);

void BM_DirectSpawnBusyboxShTrue(benchmark::State &state)
{
    char *argv[] = {const_cast<char *>("busybox"), const_cast<char *>("sh"), const_cast<char *>("-c"),
                    const_cast<char *>("true"), nullptr};
    spawn_and_wait(state, "busybox", argv);
}
BENCHMARK(BM_DirectSpawnBusyboxShTrue)->Unit(benchmark::kMicrosecond);

// The other way to build the same wall: bubblewrap started for each command
// (read-only root, the workspace and temporary folder writable, one secret
// folder hidden), for the figure that chose building it in the child.
void BM_DirectSpawnBwrapTrue(benchmark::State &state)
{
    if (access("/usr/bin/bwrap", X_OK) != 0) {
        state.SkipWithError("bwrap is not installed");
        return;
    }
    std::string ws = scratch().ws();
    std::string tmp = scratch().root + "/tmp";
    mkdir(tmp.c_str(), 0700);
    std::string hidden = scratch().root + "/hidden";
    mkdir(hidden.c_str(), 0700);
    std::vector<std::string> args = {"bwrap", "--ro-bind", "/", "/", "--bind", ws, ws, "--bind", tmp, tmp,
                                     "--tmpfs", hidden, "--dev-bind", "/dev", "/dev", "--new-session"};
    if (geteuid() != 0)
        args.insert(args.begin() + 1, "--unshare-user");
    for (const char *a : {"busybox", "sh", "-c", "true"})
        args.emplace_back(a);
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    spawn_and_wait(state, "/usr/bin/bwrap", argv.data());
}
BENCHMARK(BM_DirectSpawnBwrapTrue)->Unit(benchmark::kMicrosecond);

// Bubblewrap with a PID namespace of the command's own, the read-only root
// and the workspace writable: the baseline for the sandboxed run.
void BM_BwrapUnsharePidTrue(benchmark::State &state)
{
    if (access("/usr/bin/bwrap", X_OK) != 0) {
        state.SkipWithError("bwrap is not installed");
        return;
    }
    std::string ws = scratch().ws();
    std::vector<std::string> args = {"bwrap", "--unshare-pid", "--ro-bind", "/", "/", "--bind", ws, ws, "true"};
    if (geteuid() != 0)
        args.insert(args.begin() + 1, "--unshare-user");
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    spawn_and_wait(state, "/usr/bin/bwrap", argv.data());
}
BENCHMARK(BM_BwrapUnsharePidTrue)->Unit(benchmark::kMicrosecond);

void BM_ShellRunTrue(benchmark::State &state)
{
    scratch();
    for (auto _ : state) {
        ProcOutput o{};
        if (shell_run(nullptr, "true", 0, &o) != 0 || o.exit_code != 0) {
            state.SkipWithError("shell_run failed");
            break;
        }
        proc_output_free(&o);
    }
}
BENCHMARK(BM_ShellRunTrue)->Unit(benchmark::kMicrosecond);

void BM_SandboxShellRunTrue(benchmark::State &state)
{
    if (sandbox_kind() == SANDBOX_NONE) {
        state.SkipWithError("no Landlock sandbox on this kernel");
        return;
    }
    std::string ws = scratch().ws();
    for (auto _ : state) {
        ProcOutput o{};
        if (sandbox_shell_run(ws.c_str(), "true", 0, &o) != 0 || o.exit_code != 0) {
            state.SkipWithError("sandbox_shell_run failed");
            break;
        }
        proc_output_free(&o);
    }
}
BENCHMARK(BM_SandboxShellRunTrue)->Unit(benchmark::kMicrosecond);

void BM_SandboxReadonlyRunTrue(benchmark::State &state)
{
    if (!sandbox_readonly_available()) {
        state.SkipWithError("no Landlock on this kernel");
        return;
    }
    std::string ws = scratch().ws();
    for (auto _ : state) {
        ProcOutput o{};
        if (sandbox_shell_run_readonly(ws.c_str(), "true", 0, &o, nullptr) != 0 || o.exit_code != 0) {
            state.SkipWithError("sandbox_shell_run_readonly failed");
            break;
        }
        proc_output_free(&o);
    }
}
BENCHMARK(BM_SandboxReadonlyRunTrue)->Unit(benchmark::kMicrosecond);

} // namespace
