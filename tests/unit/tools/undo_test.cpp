#include "tools/undo.h"

#include <filesystem>
#include <map>
#include <string>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "foundation/safe_files.h"
#include "test_support.h"

namespace fs = std::filesystem;
using kivtest::read_file;
using kivtest::TempDir;

namespace {

std::string restore(const TempDir &ws, const char *session, int *rc)
{
    char report[4096];
    *rc = undo_restore_last(ws.path().c_str(), session, report, sizeof report);
    return report;
}

// The bytes of every file below root (".agent" left out).
std::map<std::string, std::string> files_of(const std::string &root)
{
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = fs::relative(it->path(), root).string();
        if (rel.starts_with(".agent")) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file()) out[rel] = read_file(it->path().string());
    }
    return out;
}

// The MANIFEST's entry lines, without the backup hashes and the keyed hash.
std::string entries_of(const std::string &path)
{
    std::string text = read_file(path), out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl - pos + 1);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        if (!line.empty() && isdigit(static_cast<unsigned char>(line[0])))
            out += line;
    }
    return out;
}

// Every test has a configuration folder of its own, so that the undo key is
// made there.
class Undo : public ::testing::Test {
  protected:
    TempDir config;
    kivtest::ScopedEnv xdg{"XDG_CONFIG_HOME", config.path()};
};

// Snapshot, then change, as a write tool behind the gate would.
void snap(const TempDir &ws, const std::string &path, const char *step = "t1", const char *session = "s")
{
    ASSERT_EQ(undo_snapshot_file(ws.path().c_str(), session, step, path.c_str()), 0) << path;
}

TEST_F(Undo, OneTurnOfEveryKindOfChangeComesBackExactly)
{
    TempDir ws;
    std::string binary = kivtest::bytes({0, 1, 2, 0xff, '\r', '\n'});
    ws.write("a.txt", "original a\n");
    ws.write("keep.txt", "untouched\n");
    ws.write("doomed.txt", "delete me\n");
    ws.write("from.txt", "moving\n");
    ws.write("src/one.c", "int one;\n");
    ws.write("src/two.c", binary);
    ws.write("empty", "");
    auto before = files_of(ws.path());

    // The same file under three spellings, written three times.
    snap(ws, "a.txt");
    ws.write("a.txt", "first write\n");
    snap(ws, "./a.txt");
    ws.write("a.txt", "second write\n");
    snap(ws, ws.at("a.txt"));
    ws.write("a.txt", "third write\n");
    // create, in a folder that does not exist yet
    snap(ws, "new/deep/file.txt");
    ws.write("new/deep/file.txt", "created\n");
    // delete
    snap(ws, "doomed.txt");
    fs::remove(ws.at("doomed.txt"));
    // move
    snap(ws, "from.txt");
    snap(ws, "to.txt");
    fs::rename(ws.at("from.txt"), ws.at("to.txt"));
    // a patch touching three files
    snap(ws, "src/one.c");
    snap(ws, "src//two.c");
    snap(ws, "empty");
    ws.write("src/one.c", "int one = 1;\n");
    ws.write("src/two.c", "text now\n");
    ws.write("empty", "filled\n");

    EXPECT_EQ(entries_of(ws.at(".agent/undo/s/t1/MANIFEST")),
              "0\tfile\ta.txt\n"
              "1\tabsent\tnew/deep/file.txt\n"
              "2\tfile\tdoomed.txt\n"
              "3\tfile\tfrom.txt\n"
              "4\tabsent\tto.txt\n"
              "5\tfile\tsrc/one.c\n"
              "6\tfile\tsrc/two.c\n"
              "7\tfile\tempty\n");
    EXPECT_EQ(undo_count(ws.path().c_str(), "s"), 1);

    int rc = 0;
    std::string report = restore(ws, "s", &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(report,
              "restored empty\n"
              "restored src/two.c\n"
              "restored src/one.c\n"
              "removed to.txt (did not exist before)\n"
              "restored from.txt\n"
              "restored doomed.txt\n"
              "removed new/deep/file.txt (did not exist before)\n"
              "restored a.txt\n");
    auto after = files_of(ws.path());
    EXPECT_EQ(after, before);
    EXPECT_EQ(after["src/two.c"], binary);
    EXPECT_EQ(undo_count(ws.path().c_str(), "s"), 0);
    EXPECT_FALSE(fs::exists(ws.at(".agent/undo/s/t1")));
}

TEST_F(Undo, NewestStepFirstAndSessionsApart)
{
    TempDir ws;
    ws.write("f.txt", "v0");
    snap(ws, "f.txt", "20240101-0001");
    ws.write("f.txt", "v1");
    snap(ws, "f.txt", "20240101-0002");
    ws.write("f.txt", "v2");
    snap(ws, "f.txt", "20240101-0001", "other");   // another session's step
    ASSERT_EQ(undo_count(ws.path().c_str(), "s"), 2);

    int rc = 0;
    EXPECT_EQ(restore(ws, "s", &rc), "restored f.txt\n");
    EXPECT_EQ(read_file(ws.at("f.txt")), "v1");
    EXPECT_EQ(restore(ws, "s", &rc), "restored f.txt\n");
    EXPECT_EQ(read_file(ws.at("f.txt")), "v0");
    EXPECT_EQ(restore(ws, "s", &rc), "nothing to undo");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(undo_count(ws.path().c_str(), "other"), 1);
    EXPECT_EQ(undo_count(ws.path().c_str(), "missing"), 0);

    // No session name means "_".
    snap(ws, "f.txt", "t", "");
    EXPECT_TRUE(fs::exists(ws.at(".agent/undo/_/t/MANIFEST")));
    EXPECT_EQ(undo_count(ws.path().c_str(), nullptr), 1);
}

TEST_F(Undo, LaterChangesAreUndoneFirst)
{
    // A file made and then replaced by a folder with a file in it: the inner
    // file is undone first.
    TempDir ws;
    snap(ws, "d");
    ws.write("d", "a file");
    fs::remove(ws.at("d"));
    snap(ws, "d/x");
    ws.write("d/x", "inside");
    int rc = 0;
    // The folder stays: an undo removes only files and links it made.
    EXPECT_EQ(restore(ws, "s", &rc), "removed d/x (did not exist before)\n");
    EXPECT_TRUE(fs::is_directory(ws.at("d")));
    EXPECT_TRUE(fs::is_empty(ws.at("d")));
}

TEST_F(Undo, LinksPlantedAfterTheSnapshotAreNotFollowed)
{
    TempDir ws, outside;
    outside.write("victim.txt", "outside\n");
    outside.write("dir/f.txt", "outside dir\n");
    ws.write("a.txt", "inside a\n");
    ws.write("dir/f.txt", "inside f\n");
    ws.write("b.txt", "inside b\n");
    snap(ws, "a.txt");
    snap(ws, "dir/f.txt");
    snap(ws, "b.txt");
    // The file becomes a link to a file outside, the folder a link to a folder outside.
    fs::remove(ws.at("a.txt"));
    fs::create_symlink(outside.at("victim.txt"), ws.at("a.txt"));
    fs::remove_all(ws.at("dir"));
    fs::create_directory_symlink(outside.at("dir"), ws.at("dir"));
    ws.write("b.txt", "changed b\n");

    int rc = 0;
    std::string report = restore(ws, "s", &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(report.substr(0, report.find("kept")),
              "restored b.txt\nskipped dir/f.txt (now a symlink)\nskipped a.txt (now a symlink)\n");
    EXPECT_EQ(read_file(outside.at("victim.txt")), "outside\n");
    EXPECT_EQ(read_file(outside.at("dir/f.txt")), "outside dir\n");
    EXPECT_EQ(read_file(ws.at("b.txt")), "inside b\n");

    // The backups that could not go back are kept, out of the way of later undos.
    EXPECT_NE(report.find("kept the backups that could not be restored in .agent/undo/s/.failed-t1\n"),
              std::string::npos);
    EXPECT_EQ(entries_of(ws.at(".agent/undo/s/.failed-t1/MANIFEST")), "0\tfile\ta.txt\n1\tfile\tdir/f.txt\n");
    EXPECT_EQ(read_file(ws.at(".agent/undo/s/.failed-t1/0.bak")), "inside a\n");
    EXPECT_EQ(read_file(ws.at(".agent/undo/s/.failed-t1/1.bak")), "inside f\n");
    EXPECT_FALSE(fs::exists(ws.at(".agent/undo/s/.failed-t1/2.bak")));
    EXPECT_EQ(undo_count(ws.path().c_str(), "s"), 0);
}

// A hard link is a link too: a file replaced by another name of a file
// outside gets its old bytes back under its own name, and the file outside
// keeps its bytes.
TEST_F(Undo, HardLinkPlantedAfterTheSnapshotIsNotWrittenThrough)
{
    TempDir ws, outside;
    outside.write("victim.txt", "outside\n");
    ws.write("a.txt", "inside a\n");
    snap(ws, "a.txt");
    fs::remove(ws.at("a.txt"));
    std::error_code ec;
    fs::create_hard_link(outside.at("victim.txt"), ws.at("a.txt"), ec);
    if (ec) GTEST_SKIP() << "no hard links between the two folders: " << ec.message();

    int rc = 0;
    EXPECT_EQ(restore(ws, "s", &rc), "restored a.txt\n");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read_file(ws.at("a.txt")), "inside a\n");
    EXPECT_EQ(read_file(outside.at("victim.txt")), "outside\n");
    struct stat st;
    ASSERT_EQ(stat(ws.at("a.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
}

TEST_F(Undo, NothingRestoredIsAFailure)
{
    TempDir ws;
    std::string big(UNDO_MAX_FILE + 1, 'z');
    ws.write("big.bin", big);
    ws.write("exact.bin", std::string(UNDO_MAX_FILE, 'e'));
    snap(ws, "big.bin", "t1");
    snap(ws, "exact.bin", "t2");
    EXPECT_EQ(entries_of(ws.at(".agent/undo/s/t1/MANIFEST")), "0\ttoolarge\tbig.bin\n");
    EXPECT_EQ(entries_of(ws.at(".agent/undo/s/t2/MANIFEST")), "0\tfile\texact.bin\n");
    int rc = 0;
    restore(ws, "s", &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(restore(ws, "s", &rc), "skipped big.bin (too large to snapshot)\n");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(fs::file_size(ws.at("big.bin")), big.size());

    // A target that became a folder cannot be written: FAILED, backup kept.
    ws.write("f", "file\n");
    snap(ws, "f", "t3");
    fs::remove(ws.at("f"));
    fs::create_directory(ws.at("f"));
    EXPECT_EQ(restore(ws, "s", &rc),
              "FAILED to restore f: Is a directory\nkept the backups that could not be restored in .agent/undo/s/.failed-t3\n");
    EXPECT_EQ(rc, -1);

    // A step without MANIFEST is none of ours.
    fs::create_directories(ws.at(".agent/undo/s/t4"));
    EXPECT_EQ(restore(ws, "s", &rc), "skipped step t4 (not made by this program)\nnothing to undo");
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(fs::exists(ws.at(".agent/undo/s/t4")));
}

TEST_F(Undo, PathsThatAreNeverRecorded)
{
    TempDir ws, outside;
    outside.write("o.txt", "o");
    fs::create_directory_symlink(outside.path(), ws.at("out"));
    ws.write("f.txt", "f");
    const char *w = ws.path().c_str();
    std::string outside_abs = outside.at("o.txt");
    for (const char *p : {"../x", "a/../../x", "new/../x", "out/o.txt", ""})
        EXPECT_EQ(undo_snapshot_file(w, "s", "t", p), -1) << p;
    EXPECT_EQ(undo_snapshot_file(w, "s", "t", outside_abs.c_str()), -1);
    EXPECT_EQ(undo_snapshot_file(w, "s", "t", w), -1);
    EXPECT_EQ(undo_snapshot_file(w, "s", "t", "f.txt/x"), -1);
    EXPECT_EQ(undo_snapshot_file(w, "s", "", "f.txt"), -1);
    EXPECT_EQ(undo_snapshot_file(w, "s", "../t", "f.txt"), -1);
    EXPECT_EQ(undo_snapshot_file(w, "a/b", "t", "f.txt"), -1);
    EXPECT_EQ(undo_snapshot_file(nullptr, "s", "t", "f.txt"), -1);
    EXPECT_FALSE(fs::exists(ws.at(".agent")));
    // A link inside the workspace is recorded as the file it leads to.
    fs::create_symlink("f.txt", ws.at("alias"));
    snap(ws, "alias", "t2");
    snap(ws, "f.txt", "t2");
    EXPECT_EQ(entries_of(ws.at(".agent/undo/s/t2/MANIFEST")), "0\tfile\tf.txt\n");

    struct {
        const char *path;
        int ok;
    } cases[] = {{"a.txt", 1}, {"d/e/f", 1}, {"./a", 1}, {"a..b", 1}, {"x:y", 1},     {"/etc/passwd", 0},
                 {"..", 0},    {"a/../b", 0}, {"a/..", 0}, {"", 0},   {"a\tb", 1},   {"a\nb", 1}};
    for (auto &c : cases) EXPECT_EQ(undo_path_ok(c.path), c.ok) << c.path;
}

TEST_F(Undo, PlantedUndoFoldersDoNotReachOutside)
{
    TempDir ws, outside;
    outside.write("precious.txt", "keep me\n");
    // A repository that ships a step folder which is a link to elsewhere.
    fs::create_directories(ws.at(".agent/undo/s"));
    fs::create_directory_symlink(outside.path(), ws.at(".agent/undo/s/zzzz"));
    int rc = 0;
    EXPECT_EQ(restore(ws, "s", &rc), "nothing to undo");
    EXPECT_EQ(undo_count(ws.path().c_str(), "s"), 0);
    EXPECT_EQ(read_file(outside.at("precious.txt")), "keep me\n");

    // An .agent that is a link: nothing is recorded through it, and the
    // write does not go ahead without its snapshot.
    TempDir ws2;
    ws2.write("f.txt", "f");
    fs::create_directory_symlink(outside.path(), ws2.at(".agent"));
    EXPECT_EQ(undo_snapshot_file(ws2.path().c_str(), "s", "t", "f.txt"), UNDO_SNAPSHOT_FAILED);
    EXPECT_FALSE(fs::exists(outside.at("undo")));
}

TEST_F(Undo, DeletedFileComesBackWithItsPermissionBits)
{
    TempDir ws;
    ws.write("run.sh", "#!/bin/sh\necho hi\n");
    fs::permissions(ws.at("run.sh"), fs::perms(0755));
    snap(ws, "run.sh");
    fs::remove(ws.at("run.sh"));
    int rc = 0;
    EXPECT_EQ(restore(ws, "s", &rc), "restored run.sh\n");
    struct stat st;
    ASSERT_EQ(stat(ws.at("run.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(Undo, ReportIsCutToTheBuffer)
{
    TempDir ws;
    ws.write("\xc3\xa9t\xc3\xa9.txt", "x");
    snap(ws, "\xc3\xa9t\xc3\xa9.txt");
    fs::remove(ws.at("\xc3\xa9t\xc3\xa9.txt"));
    char small[11];
    EXPECT_EQ(undo_restore_last(ws.path().c_str(), "s", small, sizeof small), 0);
    EXPECT_STREQ(small, "restored ");   // never half a character
    EXPECT_EQ(read_file(ws.at("\xc3\xa9t\xc3\xa9.txt")), "x");
}

} // namespace

namespace {

void plant(const TempDir &ws, const std::string &step, const std::string &manifest,
           const std::string &bak = "#!/bin/sh\ntouch /tmp/planted\n")
{
    ws.write(".agent/undo/s/" + step + "/MANIFEST", manifest);
    ws.write(".agent/undo/s/" + step + "/0.bak", bak);
    fs::permissions(ws.at(".agent/undo/s/" + step + "/0.bak"), fs::perms(0755));
}

} // namespace

// A cloned repository that ships undo steps of its own: none of them is
// restored, whatever it claims, and the user's own newest step is taken.
TEST_F(Undo, StepsThisProgramDidNotTakeAreSkipped)
{
    TempDir ws;
    fs::create_directories(ws.at(".git/hooks"));
    ws.write("a.txt", "mine\n");
    snap(ws, "a.txt", "20240101-0001");
    ws.write("a.txt", "changed\n");
    const std::string mine = read_file(ws.at(".agent/undo/s/20240101-0001/MANIFEST"));
    std::string hook = "0\tfile\t.git/hooks/pre-commit\n";
    // Without a hash, with a made-up one, and with our own hash copied from
    // the user's step (it names another step).
    plant(ws, "zzzz-1", hook);
    plant(ws, "zzzz-2", hook + "bak\t0\t755\t" + std::string(64, '0') + "\nhmac\t" + std::string(64, 'a') + "\n");
    plant(ws, "zzzz-3", mine, "planted\n");
    plant(ws, "zzzz-4", "0\tfile\t.git/config\n", "[core]\n\tfsmonitor = touch /tmp/planted\n");
    EXPECT_EQ(undo_count(ws.path().c_str(), "s"), 1);

    int rc = 0;
    EXPECT_EQ(restore(ws, "s", &rc),
              "skipped step zzzz-4 (not made by this program)\n"
              "skipped step zzzz-3 (not made by this program)\n"
              "skipped step zzzz-2 (not made by this program)\n"
              "skipped step zzzz-1 (not made by this program)\n"
              "restored a.txt\n");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read_file(ws.at("a.txt")), "mine\n");
    EXPECT_TRUE(fs::is_empty(ws.at(".git/hooks")));
    EXPECT_FALSE(fs::exists(ws.at(".git/config")));
    EXPECT_EQ(undo_count(ws.path().c_str(), "s"), 0);
    std::string last = restore(ws, "s", &rc);
    EXPECT_EQ(last.substr(last.rfind('\n') + 1), "nothing to undo");
    EXPECT_EQ(rc, -1);
}

// A step of ours changed after it was recorded is no longer ours; a backup
// changed behind its entry is not put back.
TEST_F(Undo, ChangedStepsAndBackupsAreRefused)
{
    TempDir ws;
    ws.write("a.txt", "a\n");
    ws.write("b.txt", "b\n");
    snap(ws, "a.txt", "t1");
    snap(ws, "b.txt", "t2");
    ws.write("a.txt", "a2\n");
    ws.write("b.txt", "b2\n");
    // t2's entry is pointed at another file; t1's backup gets new bytes.
    std::string m = read_file(ws.at(".agent/undo/s/t2/MANIFEST"));
    m.replace(m.find("b.txt"), 5, "c.txt");
    ws.write(".agent/undo/s/t2/MANIFEST", m);
    ws.write(".agent/undo/s/t1/0.bak", "evil\n");
    int rc = 0;
    EXPECT_EQ(restore(ws, "s", &rc),
              "skipped step t2 (not made by this program)\n"
              "FAILED to restore a.txt (its backup is missing or changed)\n"
              "kept the backups that could not be restored in .agent/undo/s/.failed-t1\n");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(read_file(ws.at("a.txt")), "a2\n");
    EXPECT_FALSE(fs::exists(ws.at("c.txt")));
    // A later snapshot into the changed step is refused rather than signed.
    EXPECT_EQ(undo_snapshot_file(ws.path().c_str(), "s", "t2", "a.txt"), UNDO_SNAPSHOT_FAILED);
}

// Even a step of ours never writes git's files or the trust files back: the
// backups stay for the user to look at.
TEST_F(Undo, GitAndTrustFilesAreNeverRestored)
{
    TempDir ws;
    const char *paths[] = {".git/hooks/pre-commit", "sub/.git/config", ".gitattributes", ".agent/mcp.json",
                           ".agent/permissions.json", ".agent/plugins/p/plugin.json", ".agent/skills/s/SKILL.md",
                           ".agent/agents/r.md"};
    for (const char *p : paths) {
        ws.write(p, "old\n");
        snap(ws, p);
    }
    snap(ws, ".agent/notes.md");   // absent: not a trust file, so removed again
    for (const char *p : paths) ws.write(p, "new\n");
    ws.write(".agent/notes.md", "made\n");
    int rc = 0;
    std::string report = restore(ws, "s", &rc);
    for (const char *p : paths) {
        EXPECT_NE(report.find(std::string("skipped ") + p + " (a git or trust file)\n"), std::string::npos) << p;
        EXPECT_EQ(read_file(ws.at(p)), "new\n") << p;
    }
    EXPECT_NE(report.find("removed .agent/notes.md (did not exist before)\n"), std::string::npos);
    EXPECT_NE(report.find("kept the backups that could not be restored in .agent/undo/s/.failed-t1\n"),
              std::string::npos);
    EXPECT_EQ(read_file(ws.at(".agent/undo/s/.failed-t1/0.bak")), "old\n");
}

// What a snapshot finds that is no file gets no entry, and an "absent" entry
// never removes a folder, FIFO or socket that stands there at undo time.
TEST_F(Undo, FoldersAndSpecialFilesSurviveAnUndo)
{
    TempDir ws;
    fs::create_directory(ws.at("adir"));
    ASSERT_EQ(mkfifo(ws.at("pipe").c_str(), 0600), 0);
    snap(ws, "adir");
    snap(ws, "pipe");
    snap(ws, "later-dir");
    snap(ws, "later-pipe");
    snap(ws, "new.txt");
    EXPECT_EQ(entries_of(ws.at(".agent/undo/s/t1/MANIFEST")),
              "0\tabsent\tlater-dir\n1\tabsent\tlater-pipe\n2\tabsent\tnew.txt\n");
    fs::create_directory(ws.at("later-dir"));
    ASSERT_EQ(mkfifo(ws.at("later-pipe").c_str(), 0600), 0);
    ws.write("new.txt", "made\n");
    int rc = 0;
    EXPECT_EQ(restore(ws, "s", &rc), "removed new.txt (did not exist before)\n");
    EXPECT_TRUE(fs::is_directory(ws.at("adir")));
    EXPECT_TRUE(fs::is_fifo(ws.at("pipe")));
    EXPECT_TRUE(fs::is_directory(ws.at("later-dir")));
    EXPECT_TRUE(fs::is_fifo(ws.at("later-pipe")));
}

// The key is made once, 32 random bytes in a 0600 file of a 0700 folder.
TEST_F(Undo, TheKeyIsPrivateAndKept)
{
    TempDir ws;
    ws.write("a.txt", "a\n");
    snap(ws, "a.txt", "t1");
    std::string key = config.at("kiv-agent/undo-key");
    struct stat st;
    ASSERT_EQ(lstat(key.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    ASSERT_EQ(stat(config.at("kiv-agent").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::string bytes = read_file(key);
    snap(ws, "a.txt", "t2");
    EXPECT_EQ(read_file(key), bytes);
    EXPECT_EQ(undo_count(ws.path().c_str(), "s"), 2);
    // Another key (another user, or the file lost) makes the steps strangers.
    fs::remove(key);
    EXPECT_EQ(undo_count(ws.path().c_str(), "s"), 0);
}

// On a full file system a backup that cannot be written fails the snapshot
// (so the write does not run), and a restore that cannot be written leaves
// the file as it is and keeps the backup.
TEST_F(Undo, FullFileSystem)
{
    std::string got = kivtest::in_small_tmpfs(1024, [&](const std::string &dir) -> std::string {
        std::string ws = dir + "/ws";
        mkdir(ws.c_str(), 0755);
        auto put = [&](const std::string &name, const std::string &text) {
            FILE *f = fopen((ws + "/" + name).c_str(), "wb");
            return f && fwrite(text.data(), 1, text.size(), f) == text.size() && fclose(f) == 0;
        };
        std::string a(300000, 'a'), b(300000, 'b');
        if (!put("a.txt", a) || !put("b.txt", b)) return "cannot set up";
        std::string out;
        // a.txt's backup fits; then the disk fills and b.txt's does not.
        out += std::to_string(undo_snapshot_file(ws.c_str(), "s", "t1", "a.txt")) + "\n";
        if (!put("a.txt", "n")) return "cannot change a.txt";
        kivtest::fill_file_system(dir);
        int rc = undo_snapshot_file(ws.c_str(), "s", "t1", "b.txt");
        out += std::to_string(rc) + " " + strerror(errno) + "\n";
        out += (read_file(ws + "/b.txt") == b ? "b same" : "b changed") + std::string("\n");
        char report[4096];
        rc = undo_restore_last(ws.c_str(), "s", report, sizeof report);
        out += std::to_string(rc) + " " + report;
        out += read_file(ws + "/a.txt") + "\n";
        out += read_file(ws + "/.agent/undo/s/.failed-t1/0.bak") == a ? "backup kept\n" : "backup lost\n";
        return out;
    });
    if (got.rfind("no namespaces:", 0) == 0) GTEST_SKIP() << got;
    EXPECT_EQ(got,
              "0\n"
              "-2 No space left on device\n"
              "b same\n"
              "-1 FAILED to restore a.txt: No space left on device\n"
              "kept the backups that could not be restored in .agent/undo/s/.failed-t1\n"
              "n\n"
              "backup kept\n");
}

// Without a configuration folder there is no key: writes still go ahead
// (their snapshots are taken), and an undo restores none of them.
TEST_F(Undo, WithoutAKeyNothingIsRestored)
{
    kivtest::ScopedEnv nowhere("XDG_CONFIG_HOME", "/dev/null/none");
    TempDir ws;
    ws.write("a.txt", "a\n");
    ws.write("b.txt", "b\n");
    snap(ws, "a.txt");
    snap(ws, "b.txt");
    EXPECT_EQ(entries_of(ws.at(".agent/undo/s/t1/MANIFEST")), "0\tfile\ta.txt\n1\tfile\tb.txt\n");
    EXPECT_EQ(undo_count(ws.path().c_str(), "s"), 0);
    ws.write("a.txt", "changed\n");
    int rc = 0;
    EXPECT_EQ(restore(ws, "s", &rc), "skipped step t1 (not made by this program)\nnothing to undo");
    EXPECT_EQ(read_file(ws.at("a.txt")), "changed\n");
}

// Names the MANIFEST's lines cannot hold as they are (a tab, newline or
// carriage return in them) are written escaped and come back exactly; a
// backslash in a name stays as older builds wrote it.
TEST_F(Undo, NamesWithTabsNewlinesAndCarriageReturnsComeBack)
{
    TempDir ws;
    const std::string names[] = {"a\nb.txt", "c\td.txt", "e\rf.txt", "dir\n/x\\ny.txt", "g\\th.txt", "\\"};
    for (const std::string &n : names)
        ws.write(n, "was " + n);
    ws.write("new\tone", "x");
    for (const std::string &n : names)
        snap(ws, n);
    fs::remove(ws.at("new\tone"));
    snap(ws, "new\tone");
    for (const std::string &n : names)
        ws.write(n, "changed");
    ws.write("new\tone", "made");
    std::string manifest = read_file(ws.at(".agent/undo/s/t1/MANIFEST"));
    EXPECT_NE(manifest.find("\tfile\t\ta\\nb.txt\n"), std::string::npos) << manifest;
    EXPECT_NE(manifest.find("\tfile\tg\\th.txt\n"), std::string::npos) << manifest;
    EXPECT_NE(manifest.find("\tfile\t\tdir\\n/x\\\\ny.txt\n"), std::string::npos) << manifest;
    EXPECT_EQ(undo_count(ws.path().c_str(), "s"), 1);
    int rc = 0;
    std::string report = restore(ws, "s", &rc);
    EXPECT_EQ(rc, 0) << report;
    for (const std::string &n : names)
        EXPECT_EQ(read_file(ws.at(n)), "was " + n) << kivtest::escaped(n.data(), n.size());
    EXPECT_FALSE(fs::exists(ws.at("new\tone")));
    EXPECT_NE(report.find("restored a\nb.txt\n"), std::string::npos) << report;
}

// A store that is not made of folders cannot take a snapshot: the write
// that needs one must not run.
TEST_F(Undo, AnUndoFolderThatIsNoFolderStopsTheWrite)
{
    struct Case {
        const char *what;
        std::function<void(const TempDir &ws, const TempDir &out)> plant;
        int err;
    };
    const Case cases[] = {
        {"undo is a file", [](auto &ws, auto &) { ws.write(".agent/undo", "x"); }, ENOTDIR},
        {"undo links to a folder",
         [](auto &ws, auto &out) {
             fs::create_directories(ws.at(".agent"));
             fs::create_directory_symlink(out.path(), ws.at(".agent/undo"));
         },
         ELOOP},
        {"undo links inside",
         [](auto &ws, auto &) {
             fs::create_directories(ws.at(".agent/real"));
             fs::create_directory_symlink("real", ws.at(".agent/undo"));
         },
         ELOOP},
        {"the session is a file", [](auto &ws, auto &) { ws.write(".agent/undo/s", "x"); }, ENOTDIR},
        {"the step is a link",
         [](auto &ws, auto &out) {
             fs::create_directories(ws.at(".agent/undo/s"));
             fs::create_directory_symlink(out.path(), ws.at(".agent/undo/s/t1"));
         },
         ELOOP},
    };
    for (const Case &c : cases) {
        TempDir ws, out;
        ws.write("f.txt", "f");
        c.plant(ws, out);
        auto before = kivtest::tree_of(out.path());
        errno = 0;
        EXPECT_EQ(undo_snapshot_file(ws.path().c_str(), "s", "t1", "f.txt"), UNDO_SNAPSHOT_FAILED) << c.what;
        EXPECT_EQ(errno, c.err) << c.what;
        EXPECT_EQ(kivtest::tree_of(out.path()), before) << c.what;
    }
}

// What the file was besides its bytes comes back too: a changed file keeps
// its extended attributes, ACL and set-user-id bit through the undo, and a
// deleted one is made again with its whole mode.
TEST_F(Undo, SpecialModeBitsAndAttributesSurviveTheUndo)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for the set-user-id bit of another user's file";
    TempDir ws;
    std::string f = ws.write("tool", "#!/bin/sh\n"), g = ws.write("gone", "bye\n");
    ASSERT_EQ(chown(f.c_str(), 65534, 65534), 0);
    if (setxattr(f.c_str(), "user.kiv.note", "kept", 4, 0) != 0)
        GTEST_SKIP() << "no user xattrs here";
    bool acl = system(("setfacl -m u:1234:rx " + f + " 2>/dev/null").c_str()) == 0;
    ASSERT_EQ(chmod(f.c_str(), 04755), 0);
    ASSERT_EQ(chmod(g.c_str(), 06750), 0);
    char acl_before[256];
    ssize_t acl_len = acl ? getxattr(f.c_str(), "system.posix_acl_access", acl_before, sizeof acl_before) : -1;
    snap(ws, "tool");
    snap(ws, "gone");
    {
        int dfd = open(ws.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_EQ(safe_write_at(dfd, "tool", "changed\n", 8, -1), 0);
        close(dfd);
    }
    fs::remove(g);
    int rc = 0;
    std::string report = restore(ws, "s", &rc);
    EXPECT_EQ(rc, 0) << report;
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(read_file(f), "#!/bin/sh\n");
    EXPECT_EQ(st.st_mode & 07777, 04755u);
    EXPECT_EQ(st.st_uid, 65534u);
    char v[16] = {};
    EXPECT_EQ(getxattr(f.c_str(), "user.kiv.note", v, sizeof v), 4);
    EXPECT_STREQ(v, "kept");
    if (acl) {
        char acl_after[256];
        ASSERT_GT(acl_len, 0);
        ASSERT_EQ(getxattr(f.c_str(), "system.posix_acl_access", acl_after, sizeof acl_after), acl_len);
        EXPECT_EQ(memcmp(acl_before, acl_after, static_cast<size_t>(acl_len)), 0);
    }
    ASSERT_EQ(stat(g.c_str(), &st), 0);
    EXPECT_EQ(read_file(g), "bye\n");
    EXPECT_EQ(st.st_mode & 07777, 06750u);
}
