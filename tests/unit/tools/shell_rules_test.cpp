/*
 * Checks the code that judges whether a shell line only reads, and which prefix to offer as a rule
 * for it. One table drives two tests: the first compares both answers with the expected ones, the
 * second runs the rows with a known effect in busybox sh, inside a fresh git folder, and compares
 * snapshots from before and after. A wrong "read-only" in those rows thus shows up against real
 * behaviour and not just against the table. The other tests cover length limits, small buffers and
 * parameters in double quotes. The machine needs busybox and git.
 */
#include "tools/shell_rules.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// What the line does when busybox sh runs it in the fixture folder:
// kUnknown (not run or depends on tools not installed), kKeeps (the folder
// stays as it was), kWrites (something in it changes).
enum Effect { kUnknown, kKeeps, kWrites };

// One command line with the expected answers; an empty prefix means that none is offered.
// read_only and effect are separate on purpose: a harmless line may still be refused, as with "wc
// -l a.txt | sort", which has read_only 0 and kKeeps. The reverse, read_only 1 with kWrites, is an
// error that the last check of AnswersMatchWhatTheShellDoes catches.
struct Case {
    const char *cmd;
    int read_only;
    const char *prefix;
    Effect effect;
};

// A new row needs an effect that holds in the folder from make_fixture(), or kUnknown if it cannot
// be tried there. The prefix is raw text from the line, so "git  commit" keeps both spaces. It is
// left empty where a rule would cover too much, as for sudo, env, rm or "python3 -c". The two
// answers are independent: "ls|wc" is read-only but offers no prefix, while "make test" offers one
// and is not read-only.
const Case kCases[] = {
    // plain commands, pipes and lists
    {"ls -la", 1, "ls", kKeeps},
    {"  ls   -l", 1, "ls", kKeeps},
    {"ls -la && git log --oneline | head -20", 1, "ls", kKeeps},
    {"ls ; pwd", 1, "ls", kKeeps},
    {"ls;;pwd", 1, "", kKeeps},
    {"; ls", 1, "", kUnknown},
    {"ls ; ", 1, "ls", kKeeps},
    {"ls || echo none", 1, "ls", kKeeps},
    {"ls|wc", 1, "", kKeeps},
    {"which git && git status", 1, "which", kKeeps},
    {"wc -l a.txt | sort", 0, "wc", kKeeps},
    {"| ls", 0, "", kUnknown},
    {"&& ls", 0, "", kUnknown},
    {"ls |", 0, "ls", kUnknown},
    {"ls && ", 0, "ls", kUnknown},
    {"ls &", 0, "ls", kUnknown},
    {"ls; rm -rf x", 0, "", kWrites},
    {"", 0, "", kUnknown},
    {"   ", 0, "", kUnknown},
    {"true", 1, "true", kKeeps},
    // quoting and escapes
    {"cat 'a b'", 1, "cat", kKeeps},
    {"ls 'a'\"b\"c", 1, "ls", kKeeps},
    {"echo \"a\\\"b\"", 1, "echo", kKeeps},
    {"echo \\", 1, "echo", kKeeps},
    {"echo a#b", 1, "echo", kKeeps},
    {"ls # list; rm x", 1, "ls", kKeeps},
    {"cat 'unterminated", 0, "cat", kUnknown},
    {"echo \"open", 0, "echo", kUnknown},
    // redirections
    {"ls 2>/dev/null", 1, "ls", kKeeps},
    {"grep -r x . 2>&1 | head", 1, "grep", kKeeps},
    {"ls -la > /dev/null 2>&1", 1, "ls", kKeeps},
    {"echo hi >&2", 1, "echo", kKeeps},
    {"ls &>/dev/null", 1, "ls", kKeeps},
    {"cat < in.txt", 1, "cat", kKeeps},
    {"git status 2>/dev/null | head -5", 1, "git status", kKeeps},
    {"ls > out.txt", 0, "ls", kWrites},
    {"echo hi>x", 0, "echo", kWrites},
    {"echo hi 10>x", 0, "echo", kWrites},
    {"echo hi 1>x", 0, "echo", kWrites},
    {"echo hi &>x", 0, "echo", kWrites},
    {"echo hi >x 2>&1", 0, "echo", kWrites},
    {"ls >>log", 0, "ls", kWrites},
    {"ls >| f", 0, "ls", kWrites},
    {"cat <>new", 0, "cat", kWrites},
    {"echo hi >/dev/nullx", 0, "echo", kUnknown},
    {"echo hi 2>&3", 0, "echo", kUnknown},
    {"cat <<EOF", 0, "cat", kUnknown},
    {"cat <(ls)", 0, "cat", kUnknown},
    // substitutions and expansions
    {"echo $(whoami)", 0, "echo", kKeeps},
    {"echo \"$(touch made)\"", 0, "echo", kWrites},
    {"echo `touch made`", 0, "echo", kWrites},
    {"echo '$(id)'", 0, "echo", kKeeps},
    {"echo \"$HOME\"", 0, "echo", kKeeps},
    {"echo \"$1$@\"", 0, "echo", kKeeps},
    {"echo \"a$ b$\"", 1, "echo", kKeeps},
    {"echo $HOME", 0, "echo", kKeeps},
    {"echo $", 1, "echo", kKeeps},
    {"find . ${U:--delete}", 0, "", kWrites},
    {"find . $'-\\x64elete'", 0, "", kWrites},
    {"find . \"${U:--delete}\"", 0, "", kWrites},
    {"X=1 ls", 0, "X=1", kKeeps},
    {"(ls)", 0, "", kKeeps},
    {"{ ls; }", 0, "", kKeeps},
    {"ls\nrm x", 0, "", kUnknown},
    // globs
    {"ls *", 0, "ls", kKeeps},
    {"cat a?.txt", 0, "cat", kKeeps},
    {"ls [ab]", 0, "ls", kKeeps},
    {"ls \\*", 1, "ls", kKeeps},
    {"cat \"*\"", 1, "cat", kKeeps},
    {"find . -name '*.c'", 1, "", kKeeps},
    {"find . -name *.c", 0, "", kKeeps},
    // find
    {"find . -type f -print", 1, "", kKeeps},
    {"find . -name x -delete", 0, "", kWrites},
    {"find . -del\\ete", 0, "", kWrites},
    {"find . -type f -exec rm '{}' ';'", 0, "", kWrites},
    {"find . -fprint list", 0, "", kWrites},
    // option clusters: tree and file
    {"tree -L 2 -d", 1, "tree", kUnknown},
    {"tree -R", 0, "tree", kUnknown},
    {"tree -o F", 0, "tree", kUnknown},
    {"tree -aoF", 0, "tree", kUnknown},
    {"tree -aR", 0, "tree", kUnknown},
    {"file -b README", 1, "file", kKeeps},
    {"file -C", 0, "file", kWrites},
    {"file -bC", 0, "file", kWrites},
    {"file --compi", 0, "file", kWrites},
    {"file --compile", 0, "file", kWrites},
    // git
    {"git status --short", 1, "git status", kKeeps},
    {"git --no-pager log -5", 1, "", kKeeps},
    {"git diff HEAD -- a.txt", 1, "git diff", kKeeps},
    {"git show --stat HEAD", 1, "git show", kKeeps},
    {"git log --output=x", 0, "git log", kWrites},
    {"git diff --ext-diff", 0, "git diff", kUnknown},
    {"git show --textconv HEAD", 0, "git show", kUnknown},
    // git in the submodules runs under their own configuration
    {"git diff --submodule=diff", 0, "git diff", kUnknown},
    {"git log -p --submodule=log", 1, "git log", kUnknown},
    {"git status --ignore-submodules=none", 0, "git status", kUnknown},
    {"git status --ignore-=untracked", 0, "git status", kUnknown},
    {"git status --ignore-submodules=dirty", 1, "git status", kUnknown},
    {"git status --ignore-submodules", 1, "git status", kUnknown},
    {"git diff --ignore-space-change", 1, "git diff", kUnknown},
    {"git -C sub status", 0, "", kUnknown},
    {"git push", 0, "git push", kUnknown},
    {"git", 0, "", kKeeps},
    {"git --version", 0, "", kKeeps},
    {"git  commit -m x", 0, "git  commit", kUnknown},
    {"git branch", 1, "git branch", kKeeps},
    {"git branch -a", 1, "git branch", kKeeps},
    {"git branch --list 'ma*'", 1, "git branch", kKeeps},
    {"git branch --contains HEAD", 1, "git branch", kKeeps},
    {"git branch --sort=-committerdate -v", 1, "git branch", kKeeps},
    {"git branch topic", 0, "git branch", kWrites},
    {"git branch -v topic", 0, "git branch", kWrites},
    {"git branch -d old", 0, "git branch", kWrites},
    {"git branch -av", 0, "git branch", kKeeps},
    // commands that are not read-only, and the prefixes offered for them
    {"sed -n 1,2p a.txt", 0, "sed", kKeeps},
    {"sed -i s/a/b/ a.txt", 0, "sed", kWrites},
    {"rg --pre cat x", 0, "rg", kUnknown},
    {"rg --hostname-bin=./x y", 0, "rg", kUnknown},
    {"rg -n foo src", 1, "rg", kUnknown},
    {"stat -c %s a.txt", 1, "stat", kKeeps},
    {"du -sh .", 1, "du", kKeeps},
    {"make test", 0, "make", kUnknown},
    {"rm -rf build", 0, "", kKeeps},
    {"sudo ls", 0, "", kUnknown},
    {"command rm -rf build", 0, "", kUnknown},
    {"builtin cd /", 0, "", kUnknown},
    {"source ./env.sh", 0, "", kUnknown},
    {". ./env.sh", 0, "", kUnknown},
    {"watch -n1 make", 0, "", kUnknown},
    {"setsid make", 0, "", kUnknown},
    {"stdbuf -oL make", 0, "", kUnknown},
    {"flock /tmp/l make", 0, "", kUnknown},
    {"/usr/bin/sudo ls", 0, "", kUnknown},
    {"/bin/rm -f a.txt", 0, "", kWrites},
    {"npm run build", 0, "npm run", kUnknown},
    {"npm -v", 0, "", kUnknown},
    {"/usr/bin/git push", 0, "/usr/bin/git push", kUnknown},
    {"python3 -c 'print(1)'", 0, "", kUnknown},
    {"python3 script.py", 0, "python3 script.py", kUnknown},
    {"env rm x", 0, "", kWrites},
};

TEST(ShellRules, TableOfCommandLines)
{
    // Guards against the table shrinking unnoticed, since the loop below would pass on an empty
    // one.
    EXPECT_GE(sizeof kCases / sizeof kCases[0], 60u);
    for (const Case &c : kCases) {
        EXPECT_EQ(perm_command_is_read_only(c.cmd), c.read_only) << "read-only: [" << c.cmd << "]";
        // Starts with other text, so a row that expects an empty prefix passes only if the
        // function really writes one.
        char prefix[128] = "junk";
        perm_command_prefix(c.cmd, prefix, sizeof prefix);
        EXPECT_STREQ(prefix, c.prefix) << "prefix: [" << c.cmd << "]";
    }
}

TEST(ShellRules, WordAndCommandLimits)
{
    // A word of 255 bytes is accepted and one of 256 is not. Past a limit the answer is 0, so
    // nothing is approved on the strength of a part of the line.
    std::string word(255, 'a');
    EXPECT_EQ(perm_command_is_read_only(("echo " + word).c_str()), 1);
    EXPECT_EQ(perm_command_is_read_only(("echo " + word + "a").c_str()), 0);
    std::string cmd = "echo";
    // "echo" and 63 arguments make 64 words, the largest number accepted.
    for (int i = 0; i < 63; i++) cmd += " w";
    EXPECT_EQ(perm_command_is_read_only(cmd.c_str()), 1);   // 64 words
    EXPECT_EQ(perm_command_is_read_only((cmd + " w").c_str()), 0);
    EXPECT_EQ(perm_command_is_read_only(nullptr), 0);
}

TEST(ShellRules, PrefixIsCutToTheBuffer)
{
    // For python3 the prefix takes in the script name, which makes 8 + 200 = 208 bytes. The buffer
    // of 128 keeps 127 of them and the terminator.
    std::string cmd = "python3 " + std::string(200, 's') + " arg";
    char out[128];
    perm_command_prefix(cmd.c_str(), out, sizeof out);
    EXPECT_EQ(strlen(out), 127u);
    EXPECT_EQ(std::string(out), cmd.substr(0, 127));
    // Five bytes hold four characters: "make" just fits, and "cargo" loses its last letter.
    char small[5];
    perm_command_prefix("make test", small, sizeof small);
    EXPECT_STREQ(small, "make");
    perm_command_prefix("cargo build", small, sizeof small);
    EXPECT_STREQ(small, "carg");
}

// Every file below root with its bytes; the git index is left out, since git
// may refresh it on a read.
std::map<std::string, std::string> snapshot(const std::string &root)
{
    // Two snapshots differ if an entry appears, disappears, changes its kind or, for a file, its
    // bytes. Times and modes are not recorded, so a line that changes only those counts as keeping
    // the folder.
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = fs::relative(it->path(), root).string();
        if (rel == ".git/index" || rel.ends_with(".lock")) continue;
        // The link test comes first, because is_directory() follows links and would report a
        // linked folder as a real one.
        if (it->is_symlink()) out[rel] = "link";
        else if (it->is_directory()) out[rel] = "dir";
        else out[rel] = kivtest::read_file(it->path().string());
    }
    return out;
}

// Runs the line in a child process and returns the raw status from waitpid, not the exit code.
// There is no time limit, so a table row with a known effect must end by itself.
int run_in(const std::string &dir, const std::string &cmd)
{
    pid_t pid = fork();
    if (pid == 0) {
        // Input from /dev/null gives a command that reads standard input an immediate end of file
        // instead of a wait. Output is dropped, so it does not mix with the test report.
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        if (chdir(dir.c_str()) != 0) _exit(99);
        execlp("busybox", "busybox", "sh", "-c", cmd.c_str(), (char *)nullptr);
        // Reached only if busybox could not be started. _exit skips the exit handlers and buffered
        // output the child copied from the test program, which would otherwise run or print twice.
        // Without busybox the rows marked kWrites fail, as nothing changes.
        _exit(98);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

// The files match what the table mentions: a1.txt for "a?.txt", x for "find . -name x -delete",
// in.txt for the input redirection and the branch old for "git branch -d old". Dropping one can
// turn an expected write into no change. A failed ASSERT here leaves only this function, not the
// test that called it.
void make_fixture(const kivtest::TempDir &dir)
{
    dir.write("a.txt", "alpha\n");
    dir.write("a1.txt", "one\n");
    dir.write("README", "hello\n");
    dir.write("in.txt", "input\n");
    dir.write("x", "x\n");
    dir.write("sub/c.txt", "sea\n");
    std::string q = "cd '" + dir.path() + "' && git init -q . && git add -A && "
                    "git -c user.email=t@t -c user.name=t commit -qm one && git branch old";
    ASSERT_EQ(std::system(q.c_str()), 0);
}

// The reader's answers hold for what busybox sh really does: every line it
// passes leaves the folder as it was, and the lines known to write really do.
TEST(ShellRules, AnswersMatchWhatTheShellDoes)
{
    for (const Case &c : kCases) {
        // These rows are checked by the table test alone.
        if (c.effect == kUnknown) continue;
        // A new folder for each row, so that what one line deletes or creates cannot affect the
        // next.
        kivtest::TempDir dir;
        make_fixture(dir);
        // Must be taken after the fixture is built, or its own files would count as changes.
        auto before = snapshot(dir.path());
        run_in(dir.path(), c.cmd);
        bool changed = snapshot(dir.path()) != before;
        if (c.effect == kWrites) {
            EXPECT_TRUE(changed) << "expected a write: [" << c.cmd << "]";
        } else {
            EXPECT_FALSE(changed) << "expected no change: [" << c.cmd << "]";
        }
        // Together with the check above, this means that each line tried here and called read-only
        // was seen to leave the folder alone.
        if (c.read_only) {
            EXPECT_EQ(c.effect, kKeeps) << c.cmd;
        }
    }
}

// A parameter inside double quotes stays one word, but its text comes from
// the environment, not from the line: the reader cannot check it.
TEST(ShellRules, QuotedParametersAreTextTheLineDoesNotShow)
{
    // Has to be set before run_in() forks, because the shell gets its environment from this
    // process.
    kivtest::ScopedEnv action("KIV_TEST_FIND_ACTION", "-delete");
    const char *cmd = "find . -name x \"$KIV_TEST_FIND_ACTION\"";
    EXPECT_EQ(perm_command_is_read_only(cmd), 0);
    kivtest::TempDir dir;
    make_fixture(dir);
    run_in(dir.path(), cmd);
    // The quoted parameter becomes the single word -delete, which find takes as an action. This
    // shows that the 0 expected above is needed and not merely cautious.
    EXPECT_FALSE(fs::exists(dir.at("x"))) << "the shell does delete";
}

} // namespace
