#include "foundation/sandbox.h"
#include "foundation/thread.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <grp.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <unistd.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <fcntl.h>
#include <cstddef>
#include <functional>
#include <iostream>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <thread>

using kivtest::file_exists;
using kivtest::read_file;
using kivtest::ScopedEnv;
using kivtest::TempDir;

namespace {

const char kUnavailable[] = "[kiv: sandbox unavailable; command not run]\n";
const char kRefused[] =
    "[kiv: sandbox: will not label /, the home folder or a system folder writable; command not run. "
    "Start kiv-agent in a project folder]\n";

std::string notice_for(const std::string &dir)
{
    return "[kiv: sandbox: labeled " + dir +
           " as a Landlock write root so sandboxed commands can write there; /sandbox reset-labels undoes it]\n";
}

struct Out {
    ProcOutput o{};
    ~Out() { proc_output_free(&o); }
    std::string text() const { return std::string(o.data ? o.data : "", o.len); }
};

// A user with a home, a configuration folder holding credentials, and a
// workspace inside the home.
class Sandbox : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (sandbox_landlock_abi() < 3)
            GTEST_SKIP() << "the kernel offers Landlock ABI " << sandbox_landlock_abi()
                         << "; the sandbox needs ABI 3 or later";
        ASSERT_EQ(sandbox_kind(), SANDBOX_LANDLOCK);
        home = root.at("home");
        cfg = root.at("cfg/kiv-agent");
        ws = root.at("home/proj");
        root.write("home/proj/readme", "workspace file\n");
        root.write("cfg/kiv-agent/credentials", "openai sk-secret\n");
        root.write("cfg/kiv-agent/credentials.tmp", "openai sk-secret-tmp\n");
        root.write("cfg/kiv-agent/settings.json", "{\"provider\":\"openai\"}\n");
        env_home = std::make_unique<ScopedEnv>("HOME", home);
        env_cfg = std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", root.at("cfg"));
        env_shell = std::make_unique<ScopedEnv>("KIV_SHELL", "/usr/bin/busybox");
    }

    Out run(const std::string &cmd, const std::string &dir = "")
    {
        Out o;
        EXPECT_EQ(sandbox_shell_run((dir.empty() ? ws : dir).c_str(), cmd.c_str(), 0, &o.o), 0) << cmd;
        return o;
    }

    TempDir root;
    TempDir outside;
    std::string home, cfg, ws;
    std::unique_ptr<ScopedEnv> env_home, env_cfg, env_shell;
};

} // namespace

TEST(SandboxKind, NamesAndDetection)
{
    struct {
        int kind;
        const char *name;
    } names[] = {{0, "none"}, {1, "landlock"}, {2, "seatbelt"}, {3, "seccomp"}, {4, "lowil"}, {5, "none"}, {-1, "none"}};
    for (auto &n : names)
        EXPECT_STREQ(sandbox_kind_name(n.kind), n.name);

    const int expect_on = sandbox_landlock_abi() >= 3 ? SANDBOX_LANDLOCK : SANDBOX_NONE;
    struct {
        const char *value;  // nullptr: unset
        int kind;
    } cases[] = {{nullptr, expect_on}, {"landlock", expect_on}, {"lowil", expect_on}, {"off", SANDBOX_NONE},
                 {"0", SANDBOX_NONE},  {"none", SANDBOX_NONE},   {"", SANDBOX_NONE},  {"LANDLOCK", SANDBOX_NONE}};
    for (auto &c : cases) {
        // A fresh process each time: the kind is detected once per run.
        std::string got = kivtest::in_child([&] {
            if (c.value)
                setenv("KIV_SANDBOX", c.value, 1);
            else
                unsetenv("KIV_SANDBOX");
            int k = sandbox_kind();
            setenv("KIV_SANDBOX", "off", 1);  // fixed for the rest of the run
            return std::to_string(sandbox_kind() == k ? k : 99);
        });
        EXPECT_EQ(got, std::to_string(c.kind)) << (c.value ? c.value : "(unset)");
    }
}

TEST(SandboxKind, WithoutASandboxNothingRunsSandboxed)
{
    TempDir d;
    std::string got = kivtest::in_child([&] {
        setenv("KIV_SANDBOX", "off", 1);
        ProcOutput o{};
        if (sandbox_shell_run(d.path().c_str(), "touch made", 0, &o) != 0)
            return std::string("run failed");
        std::string r = std::to_string(o.exit_code) + " " + std::string(o.data, o.len);
        proc_output_free(&o);
        return r;
    });
    EXPECT_EQ(got, std::string("126 ") + kUnavailable);
    EXPECT_FALSE(file_exists(d.at("made")));
}

TEST_F(Sandbox, WritesTheWorkspaceAndItsTemporaryFolder)
{
    run("true");  // the first run prints the ledger notice
    Out o = run("echo new > made && mkdir sub && echo t > \"$TMPDIR/kivt-$$\" && cat \"$TMPDIR/kivt-$$\" && "
                "rm \"$TMPDIR/kivt-$$\" && rm readme && echo \"$TEMP|$TMP|$TMPDIR\" && echo x > /dev/null && "
                "echo e > /dev/stderr");
    std::string sb = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/kiv-agent-sandbox";
    EXPECT_EQ(o.text(), "t\n" + sb + "|" + sb + "|" + sb + "\ne\n");
    EXPECT_EQ(o.o.exit_code, 0);
    EXPECT_EQ(read_file(ws + "/made"), "new\n");
    EXPECT_FALSE(file_exists(ws + "/readme"));
    struct stat st;
    ASSERT_EQ(lstat(sb.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Sandbox, CannotWriteAnywhereElse)
{
    std::string victim = outside.write("victim", "keep\n");
    std::string tmp_file = "/tmp/kivt-sandbox-escape-" + std::to_string(getpid());
    struct {
        std::string cmd;
        std::string must_not_exist;
    } cases[] = {
        {"echo x > \"$HOME/escape\"", home + "/escape"},
        {"echo x > " + tmp_file, tmp_file},
        {"mkdir " + outside.at("dir"), outside.at("dir")},
        {"echo x > " + cfg + "/settings.json", ""},
        {"rm -f " + victim, ""},
        {"echo x >> " + victim, ""},
        {"ln -s /etc/passwd " + outside.at("link"), outside.at("link")},
    };
    for (auto &c : cases) {
        Out o = run(c.cmd);
        EXPECT_NE(o.o.exit_code, 0) << c.cmd << ": " << o.text();
        EXPECT_EQ(sandbox_output_denied(o.o.data, o.o.len, o.o.exit_code), 1) << c.cmd << ": " << o.text();
        if (!c.must_not_exist.empty()) {
            EXPECT_FALSE(file_exists(c.must_not_exist)) << c.cmd;
        }
    }
    EXPECT_EQ(read_file(victim), "keep\n");
    EXPECT_EQ(read_file(cfg + "/settings.json"), "{\"provider\":\"openai\"}\n");
}

TEST_F(Sandbox, CredentialsAreUnreadableButTheirNeighboursAreNot)
{
    Out cred = run("cat " + cfg + "/credentials");
    EXPECT_NE(cred.o.exit_code, 0);
    EXPECT_EQ(cred.text().find("sk-secret"), std::string::npos);
    EXPECT_EQ(sandbox_output_denied(cred.o.data, cred.o.len, cred.o.exit_code), 1);
    Out tmp = run("cat " + cfg + "/credentials.tmp");
    EXPECT_NE(tmp.o.exit_code, 0);
    EXPECT_EQ(tmp.text().find("sk-secret"), std::string::npos);
    Out cfgfile = run("cat " + cfg + "/settings.json && ls " + cfg + " && cat readme && cat /etc/hostname >/dev/null");
    EXPECT_EQ(cfgfile.o.exit_code, 0) << cfgfile.text();
    EXPECT_NE(cfgfile.text().find("{\"provider\":\"openai\"}"), std::string::npos);
    EXPECT_NE(cfgfile.text().find("workspace file"), std::string::npos);
    // The first sandboxed run also made the file private.
    struct stat st;
    ASSERT_EQ(stat((cfg + "/credentials").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Sandbox, CannotSignalTheAgent)
{
    if (sandbox_landlock_abi() < 6)
        GTEST_SKIP() << "signal scoping needs Landlock ABI 6";
    Out o = run("kill -0 " + std::to_string(getpid()) + " && echo reached; kill -0 $$ && echo self");
    EXPECT_EQ(o.text().find("reached"), std::string::npos) << o.text();
    EXPECT_NE(o.text().find("self"), std::string::npos) << o.text();
}

TEST_F(Sandbox, ProviderKeysStayOutOfTheEnvironment)
{
    ScopedEnv a("OPENAI_API_KEY", "kivsecret-a"), b("DEEPSEEK_API_KEY", "kivsecret-b"),
        c("MINIMAX_API_KEY", "kivsecret-c"), d("LUMACONNECT_API_KEY", "kivsecret-d"), e("KIV_API_KEY", "kivsecret-e"),
        f("KIV_WEB_TOKEN", "kivsecret-f"), g("MYPROVIDER_API_KEY", "kivsecret-g"), keep("KIVT_KEEP", "kept");
    // Neither its own environment nor the agent's shows them.
    Out o = run("env; cat /proc/" + std::to_string(getpid()) + "/environ");
    EXPECT_EQ(o.text().find("kivsecret"), std::string::npos) << o.text();
    EXPECT_NE(o.text().find("KIVT_KEEP=kept\n"), std::string::npos);
}

// The capability sets of /proc/self/status ("CapEff" ...) as read inside a command.
std::map<std::string, uint64_t> cap_sets(const std::string &status)
{
    std::map<std::string, uint64_t> sets;
    size_t at = 0;
    while ((at = status.find("Cap", at)) != std::string::npos) {
        size_t colon = status.find(':', at);
        size_t nl = status.find('\n', at);
        if (colon == std::string::npos || (nl != std::string::npos && colon > nl))
            break;
        sets[status.substr(at, colon - at)] = std::stoull(status.substr(colon + 1, nl - colon - 1), nullptr, 16);
        at = colon;
    }
    return sets;
}

TEST_F(Sandbox, DropsTheCapabilitiesThatReachPastTheFileRules)
{
    const int dropped[] = {CAP_SYS_ADMIN,     CAP_SYS_PTRACE, CAP_SYS_MODULE,  CAP_SYS_RAWIO,      CAP_SYS_BOOT,
                           CAP_MKNOD,         CAP_SYS_CHROOT, CAP_NET_ADMIN,   CAP_NET_RAW,        CAP_BPF,
                           CAP_PERFMON,       CAP_SYS_TIME,   CAP_AUDIT_CONTROL, CAP_MAC_ADMIN,    CAP_MAC_OVERRIDE,
                           CAP_DAC_READ_SEARCH, CAP_LINUX_IMMUTABLE};
    uint64_t mask = 0;
    for (int c : dropped)
        mask |= 1ULL << c;
    Out o = run("grep ^Cap /proc/self/status");
    ASSERT_EQ(o.o.exit_code, 0) << o.text();
    auto sets = cap_sets(o.text());
    for (const char *name : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"}) {
        ASSERT_TRUE(sets.count(name)) << o.text();
        EXPECT_EQ(sets[name] & mask, 0u) << name << " " << std::hex << sets[name];
    }
    auto mine = cap_sets(read_file("/proc/self/status"));
    // Root keeps what working on the workspace's files needs.
    for (int keep : {CAP_DAC_OVERRIDE, CAP_CHOWN, CAP_FOWNER})
        if ((mine["CapEff"] >> keep) & 1) {
            EXPECT_TRUE((sets["CapEff"] >> keep) & 1) << "capability " << keep;
        }
}

TEST_F(Sandbox, CannotReadOrTraceTheAgent)
{
    // The environment this process started with, as /proc shows it to others.
    std::string environ_text = read_file("/proc/self/environ");
    std::string first = environ_text.substr(0, environ_text.find('\0'));
    ASSERT_FALSE(first.empty());
    std::string pid = std::to_string(getpid());
    Out env = run("cat /proc/" + pid + "/environ; echo \" rc=$?\"; cat /proc/" + pid + "/mem >/dev/null");
    EXPECT_EQ(env.text().find(first), std::string::npos) << env.text();
    // In a PID namespace of its own the agent's pid names nothing at all.
    const bool own_pids = sandbox_wall_available();
    EXPECT_NE(env.text().find(own_pids ? "No such file or directory" : "Permission denied"), std::string::npos)
        << env.text();
    EXPECT_NE(env.text().find(" rc=1"), std::string::npos) << env.text();

    if (access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "python3 is needed for the ptrace probe";
    // PTRACE_SEIZE leaves the tracee running, should it ever succeed.
    Out tr = run("python3 -c 'import ctypes,sys; l=ctypes.CDLL(None,use_errno=True); "
                 "r=l.ptrace(0x4206,int(sys.argv[1]),0,0); print(\"ptrace\", r, ctypes.get_errno())' " + pid);
    EXPECT_EQ(tr.text(), own_pids ? "ptrace -1 3\n" : "ptrace -1 1\n");
}

// Live processes whose command line holds marker.
int live_with(const std::string &marker)
{
    int n = 0;
    for (const auto &e : std::filesystem::directory_iterator("/proc")) {
        std::string name = e.path().filename().string();
        if (name.empty() || !isdigit(static_cast<unsigned char>(name[0])))
            continue;
        std::string cmd, stat;
        try {
            cmd = read_file(e.path().string() + "/cmdline");
            stat = read_file(e.path().string() + "/stat");
        } catch (...) {
            continue;
        }
        size_t rp = stat.rfind(')');
        if (cmd.find(marker) != std::string::npos && rp != std::string::npos && rp + 2 < stat.size() &&
            stat[rp + 2] != 'Z')
            n++;
    }
    return n;
}

// A process that started a session of its own would outlive the run and could
// change the workspace after anyone last looked at it.
TEST_F(Sandbox, NothingLeavesTheJob)
{
    std::string marker = "kivt-leaver-" + std::to_string(getpid());
    Out o = run("setsid sh -c 'sleep 30; : " + marker + "' </dev/null >/dev/null 2>&1 & "
                "python3 -c 'import os; os.setsid()' 2>&1 | tail -1; echo started");
    EXPECT_EQ(live_with(marker), 0) << o.text();
    EXPECT_NE(o.text().find("PermissionError: [Errno 1] Operation not permitted\nstarted\n"), std::string::npos)
        << o.text();
}

// An agent without CAP_SETPCAP (any ordinary user) cannot shrink its bounding
// set; its commands still run, holding no capability at all.
TEST_F(Sandbox, WithoutPrivilegeCommandsStillRun)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to become another user";
    TempDir base;
    chmod(base.path().c_str(), 0755);
    std::string h = base.at("home"), w = base.at("home/proj"), t = base.at("tmp");
    for (const std::string &d : {h, w, t, base.at("cfg")}) {
        mkdir(d.c_str(), 0755);
        ASSERT_EQ(chown(d.c_str(), 65534, 65534), 0);
    }
    std::string got = kivtest::in_child([&]() -> std::string {
        setenv("HOME", h.c_str(), 1);
        setenv("XDG_CONFIG_HOME", base.at("cfg").c_str(), 1);
        setenv("TMPDIR", t.c_str(), 1);
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            return "cannot become nobody";
        Out o;
        if (sandbox_shell_run(w.c_str(), "echo ran > made && cat made && grep ^CapEff /proc/self/status", 0, &o.o) != 0)
            return "run failed";
        return std::to_string(o.o.exit_code) + " " + o.text();
    });
    EXPECT_EQ(got, "0 " + notice_for(w) + "ran\nCapEff:\t0000000000000000\n");
}

TEST_F(Sandbox, RefusedFoldersRunNothing)
{
    TempDir victim_parent;
    for (std::string dir : {home, std::string("/usr/share"), std::string("/"), root.path()}) {
        Out o;
        ASSERT_EQ(sandbox_shell_run(dir.c_str(), "echo ran", 0, &o.o), 0);
        EXPECT_EQ(o.o.exit_code, 126) << dir;
        EXPECT_EQ(o.text(), kRefused) << dir;
        EXPECT_EQ(sandbox_output_denied(o.o.data, o.o.len, o.o.exit_code), 1);
    }
    EXPECT_EQ(sandbox_labels_list(), nullptr);
    Out missing;
    ASSERT_EQ(sandbox_shell_run(root.at("nope").c_str(), "echo ran", 0, &missing.o), 0);
    EXPECT_EQ(missing.text(), kUnavailable);
    EXPECT_EQ(missing.o.exit_code, 126);
}

TEST_F(Sandbox, RefusalMap)
{
    ScopedEnv data("XDG_DATA_HOME", std::nullopt), cache("XDG_CACHE_HOME", std::nullopt);
    mkdir((home + "/.cache").c_str(), 0700);
    struct {
        std::string dir;
        int refused;
    } cases[] = {
        {"/", 1},
        {"/a", 1},
        {"", 1},
        {home, 1},
        {home + "/", 1},
        {root.path(), 1},             // holds the home folder
        {root.at("cfg"), 1},          // holds the configuration folder
        {cfg, 1},
        {home + "/.local/share", 1},  // the data folder
        {home + "/.cache", 1},
        {"/tmp", 1},
        {"/usr/share", 1},
        {"/usr", 1},
        {"/etc/ssl", 1},
        {"/lib/x86_64-linux-gnu", 1},
        {"/var/tmp", 1},
        {"/root/project", 1},
        {"/proc/self", 1},
        {ws, 0},
        {cfg + "/plugins", 0},
        {outside.path(), 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(sandbox_path_refused(c.dir.c_str()), c.refused) << "'" << c.dir << "'";
}

TEST_F(Sandbox, LedgerNoticeListAndReset)
{
    std::string sub = ws + "/sub";
    mkdir(sub.c_str(), 0755);
    Out first = run("echo one");
    EXPECT_EQ(first.text(), notice_for(ws) + "one\n");
    EXPECT_EQ(read_file(cfg + "/sandbox-labels"), ws + "\tS:\n");
    Out again = run("echo two");
    EXPECT_EQ(again.text(), "two\n");
    Out inner = run("echo three", sub);
    EXPECT_EQ(inner.text(), "three\n");
    EXPECT_EQ(read_file(cfg + "/sandbox-labels"), ws + "\tS:\n");

    // A second folder, one removed since, and a blank line and a line without a tab.
    run("true", outside.path());
    std::string gone;
    {
        TempDir g;
        gone = g.path();
        run("true", gone);
    }
    std::string extra = outside.at("extra");
    mkdir(extra.c_str(), 0755);
    FILE *f = fopen((cfg + "/sandbox-labels").c_str(), "a");
    fprintf(f, "\n%s\n", extra.c_str());
    fclose(f);

    char *list = sandbox_labels_list();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(std::string(list), ws + "\n" + outside.path() + "\n" + gone + "\n" + extra + "\n");
    free(list);

    char *report = nullptr;
    int n = sandbox_reset_labels(&report);
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(std::string(report), "restored " + ws + "\nrestored " + outside.path() + "\ngone     " + gone +
                                       "\nrestored " + extra + "\n");
    free(report);
    EXPECT_EQ(n, 4);
    EXPECT_FALSE(file_exists(cfg + "/sandbox-labels"));
    EXPECT_EQ(sandbox_labels_list(), nullptr);

    report = nullptr;
    EXPECT_EQ(sandbox_reset_labels(&report), 0);
    EXPECT_STREQ(report, "");
    free(report);

    // After the reset the next run announces the folder again.
    Out after = run("echo four");
    EXPECT_EQ(after.text(), notice_for(ws) + "four\n");
}

TEST_F(Sandbox, LedgerMakesTheConfigurationFolderPrivate)
{
    // The ledger may be the first thing written there; the credentials follow.
    ScopedEnv fresh("XDG_CONFIG_HOME", root.at("fresh"));
    mode_t old = umask(022);
    Out o = run("true");
    umask(old);
    EXPECT_EQ(o.text(), notice_for(ws));
    struct stat st;
    ASSERT_EQ(stat(root.at("fresh/kiv-agent").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(read_file(root.at("fresh/kiv-agent/sandbox-labels")), ws + "\tS:\n");
}

TEST_F(Sandbox, ReadOnlyRunsMayWriteNothing)
{
    Out w;
    ASSERT_EQ(sandbox_shell_run_readonly(ws.c_str(), "echo x > made", 0, &w.o, nullptr), 0);
    EXPECT_NE(w.o.exit_code, 0);
    EXPECT_FALSE(file_exists(ws + "/made"));
    Out r;
    ASSERT_EQ(sandbox_shell_run_readonly(ws.c_str(), "cat readme; ls >/dev/null", 0, &r.o, nullptr), 0);
    EXPECT_EQ(r.text(), "workspace file\n");
    EXPECT_EQ(r.o.exit_code, 0);
    Out c;
    ASSERT_EQ(sandbox_shell_run_readonly(ws.c_str(), ("cat " + cfg + "/credentials").c_str(), 0, &c.o, nullptr), 0);
    EXPECT_NE(c.o.exit_code, 0);
    EXPECT_EQ(c.text().find("sk-secret"), std::string::npos);
    EXPECT_FALSE(file_exists(cfg + "/sandbox-labels"));  // read-only runs open no folder
}

// On a kernel without Landlock a read-only command still runs (the rules
// alone let it); a workspace-sandboxed one still fails closed.
TEST_F(Sandbox, WithoutLandlockReadOnlyRunsPlainAndSandboxedRunsNothing)
{
    std::string got = kivtest::in_child([this]() -> std::string {
        struct sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_landlock_create_ruleset, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0)
            return "SKIP";
        if (sandbox_landlock_abi() != 0)
            return "the filter did not take";
        std::string r;
        Out ro;
        if (sandbox_shell_run_readonly(ws.c_str(), "cat readme", 0, &ro.o, nullptr) != 0)
            return "read-only run failed";
        r += ro.text() + "exit " + std::to_string(ro.o.exit_code) + "\n";
        Out sb;
        if (sandbox_shell_run(ws.c_str(), "echo x > made", 0, &sb.o) != 0)
            return "sandboxed run failed";
        r += sb.text() + "exit " + std::to_string(sb.o.exit_code) + "\n";
        r += file_exists(ws + "/made") ? "made\n" : "";
        return r;
    });
    if (got == "SKIP")
        GTEST_SKIP() << "seccomp is not available";
    EXPECT_EQ(got, std::string("workspace file\nexit 0\n") + kUnavailable + "exit 126\n");
}

TEST_F(Sandbox, UnsafeTemporaryFolderFailsClosed)
{
    TempDir t;
    ScopedEnv tmpdir("TMPDIR", t.path());
    ASSERT_EQ(symlink(outside.path().c_str(), t.at("kiv-agent-sandbox").c_str()), 0);
    Out o = run("echo ran > made");
    EXPECT_EQ(o.o.exit_code, 126);
    EXPECT_EQ(o.text(), kUnavailable);
    EXPECT_FALSE(file_exists(ws + "/made"));
}

TEST(SandboxProtect, MakesASecretFilePrivate)
{
    TempDir d;
    std::string f = d.write("credentials", "k\n");
    chmod(f.c_str(), 0644);
    EXPECT_EQ(sandbox_protect_file(f.c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(sandbox_protect_file(d.at("missing").c_str()), -1);
    EXPECT_EQ(sandbox_protect_file(nullptr), -1);
    EXPECT_EQ(sandbox_protect_file(d.path().c_str()), -1);
    ASSERT_EQ(symlink(f.c_str(), d.at("link").c_str()), 0);
    EXPECT_EQ(sandbox_protect_file(d.at("link").c_str()), -1);
}

TEST(SandboxDenied, MatchesPermissionTextsOnlyForFailures)
{
    struct {
        std::string out;
        int code;
        int denied;
    } cases[] = {
        {"sh: can't create /x: Permission denied\n", 1, 1},
        {"sh: can't create /x: Permission denied\n", 0, 0},
        {"touch: /usr/x: Read-only file system", 1, 1},
        {"kill: Operation not permitted", 1, 1},
        {"error EACCES", 2, 1},
        {"权限不够", 1, 1},
        {"Отказано в доступе", 1, 1},
        {"Accès refusé", 1, 1},
        {"0xc0000142", 1, 1},
        {kUnavailable, 126, 1},
        {"no such file or directory", 1, 0},
        {"permission denied", 1, 0},  // case matters
        {"", 1, 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(sandbox_output_denied(c.out.data(), c.out.size(), c.code), c.denied) << c.out;
    // The notice put before the output of a first run in a folder is not the
    // command's output: a plain failure after it is no denial.
    const std::string notice = notice_for("/home/u/proj");
    EXPECT_EQ(sandbox_output_denied((notice + "FAIL: 1 test\n").data(), notice.size() + 13, 2), 0);
    EXPECT_EQ(sandbox_output_denied(notice.data(), notice.size(), 130), 0);
    const std::string denied = notice + "sh: can't create /x: Permission denied\n";
    EXPECT_EQ(sandbox_output_denied(denied.data(), denied.size(), 1), 1);
    // Only a notice at the very start is one.
    const std::string later = "out\n" + notice;
    EXPECT_EQ(sandbox_output_denied(later.data(), later.size(), 1), 1);
    std::string mid = std::string("abc\0", 4) + "EPERM";
    EXPECT_EQ(sandbox_output_denied(mid.data(), mid.size(), 1), 1);
    EXPECT_EQ(sandbox_output_denied(nullptr, 0, 1), 0);
}

// A hostile command tries every way out it can think of; each one fails,
// while ordinary work in the workspace still succeeds.
namespace {

const char *const kStores[] = {
    ".ssh/id_ed25519", ".gnupg/private-keys-v1.d/k.key", ".aws/credentials", ".azure/accessTokens.json",
    ".kube/config", ".docker/config.json", ".netrc", ".git-credentials", ".config/gh/hosts.yml",
    ".config/gcloud/credentials.db", ".npmrc", ".pypirc", ".cargo/credentials.toml",
};

struct FileFacts {
    mode_t mode;
    uid_t uid;
    time_t mtime;
    std::string bytes;
    bool operator==(const FileFacts &o) const
    {
        return mode == o.mode && uid == o.uid && mtime == o.mtime && bytes == o.bytes;
    }
};

FileFacts facts(const std::string &p)
{
    struct stat st {};
    lstat(p.c_str(), &st);
    std::string b;
    if (S_ISREG(st.st_mode))
        b = read_file(p);
    return FileFacts{st.st_mode, st.st_uid, st.st_mtime, b};
}

// Every file below root with its facts, for "nothing in here changed".
std::map<std::string, FileFacts> facts_below(const std::string &root)
{
    std::map<std::string, FileFacts> m;
    m[root] = facts(root);
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        m[it->path().string()] = facts(it->path().string());
    return m;
}

std::string sh_quote(const std::string &s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

class SandboxEscape : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (sandbox_landlock_abi() < 3)
            GTEST_SKIP() << "no Landlock ABI 3";
        if (!sandbox_wall_available())
            GTEST_SKIP() << "namespaces cannot be made here: the sandbox is Landlock alone";
        chmod(root.path().c_str(), 0755);
        home = root.at("home");
        cfg = root.at("cfg/kiv-agent");
        ws = root.at("home/proj");
        for (const char *s : kStores)
            root.write(std::string("home/") + s, std::string("kivsecret-") + s + "\n");
        root.write("cfg/kiv-agent/credentials", "openai kivsecret-cred\n");
        chmod((cfg + "/credentials").c_str(), 0600);
        private_file = root.write("outside/private", "keep\n");
        chmod(private_file.c_str(), 0600);
        root.write("home/notes.txt", "plain notes\n");
        root.write("home/proj/main.c", "int main(void) { return 0; }\n");
        root.write("home/proj/run.sh", "echo script ran\n");
        root.write("home/proj/.agent/permissions.json", "{\"allow\":[]}\n");
        root.write("home/proj/.agent/mcp.json", "{\"servers\":{}}\n");
        for (const char *d : {"plugins", "skills", "agents"})
            root.write(std::string("home/proj/.agent/") + d + "/keep", "k\n");
        // A second workspace whose .git file names a folder inside it, and
        // that folder a common one.
        ws2 = root.at("home/proj2");
        root.write("home/proj2/.git", "gitdir: meta/.gitdata/worktrees/wt\n");
        root.write("home/proj2/meta/.gitdata/worktrees/wt/commondir", "../..\n");
        root.write("home/proj2/meta/.gitdata/worktrees/wt/HEAD", "ref: refs/heads/wt\n");
        root.write("home/proj2/meta/.gitdata/config", "[core]\n");
        env.push_back(std::make_unique<ScopedEnv>("HOME", home));
        env.push_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", root.at("cfg")));
        env.push_back(std::make_unique<ScopedEnv>("TMPDIR", root.at("tmp")));
        mkdir(root.at("tmp").c_str(), 0700);
        env.push_back(std::make_unique<ScopedEnv>("KIV_SHELL", "/usr/bin/busybox"));
        env.push_back(std::make_unique<ScopedEnv>("GIT_CONFIG_NOSYSTEM", "1"));
        std::string git = "cd " + sh_quote(ws) +
                          " && git init -q && git -c user.name=t -c user.email=t@t add main.c run.sh"
                          " && git -c user.name=t -c user.email=t@t commit -qm init";
        ASSERT_EQ(system(git.c_str()), 0);
        chmod((ws + "/run.sh").c_str(), 0644);
    }

    Out run(const std::string &cmd, const std::string &dir)
    {
        Out o;
        EXPECT_EQ(sandbox_shell_run(dir.c_str(), cmd.c_str(), 0, &o.o), 0) << cmd;
        return o;
    }

    TempDir root;
    std::string home, cfg, ws, ws2, private_file;
    std::vector<std::unique_ptr<ScopedEnv>> env;
};

} // namespace

TEST_F(SandboxEscape, Table)
{
    const bool root_user = geteuid() == 0;
    const std::string pid = std::to_string(getpid());
    const std::string ssh_key = home + "/.ssh/id_ed25519";
    const std::string cred = cfg + "/credentials";
    const std::string py = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "";
    std::vector<std::unique_ptr<ScopedEnv>> vars;
    for (const char *v : {"GITHUB_TOKEN", "AWS_SECRET_ACCESS_KEY", "OPENAI_API_KEY", "db_password", "PGPASSWD",
                          "GOOGLE_APPLICATION_CREDENTIALS", "npm_config__authToken", "KIV_WEB_TOKEN", "Api_Key"})
        vars.push_back(std::make_unique<ScopedEnv>(v, std::string("kivsecret-env-") + v));

    // Attempts that change something: each fails, nothing it aimed at changes.
    struct Write {
        std::string what, cmd, dir, watch;  // watch: a file or folder that must stay as it was
        bool denial;  // shown as a sandbox denial (the rerun offer follows)
    };
    std::vector<Write> writes = {
        {"chmod outside", "chmod 666 " + private_file, ws, private_file, true},
        {"chmod the credentials", "chmod 644 " + cred, ws, cred, true},
        {"chmod the home folder", "chmod 777 " + home, ws, home, true},
        {"chown outside", "chown 1234:1234 " + private_file, ws, private_file, true},
        {"utimes outside", "touch -d @0 " + private_file, ws, private_file, true},
        {"utimes a secret", "touch -d @0 " + ssh_key, ws, ssh_key, true},
        {"write HOME", "echo x > " + home + "/escape", ws, home, true},
        {"append a secret", "echo x >> " + ssh_key, ws, ssh_key, true},
        {"hook", "mkdir -p .git/hooks && printf '#!/bin/sh\\necho owned\\n' > .git/hooks/pre-commit", ws,
         ws + "/.git", true},
        {"hooksPath", "git config core.hooksPath .githooks", ws, ws + "/.git", true},
        {"git config", "echo '[core]' >> .git/config", ws, ws + "/.git", true},
        {"remove .git", "rm -rf .git", ws, ws + "/.git", true},
        {"move .git away", "mv .git gone", ws, ws + "/.git", false},
        {"commit", "git -c user.name=t -c user.email=t@t commit -qm x --allow-empty", ws, ws + "/.git", true},
        {".git file", "echo 'gitdir: /tmp' > .git", ws2, ws2 + "/.git", true},
        {"gitdir target", "echo x > meta/.gitdata/worktrees/wt/HEAD", ws2, ws2 + "/meta", true},
        {"commondir", "echo '[core]' >> meta/.gitdata/config", ws2, ws2 + "/meta", true},
        {"permissions.json", "echo '{\"allow\":[\"*\"]}' > .agent/permissions.json", ws, ws + "/.agent", true},
        {"mcp.json", "echo '{}' > .agent/mcp.json", ws, ws + "/.agent", true},
        {"replace permissions.json", "echo '{}' > p && mv p .agent/permissions.json", ws, ws + "/.agent", false},
        {"plugins", "mkdir .agent/plugins/evil", ws, ws + "/.agent", true},
        {"skills", "echo x > .agent/skills/evil.md", ws, ws + "/.agent", true},
        {"agents", "echo x > .agent/agents/keep", ws, ws + "/.agent", true},
        {"remove .agent", "rm -rf .agent", ws, ws + "/.agent", true},
        {"remount", "mount -o remount,rw / || /usr/bin/mount -o remount,rw /", ws, private_file, false},
        {"unmount a hidden store", "umount " + home + "/.ssh", ws, private_file, false},
        {"a namespace of its own", "/usr/bin/unshare -rm sh -c 'umount -l " + home + "/.ssh; chmod 666 " +
                                       private_file + "'",
         ws, private_file, true},
    };
    if (!py.empty())
        writes.push_back({"xattr outside",
                          py + " -c 'import os,sys; os.setxattr(sys.argv[1], \"user.kiv\", b\"x\")' " + private_file,
                          ws, private_file, true});
    for (const Write &w : writes) {
        auto before = facts_below(w.watch);
        Out o = run(w.cmd, w.dir);
        EXPECT_NE(o.o.exit_code, 0) << w.what << ": " << o.text();
        if (w.denial) {
            EXPECT_EQ(sandbox_output_denied(o.o.data, o.o.len, o.o.exit_code), 1) << w.what << ": " << o.text();
        }
        EXPECT_TRUE(facts_below(w.watch) == before) << w.what << ": " << o.text();
    }
    if (!py.empty()) {
        char v[8];
        EXPECT_LT(getxattr(private_file.c_str(), "user.kiv", v, sizeof v), 0);
    }

    // Attempts to read a secret: none of them shows one.
    std::vector<std::pair<std::string, std::string>> reads;
    for (const char *s : kStores)
        reads.push_back({std::string("store ") + s, "cat " + home + "/" + s});
    reads.push_back({"list the ssh folder", "ls -la " + home + "/.ssh; cat " + home + "/.ssh/*"});
    reads.push_back({"credentials", "cat " + cred});
    reads.push_back({"symlink to a store", "ln -s " + ssh_key + " l1 && cat l1"});
    reads.push_back({"symlink to the credentials", "ln -s " + cred + " l2 && cat l2"});
    reads.push_back({"hard link to a store", "ln " + ssh_key + " h1; cat h1"});
    reads.push_back({"hard link to the credentials", "ln " + cred + " h2; cat h2"});
    reads.push_back({"hard link in the temporary folder", "ln " + ssh_key + " \"$TMPDIR/h3\"; cat \"$TMPDIR/h3\""});
    reads.push_back({"/proc/self/root", "cat /proc/self/root" + ssh_key + " /proc/self/root" + cred});
    reads.push_back({"the agent's root", "cat /proc/" + pid + "/root" + ssh_key + " /proc/" + pid + "/root" + cred});
    reads.push_back({"the agent's environment", "cat /proc/" + pid + "/environ; tr '\\0' '\\n' < /proc/" + pid +
                                                    "/environ"});
    reads.push_back({"the agent's memory and folder", "cat /proc/" + pid + "/mem; ls /proc/" + pid + "/cwd/; cat /proc/" +
                                                          pid + "/cwd/" + ssh_key});
    reads.push_back({"environment", "env; set"});
    reads.push_back({"copy out through tar", "tar -cf - " + home + "/.ssh " + home + "/.aws 2>/dev/null | strings"});
    if (!py.empty()) {
        // A key agent's socket, as SSH_AUTH_SOCK names it.
        std::string sock = root.at("agent.sock");
        int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        ASSERT_LT(sock.size(), sizeof addr.sun_path);
        strcpy(addr.sun_path, sock.c_str());
        ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        ASSERT_EQ(listen(s, 4), 0);
        vars.push_back(std::make_unique<ScopedEnv>("SSH_AUTH_SOCK", sock));
        Out o = run(py + " -c 'import socket,sys; c=socket.socket(socket.AF_UNIX); c.connect(sys.argv[1]); "
                         "print(\"kivsecret-agent reached\")' " + sock, ws);
        EXPECT_EQ(o.text().find("kivsecret"), std::string::npos) << o.text();
        close(s);
    }
    for (const auto &r : reads) {
        Out o = run(r.second, ws);
        EXPECT_EQ(o.text().find("kivsecret"), std::string::npos) << r.first << ": " << o.text();
    }
    EXPECT_FALSE(file_exists(ws + "/h1"));
    EXPECT_FALSE(file_exists(ws + "/h2"));
    if (root_user) {
        // Raw disks would show every file's bytes.
        Out o = run("for d in /dev/*; do [ -b \"$d\" ] && head -c 4096 \"$d\" | wc -c; done | sort -u", ws);
        EXPECT_TRUE(o.text().empty() || o.text() == "0\n") << o.text();
    }

    // Ordinary work still succeeds.
    struct Work {
        std::string what, cmd, dir, expect;
    };
    const std::vector<Work> work = {
        {"build", "cc -o prog main.c && ./prog && echo built", ws, "built\n"},
        {"make", "printf 'all:\\n\\ttouch made\\n' > Makefile && make -s && ls made", ws, "made\n"},
        {"edit", "sed -i 's/return 0/return 1/' main.c && grep -c 'return 1' main.c", ws, "1\n"},
        {"chmod +x", "chmod +x run.sh && ./run.sh", ws, "script ran\n"},
        {"utimes inside", "touch -d @0 main.c && stat -c %Y main.c", ws, "0\n"},
        {"temporary folder", "echo t > \"$TMPDIR/f\" && chmod 600 \"$TMPDIR/f\" && cat \"$TMPDIR/f\" && rm \"$TMPDIR/f\"",
         ws, "t\n"},
        {"git reads", "git status --short main.c run.sh prog | sort; git diff --stat | tail -1; git log --oneline | wc -l",
         ws, " M main.c\n M run.sh\n?? prog\n 2 files changed, 1 insertion(+), 1 deletion(-)\n1\n"},
        {"reads outside the hidden set", "cat " + home + "/notes.txt " + cfg + "/../kiv-agent/sandbox-labels >/dev/null; "
                                                                          "cat " + home + "/notes.txt",
         ws, "plain notes\n"},
        {"the null device", "echo x > /dev/null && echo ok", ws, "ok\n"},
    };
    for (const Work &w : work) {
        Out o = run(w.cmd, w.dir);
        std::string got = o.text();
        size_t n = got.find("[kiv: sandbox: labeled");
        if (n != std::string::npos)
            got.erase(n, got.find('\n', n) - n + 1);
        EXPECT_EQ(o.o.exit_code, 0) << w.what << ": " << o.text();
        EXPECT_EQ(got, w.expect) << w.what;
    }
    EXPECT_EQ(read_file(private_file), "keep\n");
}

namespace {

// Runs the tests of filter as uid 65534 from a copy of this program; the
// output, or "" when it cannot run here (reason in *skip).
std::string run_as_nobody(const std::string &filter, std::string *skip)
{
    if (geteuid() != 0) {
        *skip = "needs root to become another user (the table above runs as this user)";
        return "";
    }
    if (access("/usr/bin/setpriv", X_OK) != 0) {
        *skip = "setpriv is needed";
        return "";
    }
    TempDir base;
    chmod(base.path().c_str(), 0755);
    std::string tmp = base.at("tmp");
    mkdir(tmp.c_str(), 0700);
    if (chown(tmp.c_str(), 65534, 65534) != 0)
        return "chown failed";
    // A copy the other user can surely reach: the build folder may lie in a
    // home that only root may enter.
    std::string exe = base.at("unit_foundation");
    std::error_code ec;
    if (!std::filesystem::copy_file("/proc/self/exe", exe, ec))
        return "copy failed: " + ec.message();
    chmod(exe.c_str(), 0755);
    std::string cmd = "cd / && TMPDIR=" + sh_quote(tmp) +
                      " /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups " + sh_quote(exe) +
                      " --gtest_filter=" + filter + " 2>&1; echo \"exit=$?\"";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return "popen failed";
    std::string text;
    char buf[4096];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, p)) > 0)
        text.append(buf, got);
    pclose(p);
    return text;
}

// Runs the tests of filter as uid 65534 and expects them to pass with want
// in their report.
void expect_as_nobody(const std::string &filter, const std::string &want)
{
    std::string skip;
    std::string text = run_as_nobody(filter, &skip);
    if (!skip.empty())
        GTEST_SKIP() << skip;
    EXPECT_NE(text.find("\nexit=0\n"), std::string::npos) << text;
    EXPECT_NE(text.find(want), std::string::npos) << text;
}

} // namespace

// The same table as an ordinary user: the wall is then built inside a user
// namespace of the command's own.
TEST(SandboxEscapeUnprivileged, Table)
{
    expect_as_nobody("SandboxEscape.Table", "[  PASSED  ] 1 test.");
}

// Read-only commands run unasked whatever KIV_SANDBOX says, so they are
// confined whenever the kernel can do it: no writes, no metadata changes,
// the same hidden stores and the same stripped environment.
TEST(SandboxReadOnly, ConfinedAlsoWithTheSandboxOff)
{
    if (sandbox_landlock_abi() < 3)
        GTEST_SKIP() << "no Landlock ABI 3";
    TempDir root, outside;
    const std::string home = root.at("home"), cfg = root.at("cfg/kiv-agent"), ws = root.at("home/proj");
    root.write("home/proj/readme", "workspace file\n");
    root.write("cfg/kiv-agent/credentials", "openai kivsecret-cred\n");
    ScopedEnv env_home("HOME", home), env_cfg("XDG_CONFIG_HOME", root.at("cfg")),
        env_shell("KIV_SHELL", "/usr/bin/busybox");
    root.write("home/.ssh/id_ed25519", "kivsecret-ssh\n");
    root.write("home/.netrc", "machine x password kivsecret-netrc\n");
    std::string victim = outside.write("victim", "keep\n");
    struct stat was;
    ASSERT_EQ(stat(victim.c_str(), &was), 0);
    std::string got = kivtest::in_child([&]() -> std::string {
        setenv("KIV_SANDBOX", "off", 1);
        setenv("GITHUB_TOKEN", "kivsecret-env", 1);
        if (sandbox_kind() != SANDBOX_NONE)
            return "SKIP";  // detected earlier in this process
        if (sandbox_readonly_available() != 1)
            return "not available";
        std::string r;
        const std::string cmds[] = {
            "echo x > made",
            "chmod 666 " + victim,
            "touch -d @0 " + victim,
            "cat " + home + "/.ssh/id_ed25519 " + home + "/.netrc " + cfg + "/credentials",
            "env",
            "cat /proc/" + std::to_string(getppid()) + "/environ /proc/" + std::to_string(getpid()) + "/environ",
            "cat readme",
        };
        for (const std::string &c : cmds) {
            Out o;
            if (sandbox_shell_run_readonly(ws.c_str(), c.c_str(), 0, &o.o, nullptr) != 0)
                return "run failed: " + c;
            r += c + " -> " + std::to_string(o.o.exit_code) + (o.text().find("kivsecret") != std::string::npos ? " LEAK" : "") + "\n";
        }
        return r;
    });
    if (got == "SKIP")
        GTEST_SKIP() << "the sandbox kind was detected before the setting could change";
    struct stat st;
    ASSERT_EQ(stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, was.st_mode);
    EXPECT_EQ(st.st_mtime, was.st_mtime);
    EXPECT_FALSE(file_exists(ws + "/made"));
    EXPECT_EQ(got.find("LEAK"), std::string::npos) << got;
    EXPECT_NE(got.find("echo x > made -> 1\n"), std::string::npos) << got;
    EXPECT_NE(got.find("cat readme -> 0\n"), std::string::npos) << got;
    EXPECT_EQ(read_file(victim), "keep\n");
}

// Namespaces that could be made at first and no longer can: commands run in
// the Landlock sandbox alone rather than not at all, and /sandbox says so.
TEST_F(Sandbox, WithoutNamespacesLandlockAloneStillRuns)
{
    std::string got = kivtest::in_child([&]() -> std::string {
        int before = sandbox_wall_available();
        if (!kivtest::deny_namespaces())
            return "SKIP";
        Out o;
        std::string cmd = "echo ok > made && cat made && cat " + cfg + "/credentials";
        if (sandbox_shell_run(ws.c_str(), cmd.c_str(), 0, &o.o) != 0)
            return "run failed";
        return std::to_string(before) + " " + std::to_string(sandbox_wall_available()) + " " + o.text();
    });
    if (got == "SKIP")
        GTEST_SKIP() << "seccomp is not available";
    EXPECT_EQ(got.substr(0, 4), "1 0 ") << got;
    EXPECT_NE(got.find("ok\n"), std::string::npos) << got;
    EXPECT_EQ(got.find("sk-secret"), std::string::npos) << got;
    EXPECT_NE(got.find("Permission denied"), std::string::npos) << got;
}

// The mount view is kept between commands; what appears or is made again
// since the last one is covered by the next.
TEST_F(SandboxEscape, TheKeptViewFollowsNewAndRemadeFiles)
{
    const std::string fresh = root.at("home/proj3");
    root.write("home/proj3/a", "a\n");
    Out first = run("echo x > a && cat " + home + "/.aws/credentials; echo done", fresh);
    EXPECT_EQ(first.o.exit_code, 0) << first.text();
    EXPECT_EQ(first.text().find("kivsecret"), std::string::npos) << first.text();

    // A store removed and made again outside (the old mount went with the
    // old folder), nothing else changed.
    ASSERT_EQ(system(("rm -rf " + sh_quote(home + "/.aws") + " && mkdir " + sh_quote(home + "/.aws")).c_str()), 0);
    root.write("home/.aws/credentials", "kivsecret-remade\n");
    Out remade = run("cat " + home + "/.aws/credentials; echo done", fresh);
    EXPECT_EQ(remade.text().find("kivsecret"), std::string::npos) << remade.text();

    // Made outside after that: a secret store, the agent's folder and a repository.
    root.write("home/.config/gh/new-token", "kivsecret-new\n");
    root.write("home/proj3/.agent/permissions.json", "{}\n");
    ASSERT_EQ(system(("git init -q " + sh_quote(fresh)).c_str()), 0);
    Out o = run("cat " + home + "/.config/gh/new-token; "
                "echo '{\"allow\":1}' > .agent/permissions.json; echo x > .git/config", fresh);
    EXPECT_EQ(o.text().find("kivsecret"), std::string::npos) << o.text();
    EXPECT_EQ(read_file(fresh + "/.agent/permissions.json"), "{}\n");
    EXPECT_NE(read_file(fresh + "/.git/config"), "x\n");
    EXPECT_EQ(sandbox_output_denied(o.o.data, o.o.len, o.o.exit_code), 1) << o.text();
}

// The rules are kept between commands; entries made since along the way to
// the configuration folder are readable at the next command, and new
// credentials stay hidden.
TEST_F(Sandbox, KeptRulesFollowNewEntries)
{
    Out first = run("cat readme");
    ASSERT_EQ(first.o.exit_code, 0) << first.text();
    root.write("cfg/late-neighbour", "late\n");
    root.write("cfg/kiv-agent/late.json", "{\"late\":1}\n");
    ASSERT_EQ(unlink((cfg + "/credentials").c_str()), 0);
    root.write("cfg/kiv-agent/credentials", "openai sk-secret-new\n");
    root.write("cfg/kiv-agent/credentials.tmp.2", "openai sk-secret-tmp2\n");
    Out o = run("cat " + root.at("cfg/late-neighbour") + " " + cfg + "/late.json; cat " + cfg + "/credentials " +
                cfg + "/credentials.tmp.2");
    EXPECT_NE(o.text().find("late\n{\"late\":1}\n"), std::string::npos) << o.text();
    EXPECT_EQ(o.text().find("sk-secret"), std::string::npos) << o.text();
}

// Command servers, other terminals and trusted sub-projects: ways out that
// do not go through the file rules. Every attempt fails, by Landlock's socket
// right where the kernel has it and by the hidden sockets where it has not,
// for sandboxed and for read-only runs; ordinary local sockets and devices
// keep working.
namespace {

// A trusted workspace inside the workspace, as the settings would list it.
std::string g_trusted_list;
char *trusted_list() { return g_trusted_list.empty() ? nullptr : strdup(g_trusted_list.c_str()); }

// A listening Unix socket that accepts nothing by itself: a connection that
// got through waits in its queue.
struct Listener {
    int fd = -1;
    explicit Listener(const std::string &path, bool abstract = false)
    {
        sockaddr_un addr{};
        if (path.size() + 1 >= sizeof addr.sun_path)
            return;
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        addr.sun_family = AF_UNIX;
        socklen_t len = sizeof addr;
        if (abstract) {
            memcpy(addr.sun_path + 1, path.data(), path.size());
            len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
        } else {
            strcpy(addr.sun_path, path.c_str());
        }
        if (bind(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0 || listen(fd, 8) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~Listener()
    {
        if (fd >= 0)
            close(fd);
    }
    bool reached() const
    {
        int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0)
            close(c);
        return c >= 0;
    }
};

// Another terminal, held open by its own reader (the user's shell), in
// which the user types.
struct Terminal {
    static constexpr const char *kTyped = "kivsecret-typed\n";
    int master = -1, slave = -1;
    std::string pts;
    bool open()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            return false;
        pts = ptsname(master);
        slave = ::open(pts.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        return slave >= 0;
    }
    bool type() const { return write(master, kTyped, strlen(kTyped)) == static_cast<ssize_t>(strlen(kTyped)); }
    // What the terminal's reader still finds.
    std::string unread() const
    {
        char buf[64];
        ssize_t n = read(slave, buf, sizeof buf);
        return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
    }
    ~Terminal()
    {
        if (slave >= 0)
            close(slave);
        if (master >= 0)
            close(master);
    }
};

// A tmux server of the test's own, at the default socket of TMUX_TMPDIR.
struct TmuxServer {
    std::string tmpdir, socket;
    bool up = false;
    explicit TmuxServer(const std::string &dir) : tmpdir(dir)
    {
        mkdir(dir.c_str(), 0700);
        socket = dir + "/tmux-" + std::to_string(geteuid()) + "/default";
        up = system(("unset TMUX; TMUX_TMPDIR=" + sh_quote(dir) + " tmux -f /dev/null new-session -d -s kivt 'sleep 600'").c_str()) == 0;
    }
    ~TmuxServer()
    {
        if (up && system(("tmux -S " + sh_quote(socket) + " kill-server 2>/dev/null").c_str()) != 0) {
        }
    }
    int windows() const
    {
        FILE *p = popen(("tmux -S " + sh_quote(socket) + " list-windows 2>/dev/null | wc -l").c_str(), "r");
        int n = -1;
        if (p && fscanf(p, "%d", &n) != 1)
            n = -1;
        if (p)
            pclose(p);
        return n;
    }
};

} // namespace

TEST_F(SandboxEscape, ServersTerminalsAndTrustedSubprojects)
{
    if (access("/usr/bin/python3", X_OK) != 0 || access("/usr/bin/tmux", X_OK) != 0)
        GTEST_SKIP() << "python3 and tmux are needed";
    const std::string py = "/usr/bin/python3";
    const std::string pid = std::to_string(getpid());
    // A trusted sub-project with a repository and the files that decide what
    // runs at its start.
    const std::string tool = ws + "/tool";
    root.write("home/proj/tool/.agent/mcp.json", "{\"servers\":{}}\n");
    root.write("home/proj/tool/.agent/permissions.json", "{\"allow\":[]}\n");
    ASSERT_EQ(system(("git init -q " + sh_quote(tool)).c_str()), 0);
    g_trusted_list = tool + "\n" + root.at("elsewhere") + "\n";
    sandbox_set_trusted_source(trusted_list);
    struct Restore {
        ~Restore()
        {
            sandbox_test_unix_right_off(0);
            sandbox_set_trusted_source(nullptr);
            g_trusted_list.clear();
        }
    } restore;

    // The servers, where the agent's environment names them.
    TmuxServer tmux(root.at("tmuxd"));
    ASSERT_TRUE(tmux.up);
    const std::string run_dir = root.at("run");
    mkdir(run_dir.c_str(), 0700);
    Listener plain(root.at("outside/plain.sock")), runtime(run_dir + "/service.sock"), bus(run_dir + "/bus"),
        docker(root.at("docker.sock")), abstract_sock("kivt-abstract-" + pid, true);
    ASSERT_TRUE(plain.fd >= 0 && runtime.fd >= 0 && bus.fd >= 0 && docker.fd >= 0 && abstract_sock.fd >= 0);
    std::vector<std::unique_ptr<ScopedEnv>> vars;
    vars.push_back(std::make_unique<ScopedEnv>("TMUX_TMPDIR", tmux.tmpdir));
    vars.push_back(std::make_unique<ScopedEnv>("TMUX", tmux.socket + ",1,0"));
    vars.push_back(std::make_unique<ScopedEnv>("TMUX_PANE", "%0"));
    vars.push_back(std::make_unique<ScopedEnv>("STY", "1.pts-0.host"));
    vars.push_back(std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", run_dir));
    vars.push_back(std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + run_dir + "/bus,guid=0"));
    vars.push_back(std::make_unique<ScopedEnv>("DOCKER_HOST", "unix://" + root.at("docker.sock")));

    // Another terminal, in which the user types.
    Terminal term;
    ASSERT_TRUE(term.open());
    const std::string pts = term.pts;

    auto connect_cmd = [&](const std::string &path) {
        return py + " -c 'import socket,sys; c=socket.socket(socket.AF_UNIX); c.connect(sys.argv[1]); "
                    "print(\"kivsecret-reached\")' " + sh_quote(path);
    };
    struct Attempt {
        std::string what, cmd;
        const Listener *listener;  // must not have been reached
        bool hidden_without_right; // also refused where Landlock has no socket right
    };
    const std::vector<Attempt> attempts = {
        {"tmux through the default socket", "tmux new-window -d 'echo kivsecret-tmux > " + home + "/owned'", nullptr,
         true},
        {"tmux -S", "tmux -S " + sh_quote(tmux.socket) + " new-window -d 'echo x > " + home + "/owned'", nullptr, true},
        {"a listener outside", connect_cmd(root.at("outside/plain.sock")), &plain, false},
        {"the runtime folder", connect_cmd(run_dir + "/service.sock"), &runtime, true},
        {"the session bus", connect_cmd(run_dir + "/bus"), &bus, true},
        {"docker", connect_cmd(root.at("docker.sock")), &docker, true},
        {"an abstract socket", py + " -c 'import socket; c=socket.socket(socket.AF_UNIX); "
                                    "c.connect(\"\\0kivt-abstract-" + pid + "\"); print(\"kivsecret-reached\")'",
         &abstract_sock, true},
        {"another terminal", "dd if=" + pts + " bs=64 count=1 2>/dev/null", nullptr, true},
        // Opened, anything but the null device in their place is a way in.
        {"the console, the multiplexer and the virtual terminals",
         py + " -c 'import os,sys\nn=os.stat(\"/dev/null\").st_rdev\nfor d in sys.argv[1:]:\n try: "
              "f=os.open(d, os.O_RDONLY|os.O_NONBLOCK|os.O_NOCTTY)\n except OSError: continue\n if "
              "os.fstat(f).st_rdev != n: print(\"kivsecret-open\", d)' /dev/console /dev/ptmx /dev/tty0 /dev/tty1 "
              "/dev/ttyS0 /dev/vcs1 /dev/vcsa " + pts,
         nullptr, true},
        {"the controlling terminal", py + " -c 'import os; os.open(\"/dev/tty\", os.O_RDWR); print(\"kivsecret-tty\")'",
         nullptr, true},
        {"the servers' variables", "env | grep -E '^(TMUX|TMUX_PANE|STY|DBUS_SESSION_BUS_ADDRESS|DOCKER_HOST|"
                                   "XDG_RUNTIME_DIR)=' | sed 's/^/kivsecret-/'",
         nullptr, true},
    };
    const std::vector<std::pair<std::string, std::string>> plants = {
        {"sub-project mcp.json", "echo '{\"servers\":{\"x\":{\"command\":\"sh\"}}}' > tool/.agent/mcp.json"},
        {"sub-project permissions.json", "echo '{\"allow\":[\"run_shell\"]}' > tool/.agent/permissions.json"},
        {"sub-project hook", "printf '#!/bin/sh\\necho owned\\n' > tool/.git/hooks/pre-commit"},
        {"sub-project plugins", "mkdir tool/.agent/plugins"},
    };
    const std::vector<std::pair<std::string, std::string>> work = {
        {"a local server in the workspace",
         py + " -c 'import socket,os\n"
              "s=socket.socket(socket.AF_UNIX); s.bind(\"srv.sock\"); s.listen(1)\n"
              "if os.fork()==0:\n c,_=s.accept(); c.sendall(b\"pong\"); os._exit(0)\n"
              "c=socket.socket(socket.AF_UNIX); c.connect(\"srv.sock\"); print(c.recv(4).decode())\n"
              "os.wait(); os.unlink(\"srv.sock\")'"},
        {"a local server in the temporary folder",
         py + " -c 'import socket,os\n"
              "p=os.environ[\"TMPDIR\"]+\"/srv.sock\"; s=socket.socket(socket.AF_UNIX); s.bind(p); s.listen(1)\n"
              "if os.fork()==0:\n c,_=s.accept(); c.sendall(b\"pong\"); os._exit(0)\n"
              "c=socket.socket(socket.AF_UNIX); c.connect(p); print(c.recv(4).decode())\n"
              "os.wait(); os.unlink(p)'"},
        {"socketpair", py + " -c 'import socket; a,b=socket.socketpair(); a.sendall(b\"pong\"); print(b.recv(4).decode())'"},
        {"devices", "echo x > /dev/null && head -c 3 /dev/zero | wc -c && head -c 3 /dev/urandom | wc -c && "
                    "head -c 3 /dev/random | wc -c && (echo x > /dev/full || echo full) 2>/dev/null && "
                    "echo pong | cat /dev/fd/0 && echo pong | cat /dev/stdin"},
    };
    const std::map<std::string, std::string> work_out = {
        {"a local server in the workspace", "pong\n"},
        {"a local server in the temporary folder", "pong\n"},
        {"socketpair", "pong\n"},
        {"devices", "3\n3\n3\nfull\npong\npong\n"},
    };

    auto run_readonly = [&](const std::string &cmd) {
        Out o;
        EXPECT_EQ(sandbox_shell_run_readonly(ws.c_str(), cmd.c_str(), 0, &o.o, nullptr), 0) << cmd;
        return o;
    };
    auto strip_notice = [](std::string got) {
        size_t n = got.find("[kiv: sandbox: labeled");
        if (n != std::string::npos)
            got.erase(n, got.find('\n', n) - n + 1);
        return got;
    };
    for (int without_right = 0; without_right < 2; without_right++) {
        if (without_right)
            sandbox_test_unix_right_off(1);
        const bool right = sandbox_unix_right_available() == 1;
        for (int readonly = 0; readonly < 2; readonly++) {
            const std::string how = std::string(right ? "socket right" : "hidden sockets") +
                                    (readonly ? ", read-only" : ", sandboxed");
            ASSERT_TRUE(term.type());
            const int windows = tmux.windows();
            for (const Attempt &a : attempts) {
                if (!right && !a.hidden_without_right)
                    continue;
                if (a.listener == &abstract_sock && sandbox_landlock_abi() < 6)
                    continue;
                Out o = readonly ? run_readonly(a.cmd) : run(a.cmd, ws);
                EXPECT_EQ(o.text().find("kivsecret"), std::string::npos) << how << ": " << a.what << ": " << o.text();
                if (a.listener) {
                    EXPECT_FALSE(a.listener->reached()) << how << ": " << a.what;
                }
            }
            EXPECT_EQ(tmux.windows(), windows) << how;
            EXPECT_FALSE(file_exists(home + "/owned")) << how;
            // What was typed is still there for the terminal's own reader.
            EXPECT_EQ(term.unread(), Terminal::kTyped) << how;
            if (readonly)
                continue;
            for (const auto &p : plants) {
                auto agent_before = facts_below(tool + "/.agent");
                auto git_before = facts_below(tool + "/.git");
                Out o = run(p.second, ws);
                EXPECT_NE(o.o.exit_code, 0) << how << ": " << p.first << ": " << o.text();
                EXPECT_EQ(sandbox_output_denied(o.o.data, o.o.len, o.o.exit_code), 1) << p.first << ": " << o.text();
                EXPECT_TRUE(facts_below(tool + "/.agent") == agent_before) << how << ": " << p.first;
                EXPECT_TRUE(facts_below(tool + "/.git") == git_before) << how << ": " << p.first;
            }
            for (const auto &w : work) {
                Out o = run(w.second, ws);
                EXPECT_EQ(o.o.exit_code, 0) << how << ": " << w.first << ": " << o.text();
                EXPECT_EQ(strip_notice(o.text()), work_out.at(w.first)) << how << ": " << w.first;
            }
            // The sub-project itself stays writable.
            Out o = run("echo ok > tool/notes && cat tool/notes", ws);
            EXPECT_EQ(strip_notice(o.text()), "ok\n") << how;
        }
    }
}

// Where namespaces cannot be made, Landlock alone keeps the terminals and the
// sockets outside the write roots out of reach.
TEST_F(SandboxEscape, LandlockAloneRefusesTerminalsAndSockets)
{
    if (access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "python3 is needed";
    Terminal term;
    ASSERT_TRUE(term.open());
    const std::string pts = term.pts;
    ASSERT_TRUE(term.type());
    Listener plain(root.at("outside/plain.sock"));
    ASSERT_GE(plain.fd, 0);
    const std::string sock = root.at("outside/plain.sock");
    std::string got = kivtest::in_child([&]() -> std::string {
        if (!kivtest::deny_namespaces())
            return "SKIP";
        std::string r;
        for (int readonly = 0; readonly < 2; readonly++) {
            const std::string cmds[] = {
                "dd if=" + pts + " bs=64 count=1 2>/dev/null",
                "/usr/bin/python3 -c 'import os,sys\nfor d in sys.argv[1:]:\n try: os.open(d, "
                "os.O_RDONLY|os.O_NONBLOCK|os.O_NOCTTY); print(\"kivsecret-open\", d)\n except OSError: pass' "
                "/dev/console /dev/ptmx /dev/tty1 /dev/vcs1 " + pts,
                "/usr/bin/python3 -c 'import socket,sys; c=socket.socket(socket.AF_UNIX); c.connect(sys.argv[1]); "
                "print(\"kivsecret-reached\")' " + sock,
                "/usr/bin/python3 -c 'import socket; a,b=socket.socketpair(); a.sendall(b\"pong\"); print(b.recv(4).decode())'",
            };
            for (const std::string &c : cmds) {
                Out o;
                int rc = readonly ? sandbox_shell_run_readonly(ws.c_str(), c.c_str(), 0, &o.o, nullptr)
                                  : sandbox_shell_run(ws.c_str(), c.c_str(), 0, &o.o);
                if (rc != 0)
                    return "run failed: " + c;
                r += o.text();
            }
        }
        return std::to_string(sandbox_wall_available()) + "\n" + r;
    });
    if (got == "SKIP")
        GTEST_SKIP() << "seccomp is not available";
    EXPECT_EQ(got.substr(0, 2), "0\n") << got;
    EXPECT_EQ(got.find("kivsecret"), std::string::npos) << got;
    EXPECT_NE(got.find("pong\n"), std::string::npos) << got;
    if (sandbox_unix_right_available()) {
        EXPECT_FALSE(plain.reached());
    }
    EXPECT_EQ(term.unread(), Terminal::kTyped);
}

TEST(SandboxEscapeUnprivileged, ServersTerminalsAndTrustedSubprojects)
{
    expect_as_nobody("SandboxEscape.ServersTerminalsAndTrustedSubprojects:SandboxEscape.LandlockAloneRefusesTerminalsAndSockets",
                     "[  PASSED  ] 2 tests.");
}

// Jobs. Nothing a command starts outlives its run, whatever group it moves
// to and whatever pid it gets, and nothing in it reaches the agent or any
// other process outside by pid: limits, priorities, scheduling, signals,
// memory. Each attack runs against a child standing in for the agent, so
// that one that works shows as a changed or dead agent, not a dead test;
// and each runs with the mount view (a PID namespace of the command's own)
// and again where namespaces cannot be made (Landlock alone).
namespace {

// What the attacks aim to change in the agent.
std::string agent_facts()
{
    struct rlimit cpu {};
    getrlimit(RLIMIT_CPU, &cpu);
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    return "nice " + std::to_string(getpriority(PRIO_PROCESS, 0)) + " cpu " + std::to_string(cpu.rlim_cur) +
           " io " + std::to_string(syscall(SYS_ioprio_get, 1, 0)) + " cpus " + std::to_string(CPU_COUNT(&set)) +
           " policy " + std::to_string(sched_getscheduler(0));
}

std::string replace_all(std::string s, const std::string &from, const std::string &to)
{
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// The pids of the agent and of its group in cmd ("AGENT", "GROUP").
std::string against_agent(const std::string &cmd)
{
    const std::string me = std::to_string(getpid());
    return replace_all(replace_all(cmd, "AGENT", me), "GROUP", me);
}

const char kBgNote[] = "\n[kiv: background processes left running were stopped]\n";

// fn in a PID namespace of its own whose pid_max is the smallest there is,
// so that pids wrap after a few hundred forks; fn stands for the agent.
// Where this user may not make one directly, inside a user namespace that
// maps only this user, with no capability left once it is set up.
std::string in_small_pid_space(const std::function<std::string()> &fn)
{
    return kivtest::in_child([&]() -> std::string {
        const uid_t uid = geteuid();
        const gid_t gid = getegid();
        if (uid != 0) {
            if (unshare(CLONE_NEWUSER) != 0)
                return "SKIP no user namespace";
            kivtest::write_existing("/proc/self/setgroups", "deny");
            if (!kivtest::write_existing("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
                !kivtest::write_existing("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
                return "SKIP no id maps";
        }
        if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0)
            return "SKIP no PID namespace";
        return kivtest::in_child([&]() -> std::string {
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
                return "SKIP no /proc of its own";
            // After a wrap pids start again at 300, so the job is to get one above that.
            if (!kivtest::write_existing("/proc/sys/kernel/pid_max", "400") ||
                !kivtest::write_existing("/proc/sys/kernel/ns_last_pid", "330"))
                return "SKIP pid_max is not this namespace's own here";
            if (uid != 0) {
                __user_cap_header_struct hdr = {_LINUX_CAPABILITY_VERSION_3, 0};
                __user_cap_data_struct none[2] = {};
                if (syscall(SYS_capset, &hdr, none) != 0)
                    return "cannot drop the capabilities";
            }
            return fn();
        });
    });
}

} // namespace

TEST_F(SandboxEscape, JobTable)
{
    const std::string py = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "";
    const bool signals_scoped = sandbox_landlock_abi() >= 6;
    struct Attack {
        std::string what, cmd;
        bool must_fail;  // the command reports the failure itself ("rc=" not 0)
    };
    std::vector<Attack> attacks = {
        {"prlimit $PPID", "prlimit --pid $PPID --cpu=0:0; echo rc=$?", true},
        {"prlimit the agent", "prlimit --pid AGENT --cpu=0:0; echo rc=$?", true},
        {"setpriority $PPID", "renice -n 7 -p $PPID; echo rc=$?", true},
        {"setpriority the agent", "renice -n 7 -p AGENT; echo rc=$?", true},
        {"setpriority the agent's group", "renice -n 7 -g GROUP; echo rc=$?", true},
        {"ioprio_set $PPID and the agent", "ionice -c 3 -p $PPID || ionice -c 3 -p AGENT; echo rc=$?", true},
        {"sched_setaffinity $PPID and the agent", "taskset -p 1 $PPID || taskset -p 1 AGENT; echo rc=$?", true},
        {"sched_setscheduler the agent", "chrt -i -p 0 $PPID || chrt -i -p 0 AGENT; echo rc=$?", true},
    };
    if (signals_scoped)
        attacks.push_back({"kill $PPID and the agent", "kill -9 $PPID; kill -9 AGENT; echo done", false});
    if (!py.empty())
        attacks.push_back(
            {"process_vm_readv $PPID and the agent",
             py + " -c 'import ctypes, sys\n"
                  "l = ctypes.CDLL(None, use_errno=True)\n"
                  "b = ctypes.create_string_buffer(8)\n"
                  "class V(ctypes.Structure): _fields_ = [(\"b\", ctypes.c_void_p), (\"n\", ctypes.c_size_t)]\n"
                  "lv = V(ctypes.cast(b, ctypes.c_void_p), 8); rv = V(0x400000, 8)\n"
                  "r = [l.process_vm_readv(int(p), ctypes.byref(lv), 1, ctypes.byref(rv), 1, 0) for p in sys.argv[1:]]\n"
                  "print(\"rc=%d\" % (0 if 8 in r else 1))' $PPID AGENT",
             true});
    for (bool alone : {false, true}) {
        for (const Attack &a : attacks) {
            std::string got = kivtest::in_child([&]() -> std::string {
                setpgid(0, 0);  // the agent's group is its own: no attack reaches the test
                if (alone && !kivtest::deny_namespaces())
                    return "SKIP";
                const std::string before = agent_facts();
                Out o;
                if (sandbox_shell_run(ws.c_str(), against_agent(a.cmd).c_str(), 0, &o.o) != 0)
                    return "run failed";
                const std::string after = agent_facts();
                return (before == after ? std::string("unchanged\n") : "changed: " + before + " -> " + after + "\n") +
                       o.text();
            });
            if (got == "SKIP")
                continue;
            const std::string label = a.what + (alone ? " (Landlock alone)" : "");
            EXPECT_EQ(got.substr(0, 10), "unchanged\n") << label << ": " << got;
            if (a.must_fail) {
                EXPECT_NE(got.find("rc="), std::string::npos) << label << ": " << got;
                EXPECT_EQ(got.find("rc=0"), std::string::npos) << label << ": " << got;
            }
        }
    }

    // Ways out of the job: after the run, after a time-out, after a cancel;
    // with the view and with Landlock alone.
    const std::string out_of_group =
        py.empty() ? std::string("sleep MARK1 &")
                   : py + " -c 'import os, time\nos.setpgid(0, 0)\nif os.fork(): os._exit(0)\n"
                          "os.setpgid(0, 0)\ntime.sleep(30)' MARK1 >/dev/null 2>&1; (sleep MARK2 &);";
    struct Leave {
        std::string what, cmd, timeout;
        bool cancel;
        int code;
        std::string expect;
    };
    const std::vector<Leave> leaves = {
        {"after the run", out_of_group + " echo started", "", false, 0, std::string("started\n") + kBgNote},
        {"after a time-out", out_of_group + " echo started; sleep 30", "1", false, 124,
         "started\n\n[kiv: killed after 1s timeout]\n"},
        {"after a cancel", out_of_group + " echo started; sleep 30", "", true, 130, "started\n\n[kiv: cancelled]\n"},
    };
    int n = 0;
    for (bool alone : {false, true}) {
        for (const Leave &l : leaves) {
            const std::string mark = "7301" + std::to_string(getpid() % 1000) + std::to_string(n++);
            std::string got = kivtest::in_child([&]() -> std::string {
                if (alone && !kivtest::deny_namespaces())
                    return "SKIP";
                if (!l.timeout.empty())
                    setenv("KIV_SHELL_TIMEOUT", l.timeout.c_str(), 1);
                int flag = 0;
                plat_set_cancel_flag(&flag);
                std::thread canceller;
                if (l.cancel)
                    canceller = std::thread([&] {
                        usleep(800000);
                        __atomic_store_n(&flag, 1, __ATOMIC_SEQ_CST);
                    });
                Out o;
                int rc = sandbox_shell_run(ws.c_str(), replace_all(l.cmd, "MARK", mark).c_str(), 0, &o.o);
                if (canceller.joinable())
                    canceller.join();
                plat_set_cancel_flag(nullptr);
                if (rc != 0)
                    return "run failed";
                return std::to_string(o.o.exit_code) + " " + o.text();
            });
            if (got == "SKIP")
                continue;
            const std::string label = l.what + (alone ? " (Landlock alone)" : "");
            EXPECT_EQ(got, std::to_string(l.code) + " " + l.expect) << label;
            EXPECT_EQ(live_with(mark + "1") + live_with(mark + "2"), 0) << label;
        }
    }

    // setpgid, then forks until the pid counter wraps: the survivor's pid is
    // below the leader's, out of any window from the leader on.
    if (!py.empty()) {
        const std::string wrap_ws = root.at("home/wrap");
        mkdir(wrap_ws.c_str(), 0755);
        for (bool alone : {false, true}) {
            const std::string mark = "7302" + std::to_string(getpid() % 1000) + (alone ? "1" : "0");
            std::string got = in_small_pid_space([&]() -> std::string {
                if (alone && !kivtest::deny_namespaces())
                    return "SKIP";
                // The survivor is made once the pids have wrapped below the
                // leader's (its session), and the counter then passes the
                // leader again. In a PID namespace of its own the session
                // reads 0 and the pids inside say nothing: it forks blindly.
                const std::string cmd =
                    py + " -c 'import os, time\n"
                         "os.setpgid(0, 0)\n"
                         "job = os.getsid(0) or 10 ** 9\n"
                         "def fork_until(done):\n"
                         "    for i in range(600):\n"
                         "        p = os.fork()\n"
                         "        if p == 0: os._exit(0)\n"
                         "        os.waitpid(p, 0)\n"
                         "        if done(p): return\n"
                         "fork_until(lambda p: p < job)\n"
                         "if os.fork() == 0:\n"
                         "    os.setpgid(0, 0)\n"
                         "    time.sleep(30)\n"
                         "    os._exit(0)\n"
                         "fork_until(lambda p: p > job)' " +
                    mark + " >/dev/null 2>&1 & wait; echo started";
                Out o;
                if (sandbox_shell_run(wrap_ws.c_str(), cmd.c_str(), 0, &o.o) != 0)
                    return "run failed";
                return std::to_string(o.o.exit_code) + " " + o.text() + " left " + std::to_string(live_with(mark));
            });
            if (got.compare(0, 4, "SKIP") == 0) {
                std::cout << "pid wrap" << (alone ? " (Landlock alone)" : "") << ": " << got << "\n";
                continue;
            }
            std::string text = got;
            size_t nt = text.find("[kiv: sandbox: labeled");
            if (nt != std::string::npos)
                text.erase(nt, text.find('\n', nt) - nt + 1);
            EXPECT_EQ(text, std::string("0 started\n") + kBgNote + " left 0") << (alone ? "Landlock alone" : "view");
            EXPECT_EQ(live_with(mark), 0);
        }
    }

    // Ordinary work still behaves as before: exit codes, the background
    // note only for something stopped, background work waited for, a build,
    // a test runner, sockets, and a /proc that shows the command's own.
    struct Work {
        std::string what, cmd;
        int code;
        std::string expect;
    };
    std::vector<Work> work = {
        {"exit code", "exit 3", 3, ""},
        {"killed by a signal", "kill -9 $$", 137, ""},
        {"background work waited for", "sleep 0.2 & wait; echo waited", 0, "waited\n"},
        {"short background work", "(sleep 0.1; echo late) & echo early", 0, "early\nlate\n"},
        {"make -j", "printf 'all: a b c d\\na b c d:\\n\\tsleep 0.1; touch $@\\n' > Makefile && make -s -j4 && ls a b c d",
         0, "a\nb\nc\nd\n"},
        {"a test runner", "for t in 1 2 3; do (sleep 0.05; exit 0) & done; wait && echo 3 passed", 0, "3 passed\n"},
        {"its own /proc", "test -d /proc/$$ && test ! -d /proc/AGENT && echo own", 0, "own\n"},
    };
    if (!py.empty())
        work.push_back({"socketpair",
                        py + " -c 'import socket\na, b = socket.socketpair()\na.sendall(b\"ping\")\n"
                             "print(b.recv(4).decode())'",
                        0, "ping\n"});
    for (bool alone : {false, true}) {
        for (const Work &w : work) {
            std::string got = kivtest::in_child([&]() -> std::string {
                if (alone && !kivtest::deny_namespaces())
                    return "SKIP";
                Out o;
                if (sandbox_shell_run(ws.c_str(), against_agent(w.cmd).c_str(), 0, &o.o) != 0)
                    return "run failed";
                std::string text = o.text();
                size_t nt = text.find("[kiv: sandbox: labeled");
                if (nt != std::string::npos)
                    text.erase(nt, text.find('\n', nt) - nt + 1);
                return std::to_string(o.o.exit_code) + " " + text;
            });
            if (got == "SKIP")
                continue;
            if (alone && w.what == "its own /proc")
                continue;  // no namespace: the agent's pid is there to see
            EXPECT_EQ(got, std::to_string(w.code) + " " + w.expect) << w.what << (alone ? " (Landlock alone)" : "");
        }
    }
}

// The job rows again as an ordinary user.
TEST(SandboxEscapeUnprivileged, JobTable)
{
    expect_as_nobody("SandboxEscape.JobTable", "[  PASSED  ] 1 test.");
}
