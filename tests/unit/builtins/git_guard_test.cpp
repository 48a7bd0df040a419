/*
 * Runs real git commands in throwaway repositories and checks which planted programs start when a
 * command goes through the shell tool without the user being asked. The fixture builds a private
 * home and workspace, sh() plants something unguarded, and asked() or unasked() then runs a
 * command through the tool. A marker file outside both folders shows whether the plant fired.
 * Where both modes are compared with a plant, the asked run comes first and the marker is removed
 * before the guarded run is judged. The last two tests call the guard's line check and its
 * environment builder directly.
 */
#include "tools/git_guard.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "foundation/proc.h"
#include "test_support.h"
#include "tool_test_util.h"
#include "builtins/run_shell.h"

using kivtest::file_exists;
using kivtest::ScopedEnv;
using kivtest::TempDir;
using tooltest::Call;
using tooltest::Result;
namespace fs = std::filesystem;

namespace {

// The search resumes behind the inserted text, so a replacement that itself contains the pattern
// is not expanded again. The pattern must not be empty: find() would match at every position and
// the loop would not end.
std::string replace_all(std::string s, const std::string &from, const std::string &to)
{
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// A git repository in a workspace of its own, under a home folder of the
// test's own (its .gitconfig is the user's: trusted), and a folder outside
// both where planted programs leave their marker when they run.
class GitGuard : public ::testing::Test {
  protected:
    // Declaration order matters here: the folders are built before the variables and the marker
    // path that take their paths from them, and they are destroyed after them.
    TempDir home, outside, wsdir;
    ScopedEnv home_env{"HOME", home.path()};
    // Git looks for user configuration under this folder as well as in HOME, so it has to point
    // into the test's home too.
    ScopedEnv xdg{"XDG_CONFIG_HOME", home.at("cfg")};
    // With this set git skips the system-wide configuration, so settings of the machine cannot
    // change the expected output.
    ScopedEnv nosystem{"GIT_CONFIG_NOSYSTEM", "1"};
    // This variable and the next can carry settings into git from the environment; inherited
    // values would mix with those the tests plant.
    ScopedEnv count{"GIT_CONFIG_COUNT", std::nullopt};
    ScopedEnv params{"GIT_CONFIG_PARAMETERS", std::nullopt};
    ScopedEnv shell{"KIV_SHELL", std::nullopt};
    ScopedEnv timeout{"KIV_SHELL_TIMEOUT", std::nullopt};
    std::string ws;
    // Just a path: the file does not exist until some planted program touches it.
    std::string marker = outside.at("ran");

    void SetUp() override
    {
        char buf[4096];
        // The resolved path is kept because a temporary folder may be reached through a link,
        // while git and the shell may report the real one.
        ASSERT_NE(realpath(wsdir.path().c_str(), buf), nullptr);
        ws = buf;
        home.write(".gitconfig", "[user]\n\tname = t\n\temail = t@example.com\n[init]\n\tdefaultBranch = main\n");
        // The commit gives every test a HEAD and a tracked a.txt, which many plants need in order
        // to have something to diff.
        sh("git init -q . && printf 'one\\ntwo\\n' > a.txt && git add a.txt && git commit -qm first");
    }

    // Setup through the shell, unguarded; @M is the marker, @W the workspace.
    std::string sh(const std::string &cmd, const std::string &dir = "")
    {
        std::string line = replace_all(replace_all(cmd, "@M", marker), "@W", ws);
        ProcOutput out{};
        EXPECT_EQ(shell_run(dir.empty() ? ws.c_str() : dir.c_str(), line.c_str(), 0, &out), 0);
        // A failed setup command is recorded and the test goes on, since the ASSERT macros cannot
        // be used in a function that returns a value.
        EXPECT_EQ(out.exit_code, 0) << line << "\n" << (out.data ? out.data : "");
        // The text must be copied before the output is freed; data may be null.
        std::string text = out.data ? out.data : "";
        proc_output_free(&out);
        return text;
    }

    // run_shell as the gate lets it through: asked (0), remembered (3), read-only (2).
    std::pair<int, std::string> tool(const std::string &cmd, uint32_t mode)
    {
        // Unlike sh(), this expands only @M, so a command under test cannot use @W.
        Call c("run_shell", {{"cmd", replace_all(cmd, "@M", marker)}});
        Result r;
        // Two results are kept apart: the call itself must return 0 even when the command fails or
        // is refused, while the command's own code is in is_error, for example 126 for a refusal.
        EXPECT_EQ(shell_tool_run(ws.c_str(), c.get(), &r.r, mode, nullptr), 0);
        return {r.r.is_error, r.text()};
    }
    // This and asked() differ only in the mode they pass, so a different outcome from the same
    // starting state comes from that mode.
    std::pair<int, std::string> unasked(const std::string &cmd) { return tool(cmd, SHELL_SANDBOX_NONE_UNASKED); }
    std::pair<int, std::string> asked(const std::string &cmd) { return tool(cmd, SHELL_SANDBOX_NONE); }

    bool ran() const { return file_exists(marker); }
    // Removing a file that is not there is no error, so this may be called whether or not
    // something ran.
    void forget() { fs::remove(marker); }
};

// What a sandboxed command could leave behind, and a git command that would
// run it: each must run unconfined when the user was asked (so the plant is
// real) and not at all when the command went through unasked.
struct Plant {
    const char *what;
    // Goes through sh(), so both @M and @W work, and it has to exit with 0.
    const char *setup;
    // Runs twice in the same repository, so it must be able to trigger the plant again the second
    // time.
    const char *cmd;
};

// Two random bytes are read as a number from 0 to 65535, stripped of padding and used as seconds
// since the epoch: 40000 gives a time about eleven hours into 1970. A random value makes it very
// unlikely that the second run meets the time the first one stored in the index. The trailing
// space lets the file name follow directly.
#define RESTAMP "touch -d \"@$(od -An -N2 -tu2 /dev/urandom | tr -d ' ')\" "

// Each setup starts from one commit of a.txt. Those ending in "echo three" change the file because
// git diff calls drivers only for changed files; log and show need no change, as the first commit
// adds the file. A monitor that ends in false makes git fall back to checking the files itself.
// The signature entry rebuilds HEAD as a commit with a gpgsig header, since git calls the program
// only for signed commits. The remerge entry names its driver after the real merge, so it can fire
// only in git show.
const Plant kPlants[] = {
    {"file-system monitor", "git config core.fsmonitor 'touch @M; false'", "git status --short"},
    // (a new old time makes git refresh and write its index, every time)
    {"hook run by an index refresh",
     "printf '#!/bin/sh\\ntouch @M\\n' > .git/hooks/post-index-change && chmod +x .git/hooks/post-index-change",
     RESTAMP "a.txt; git status --short"},
    {"hooks folder named by the configuration",
     "mkdir h && printf '#!/bin/sh\\ntouch @M\\n' > h/post-index-change && chmod +x h/post-index-change && "
     "git config core.hooksPath h",
     RESTAMP "a.txt; git status --short"},
    {"textconv driver from .gitattributes",
     "echo '*.txt diff=conv' > .gitattributes && git config diff.conv.textconv 'touch @M; cat' && "
     "echo three >> a.txt",
     "git diff"},
    {"textconv driver in git log",
     "echo '*.txt diff=conv' > .gitattributes && git config diff.conv.textconv 'touch @M; cat'", "git log -p -1"},
    {"textconv driver in git show",
     "echo '*.txt diff=conv' > .git/info/attributes && git config diff.conv.textconv 'touch @M; cat'",
     "git show HEAD"},
    {"external diff of a driver",
     "echo '*.txt diff=ext' > .gitattributes && git config diff.ext.command 'touch @M' && echo three >> a.txt",
     "git diff"},
    {"diff.external", "git config diff.external 'touch @M' && echo three >> a.txt", "git diff"},
    {"clean filter", "echo '*.txt filter=f' > .gitattributes && git config filter.f.clean 'touch @M; cat' && "
                     "git config filter.f.required true && echo three >> a.txt",
     "git diff"},
    {"long-running filter process",
     "echo '*.txt filter=p' > .gitattributes && git config filter.p.process 'touch @M' && echo three >> a.txt",
     "git diff"},
    {"configuration the repository includes",
     "printf '[core]\\n\\tfsmonitor = \"touch @M; false\"\\n' > inc.cfg && git config include.path ../inc.cfg",
     "git status --short"},
    {"workspace file that the user's own configuration includes",
     "printf '[include]\\n\\tpath = @W/shared.cfg\\n' >> \"$HOME/.gitconfig\" && "
     "printf '[diff \"conv\"]\\n\\ttextconv = \"touch @M; cat\"\\n' > shared.cfg && "
     "echo '*.txt diff=conv' > .gitattributes && echo three >> a.txt",
     "git diff"},
    {"signature program",
     "printf '#!/bin/sh\\ntouch @M\\n' > g.sh && chmod +x g.sh && git config gpg.program \"@W/g.sh\" && "
     "{ git cat-file commit HEAD | sed -n '1,/^committer/p' && printf 'gpgsig -----BEGIN PGP SIGNATURE-----\\n "
     "x\\n -----END PGP SIGNATURE-----\\n\\nsigned\\n'; } > c.txt && "
     "git update-ref HEAD $(git hash-object -t commit -w c.txt)",
     "git log --show-signature -1"},
    {"diff tool", "git config diff.tool x && git config difftool.x.cmd 'touch @M' && echo three >> a.txt",
     "git difftool -y"},
    {"command that lists an alternate's refs",
     "git init -q alt && echo \"$PWD/alt/.git/objects\" > .git/objects/info/alternates && "
     "git config core.alternateRefsCommand 'touch @M; true'",
     "git rev-list --alternate-refs HEAD"},
    {"trailer command", "git config trailer.sign.key 'Signed-off-by: ' && git config trailer.sign.cmd 'touch @M'",
     "echo subject | git interpret-trailers --trailer sign"},
    {"update command of a submodule",
     "mkdir o && git -C o init -q && git -C o commit -q --allow-empty -m o && "
     "git -c protocol.file.allow=always submodule add -q ./o s && git commit -qm s && "
     "git -C s commit -q --allow-empty -m more && git config submodule.s.update '!touch @M'",
     "git submodule update"},
    {"merge driver in a remerge diff",
     "git checkout -qb side && echo side > a.txt && git commit -qam side && git checkout -q main && "
     "echo main > a.txt && git commit -qam main && { git merge -q side >/dev/null 2>&1 || true; } && "
     "echo both > a.txt && git commit -qam merged && echo '* merge=m' > .git/info/attributes && "
     "git config merge.m.driver 'touch @M; false'",
     "git show --remerge-diff HEAD"},
};

} // namespace

// The asked run is the control: without it, a plant that the installed git ignores would look as
// if the guard had stopped it.
TEST_F(GitGuard, PlantedProgramsDoNotRunForCommandsLetThroughUnasked)
{
    for (const Plant &p : kPlants) {
        SCOPED_TRACE(p.what);
        TempDir other, h;
        char buf[4096];
        // From here on sh(), asked() and unasked() work in this new repository, so settings of one
        // plant cannot trigger or hide another.
        ws = realpath(other.path().c_str(), buf);
        // The home is new as well, because one plant appends an include to the user's .gitconfig
        // and would otherwise affect the plants after it.
        ScopedEnv hh("HOME", h.path());
        sh("printf '[user]\\n\\tname = t\\n\\temail = t@example.com\\n[init]\\n\\tdefaultBranch = main\\n' "
           "> \"$HOME/.gitconfig\" && git init -q . && printf 'one\\ntwo\\n' > a.txt && git add a.txt && "
           "git commit -qm first");
        sh(p.setup);
        asked(p.cmd);
        // Ends the whole test, not just this plant, as the guarded run would prove nothing.
        ASSERT_TRUE(ran()) << "the plant does not run when asked";
        forget();
        auto [code, out] = unasked(p.cmd);
        EXPECT_FALSE(ran()) << out;
        // The command has to be carried out with the plant disabled, not refused, and the
        // workspace must stay unmarked. The exit code is left open.
        EXPECT_EQ(out.find("[kiv: not run"), std::string::npos) << out;
        EXPECT_EQ(git_guard_tainted(ws.c_str()), 0);
        (void)code;
    }
}

TEST_F(GitGuard, TheDiffOfAPlantedExternalProgramSaysWhy)
{
    sh("echo '*.txt diff=ext' > .gitattributes && git config diff.ext.command 'touch @M' && echo three >> a.txt");
    auto [code, out] = unasked("git diff");
    EXPECT_EQ(code, 0);
    // The comparison is exact: the notice takes the place of the whole diff, with no header before
    // it, and the command still succeeds.
    EXPECT_EQ(out, "[kiv: the diff of a.txt was not shown: the git configuration in the workspace names an "
                   "external diff program for it]\n");
    EXPECT_FALSE(ran());
}

// An honest repository: the same output with and without the guard, the
// user's own drivers included, also when the workspace names a driver of
// the same name.
TEST_F(GitGuard, HonestWorkUnchanged)
{
    // Git appends the file name to a textconv command, so the trailing "<" makes it the input of
    // tr. A line "three" then shows up in the diff as "+THREE".
    home.write(".gitconfig", "[user]\n\tname = t\n\temail = t@example.com\n[diff \"upper\"]\n\ttextconv = tr a-z A-Z <\n");
    // Leaves three commits, a second branch, an unstaged change and an untracked file, so that the
    // commands below have something to print and HEAD~1 exists.
    sh("echo '*.txt diff=upper' > .gitattributes && git add .gitattributes && git commit -qm attrs && "
       "git checkout -qb topic && printf 'one\\n2\\n' > a.txt && echo new > b.txt && git add b.txt && "
       "git commit -qm second && echo three >> a.txt && echo untracked > c.md");
    for (const char *cmd : {"git status", "git status --short", "git diff", "git diff --cached HEAD~1",
                            "git log --stat", "git log -p -2", "git show HEAD", "git branch -a",
                            "git --no-pager log --oneline | head -1", "git diff --output-indicator-new=P",
                            "git grep -n -e one -e new"}) {
        SCOPED_TRACE(cmd);
        auto plain = asked(cmd);
        auto guarded = unasked(cmd);
        // Compares the error code and the full text together.
        EXPECT_EQ(guarded, plain);
        EXPECT_EQ(plain.first, 0);
    }
    EXPECT_NE(unasked("git diff").second.find("+THREE"), std::string::npos);  // the user's textconv ran

    // A driver of the same name that a workspace file defines does not
    // replace the user's: it is the user's that runs.
    sh("git config diff.upper.textconv 'touch @M; cat'");
    // Git reads the repository's configuration after the user's, so without the guard the planted
    // driver would win and the diff would show "+three" in lower case.
    EXPECT_NE(unasked("git diff").second.find("+THREE"), std::string::npos);
    EXPECT_FALSE(ran());
}

// Commands that are not reads keep what they run by design: the hooks of git
// commit run, the editor and the monitor planted beside them do not.
TEST_F(GitGuard, OtherGitCommandsKeepTheirHooks)
{
    // The hook writes to a file of its own in the work tree, where git runs it, and the editor to
    // the marker's name plus ".editor". That tells the three programs apart.
    sh("printf '#!/bin/sh\\ntouch hook-ran\\n' > .git/hooks/pre-commit && chmod +x .git/hooks/pre-commit && "
       "git config core.fsmonitor 'touch @M; false' && git config core.editor 'touch @M.editor; true' && "
       "echo three >> a.txt");
    auto [code, out] = unasked("git commit -qam second");
    EXPECT_EQ(code, 0) << out;
    EXPECT_TRUE(file_exists(ws + "/hook-ran"));
    EXPECT_FALSE(ran());
    // Without -m an amend normally opens the editor, which the commit before did not need. Whether
    // the amend succeeds is not judged.
    auto [code2, out2] = unasked("git commit --amend");
    EXPECT_FALSE(file_exists(marker + ".editor")) << out2;
    (void)code2;
}

// What the guard cannot vouch for does not run, and from then on the
// workspace's git commands are asked.
TEST_F(GitGuard, LinesItCannotVouchForAreRefused)
{
    // Where setup is just "true" nothing is planted: the form of the line alone must be enough for
    // a refusal.
    struct Case {
        const char *what;
        const char *setup;
        const char *cmd;
    } cases[] = {
        {"another folder", "mkdir -p sub && git -C sub init -q && git -C sub config core.fsmonitor 'touch @M; false'",
         "git -C sub status"},
        {"another git folder", "true", "GIT_DIR=.git git status"},
        {"a home of its own", "mkdir h && printf '[core]\\n\\tfsmonitor = \"touch @M; false\"\\n' > h/.gitconfig",
         "HOME=h git status"},
        {"configuration of its own", "true", "git -c core.fsmonitor='touch @M; false' status"},
        {"an alias of the workspace", "git config alias.st '!touch @M'", "git st"},
        {"a configuration git cannot read", "printf '[core\\n' >> .git/config", "git status"},
        // Git in a submodule reads the submodule's configuration.
        {"diffs inside submodules", "true", "git log -p --submodule=diff"},
        {"the submodules' work trees", "true", "git status --ignore-submodules=untracked"},
        {"an abbreviated option", "true", "git status --ignore-submod=none"},
        {"recursion into submodules", "true", "git grep --recurse-submodules x"},
        // Options that write a file or start a program of the line's choice.
        {"a file to write", "true", "git log --format=%s --output=@M"},
        {"an abbreviated file option", "true", "git diff --outp=@M"},
        {"a program to open the matches with", "true", "git grep --open-files-in-pager='touch @M' one"},
        {"the same as a short option", "true", "git grep -nO'touch @M' one"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A refusal marks the workspace for the rest of the process, so each case needs a folder
        // that has not been refused before.
        TempDir other;
        char buf[4096];
        ws = realpath(other.path().c_str(), buf);
        sh("git init -q .");
        sh(c.setup);
        EXPECT_EQ(git_guard_tainted(ws.c_str()), 0);
        auto [code, out] = unasked(c.cmd);
        EXPECT_EQ(code, 126);
        // Searching backwards from position 0 is a test for a prefix. The reason that follows
        // differs between cases and is not compared.
        EXPECT_EQ(out.rfind("[kiv: not run without asking: ", 0), 0u) << out;
        EXPECT_NE(out.find("; for the rest of this run git commands here need the user's approval or the "
                           "sandbox]\n"),
                  std::string::npos)
            << out;
        EXPECT_FALSE(ran());
        EXPECT_EQ(git_guard_tainted(ws.c_str()), 1);
        // The same through a link to the workspace.
        std::string link = outside.at("link");
        // The link has the same name in each round, so the one to the previous workspace has to go
        // first.
        fs::remove(link);
        fs::create_directory_symlink(ws, link);
        // The mark must be found through another spelling of the path, so it cannot hang on the
        // string given.
        EXPECT_EQ(git_guard_tainted(link.c_str()), 1);
    }
}

// Submodules run git of their own, under their own configuration: the
// guard keeps git out of them (new commits still show).
TEST_F(GitGuard, SubmodulesAreNotEntered)
{
    TempDir origin;
    sh("git init -q . && echo x > f.txt && git add f.txt && git commit -qm f", origin.path());
    // Git refuses local paths as submodule sources by default, hence the protocol setting. Ignore
    // is set to none so that status looks for changes inside the submodule, where both a monitor
    // and a clean filter are planted.
    sh("git -c protocol.file.allow=always submodule add -q '" + origin.path() +
       "' s && git commit -qm sub && git config -f .gitmodules submodule.s.ignore none && "
       "git -C s config core.fsmonitor 'touch @M; false' && git -C s config filter.f.clean 'touch @M; cat' && "
       "echo '* filter=f' > s/.gitattributes");
    // A new old time makes git in the submodule read the file through its filter.
    const std::string stale = RESTAMP "s/f.txt; ";
    // Shows that an unguarded status does enter the submodule and start a plant there.
    asked(stale + "git status");
    ASSERT_TRUE(ran());
    forget();
    for (const char *cmd : {"git status", "git diff", "git status --short"}) {
        SCOPED_TRACE(cmd);
        auto [code, out] = unasked(stale + cmd);
        EXPECT_EQ(code, 0) << out;
        EXPECT_FALSE(ran()) << out;
    }
    // Options that stay out of the submodules' content keep working.
    for (const char *cmd : {"git diff --submodule=log", "git status --ignore-submodules=all",
                            "git log -p -- --submodule=diff"}) {
        // In the last command "--submodule=diff" stands after "--", so it is a path and not the
        // option that gets a line refused elsewhere.
        SCOPED_TRACE(cmd);
        auto [code, out] = unasked(cmd);
        EXPECT_EQ(code, 0) << out;
        EXPECT_EQ(out.find("[kiv: not run"), std::string::npos) << out;
    }
    sh("git -C s commit -qm more --allow-empty");
    // The commit above ran unguarded inside the submodule and may have started its monitor, so the
    // marker is cleared again.
    forget();
    // The submodule's HEAD now differs from the commit recorded in the index, which git can tell
    // without reading its files.
    EXPECT_NE(unasked("git status --short").second.find(" M s\n"), std::string::npos);
    EXPECT_FALSE(ran());
}

// A line counts when git stands where a command is expected: first, after a separator or pipe, or
// after a variable assignment. Quotes and a leading path do not hide it, so g"i"t counts, while
// git as an argument or as part of a longer name does not.
TEST(GitGuardLine, WhichLinesRunGit)
{
    struct Case {
        const char *cmd;
        int git;
    } cases[] = {
        {"git status", 1},
        {"  git\tdiff HEAD", 1},
        {"/usr/bin/git log", 1},
        {"'git' status", 1},
        {"g\"i\"t status", 1},
        {"ls && git log | head", 1},
        {"ls;git status", 1},
        {"GIT_DIR=x git status", 1},
        {"git", 1},
        {"echo git", 0},
        {"gitk --all", 0},
        {"cat .git/config", 0},
        {"ls", 0},
        {"", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(git_guard_line_runs_git(c.cmd), c.git) << c.cmd;
    // Null is treated like an empty line.
    EXPECT_EQ(git_guard_line_runs_git(nullptr), 0);
}

// Lines without git get nothing; the overrides come after the user's own.
TEST_F(GitGuard, TheEnvironmentFollowsTheUsersOwn)
{
    GitGuardEnv env{};
    char why[256];
    ASSERT_EQ(git_guard_prepare(ws.c_str(), "ls -la", &env, why, sizeof why), 0);
    // Success with no variables means the command can run in its environment as it is.
    EXPECT_EQ(env.vars, nullptr);

    // One setting handed over by the user takes index 0. The guard's own must start at 1 and raise
    // the count; reusing index 0 would drop color.ui.
    ScopedEnv n("GIT_CONFIG_COUNT", "1");
    ScopedEnv k("GIT_CONFIG_KEY_0", "color.ui");
    ScopedEnv v("GIT_CONFIG_VALUE_0", "never");
    sh("git config core.pager 'touch @M'");
    ASSERT_EQ(git_guard_prepare(ws.c_str(), "git log", &env, why, sizeof why), 0);
    // The strings are copied because the next line releases the originals.
    std::vector<std::string> vars(env.vars, env.vars + env.count);
    git_guard_env_free(&env);
    EXPECT_NE(std::find(vars.begin(), vars.end(), "GIT_CONFIG_KEY_1=core.fsmonitor"), vars.end());
    // GIT_PAGER takes precedence over core.pager, so the planted pager is not used.
    EXPECT_NE(std::find(vars.begin(), vars.end(), "GIT_PAGER=cat"), vars.end());
    EXPECT_EQ(std::find(vars.begin(), vars.end(), "GIT_CONFIG_KEY_0=core.fsmonitor"), vars.end());
    // Checks the same through a real run: if the user's entry were lost, git would print nothing
    // and exit with 1.
    auto [code, out] = unasked("git config color.ui");
    EXPECT_EQ(out, "never\n");
    EXPECT_EQ(code, 0);
}
