/*
 * Tests the metrics log from opening to the finished JSON lines, using temporary workspaces and
 * real files. One group of tests checks where metrics_open puts the log, when it returns null and
 * how it treats links in the path. The other builds step, call and turn records from plain structs
 * and compares their serialized text, so member order, rounding and omitted members are all
 * pinned. The two meet in metrics_write, which consumes a record, supplies a missing "ts" and
 * appends one line. The environment decides both the switch and the path, so tests that open a log
 * set those variables first.
 */
#include "engine/metrics.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include "engine/agent.h"
#include "engine/ctl.h"
#include "engine/llm.h"
#include "test_support.h"

using kivtest::file_exists;
using kivtest::read_file;
using kivtest::ScopedEnv;
using kivtest::TempDir;

namespace {

// getline drops each newline, and a final newline adds no empty element, so "a\nb\n" gives two
// entries. The size can therefore be compared directly with the number of records written.
std::vector<std::string> lines_of(const std::string &s)
{
    std::vector<std::string> v;
    std::istringstream in(s);
    std::string line;
    while (std::getline(in, line))
        v.push_back(line);
    return v;
}

// The member names of a JSON object line, in order.
std::vector<std::string> keys_of(const std::string &line)
{
    std::vector<std::string> keys;
    cJSON *j = cJSON_Parse(line.c_str());
    // EXPECT is used because gtest's ASSERT macros cannot return from a non-void function.
    // Execution goes on after a parse failure, which is why the loop below guards against a null
    // j.
    EXPECT_TRUE(cJSON_IsObject(j)) << line;
    for (cJSON *c = j ? j->child : nullptr; c; c = c->next)
        keys.push_back(c->string);
    cJSON_Delete(j);
    return keys;
}

// Takes ownership of the record and deletes it, so a metrics_*_record call can be passed in
// directly without leaking. The record must not be used afterwards.
std::string print(cJSON *o)
{
    char *s = cJSON_PrintUnformatted(o);
    std::string r = s ? s : "NULL";
    free(s);
    cJSON_Delete(o);
    return r;
}

} // namespace

TEST(Metrics, LocationAndSwitch)
{
    TempDir d;
    // Passing nullopt instead of a value keeps settings in the developer's own shell from changing
    // the outcome.
    ScopedEnv off("KIV_METRICS", std::nullopt);
    ScopedEnv path("KIV_METRICS_PATH", std::nullopt);
    const char *ws = d.path().c_str();
    struct Case {
        const char *transcript;
        std::string want;
    };
    // The folder part of the transcript path is dropped and the extension is not doubled: "noext"
    // gains ".jsonl" while "plain.jsonl" stays as it is. Null and empty names both fall back to
    // "session".
    const Case cases[] = {
        {"/x/.agent/sessions/20250101-000000-abcd.jsonl", ".agent/metrics/20250101-000000-abcd.jsonl"},
        {"plain.jsonl", ".agent/metrics/plain.jsonl"},
        {"noext", ".agent/metrics/noext.jsonl"},
        {nullptr, ".agent/metrics/session.jsonl"},
        {"", ".agent/metrics/session.jsonl"},
    };
    for (const Case &c : cases) {
        MetricsLog *log = metrics_open(ws, c.transcript);
        ASSERT_NE(log, nullptr);
        EXPECT_EQ(std::string(log->path), d.at(c.want));
        EXPECT_TRUE(file_exists(d.at(c.want)));
        metrics_close(log);
    }
    // The stem is cut to 249 characters, which with the 6 of ".jsonl" makes 255, the usual limit
    // for one file name. Without the cut, a 300-character name could not be created.
    std::string long_name(300, 'n');
    MetricsLog *log = metrics_open(ws, ("/s/" + long_name + ".jsonl").c_str());
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(std::string(log->path), d.at(".agent/metrics/" + std::string(249, 'n') + ".jsonl"));
    metrics_close(log);
    metrics_close(nullptr);

    // Only exactly "0" switches it off; then no folder is made.
    TempDir other;
    for (const char *on : {"00", "false", "1", ""}) {
        ScopedEnv v("KIV_METRICS", on);
        log = metrics_open(other.path().c_str(), "s.jsonl");
        EXPECT_NE(log, nullptr) << on;
        metrics_close(log);
    }
    // A fresh directory is needed here, because the opens above have already made .agent in the
    // other one.
    TempDir quiet;
    {
        ScopedEnv v("KIV_METRICS", "0");
        EXPECT_EQ(metrics_open(quiet.path().c_str(), "s.jsonl"), nullptr);
        EXPECT_FALSE(file_exists(quiet.at(".agent")));
    }
    // A workspace where the folder cannot be made.
    quiet.write(".agent", "");
    // The regular file named .agent blocks the folder. The "0" setting was confined to the inner
    // scope, so this null comes from the failed creation and not from the switch.
    EXPECT_EQ(metrics_open(quiet.path().c_str(), "s.jsonl"), nullptr);
}

TEST(Metrics, FoldersAre0755UnderAWideUmask)
{
    TempDir d;
    ScopedEnv off("KIV_METRICS", std::nullopt);
    ScopedEnv path("KIV_METRICS_PATH", std::nullopt);
    // With a umask of 0 the resulting mode is exactly what the code asked for. Under the common
    // 022, a request for 0777 would also end up as 0755 and the test would prove nothing.
    mode_t old = umask(0);
    MetricsLog *log = metrics_open(d.path().c_str(), "s.jsonl");
    // Restored before the ASSERT, which may return early; the umask belongs to the whole process
    // and would leak into later tests.
    umask(old);
    ASSERT_NE(log, nullptr);
    metrics_close(log);
    for (const char *dir : {".agent", ".agent/metrics"}) {
        struct stat st;
        ASSERT_EQ(stat(d.at(dir).c_str(), &st), 0);
        // The mask 07777 also covers the setuid, setgid and sticky bits, so none of those may be
        // set either.
        EXPECT_EQ(st.st_mode & 07777, 0755u) << dir;
    }
}

// Sandboxed commands may write the workspace: a link planted where the log
// goes must not make the agent append outside it.
TEST(Metrics, PlantedLinkIsNotFollowedOutOfTheWorkspace)
{
    TempDir d, outside;
    ScopedEnv off("KIV_METRICS", std::nullopt);
    ScopedEnv path("KIV_METRICS_PATH", std::nullopt);
    std::string victim = outside.write("victim", "precious\n");
    // Writing this file brings the metrics folder into being, so the link has somewhere to go.
    d.write(".agent/metrics/keep", "");
    ASSERT_EQ(symlink(victim.c_str(), d.at(".agent/metrics/s.jsonl").c_str()), 0);
    MetricsLog *log = metrics_open(d.path().c_str(), "s.jsonl");
    // If a log was opened after all, a record is really written, so the check of the victim file
    // shows whether data got out and not just that the open succeeded.
    if (log) {
        cJSON *r = cJSON_CreateObject();
        cJSON_AddStringToObject(r, "kind", "probe");
        metrics_write(log, r);
        metrics_close(log);
    }
    EXPECT_EQ(log, nullptr);
    EXPECT_EQ(read_file(victim), "precious\n");
}

TEST(Metrics, SharedPathAndTimestamps)
{
    TempDir d;
    ScopedEnv off("KIV_METRICS", std::nullopt);
    ScopedEnv path("KIV_METRICS_PATH", d.at("logs/all.jsonl"));
    // Neither workspace folder nor "logs" is created by the test, so opening has to work from
    // KIV_METRICS_PATH alone and make the missing parent folder.
    MetricsLog *a = metrics_open(d.at("ws1").c_str(), "a.jsonl");
    MetricsLog *b = metrics_open(d.at("ws2").c_str(), "b.jsonl");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    time_t before = time(nullptr);
    // The writes alternate between two handles on one file. Each must land at the current end: a
    // handle relying on its own old offset would overwrite the line written by b.
    metrics_write(a, cJSON_Parse("{\"type\":\"x\",\"n\":1}"));
    metrics_write(b, cJSON_Parse("{\"type\":\"y\",\"ts\":42}"));
    metrics_write(a, cJSON_Parse("{\"type\":\"z\"}"));
    metrics_write(nullptr, cJSON_Parse("{\"type\":\"dropped\"}"));   // deleted, not written
    std::vector<std::string> lines = lines_of(read_file(d.at("logs/all.jsonl")));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(keys_of(lines[0]), (std::vector<std::string>{"type", "n", "ts"}));
    // A "ts" already in the record is kept and not added a second time.
    EXPECT_EQ(lines[1], "{\"type\":\"y\",\"ts\":42}");
    cJSON *j = cJSON_Parse(lines[2].c_str());
    double ts = cJSON_GetObjectItem(j, "ts")->valuedouble;
    // The two clock readings bracket the write, so the stamp must be Unix time in seconds.
    EXPECT_GE(ts, (double)before);
    EXPECT_LE(ts, (double)time(nullptr));
    cJSON_Delete(j);
    EXPECT_FALSE(file_exists(d.at("ws1/.agent")));
    metrics_close(a);
    metrics_close(b);
}

TEST(Metrics, StepRecordKeyOrder)
{
    StepStats st{};
    st.http_status = 200;
    strcpy(st.finish_reason, "stop");
    st.prompt_tokens = 100;
    st.completion_tokens = 20;
    st.cached_tokens = 64;
    st.cache_miss_tokens = 36;
    // Times are rounded to two decimals: 12.3456 becomes 12.35, and 99.999 becomes 100, printed
    // without a fraction.
    st.t_first_byte = 12.3456;
    st.t_stream_end = 99.999;
    st.retries = 1;
    MetricsStep s{};
    s.turn = 3;
    s.step = 0;
    s.protocol = PROTO_NATIVE_EOS;
    s.model = "m1";
    s.ok = 1;
    s.stats = &st;
    // A negative cost leaves the member out, while the cost of 0 set further down is written. The
    // negative prefix_break, by contrast, is written as it stands.
    s.cost = -1;
    s.prefix_break = -2;
    s.calls = 2;
    s.text_bytes = 17;
    // Members left at zero or null by the value initialization, such as cache_write_tokens,
    // prefix_reason and parse_error, must not appear. The full string comparison proves their
    // absence as well as the order.
    EXPECT_EQ(print(metrics_step_record(&s)),
              "{\"type\":\"step\",\"turn\":3,\"step\":0,\"protocol\":\"native-eos\",\"model\":\"m1\","
              "\"final_pass\":false,\"ok\":true,\"http\":200,\"finish_reason\":\"stop\",\"t_first_byte\":12.35,"
              "\"t_stream_end\":100,\"prompt_tokens\":100,\"completion_tokens\":20,\"cached_tokens\":64,"
              "\"cache_miss_tokens\":36,\"prefix_break\":-2,\"retries\":1,\"client_stopped\":false,\"calls\":2,"
              "\"text_bytes\":17}");

    // Every optional member, in its place.
    st.cache_write_tokens = 5;
    st.client_stopped = 1;
    // Negative times are written too: -1 passes through the rounding unchanged and the member
    // stays.
    st.t_first_byte = -1;
    strcpy(st.error, "http 500: boom");
    CtlStats ctl{};
    ctl.calls_open = 2;
    ctl.calls_ready = 1;
    ctl.args_nbytes = 3;
    ctl.args_inline = 4;
    ctl.args_heredoc = 5;
    ctl.pending_peak = 77;
    ctl.error_kind = 0;
    s.protocol = PROTO_CTL_HEREDOC;
    s.final_pass = 1;
    s.ok = 0;
    s.cost = 0;
    s.prefix_reason = "tools";
    s.continuation = 2;
    s.ctl = &ctl;
    s.parse_error = "bad frame";
    std::string line = print(metrics_step_record(&s));
    EXPECT_EQ(keys_of(line),
              (std::vector<std::string>{"type", "turn", "step", "protocol", "model", "final_pass", "ok", "http",
                                        "finish_reason", "t_first_byte", "t_stream_end", "prompt_tokens",
                                        "completion_tokens", "cached_tokens", "cache_miss_tokens",
                                        "cache_write_tokens", "cost", "prefix_break", "prefix_reason",
                                        "continuation", "retries", "client_stopped", "calls", "text_bytes", "ctl",
                                        "parse_error", "error"}));
    // The error kind is stored as a number but logged as a name. The expected text asks
    // ctl_error_kind_name for it, so renaming a kind does not break this test.
    std::string ctl_text = "\"ctl\":{\"calls_open\":2,\"calls_ready\":1,\"args_nbytes\":3,\"args_inline\":4,"
                           "\"args_heredoc\":5,\"pending_peak\":77,\"error_kind\":\"" +
                           std::string(ctl_error_kind_name(0)) + "\"}";
    EXPECT_NE(line.find(ctl_text), std::string::npos) << line;
    EXPECT_NE(line.find("\"t_first_byte\":-1,"), std::string::npos);
    EXPECT_NE(line.find("\"cost\":0,"), std::string::npos);
    // The closing brace in the search text also proves that "error" is the last member.
    EXPECT_NE(line.find("\"error\":\"http 500: boom\"}"), std::string::npos);

    // The ctl counters belong to the ctl protocols only; a failed step without text has no "error".
    s.protocol = PROTO_XML;
    // s.ctl and st.error are still filled in, so "ctl" disappears because of the protocol and
    // "error" because ok is 1, not because the data is missing.
    s.ok = 1;
    line = print(metrics_step_record(&s));
    EXPECT_EQ(line.find("\"ctl\""), std::string::npos);
    EXPECT_EQ(line.find("\"error\""), std::string::npos);
    // Null stats are allowed: the record then reads as if the stats were zeroed, with http 0 and
    // an empty finish_reason.
    s.stats = nullptr;
    s.ok = 0;
    line = print(metrics_step_record(&s));
    EXPECT_NE(line.find("\"http\":0,\"finish_reason\":\"\""), std::string::npos) << line;
    EXPECT_EQ(line.find("\"error\""), std::string::npos);
}

TEST(Metrics, CallAndTurnRecords)
{
    MetricsCall c{};
    c.turn = 1;
    c.step = 2;
    c.protocol = PROTO_CTL;
    c.origin = "ctl";
    c.id = "t1";
    c.name = "read_file";
    // Call times follow the same two-decimal rounding: 1.006 gives 1.01 and 10.123 gives 10.12,
    // while -1 stays -1.
    c.t_call_open = 1.006;
    c.t_call_ready = 2.5;
    c.t_exec_start = -1;
    c.t_exec_end = 10.123;
    c.exit = 0;
    c.bytes_out = 4096;
    c.status = "dup";
    EXPECT_EQ(print(metrics_call_record(&c)),
              "{\"type\":\"call\",\"turn\":1,\"step\":2,\"protocol\":\"ctl\",\"origin\":\"ctl\",\"id\":\"t1\","
              "\"name\":\"read_file\",\"t_call_open\":1.01,\"t_call_ready\":2.5,\"t_exec_start\":-1,"
              "\"t_exec_end\":10.12,\"exit\":0,\"bytes_out\":4096,\"status\":\"dup\"}");
    EXPECT_EQ(print(metrics_turn_record(4, PROTO_XML, "m", 3, -1, 1234.5678, "step limit (3) reached")),
              "{\"type\":\"turn\",\"turn\":4,\"protocol\":\"xml\",\"model\":\"m\",\"steps\":3,\"rc\":-1,"
              "\"t_total\":1234.57,\"error\":\"step limit (3) reached\"}");
    // An empty error text drops the member altogether, and a whole total of 5 is printed without
    // decimals.
    EXPECT_EQ(print(metrics_turn_record(1, PROTO_NATIVE_INC, "m", 1, 0, 5, "")),
              "{\"type\":\"turn\",\"turn\":1,\"protocol\":\"native-inc\",\"model\":\"m\",\"steps\":1,\"rc\":0,"
              "\"t_total\":5}");
}

TEST(Metrics, LogFileLinesAreJsonInOrder)
{
    TempDir d;
    ScopedEnv off("KIV_METRICS", std::nullopt);
    ScopedEnv path("KIV_METRICS_PATH", std::nullopt);
    MetricsLog *log = metrics_open(d.path().c_str(), "/x/s1.jsonl");
    ASSERT_NE(log, nullptr);
    MetricsStep s{};
    s.model = "m";
    s.cost = -1;
    // metrics_write takes over the record, so nothing here deletes it.
    metrics_write(log, metrics_step_record(&s));
    MetricsCall c{};
    c.status = "ok";
    metrics_write(log, metrics_call_record(&c));
    metrics_write(log, metrics_turn_record(1, 0, "m", 1, 0, 1, nullptr));
    // Each line is on disk as soon as it is written.
    std::vector<std::string> lines = lines_of(read_file(d.at(".agent/metrics/s1.jsonl")));
    metrics_close(log);
    ASSERT_EQ(lines.size(), 3u);
    std::vector<std::string> types;
    for (const std::string &l : lines) {
        std::vector<std::string> k = keys_of(l);
        // front() and back() on an empty vector are undefined, so the size is checked first.
        // Requiring two keys also makes sure "type" and "ts" are separate members.
        ASSERT_GE(k.size(), 2u);
        EXPECT_EQ(k.front(), "type");
        EXPECT_EQ(k.back(), "ts");
        cJSON *j = cJSON_Parse(l.c_str());
        types.push_back(cJSON_GetObjectItem(j, "type")->valuestring);
        cJSON_Delete(j);
    }
    EXPECT_EQ(types, (std::vector<std::string>{"step", "call", "turn"}));
}

// The metrics log below .agent is never reached through a link: then there
// is no log. A KIV_METRICS_PATH the user set is used as given.
TEST(Metrics, LinksBelowAgentMeanNoLog)
{
    namespace fs = std::filesystem;
    ScopedEnv off("KIV_METRICS", std::nullopt);
    ScopedEnv path("KIV_METRICS_PATH", std::nullopt);
    TempDir out;
    out.write("target.txt", "precious\n");
    {
        TempDir ws;
        fs::create_directories(ws.at(".agent"));
        fs::create_directory_symlink(out.path(), ws.at(".agent/metrics"));
        EXPECT_EQ(metrics_open(ws.path().c_str(), "s1.jsonl"), nullptr);
    }
    {
        TempDir ws;
        fs::create_directory_symlink(out.path(), ws.at(".agent"));
        EXPECT_EQ(metrics_open(ws.path().c_str(), "s1.jsonl"), nullptr);
    }
    {
        TempDir ws;
        fs::create_directories(ws.at(".agent/metrics"));
        fs::create_symlink(out.at("target.txt"), ws.at(".agent/metrics/s1.jsonl"));
        // This link dangles: new.jsonl does not exist. Opening through it with creation enabled
        // would make the file outside the workspace, so a check limited to existing targets would
        // not be enough.
        fs::create_symlink(out.at("new.jsonl"), ws.at(".agent/metrics/s2.jsonl"));
        EXPECT_EQ(metrics_open(ws.path().c_str(), "s1.jsonl"), nullptr);
        EXPECT_EQ(metrics_open(ws.path().c_str(), "s2.jsonl"), nullptr);
    }
    // Comparing the whole tree catches a changed target as well as any new file or folder left by
    // the attempts above.
    EXPECT_EQ(kivtest::tree_of(out.path()), (std::map<std::string, std::string>{{"target.txt", "precious\n"}}));

    // Created only after the tree comparison, which would otherwise see this link as an extra
    // entry.
    fs::create_symlink(out.at("target.txt"), out.at("chosen.jsonl"));
    ScopedEnv chosen("KIV_METRICS_PATH", out.at("chosen.jsonl"));
    TempDir ws;
    MetricsLog *log = metrics_open(ws.path().c_str(), "s1.jsonl");
    ASSERT_NE(log, nullptr);
    // The fixed "ts" makes the resulting line predictable, so the file can be compared exactly.
    // The old text must still come first, which shows that the log appends and does not truncate.
    metrics_write(log, cJSON_Parse("{\"type\":\"turn\",\"ts\":1}"));
    metrics_close(log);
    EXPECT_EQ(read_file(out.at("target.txt")), "precious\n{\"type\":\"turn\",\"ts\":1}\n");
}
