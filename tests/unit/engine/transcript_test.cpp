/*
 * Checks the conversation store that mirrors an in-memory message array to a file with one JSON
 * object per line, and the Markdown export built from it. The tests open a transcript on a path in
 * a temporary folder, append or replace messages, and compare both the bytes on disk and the
 * messages read back, often after closing and opening again. Failure paths are provoked for real,
 * with file-size limits, blocked temporary names, symbolic links and SIGKILL. Messages built here
 * only borrow their text, so the strings behind them have to outlive the calls that use them.
 */
#include "engine/transcript.h"

#include "engine/agent.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

using kivtest::read_file;
using kivtest::TempDir;

namespace {

// Value initialisation leaves the optional pointers null, the counts zero and the character arrays
// empty, so a test sets just the fields it is about. The const_cast is there because the field is
// not const; the message points at the caller's text, which must stay alive while the message is
// in use.
Message make(uint32_t role, const char *content)
{
    Message m{};
    m.role = role;
    m.content = const_cast<char *>(content);
    return m;
}

// Exports with the fixed title T, session S and model M that the expected strings below contain.
// The buffer from export_markdown belongs to the caller and is released with free; a null result
// turns into an empty string, so a failed export shows up as a mismatch instead of a crash.
std::string export_of(Transcript *t)
{
    char *md = export_markdown(t, "T", "S", "M");
    std::string s = md ? md : "";
    free(md);
    return s;
}

} // namespace

// Pins the exact bytes of a line and then its way back through a reopen. Three messages cover the
// cases: one with the optional fields filled in, one whose JSON fields have the wrong shape, and
// one with null content.
TEST(Transcript, LineFormatKeyOrderAndConditions)
{
    TempDir d;
    std::string path = d.at("s.jsonl");
    Transcript *t = transcript_open(path.c_str());
    ASSERT_NE(t, nullptr);

    Message full = make(MSG_ROLE_ASSISTANT, "hi \"there\"");
    strcpy(full.tool_call_id, "c1");
    strcpy(full.tool_name, "read_file");
    // The spaces are deliberate: valid JSON is parsed and written out compactly, so the file holds
    // [{"id":"c1"}] and not this text.
    full.tool_calls = const_cast<char *>("[ {\"id\": \"c1\"} ]");
    full.reasoning = const_cast<char *>("because");
    full.meta = const_cast<char *>("{\"kind\": \"x\"}");
    full.prefix = 1;
    Attachment a{};
    strcpy(a.id, "img-0000abcd");
    strcpy(a.name, "shot.png");
    strcpy(a.mime, "image/png");
    strcpy(a.rel, "img-0000abcd.png");
    a.bytes = 10;
    a.width = 2;
    a.height = 3;
    strcpy(a.detail, "auto");
    strcpy(a.origin, "user");
    full.attachments = &a;
    full.attachment_count = 1;
    ASSERT_EQ(transcript_append(t, &full), 0);

    // Tool calls that do not parse as JSON are kept as a plain string under a different key,
    // tool_calls_json, while a meta value that is an array and not an object is dropped from the
    // line. The content is an empty string, yet its key is still written.
    Message odd = make(MSG_ROLE_USER, "");
    odd.tool_calls = const_cast<char *>("x");
    odd.meta = const_cast<char *>("[1]");
    ASSERT_EQ(transcript_append(t, &odd), 0);

    Message empty = make(MSG_ROLE_TOOL, nullptr);
    ASSERT_EQ(transcript_append(t, &empty), 0);

    // Comparing the whole file fixes the key order too. Unset optional fields leave no key behind,
    // as the short second and third lines show, and null content is written as an empty string.
    EXPECT_EQ(read_file(path),
              "{\"role\":\"assistant\",\"content\":\"hi \\\"there\\\"\",\"tool_call_id\":\"c1\","
              "\"tool_name\":\"read_file\",\"tool_calls\":[{\"id\":\"c1\"}],\"reasoning\":\"because\","
              "\"meta\":{\"kind\":\"x\"},\"attachments\":[{\"id\":\"img-0000abcd\",\"name\":\"shot.png\","
              "\"mime\":\"image/png\",\"rel\":\"img-0000abcd.png\",\"bytes\":10,\"width\":2,\"height\":3,"
              "\"detail\":\"auto\",\"origin\":\"user\"}]}\n"
              "{\"role\":\"user\",\"content\":\"\",\"tool_calls_json\":\"x\"}\n"
              "{\"role\":\"tool\",\"content\":\"\"}\n");
    // Memory holds deep copies, not the caller's pointers; the prefix flag is request-only.
    Message *m0 = transcript_get(t, 0);
    ASSERT_NE(m0, nullptr);
    EXPECT_NE(m0->content, full.content);
    EXPECT_NE(m0->attachments, &a);
    EXPECT_EQ(m0->prefix, 0u);
    EXPECT_STREQ(transcript_get(t, 2)->content, "");
    transcript_close(t);

    // From here on the messages come from parsing the file, not from the copies made by append.
    // Tool calls therefore read back in their compact form, and the text stored under
    // tool_calls_json returns unchanged in the same tool_calls field.
    t = transcript_open(path.c_str());
    ASSERT_EQ(transcript_count(t), 3);
    m0 = transcript_get(t, 0);
    EXPECT_EQ(m0->role, (uint32_t)MSG_ROLE_ASSISTANT);
    EXPECT_STREQ(m0->content, "hi \"there\"");
    EXPECT_STREQ(m0->tool_calls, "[{\"id\":\"c1\"}]");
    EXPECT_STREQ(m0->meta, "{\"kind\":\"x\"}");
    EXPECT_STREQ(m0->reasoning, "because");
    ASSERT_EQ(m0->attachment_count, 1);
    EXPECT_STREQ(m0->attachments[0].rel, "img-0000abcd.png");
    EXPECT_EQ(m0->attachments[0].width, 2);
    Message *m1 = transcript_get(t, 1);
    EXPECT_STREQ(m1->tool_calls, "x");
    EXPECT_EQ(m1->meta, nullptr);
    // The count is 3, so index 3 is one past the end. An index outside the range gives null on
    // either side.
    EXPECT_EQ(transcript_get(t, 3), nullptr);
    EXPECT_EQ(transcript_get(t, -1), nullptr);
    transcript_close(t);
}

// Feeds the loader a file with good, odd and broken lines mixed. A line that is not an object, or
// has no string role, is skipped without failing the open; a line with a usable role is kept and
// only its badly typed fields are dropped.
TEST(Transcript, LenientLoading)
{
    TempDir d;
    std::string long_content(200000, 'z');
    // Ten lines go in and five messages come out: the array, the non-JSON text, the blank line,
    // the object without a role and the one with a numeric role are skipped. The long line also
    // ends in CRLF, and the last line has no newline.
    std::string path = d.write("s.jsonl",
                               "{\"role\":\"system\",\"content\":\"sys\"}\n"
                               "[1,2]\n"
                               "not json\n"
                               "\n"
                               "{\"content\":\"no role\"}\n"
                               "{\"role\":7}\n"
                               "{\"role\":\"narrator\",\"content\":5,\"meta\":\"str\",\"tool_calls\":{}}\n"
                               "{\"role\":\"tool\",\"content\":\"r\",\"tool_call_id\":\"" +
                                   std::string(100, 'i') +
                                   "\",\"tool_name\":\"t\","
                                   "\"attachments\":[{\"id\":\"a\",\"rel\":\"../x.png\"},5]}\n"
                                   "{\"role\":\"user\",\"content\":\"" +
                                   long_content + "\"}\r\n" + "{\"role\":\"assistant\",\"content\":\"last\"}");
    Transcript *t = transcript_open(path.c_str());
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(transcript_count(t), 5);
    EXPECT_EQ(transcript_get(t, 0)->role, (uint32_t)MSG_ROLE_SYSTEM);
    // An unknown role name falls back to user. The numeric content becomes an empty string, and
    // the meta string and the tool_calls object are ignored for having the wrong type.
    Message *n = transcript_get(t, 1);
    EXPECT_EQ(n->role, (uint32_t)MSG_ROLE_USER);
    EXPECT_STREQ(n->content, "");
    EXPECT_EQ(n->meta, nullptr);
    EXPECT_EQ(n->tool_calls, nullptr);
    // The 100-character id is cut to 63 characters instead of costing the message. Both attachment
    // entries are refused, one for a rel path that climbs out with "..", the other for not being
    // an object, and with none left the array pointer is null as well.
    Message *tr = transcript_get(t, 2);
    EXPECT_EQ(strlen(tr->tool_call_id), 63u);
    EXPECT_EQ(tr->attachment_count, 0);
    EXPECT_EQ(tr->attachments, nullptr);
    EXPECT_EQ(strlen(transcript_get(t, 3)->content), long_content.size());
    EXPECT_STREQ(transcript_get(t, 4)->content, "last");

    // The last line had no line end: the next append must not be glued to it.
    Message m = make(MSG_ROLE_USER, "next");
    ASSERT_EQ(transcript_append(t, &m), 0);
    transcript_close(t);
    t = transcript_open(path.c_str());
    ASSERT_EQ(transcript_count(t), 6);
    EXPECT_STREQ(transcript_get(t, 4)->content, "last");
    EXPECT_STREQ(transcript_get(t, 5)->content, "next");
    transcript_close(t);
}

// An open that cannot get a file to append to returns null: here a parent folder that does not
// exist, a path that is a folder, and a link. The end of the test fixes how the functions treat a
// null transcript, so callers may pass on the result of a failed open.
TEST(Transcript, OpenFailsWhenFileCannotBeAppended)
{
    TempDir d;
    EXPECT_EQ(transcript_open(d.at("missing/dir/s.jsonl").c_str()), nullptr);
    EXPECT_EQ(transcript_open(d.path().c_str()), nullptr);   // a folder
    // A link (say one a sandboxed command planted in the sessions folder) is
    // not followed: nothing is appended to its target.
    TempDir outside;
    std::string victim = outside.write("victim", "precious\n");
    ASSERT_EQ(symlink(victim.c_str(), d.at("linked.jsonl").c_str()), 0);
    Transcript *linked = transcript_open(d.at("linked.jsonl").c_str());
    EXPECT_EQ(linked, nullptr);
    // Closing null is accepted, as line up with the later check; if the open had succeeded by
    // mistake, this also releases the transcript.
    transcript_close(linked);
    EXPECT_EQ(kivtest::read_file(victim), "precious\n");
    EXPECT_EQ(transcript_append(nullptr, nullptr), -1);
    EXPECT_EQ(transcript_count(nullptr), 0);
    transcript_close(nullptr);
    transcript_lock(nullptr);
    transcript_unlock(nullptr);
    EXPECT_EQ(export_markdown(nullptr, "a", "b", "c"), nullptr);
}

// A replace has to change three things together: the messages in memory, the file under the same
// path, and the handle that later appends write through.
TEST(Transcript, ReplaceRewritesFileAndMemory)
{
    TempDir d;
    std::string path = d.at("s.jsonl");
    Transcript *t = transcript_open(path.c_str());
    for (const char *c : {"one", "two", "three"}) {
        Message m = make(MSG_ROLE_USER, c);
        ASSERT_EQ(transcript_append(t, &m), 0);
    }
    // Sets a known mode so that the stat below can tell whether the rewritten file took over the
    // permissions of the one it replaced.
    chmod(path.c_str(), 0600);
    // Replace with copies of its own first two messages: the copies are taken
    // before the old messages are freed.
    ASSERT_EQ(transcript_replace(t, transcript_get(t, 0), 2), 0);
    EXPECT_EQ(transcript_count(t), 2);
    EXPECT_EQ(read_file(path), "{\"role\":\"user\",\"content\":\"one\"}\n{\"role\":\"user\",\"content\":\"two\"}\n");
    EXPECT_FALSE(kivtest::file_exists(path + ".tmp"));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Appends go to the new file.
    Message m = make(MSG_ROLE_ASSISTANT, "after");
    ASSERT_EQ(transcript_append(t, &m), 0);
    EXPECT_EQ(read_file(path), "{\"role\":\"user\",\"content\":\"one\"}\n{\"role\":\"user\",\"content\":\"two\"}\n"
                               "{\"role\":\"assistant\",\"content\":\"after\"}\n");
    // A negative count is an error, whereas null with a count of 0 is a valid request that empties
    // both file and memory.
    EXPECT_EQ(transcript_replace(t, nullptr, -1), -1);
    ASSERT_EQ(transcript_replace(t, nullptr, 0), 0);
    EXPECT_EQ(read_file(path), "");
    EXPECT_EQ(transcript_count(t), 0);
    transcript_close(t);
}

// The memory may be swapped only once the new file is in place. If the rewrite fails, the caller
// gets -1 and both the old messages and the old file remain.
TEST(Transcript, FailedReplaceKeepsOldConversation)
{
    TempDir d;
    std::string path = d.at("s.jsonl");
    Transcript *t = transcript_open(path.c_str());
    Message m = make(MSG_ROLE_USER, "keep me");
    ASSERT_EQ(transcript_append(t, &m), 0);
    // A folder where the temporary file must go makes the rewrite fail.
    ASSERT_EQ(mkdir((path + ".tmp").c_str(), 0755), 0);
    Message r = make(MSG_ROLE_USER, "new");
    EXPECT_EQ(transcript_replace(t, &r, 1), -1);
    ASSERT_EQ(transcript_count(t), 1);
    EXPECT_STREQ(transcript_get(t, 0)->content, "keep me");
    EXPECT_EQ(read_file(path), "{\"role\":\"user\",\"content\":\"keep me\"}\n");
    // The old append handle still works.
    Message m2 = make(MSG_ROLE_USER, "more");
    EXPECT_EQ(transcript_append(t, &m2), 0);
    EXPECT_EQ(read_file(path), "{\"role\":\"user\",\"content\":\"keep me\"}\n{\"role\":\"user\",\"content\":\"more\"}\n");
    transcript_close(t);
}

// The return value reports the file, not the memory: with no stream append gives -1, but the
// message is still added and the session can go on with it.
TEST(Transcript, AppendWithoutFileKeepsMemoryOnly)
{
    TempDir d;
    std::string path = d.at("s.jsonl");
    Transcript *t = transcript_open(path.c_str());
    fclose(t->file);
    // The pointer is cleared because the stream has just been closed; leaving it set would let
    // append and close use a dead FILE.
    t->file = nullptr;
    Message m = make(MSG_ROLE_USER, "mem");
    EXPECT_EQ(transcript_append(t, &m), -1);
    EXPECT_EQ(transcript_count(t), 1);
    EXPECT_EQ(read_file(path), "");
    transcript_close(t);
}

// A line that could not be written whole (here: the file-size limit, as a
// full disk would) leaves nothing behind that a later append carries into
// the file: the next message still gets a line of its own.
TEST(Transcript, FailedWriteLeavesNoPieceForTheNextAppend)
{
    // A line that fits the stream's buffer, and one far past it.
    for (size_t size : {3000, 20000}) {
        TempDir d;
        std::string path = d.at("s.jsonl");
        std::string out = kivtest::in_child([&]() -> std::string {
            // Writing past the limit raises SIGXFSZ, which kills the process by default. With the
            // signal ignored the write fails with an error instead, which is the path under test.
            signal(SIGXFSZ, SIG_IGN);
            Transcript *t = transcript_open(path.c_str());
            if (!t)
                return "open failed";
            Message first = make(MSG_ROLE_USER, "first");
            std::string big(size, 'x');
            Message huge = make(MSG_ROLE_ASSISTANT, big.c_str());
            Message next = make(MSG_ROLE_USER, "next");
            std::string res = std::to_string(transcript_append(t, &first));
            // The first line takes 34 bytes with its newline, so a limit of 40 leaves room for 6
            // bytes of the long one. Only the soft limit is lowered, which lets the process raise
            // it again for the third append.
            struct rlimit old, lim;
            getrlimit(RLIMIT_FSIZE, &old);
            lim = old;
            lim.rlim_cur = 40;   // a few bytes of the long line get in
            setrlimit(RLIMIT_FSIZE, &lim);
            res += " " + std::to_string(transcript_append(t, &huge));
            setrlimit(RLIMIT_FSIZE, &old);
            res += " " + std::to_string(transcript_append(t, &next));
            transcript_close(t);
            return res;
        });
        // The three results are those of first, huge and next. The file must then hold the two
        // short lines alone, so the 6 bytes that fitted have to be gone as well as the data still
        // buffered in the stream.
        EXPECT_EQ(out, "0 -1 0") << size;
        EXPECT_EQ(read_file(path), "{\"role\":\"user\",\"content\":\"first\"}\n{\"role\":\"user\",\"content\":\"next\"}\n")
            << size;
    }
}

// A writer killed at any moment of a rewrite leaves either the old or the new
// conversation on disk, never a cut one.
TEST(Transcript, ReplaceSurvivesKillAtAnyPoint)
{
    TempDir d;
    // Two conversations of different sizes (a few hundred KB, so that a kill
    // lands inside the writing as often as around it).
    auto build = [](int n, char fill) {
        std::vector<std::string> texts;
        for (int i = 0; i < n; i++)
            texts.push_back(std::to_string(i) + std::string(1000 + i % 7, fill));
        return texts;
    };
    std::vector<std::string> ta = build(300, 'a'), tb = build(170, 'b');
    // The messages point into the given strings, so ta and tb have to stay alive and unchanged
    // until the test ends.
    auto msgs_of = [](const std::vector<std::string> &texts) {
        std::vector<Message> v;
        for (const auto &s : texts)
            v.push_back(make(MSG_ROLE_USER, s.c_str()));
        return v;
    };
    std::vector<Message> ma = msgs_of(ta), mb = msgs_of(tb);
    // The exact bytes of each version, as written by a replace.
    std::string expect_a, expect_b;
    {
        // Taking the expected bytes from an undisturbed replace keeps this test independent of the
        // line format, which is checked elsewhere.
        Transcript *x = transcript_open(d.at("a.jsonl").c_str());
        ASSERT_EQ(transcript_replace(x, ma.data(), (int)ma.size()), 0);
        transcript_close(x);
        x = transcript_open(d.at("b.jsonl").c_str());
        ASSERT_EQ(transcript_replace(x, mb.data(), (int)mb.size()), 0);
        transcript_close(x);
        expect_a = read_file(d.at("a.jsonl"));
        expect_b = read_file(d.at("b.jsonl"));
    }
    // The file starts out as version a, so a kill before the first rewrite is complete still finds
    // a whole conversation.
    std::string path = d.at("s.jsonl");
    {
        Transcript *x = transcript_open(path.c_str());
        ASSERT_EQ(transcript_replace(x, ma.data(), (int)ma.size()), 0);
        transcript_close(x);
    }
    // The fixed seed gives the same sequence of delays in each run, though where the kill lands
    // still depends on scheduling.
    std::mt19937 rng(12345);
    int saw_a = 0, saw_b = 0;
    for (int round = 0; round < 40; round++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child rewrites the file without end, starting with b and alternating with a, so
            // it can stop only by the signal or through one of the _exit calls. _exit skips the
            // exit handlers and stream buffers inherited from the test process.
            Transcript *x = transcript_open(path.c_str());
            if (!x)
                _exit(3);
            for (unsigned i = 0;; i++) {
                const std::vector<Message> &v = (i & 1) ? ma : mb;
                if (transcript_replace(x, v.data(), (int)v.size()) != 0)
                    _exit(4);
            }
        }
        // Waits between 1 and about 41 ms, so the kill may come during startup, in the middle of a
        // write or between two rewrites.
        usleep(1000 + rng() % 40000);
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        // An exit code of 3 or 4 would mean that open or replace failed in the child. That
        // includes a later round failing over whatever the previous killed writer left in the
        // folder.
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer stopped by itself: " << status;
        std::string now = read_file(path);
        ASSERT_TRUE(now == expect_a || now == expect_b) << "round " << round << ": " << now.size() << " bytes";
        (now == expect_a ? saw_a : saw_b)++;
        // Opening after the kill shows that the surviving file also loads with the full number of
        // messages: 300 for a, 170 for b.
        Transcript *x = transcript_open(path.c_str());
        ASSERT_NE(x, nullptr);
        EXPECT_EQ(transcript_count(x), now == expect_a ? (int)ma.size() : (int)mb.size());
        transcript_close(x);
    }
    EXPECT_GT(saw_a + saw_b, 0);
}

// A message counts as a tool result by its role or, for a user message, by carrying a tool call
// id. A note needs both the user role and a meta kind of "note"; the same meta on an assistant
// message does not make it one.
TEST(Transcript, ToolResultAndNoteTests)
{
    Message tool = make(MSG_ROLE_TOOL, "x");
    Message frame = make(MSG_ROLE_USER, "x");
    strcpy(frame.tool_call_id, "c");
    Message user = make(MSG_ROLE_USER, "x");
    Message note = make(MSG_ROLE_USER, "x");
    note.meta = const_cast<char *>("{\"kind\":\"note\",\"state\":{}}");
    Message asst_note = make(MSG_ROLE_ASSISTANT, "x");
    asst_note.meta = note.meta;
    EXPECT_EQ(msg_is_tool_result(&tool), 1);
    EXPECT_EQ(msg_is_tool_result(&frame), 1);
    EXPECT_EQ(msg_is_tool_result(&user), 0);
    EXPECT_EQ(msg_is_tool_result(nullptr), 0);
    EXPECT_EQ(msg_is_note(&note), 1);
    EXPECT_EQ(msg_is_note(&asst_note), 0);
    EXPECT_EQ(msg_is_note(&user), 0);
}

// Appends one message of each sort and compares the whole document. The system prompt is left out,
// a note shrinks to a quote of its first line, and the attachment is listed with its size, type
// and 2048 bytes shown as 2 KB.
TEST(Transcript, MarkdownExport)
{
    TempDir d;
    Transcript *t = transcript_open(d.at("s.jsonl").c_str());
    Message sys = make(MSG_ROLE_SYSTEM, "system prompt");
    Message note = make(MSG_ROLE_USER, "[kiv] mode: plan\nsecond line");
    note.meta = const_cast<char *>("{\"kind\":\"note\"}");
    Message user = make(MSG_ROLE_USER, "look at this");
    Attachment a{};
    strcpy(a.name, "p.png");
    strcpy(a.mime, "image/png");
    a.bytes = 2048;
    a.width = 4;
    a.height = 5;
    user.attachments = &a;
    user.attachment_count = 1;
    Message asst = make(MSG_ROLE_ASSISTANT, "calling");
    asst.tool_calls = const_cast<char *>("[{\"id\":\"c1\"}]");
    Message tool = make(MSG_ROLE_TOOL, "out");
    strcpy(tool.tool_name, "run_shell");
    strcpy(tool.tool_call_id, "c1");
    for (Message *m : {&sys, &note, &user, &asst, &tool})
        ASSERT_EQ(transcript_append(t, m), 0);
    EXPECT_EQ(export_of(t), "# T\n\nsession `S` · model `M`\n\n"
                            "> [kiv] mode: plan\n\n"
                            "## User\n\nlook at this\n\n- image `p.png` (4x5 png 2 KB)\n\n"
                            "## Assistant\n\ncalling\n\n**Tool calls**\n\n````\n[{\"id\":\"c1\"}]\n````\n\n"
                            "**Tool result** `run_shell`\n\n````\nout\n````\n\n");
    // Null title, session and model are treated as empty strings, so the heading keeps its layout.
    char *md = export_markdown(t, nullptr, nullptr, nullptr);
    std::string head = "# \n\nsession `` · model ``\n\n";
    EXPECT_EQ(std::string(md).substr(0, head.size()), head);
    free(md);
    transcript_close(t);
}

// Tool output is cut at 4000 bytes, moving back when that would split a UTF-8 character.
TEST(Transcript, MarkdownExportCutsLongOutputAtCharacterBoundary)
{
    TempDir d;
    struct Case {
        std::string content;
        // Number of leading content bytes expected in the export.
        size_t kept;
    };
    // 3999 ASCII bytes and then a 3-byte character: the character is not split.
    std::string cjk = std::string(3999, 'x') + "\xE4\xB8\xAD" + std::string(1000, 'y');
    // With 3999 ASCII bytes in front, a cut at 4000 would keep one byte of the three-byte
    // character, so just 3999 remain. The last case is exactly at the limit and must come out
    // without the truncation mark.
    const Case cases[] = {
        {std::string(5000, 'o'), 4000},
        {cjk, 3999},
        {std::string(4000, 'e'), 4000},
    };
    for (const Case &c : cases) {
        Transcript *t = transcript_open(d.at("c.jsonl").c_str());
        // The cases share one file, so the message from the previous case is loaded on open and
        // has to be removed first.
        transcript_replace(t, nullptr, 0);
        Message tool = make(MSG_ROLE_TOOL, c.content.c_str());
        strcpy(tool.tool_name, "t");
        ASSERT_EQ(transcript_append(t, &tool), 0);
        std::string md = export_of(t);
        std::string head = "# T\n\nsession `S` · model `M`\n\n**Tool result** `t`\n\n````\n";
        bool cut = c.kept < c.content.size();
        std::string tail = cut ? "\n…(truncated)\n````\n\n" : "\n````\n\n";
        EXPECT_EQ(md, head + c.content.substr(0, c.kept) + tail) << c.content.size();
        transcript_close(t);
    }
}

// One thread reads while the other appends and replaces. The reader holds the lock from the count
// to its last use of a message, because a replace in between frees old messages and makes both the
// count and the pointers stale.
TEST(Transcript, ConcurrentReadersUnderLock)
{
    TempDir d;
    Transcript *t = transcript_open(d.at("s.jsonl").c_str());
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            transcript_lock(t);
            int n = transcript_count(t);
            for (int i = 0; i < n; i++)
                ASSERT_NE(transcript_get(t, i)->content, nullptr);
            transcript_unlock(t);
        }
    });
    std::vector<Message> keep;
    for (int i = 0; i < 500; i++) {
        Message m = make(MSG_ROLE_USER, "x");
        ASSERT_EQ(transcript_append(t, &m), 0);
        // At i = 99 the 100 messages shrink to 10; after that each hundred appends bring the count
        // to 110 and the next replace cuts it back. The last replace is at i = 499, the final
        // pass, which is why 10 messages remain.
        if (i % 100 == 99) {
            ASSERT_EQ(transcript_replace(t, transcript_get(t, 0), 10), 0);
        }
    }
    stop = true;
    // The reader uses the transcript until it sees the flag, so it has to be joined before the
    // close.
    reader.join();
    EXPECT_EQ(transcript_count(t), 10);
    transcript_close(t);
}

// Below a workspace's .agent folder the transcript is never reached through a
// link, neither when it is opened nor when it is rewritten.
TEST(Transcript, BelowAgentNoLinkIsFollowed)
{
    namespace fs = std::filesystem;
    // The second folder stands for everything outside the workspace. Snapshots of its tree show
    // whether a call changed something there.
    TempDir ws, out;
    out.write("target.txt", "precious\n");
    fs::create_directories(ws.at(".agent/sessions"));
    fs::create_symlink(out.at("target.txt"), ws.at(".agent/sessions/linked.jsonl"));
    // The target of this link does not exist, so an open that followed the link would create
    // new.jsonl outside; the tree comparison would show it.
    fs::create_symlink(out.at("new.jsonl"), ws.at(".agent/sessions/dangling.jsonl"));
    auto before = kivtest::tree_of(out.path());
    EXPECT_EQ(transcript_open(ws.at(".agent/sessions/linked.jsonl").c_str()), nullptr);
    EXPECT_EQ(transcript_open(ws.at(".agent/sessions/dangling.jsonl").c_str()), nullptr);
    EXPECT_EQ(kivtest::tree_of(out.path()), before);

    // A sub-agent transcript gets its folder made.
    Transcript *sub = transcript_open(ws.at(".agent/sessions/s/sub-1.jsonl").c_str());
    ASSERT_NE(sub, nullptr);
    transcript_close(sub);

    std::string path = ws.at(".agent/sessions/s.jsonl");
    Transcript *t = transcript_open(path.c_str());
    ASSERT_NE(t, nullptr);
    Message m = make(MSG_ROLE_USER, "one");
    ASSERT_EQ(transcript_append(t, &m), 0);
    // A link planted where the rewrite puts its temporary file is replaced, not written through.
    fs::create_symlink(out.at("target.txt"), path + ".tmp");
    Message r = make(MSG_ROLE_USER, "rewritten");
    ASSERT_EQ(transcript_replace(t, &r, 1), 0);
    EXPECT_EQ(read_file(path), "{\"role\":\"user\",\"content\":\"rewritten\"}\n");
    // symlink_status looks at the name itself. A plain exists would follow a link and could report
    // false while a dangling one was still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path + ".tmp")));
    EXPECT_EQ(kivtest::tree_of(out.path()), before);

    // The sessions folder swapped for a link while the session is open: the
    // rewrite is refused and the conversation stays as it was.
    fs::create_directories(out.at("elsewhere"));
    // The open stream still belongs to the file that moved with the folder, but a rewrite has to
    // go through the path, which now leads through a link.
    fs::rename(ws.at(".agent/sessions"), ws.at(".agent/moved"));
    fs::create_directory_symlink(out.at("elsewhere"), ws.at(".agent/sessions"));
    // The snapshot is taken again because the test itself has just added a folder outside.
    before = kivtest::tree_of(out.path());
    Message r2 = make(MSG_ROLE_USER, "again");
    EXPECT_EQ(transcript_replace(t, &r2, 1), -1);
    ASSERT_EQ(transcript_count(t), 1);
    EXPECT_STREQ(transcript_get(t, 0)->content, "rewritten");
    EXPECT_EQ(kivtest::tree_of(out.path()), before);
    transcript_close(t);

    // A session file the user names elsewhere is used where it is, its
    // folders as given; the file itself is still never a link.
    fs::create_directory_symlink(out.path(), ws.at("out-link"));
    t = transcript_open(ws.at("out-link/mine.jsonl").c_str());
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(transcript_append(t, &m), 0);
    ASSERT_EQ(transcript_replace(t, &r, 1), 0);
    transcript_close(t);
    EXPECT_EQ(read_file(out.at("mine.jsonl")), "{\"role\":\"user\",\"content\":\"rewritten\"}\n");
    fs::create_symlink(out.at("target.txt"), out.at("linked.jsonl"));
    EXPECT_EQ(transcript_open(out.at("linked.jsonl").c_str()), nullptr);
    EXPECT_EQ(read_file(out.at("target.txt")), "precious\n");
}

namespace {

std::string user_line(const std::string &content)
{
    return "{\"role\":\"user\",\"content\":\"" + content + "\"}";
}

// The peak resident memory (KiB) since clear_peak().
void clear_peak()
{
    // On Linux, writing 5 to clear_refs resets the peak resident size of the process to its
    // current value, so a later reading covers only what happened since.
    FILE *f = fopen("/proc/self/clear_refs", "we");
    if (f) {
        fputs("5", f);
        fclose(f);
    }
}

// Reads the VmHWM line of the process status; the 6 skips the label with its colon, and strtol
// passes over the blanks and stops at the unit. Gives -1 when the line is not there.
long peak_kib()
{
    std::string status = read_file("/proc/self/status");
    size_t at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : strtol(status.c_str() + at + 6, nullptr, 10);
}

} // namespace

// A line over 64 MiB is skipped with one warning each, without being held in
// memory; the lines around it load, and so does a last line without an end.
TEST(Transcript, LinesOver64MiBAreSkippedWithAWarning)
{
    TempDir d;
    const std::string huge = user_line(std::string((size_t(64) << 20) + 16, 'h'));
    std::string path = d.write("s.jsonl", user_line("before") + "\n" + huge + "\n" + user_line("between") + "\n" +
                                              huge);
    std::string out = kivtest::in_child([&]() -> std::string {
        std::string errs = d.at("stderr");
        // The warnings go to stderr, which is sent to a file here so that their exact text can be
        // returned with the result.
        if (!freopen(errs.c_str(), "w", stderr))
            return "no stderr";
        clear_peak();
        long base = peak_kib();
        Transcript *t = transcript_open(path.c_str());
        // The peak is read directly after the open, before the code below allocates memory of its
        // own.
        long peak = peak_kib();
        fflush(stderr);
        if (!t)
            return "open failed";
        std::string r = std::to_string(transcript_count(t));
        for (int i = 0; i < transcript_count(t); i++) {
            const char *c = transcript_get(t, i)->content;
            // Long contents are reported by length, so that a huge line loaded by mistake does not
            // flood the failure message.
            r += " " + (strlen(c) < 100 ? std::string(c) : std::to_string(strlen(c)) + " bytes");
        }
        Message m = make(MSG_ROLE_USER, "after");
        transcript_append(t, &m);
        transcript_close(t);
        // Holding one of the long lines would add at least 64 MiB to the peak; 16 MiB leaves room
        // for the reading itself.
        r += peak - base < 16 * 1024 ? " small" : " peak " + std::to_string(peak - base) + " KiB";
        return r + "\n" + read_file(errs);
    });
    EXPECT_EQ(out, "2 before between small\n"
                   "warning: " + path + ": line 2 is over 64 MiB; skipped\n"
                   "warning: " + path + ": line 4 is over 64 MiB; skipped\n");
    // The cut last line was ended: the append is a line of its own.
    Transcript *t = transcript_open(path.c_str());
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(transcript_count(t), 3);
    EXPECT_STREQ(transcript_get(t, 2)->content, "after");
    transcript_close(t);
}

// Lines around the size of the block the file is read in, ending on, before
// and after its edges, load whole.
TEST(Transcript, LinesAcrossTheReadBlocksLoadWhole)
{
    const size_t block = size_t(1) << 20;
    // The wrapper is 28 bytes and the newline one more, so frame is 29.
    const size_t frame = user_line("").size() + 1;   // the JSON around the content, with the newline
    struct Row {
        std::vector<size_t> lines;   // content sizes
        bool last_ended;
    };
    // With frame at 29, a content of block - 29 makes the first line and its newline fill the
    // block exactly. One byte more puts the newline at the start of the next block; one byte less
    // leaves the last byte of the block to the second line. The fourth row has a line that crosses
    // the first edge by 29 bytes and then one that spans several blocks.
    const Row rows[] = {
        {{block - frame, 5}, true},
        {{block - frame + 1, 5}, true},
        {{block - frame - 1, 5}, false},
        {{10, block - frame - 10, 3 * block, 7}, false},
        {{block * 2}, false},
        {{block - frame}, false},
    };
    for (const Row &row : rows) {
        TempDir d;
        std::string text;
        for (size_t i = 0; i < row.lines.size(); i++) {
            // Each line is filled with its own letter, so bytes that slip from one line into
            // another show up in the comparison.
            text += user_line(std::string(row.lines[i], static_cast<char>('a' + i)));
            if (i + 1 < row.lines.size() || row.last_ended)
                text += "\n";
        }
        std::string path = d.write("s.jsonl", text);
        Transcript *t = transcript_open(path.c_str());
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(transcript_count(t), static_cast<int>(row.lines.size())) << row.lines[0];
        for (size_t i = 0; i < row.lines.size(); i++)
            EXPECT_EQ(std::string(transcript_get(t, static_cast<int>(i))->content),
                      std::string(row.lines[i], static_cast<char>('a' + i)))
                << "line " << i << " of the row starting " << row.lines[0];
        transcript_close(t);
    }
}

// Guards against a loader whose cost per message rises with the number already loaded, for example
// by copying the whole array for each line.
TEST(Transcript, LoadTimeGrowsLinearly)
{
    TempDir d;
    auto file_of = [&](size_t n) {
        std::string path = d.at("s" + std::to_string(n) + ".jsonl");
        if (!kivtest::file_exists(path)) {
            std::string text;
            for (size_t i = 0; i < n; i++)
                text += user_line("message " + std::to_string(i)) + "\n";
            d.write("s" + std::to_string(n) + ".jsonl", text);
        }
        return path;
    };
    // Small enough that the message array of either size stays in cache.
    file_of(20000);
    file_of(40000);
    double ratio = kivtest::growth_ratio(
        [&](size_t n) {
            std::string path = file_of(n);
            Transcript *t = transcript_open(path.c_str());
            ASSERT_NE(t, nullptr);
            ASSERT_EQ(transcript_count(t), static_cast<int>(n));
            transcript_close(t);
        },
        20000);
    // Doubling the messages should about double the time, while quadratic work would take about
    // four times as long. The limit of 2.6 lies between the two, with some room for noise.
    EXPECT_LT(ratio, 2.6);
}
