/*
 * Checks how API keys are saved, looked up, resolved and typed in, with one text file of
 * name=value lines as the store. ConfigHome points the configuration folder at a temporary one,
 * and the tests compare return values with the file's bytes, type and modes. Where a test needs
 * other user rights or several savers at once, it works in child processes. The prompt test swaps
 * standard input for a pipe, which affects the whole process until it is put back.
 */
#include "engine/credentials.h"

#include "config_home.h"

#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string lookup(const char *provider)
{
    char key[512];
    if (cred_lookup(provider, key, sizeof key) != 0)
        return "<none>";
    return key;
}

int count_entries(const std::string &dir)
{
    int n = 0;
    DIR *d = opendir(dir.c_str());
    while (d && readdir(d))
        n++;
    if (d)
        closedir(d);
    // readdir also returns "." and "..", so four entries read mean two files. A folder that cannot
    // be opened gives -2.
    return n - 2;
}

TEST(Credentials, LookupRules)
{
    ConfigHome home;
    EXPECT_EQ(lookup("deepseek"), "<none>");   // no file
    home.write("credentials", "deepseek.api_key=\n"
                              "deepseek.api_key=sk-ds \t\r\n"
                              "deepseek.api_key=sk-later\n"
                              "openai.api_key=sk-oa\n"
                              "x.api_key=sk-x");   // no final newline
    EXPECT_EQ(lookup("deepseek"), "sk-ds");          // the first filled line, blanks and CR cut
    EXPECT_EQ(lookup("openai"), "sk-oa");
    EXPECT_EQ(lookup("x"), "sk-x");
    EXPECT_EQ(lookup("minimax"), "<none>");
    // The provider name must match whole; the beginning of "deepseek" is not enough.
    EXPECT_EQ(lookup("deep"), "<none>");
    char key[8];
    EXPECT_EQ(cred_lookup("", key, sizeof key), -1);
    // One byte has room for the terminator only.
    EXPECT_EQ(cred_lookup("openai", key, 1), -1);
    // "sk-ds" needs 6 bytes with its terminator, and a lookup fails rather than return part of a
    // key.
    EXPECT_EQ(cred_lookup("deepseek", key, 4), -1);   // does not fit

    // A legacy key without a base belongs to minimax only.
    home.write("credentials", "api_key=sk-old\nopenai.api_key=sk-oa\n");
    EXPECT_EQ(lookup("minimax"), "sk-old");
    EXPECT_EQ(lookup("deepseek"), "<none>");
    EXPECT_EQ(lookup("openai"), "sk-oa");
    // With a base it belongs to the provider of that base, trailing slashes aside.
    home.write("credentials", "api_key=sk-first\napi_base=https://api.deepseek.com/v1//\napi_key=sk-old\n");
    // Of two keys without a provider name the later one counts, while among lines with a name the
    // first filled one does.
    EXPECT_EQ(lookup("deepseek"), "sk-old");
    EXPECT_EQ(lookup("minimax"), "<none>");
    EXPECT_EQ(lookup("unknown-provider"), "<none>");
}

TEST(Credentials, SaveReplacesOnlyThisProvider)
{
    ConfigHome home;
    home.write("credentials", "openai.api_key=sk-1\napi_key=legacy\ndeepseek.api_key=sk-ds\n"
                              "openai.api_key=sk-2\napi_base=https://x/v1\n");
    // Both old openai lines go, the other lines keep their order, and the new line is added at the
    // end.
    ASSERT_EQ(cred_save("openai", "sk-new"), 0);
    EXPECT_EQ(kivtest::read_file(home.at("credentials")),
              "api_key=legacy\ndeepseek.api_key=sk-ds\napi_base=https://x/v1\nopenai.api_key=sk-new\n");
    EXPECT_EQ(lookup("openai"), "sk-new");

    // A line break in a key would split it into two lines of the file, so such a key is refused
    // like an empty one.
    for (auto [p, k] : {std::pair{"", "k"}, {"openai", ""}, {"openai", "a\nb"}})
        EXPECT_EQ(cred_save(p, k), -1) << p << "/" << k;
    EXPECT_EQ(cred_save(nullptr, "k"), -1);
    EXPECT_EQ(cred_save("openai", nullptr), -1);
    EXPECT_EQ(lookup("openai"), "sk-new");
}

TEST(Credentials, PrivateFileInAPrivateFolder)
{
    ConfigHome home;
    ASSERT_EQ(cred_save("deepseek", "sk-1"), 0);
    struct stat st;
    ASSERT_EQ(stat(home.dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // lstat looks at the name itself, so a symlink would show up here and not be followed to its
    // target.
    ASSERT_EQ(lstat(home.at("credentials").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(kivtest::read_file(home.at("credentials")), "deepseek.api_key=sk-1\n");
    EXPECT_EQ(count_entries(home.dir()), 2);   // credentials and its lock, no temporary file

    // An old file with loose modes is replaced by a private one.
    chmod(home.at("credentials").c_str(), 0644);
    ASSERT_EQ(cred_save("openai", "sk-2"), 0);
    ASSERT_EQ(stat(home.at("credentials").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A symlink planted as the credentials file is replaced, never written through.
    std::string target = home.tmp.write("elsewhere", "untouched");
    // symlink fails if the name already exists, so the saved file has to go first.
    unlink(home.at("credentials").c_str());
    ASSERT_EQ(symlink(target.c_str(), home.at("credentials").c_str()), 0);
    ASSERT_EQ(cred_save("openai", "sk-3"), 0);
    EXPECT_EQ(kivtest::read_file(target), "untouched");
    ASSERT_EQ(lstat(home.at("credentials").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(Credentials, FailedSaveKeepsTheOldFile)
{
    ConfigHome home;
    ASSERT_EQ(cred_save("openai", "sk-1"), 0);
    // The configuration folder path blocked by a file: nothing can be written.
    home.set("XDG_CONFIG_HOME", home.tmp.write("plainfile", "x"));
    // The save would need the folder plainfile/kiv-agent, which cannot be made below a regular
    // file.
    EXPECT_EQ(cred_save("openai", "sk-2"), -1);
    // Points back to the first folder, where the key from the first save must still be found.
    home.set("XDG_CONFIG_HOME", home.tmp.path());
    EXPECT_EQ(lookup("openai"), "sk-1");
}

// Removes a flat folder and its files.
void remove_flat(const std::string &dir)
{
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                unlink((dir + "/" + e->d_name).c_str());
        closedir(d);
    }
    // rmdir removes only an empty folder, so the entries have to be unlinked first.
    rmdir(dir.c_str());
}

// A saved file that exists but cannot be read (or not wholly) is never
// replaced by one holding only the new key: the other keys would be lost.
TEST(Credentials, SaveNeverDropsKeysItCouldNotRead)
{
    // Runs in a child because giving up root cannot be undone and the changed environment must not
    // reach other tests. The group is changed before the user, since without root setgid would be
    // refused.
    std::string out = kivtest::in_child([]() -> std::string {
        // File modes do not bind root: run as nobody.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            return "skip";
        // Created after the change of user, so the folder belongs to the user that does the
        // saving.
        char tmpl[] = "/tmp/kiv-cred-XXXXXX";
        if (!mkdtemp(tmpl))
            return "no temporary folder";
        std::string root = tmpl, cfg = root + "/kiv-agent", file = cfg + "/credentials";
        setenv("XDG_CONFIG_HOME", tmpl, 1);
        std::string res;
        if (cred_save("openai", "sk-oa") != 0) {
            res = "first save failed";
        } else {
            // The file becomes unreadable while its folder stays writable, so replacing it would
            // still be possible. That is the case in which a save could lose the openai key.
            chmod(file.c_str(), 0);
            res += std::to_string(cred_save("deepseek", "sk-ds")) + "|";
            chmod(file.c_str(), 0600);
            res += kivtest::read_file(file) + "|";
            // Larger than what a save reads: refused as well.
            std::string big = "openai.api_key=sk-oa\n" + std::string(1 << 20, '#') + "\nminimax.api_key=sk-mm\n";
            // The filler alone is 1048576 bytes and the minimax key comes after it, so a save
            // working from a partial read would drop that key.
            FILE *f = fopen(file.c_str(), "w");
            fwrite(big.data(), 1, big.size(), f);
            fclose(f);
            res += std::to_string(cred_save("deepseek", "sk-ds")) + "|";
            res += kivtest::read_file(file) == big ? "kept" : "changed";
        }
        remove_flat(cfg);
        rmdir(root.c_str());
        return res;
    });
    if (out == "skip")
        GTEST_SKIP() << "cannot drop root privileges";
    // The four parts are the refused save, the untouched file with its line break, the second
    // refused save and the comparison with the large file.
    EXPECT_EQ(out, "-1|openai.api_key=sk-oa\n|-1|kept");
}

TEST(Credentials, ConcurrentSaversKeepEveryKey)
{
    ConfigHome home;
    const int procs = 6;
    EXPECT_TRUE(run_in_processes(procs, [](int p) {
        int bad = 0;
        // Each process rewrites only its own provider, so a key missing at the end means that one
        // saver overwrote another's change.
        for (int i = 0; i < 10; i++) {
            std::string prov = "p" + std::to_string(p), key = "k" + std::to_string(p) + "-" + std::to_string(i);
            bad |= cred_save(prov.c_str(), key.c_str()) != 0;
        }
        return bad;
    }));
    // The last round has i = 9, so p3 must end with k3-9.
    for (int p = 0; p < procs; p++)
        EXPECT_EQ(lookup(("p" + std::to_string(p)).c_str()), "k" + std::to_string(p) + "-9");
    std::string text = kivtest::read_file(home.at("credentials"));
    // Sixty saves leave six lines, as each replaces the earlier line of its provider.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), procs);
}

TEST(Credentials, ResolveSavedBeforeEnvironment)
{
    ConfigHome home;
    char key[64];
    // Starts as non-null, so the check below shows that a failed call sets it to null.
    const char *source = "x";
    EXPECT_EQ(cred_resolve_key("deepseek", key, sizeof key, &source), -1);
    EXPECT_STREQ(key, "");
    EXPECT_EQ(source, nullptr);
    home.set("DEEPSEEK_API_KEY", "sk-env");
    ASSERT_EQ(cred_resolve_key("deepseek", key, sizeof key, &source), 0);
    EXPECT_STREQ(key, "sk-env");
    EXPECT_STREQ(source, "DEEPSEEK_API_KEY");
    // The variable is still set here, so this shows that a saved key wins over it.
    ASSERT_EQ(cred_save("deepseek", "sk-saved"), 0);
    ASSERT_EQ(cred_resolve_key("deepseek", key, sizeof key, &source), 0);
    EXPECT_STREQ(key, "sk-saved");
    EXPECT_STREQ(source, "saved");
    home.set("DEEPSEEK_API_KEY", "");
    EXPECT_EQ(cred_resolve_key("openai", key, sizeof key, &source), -1);   // empty variable: none
    EXPECT_EQ(cred_resolve_key("nosuch", key, sizeof key, &source), -1);
}

// Runs cred_prompt_key with standard input fed from a pipe.
int prompt_from(const std::string &input, char *buf, size_t size)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -99;
    // All input is written before anyone reads, so it must fit into the pipe's buffer or the write
    // would block.
    if (write(fds[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
        return -99;
    // Closing the write end lets the reader see the end of input, which the cases without a line
    // break rely on.
    close(fds[1]);
    int saved = dup(0);
    dup2(fds[0], 0);
    close(fds[0]);
    int rc = cred_prompt_key("deepseek", buf, size);
    // Standard input is restored before returning, so the next case starts from the original one.
    dup2(saved, 0);
    close(saved);
    return rc;
}

TEST(Credentials, PromptReadsOneLine)
{
    struct {
        const char *input;
        int rc;
        const char *key;
    } cases[] = {
        {"sk-123\r\n", 0, "sk-123"}, {"sk-abc  \t\nnext\n", 0, "sk-abc"}, {"sk-eof", 0, "sk-eof"},
        {"\n", -1, ""},              {"   \r\n", -1, ""},                  {"", -1, ""},
    };
    for (auto &c : cases) {
        char buf[64];
        // Filled with a visible byte, so an empty result in the failing cases must have been
        // written by the call.
        memset(buf, 'z', sizeof buf);
        EXPECT_EQ(prompt_from(c.input, buf, sizeof buf), c.rc) << c.input;
        EXPECT_STREQ(buf, c.key) << c.input;
    }
    char small[4];
    EXPECT_EQ(prompt_from("toolong\n", small, sizeof small), -1);   // never a cut key
    EXPECT_EQ(prompt_from("k\n", small, 1), -1);
}

} // namespace
