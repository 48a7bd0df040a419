// Wall time of one captured shell run, plain and sandboxed, against spawning
// /bin/sh -c true directly.
#include "foundation/proc.h"
#include "foundation/sandbox.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

void BM_ShellRunTrue(benchmark::State &state)
{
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

} // namespace
