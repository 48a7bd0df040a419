#include "engine/ctl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

std::string esc(const char *s, size_t n) { return kivtest::escaped(s, n); }

std::string args_of(const ToolCall *c)
{
    std::string out;
    for (int i = 0; i < c->argc; i++)
        out += std::string(i ? "," : "") + c->args[i].name + "=" + esc(c->args[i].value, c->args[i].len);
    return out;
}

void record(const CtlEvent *ev, void *user)
{
    auto *out = static_cast<std::vector<std::string> *>(user);
    switch (ev->type) {
    case CTL_EV_CALL:
        out->push_back(std::string("call ") + ev->call->id + " " + ev->call->name);
        break;
    case CTL_EV_ARG: {
        const ToolArg &a = ev->call->args[ev->call->argc - 1];
        ASSERT_EQ(a.value[a.len], '\0');
        out->push_back(std::string("arg ") + a.name + "=" + esc(a.value, a.len));
        break;
    }
    case CTL_EV_END:
        out->push_back(std::string("end ") + ev->call->id + " " + ev->call->name + " [" + args_of(ev->call) + "]");
        break;
    case CTL_EV_TEXT:
        out->push_back("text " + esc(ev->data, ev->len));
        break;
    case CTL_EV_ERROR:
        out->push_back(std::string("error ") + ev->message);
        break;
    default:
        out->push_back("?");
    }
}

struct Trace {
    std::vector<std::string> events;
    int feed_rc = 0;   // the first non-zero feed result
    int finish_rc = 0;
    CtlStats stats{};
    bool operator==(const Trace &o) const
    {
        return events == o.events && feed_rc == o.feed_rc && finish_rc == o.finish_rc &&
               memcmp(&stats, &o.stats, sizeof stats) == 0;
    }
};

std::string show(const Trace &t)
{
    std::string s;
    for (auto &e : t.events)
        s += "  " + e + "\n";
    s += "  feed=" + std::to_string(t.feed_rc) + " finish=" + std::to_string(t.finish_rc) +
         " peak=" + std::to_string(t.stats.pending_peak) + " kind=" + std::to_string(t.stats.error_kind);
    return s;
}

Trace run(const std::string &in, size_t chunk, bool finish = true)
{
    Trace t;
    memset(&t.stats, 0, sizeof t.stats);
    CtlParser *p = ctl_parser_new(record, &t.events);
    for (size_t i = 0; i < in.size(); i += chunk) {
        int rc = ctl_parser_feed(p, in.data() + i, std::min(chunk, in.size() - i));
        if (rc && !t.feed_rc)
            t.feed_rc = rc;
    }
    if (finish)
        t.finish_rc = ctl_parser_finish(p);
    ctl_parser_stats(p, &t.stats);
    ctl_parser_free(p);
    return t;
}

struct Case {
    const char *label;
    std::string in;
    std::vector<std::string> want;
    int feed_rc;
    int finish_rc;
};

std::string big_prose(size_t n) { return std::string(n, 'p') + "\n"; }

std::string seventeen_args()
{
    std::string s = "call c1 t\n";
    for (int i = 1; i <= 17; i++)
        s += "arg k" + std::to_string(i) + " v\n";
    return s + "end\n";
}

std::vector<std::string> sixteen_args_events()
{
    std::vector<std::string> w = {"call c1 t"};
    for (int i = 1; i <= 16; i++)
        w.push_back("arg k" + std::to_string(i) + "=v");
    w.push_back("error too many args or arg too large");
    return w;
}

const std::vector<Case> &cases()
{
    static const std::vector<Case> c = {
        {"prose and an inline call",
         "Let me look.\ncall c1 read_file\narg path src/a.c\nend\nDone?\n",
         {"text Let me look.\\n", "call c1 read_file", "arg path=src/a.c", "end c1 read_file [path=src/a.c]",
          "text Done?\\n"},
         0, 0},
        {"counted body",
         "call c2 write_file\narg path hello.txt\narg content 12\nhello world\nend\n",
         {"call c2 write_file", "arg path=hello.txt", "arg content=hello world\\n",
          "end c2 write_file [path=hello.txt,content=hello world\\n]"},
         0, 0},
        {"counted body holds end lines, fences and CR LF as they are",
         "call c1 w\narg body 14\nend\r\n```\r\n~~~x\nend\n",
         {"call c1 w", "arg body=end\\r\\n```\\r\\n~~~x", "end c1 w [body=end\\r\\n```\\r\\n~~~x]"},
         0, 0},
        {"counted size 0 is the empty value",
         "call c1 w\narg a 0\narg b x\nend\n",
         {"call c1 w", "arg a=", "arg b=x", "end c1 w [a=,b=x]"},
         0, 0},
        {"bare digits count, quoted digits and digits with a word are inline",
         "call c1 t\narg n 5   \nabcde\narg q \"50\"\narg w 5 word\t \nend\n",
         {"call c1 t", "arg n=abcde", "arg q=\"50\"", "arg w=5 word\\x09 ", "end c1 t [n=abcde,q=\"50\",w=5 word\\x09 ]"},
         0, 0},
        {"blanks around the header parts",
         "call \t c9   tool-x_2 \t\narg \t key \t value  \nend\n",
         {"call c9 tool-x_2", "arg key=value  ", "end c9 tool-x_2 [key=value  ]"},
         0, 0},
        {"heredoc of two lines",
         "call c1 write_file\narg content <<EOF\nline one\n\n```\nline two\nEOF\nend\n",
         {"call c1 write_file", "arg content=line one\\n\\n```\\nline two\\n",
          "end c1 write_file [content=line one\\n\\n```\\nline two\\n]"},
         0, 0},
        {"a terminator with trailing blanks does not end the body",
         "call c1 w\narg c <<EOF\nEOF \nEOF\nend\n",
         {"call c1 w", "arg c=EOF \\n", "end c1 w [c=EOF \\n]"},
         0, 0},
        {"quoted terminators",
         "call c1 w\narg a <<  'T_1'  \nx\nT_1\narg b <<\"Q\"\ny\nQ\nend\n",
         {"call c1 w", "arg a=x\\n", "arg b=y\\n", "end c1 w [a=x\\n,b=y\\n]"},
         0, 0},
        {"heredoc with no lines",
         "call c1 w\narg a <<E\nE\nend\n",
         {"call c1 w", "arg a=", "end c1 w [a=]"},
         0, 0},
        {"heredoc CR LF lines lose the CR",
         "call c1 w\r\narg a <<E\r\nx\r\nE\r\nend\r\n",
         {"call c1 w", "arg a=x\\n", "end c1 w [a=x\\n]"},
         0, 0},
        {"33-character terminator", "call c1 w\narg a <<" + std::string(33, 'T') + "\n",
         {"call c1 w", "error invalid arg header"}, 1, 1},
        {"terminator with a bad character", "call c1 w\narg a <<E-F\nx\n",
         {"call c1 w", "error invalid arg header"}, 1, 1},
        {"unmatched quote is part of the terminator", "call c1 w\narg a <<'E\n",
         {"call c1 w", "error invalid arg header"}, 1, 1},
        {"fences, empty lines and CR are skipped", "```\r\ncall c1 x\r\n\r\n~~~\r\narg a b\r\n```ctl\r\nend\r\n```\n",
         {"call c1 x", "arg a=b", "end c1 x [a=b]"}, 0, 0},
        {"17th argument", seventeen_args(), sixteen_args_events(), 3, 1},
        {"prose line of 4095 bytes", big_prose(4095), {"text " + std::string(4095, 'p') + "\\n"}, 0, 0},
        {"prose line of 4096 bytes", big_prose(4096), {"error line too long"}, 3, 1},
        {"heredoc line of 4096 bytes", "call c1 w\narg a <<E\n" + big_prose(4096),
         {"call c1 w", "error line too long"}, 3, 1},
        {"counted size over the limit", "call c1 w\narg a 1048577\n",
         {"call c1 w", "error too many args or arg too large"}, 3, 1},
        {"counted size with many digits", "call c1 w\narg a 000000000000000000000000001\nx\nend\n",
         {"call c1 w", "arg a=x", "end c1 w [a=x]"}, 0, 0},
        {"reply ends after the last argument", "call c1 read_file\narg path a.txt\n",
         {"call c1 read_file", "arg path=a.txt", "end c1 read_file [path=a.txt]"}, 0, 0},
        {"reply ends on end without newline", "call c1 t\nend",
         {"call c1 t", "end c1 t []"}, 0, 0},
        {"reply ends on a fence inside a call", "call c1 t\n```",
         {"call c1 t", "end c1 t []"}, 0, 0},
        {"trailing line in a call", "call c1 t\narg a b",
         {"call c1 t", "error unexpected trailing line in call at EOF"}, 0, 1},
        {"call line without a tool", "call c1\n", {"error invalid call line"}, 1, 1},
        {"call line with a blank in the tool", "call c1 read file\n", {"error invalid call line"}, 1, 1},
        {"call line with a bad tool byte", "call c1 read.file\n", {"error invalid call line"}, 1, 1},
        {"call line with a 64-byte id", "call " + std::string(64, 'i') + " t\n", {"error invalid call line"}, 1, 1},
        {"call line with a 63-byte id", "call " + std::string(63, 'i') + " t\nend\n",
         {"call " + std::string(63, 'i') + " t", "end " + std::string(63, 'i') + " t []"}, 0, 0},
        {"call line with a 64-byte tool", "call c1 " + std::string(64, 't') + "\n", {"error invalid call line"}, 1,
         1},
        {"call inside a call", "call c1 a\ncall c2 b\n",
         {"call c1 a", "error unexpected line \"call c2 b\" inside call"}, 1, 1},
        {"end with a trailing blank", "call c1 a\nend \n",
         {"call c1 a", "error unexpected line \"end \" inside call"}, 1, 1},
        {"long unexpected line is quoted cut at 40 bytes", "call c1 a\n" + std::string(50, 'x') + "\n",
         {"call c1 a", "error unexpected line \"" + std::string(40, 'x') + "\" inside call"}, 1, 1},
        {"byte count too small",
         "call c1 write_file\narg content 3\nabcdef\nend\n",
         {"call c1 write_file", "arg content=abc",
          "error unexpected line \"def\" inside call; arg content declared 3 bytes, so its real body was longer "
          "(byte count too small)"},
         1, 1},
        {"a new call forgets the counted argument of the last one",
         "call c1 w\narg a 1\nx\nend\ncall c2 w\nbad\n",
         {"call c1 w", "arg a=x", "end c1 w [a=x]", "call c2 w", "error unexpected line \"bad\" inside call"}, 1, 1},
        {"byte count too large", "call c1 write_file\narg content 10\nabc",
         {"call c1 write_file",
          "error stream ended inside arg content: declared 10 bytes but only 3 arrived (byte count too large)"},
         0, 1},
        {"heredoc without terminator", "call c1 w\narg a <<EOF\nabc\n",
         {"call c1 w", "error stream ended before heredoc terminator"}, 0, 1},
        {"heredoc terminator as the last line without newline", "call c1 w\narg a <<EOF\nabc\nEOF",
         {"call c1 w", "arg a=abc\\n", "end c1 w [a=abc\\n]"}, 0, 0},
        {"arg header with nothing", "call c1 w\narg \n", {"call c1 w", "error invalid arg header"}, 1, 1},
        {"arg header without value", "call c1 w\narg key\n", {"call c1 w", "error invalid arg header"}, 1, 1},
        {"arg header with only blanks after the key", "call c1 w\narg key \t \n",
         {"call c1 w", "error invalid arg header"}, 1, 1},
        {"arg header with a 64-byte key", "call c1 w\narg " + std::string(64, 'k') + " v\n",
         {"call c1 w", "error invalid arg header"}, 1, 1},
        {"arg line outside a call is prose", "arg a b\n", {"text arg a b\\n"}, 0, 0},
        {"last prose line without newline", "one\ntwo", {"text one\\n", "text two\\n"}, 0, 0},
        {"a call line at the end without newline is prose", "call c1 read_file",
         {"text call c1 read_file\\n"}, 0, 0},
        {"input after a failure is ignored", "call c1\ncall c2 t\nend\nprose\n", {"error invalid call line"}, 1, 1},
        {"call keyword needs its space", "call\ncalls c1 t\n", {"text call\\n", "text calls c1 t\\n"}, 0, 0},
        {"two calls in a row",
         "call a read_file\narg path x\nend\n\ncall b run_shell\narg cmd ls -la\nend\n",
         {"call a read_file", "arg path=x", "end a read_file [path=x]", "call b run_shell", "arg cmd=ls -la",
          "end b run_shell [cmd=ls -la]"},
         0, 0},
        {"binary bytes in a counted body", [] {
             static const char s[] = "call c1 w\narg b 3\n\x00\xff\n\nend\n";
             return std::string(s, sizeof s - 1);
         }(),
         {"call c1 w", "arg b=\\x00\\xff\\n", "end c1 w [b=\\x00\\xff\\n]"}, 0, 0},
    };
    return c;
}

} // namespace

TEST(Ctl, EventsOfWholeInput)
{
    for (const Case &c : cases()) {
        Trace t = run(c.in, c.in.size() ? c.in.size() : 1);
        EXPECT_EQ(t.events, c.want) << c.label << "\n" << show(t);
        EXPECT_EQ(t.feed_rc, c.feed_rc) << c.label;
        EXPECT_EQ(t.finish_rc, c.finish_rc) << c.label;
    }
}

TEST(Ctl, EveryChunkSizeGivesTheSameEvents)
{
    for (const Case &c : cases()) {
        Trace whole = run(c.in, c.in.size());
        size_t max = std::min<size_t>(c.in.size(), 300);
        for (size_t chunk = 1; chunk <= max; chunk++) {
            Trace t = run(c.in, chunk);
            ASSERT_TRUE(t == whole) << c.label << " chunk " << chunk << "\nwhole:\n"
                                    << show(whole) << "\nchunked:\n"
                                    << show(t);
        }
    }
}

TEST(Ctl, ErrorKindsAndNames)
{
    struct { std::string in; uint32_t kind; const char *name; } rows[] = {
        {"plain\n", 0, "none"},
        {"call x\n", 1, "bad_call"},
        {"call c w\narg k\n", 2, "bad_arg"},
        {"call c w\nzzz\n", 3, "unexpected_line"},
        {"call c w\narg k 5\nab", 4, "body_eof"},
        {"call c w\narg k <<E\nab\n", 5, "heredoc_eof"},
        {big_prose(5000), 6, "line_too_long"},
        {"call c w\narg k 99999999999\n", 7, "limit"},
    };
    for (auto &r : rows) {
        Trace t = run(r.in, r.in.size());
        EXPECT_EQ(t.stats.error_kind, static_cast<int32_t>(r.kind)) << r.in;
        EXPECT_STREQ(ctl_error_kind_name(r.kind), r.name);
    }
    EXPECT_STREQ(ctl_error_kind_name(8), "oom");
    EXPECT_STREQ(ctl_error_kind_name(9), "unknown");
    EXPECT_STREQ(ctl_error_kind_name(0xFFFFFFFFu), "unknown");
}

TEST(Ctl, HeredocBodyLimit)
{
    // 1048576 bytes of body are allowed; one line more is too large.
    std::string line = std::string(1023, 'b') + "\n";
    std::string in = "call c1 w\narg a <<E\n";
    for (int i = 0; i < 1024; i++)
        in += line;
    std::string ok = in + "E\nend\n";
    std::vector<std::string> ev;
    CtlParser *p = ctl_parser_new(record, &ev);
    EXPECT_EQ(ctl_parser_feed(p, ok.data(), ok.size()), 0);
    EXPECT_EQ(ctl_parser_finish(p), 0);
    ctl_parser_free(p);
    ASSERT_EQ(ev.size(), 3u);

    ev.clear();
    std::string over = in + "x\n";
    p = ctl_parser_new(record, &ev);
    EXPECT_EQ(ctl_parser_feed(p, over.data(), over.size()), 3);
    EXPECT_EQ(ctl_parser_feed(p, "E\n", 2), 1);
    EXPECT_EQ(ctl_parser_finish(p), 1);
    ctl_parser_free(p);
    EXPECT_EQ(ev.back(), "error heredoc body too large");
}

TEST(Ctl, CountedBodyOfTheLargestSize)
{
    std::string body(1048576, 'z');
    body[1000] = '\n';
    std::string in = "call c1 w\narg a 1048576\n" + body + "\nend\n";
    size_t got = 0;
    auto cb = [](const CtlEvent *ev, void *u) {
        if (ev->type == CTL_EV_END)
            *static_cast<size_t *>(u) = ev->call->args[0].len;
    };
    CtlParser *p = ctl_parser_new(cb, &got);
    for (size_t i = 0; i < in.size(); i += 4093)
        ASSERT_EQ(ctl_parser_feed(p, in.data() + i, std::min<size_t>(4093, in.size() - i)), 0);
    EXPECT_EQ(ctl_parser_finish(p), 0);
    EXPECT_EQ(ctl_parser_pending_peak(p), 1048576u);
    ctl_parser_free(p);
    EXPECT_EQ(got, 1048576u);
}

TEST(Ctl, DemonstrationTextByteByByte)
{
    std::string in = "Reading README.\ncall t1 read_file\narg path 9\nREADME.mdend\n";
    Trace t = run(in, 1);
    EXPECT_EQ(t.events, (std::vector<std::string>{"text Reading README.\\n", "call t1 read_file", "arg path=README.md",
                                                  "end t1 read_file [path=README.md]"}));
    EXPECT_EQ(t.finish_rc, 0);
    EXPECT_EQ(t.stats.pending_peak, 17u);
}

TEST(Ctl, Counters)
{
    std::string in = "hi\ncall a t\narg x 1\n1\narg y <<E\nE\narg z v\narg w 0\nend\ncall b t\n";
    Trace t = run(in, 3);
    EXPECT_EQ(t.stats.calls_open, 2u);
    EXPECT_EQ(t.stats.calls_ready, 2u);
    EXPECT_EQ(t.stats.args_nbytes, 2u);
    EXPECT_EQ(t.stats.args_inline, 1u);
    EXPECT_EQ(t.stats.args_heredoc, 1u);
    EXPECT_EQ(t.stats.pending_peak, 9u);
    EXPECT_EQ(t.stats.error_kind, 0);
}

TEST(Ctl, NullAndEmptyInputs)
{
    EXPECT_EQ(ctl_parser_feed(nullptr, "x", 1), 1);
    EXPECT_EQ(ctl_parser_finish(nullptr), 1);
    ctl_parser_free(nullptr);
    CtlStats s;
    memset(&s, 0xff, sizeof s);
    ctl_parser_stats(nullptr, &s);
    EXPECT_EQ(s.calls_open, 0u);
    EXPECT_EQ(s.error_kind, 0);
    EXPECT_EQ(ctl_parser_pending_peak(nullptr), 0u);

    CtlParser *p = ctl_parser_new(nullptr, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->state, 0);
    EXPECT_EQ(ctl_parser_feed(p, "x", 0), 0);
    EXPECT_EQ(p->state, 0);
    ctl_parser_stats(p, nullptr);
    // Without a callback the parser still parses and counts.
    const char *in = "call c t\narg a b\nend\n";
    EXPECT_EQ(ctl_parser_feed(p, in, strlen(in)), 0);
    EXPECT_EQ(ctl_parser_finish(p), 0);
    ctl_parser_stats(p, &s);
    EXPECT_EQ(s.calls_ready, 1u);
    ctl_parser_free(p);

    // Freeing in the middle of a call releases its values (checked by the sanitizer build).
    p = ctl_parser_new(nullptr, nullptr);
    const char *mid = "call c t\narg a b\narg c 100\nxyz";
    EXPECT_EQ(ctl_parser_feed(p, mid, strlen(mid)), 0);
    ctl_parser_free(p);
}

TEST(Ctl, InstructionExamplesParseAsTheyDescribe)
{
    struct { const char *text; const char *example; std::vector<std::string> want_end; } rows[] = {
        {CTL_PROMPT_COUNTED, "bytes):\n",
         {"end c1 read_file [path=README.md]", "end c2 write_file [path=hello.txt,content=hello world\\n]"}},
        {CTL_PROMPT_HEREDOC, "Example:\n",
         {"end c1 read_file [path=README.md]", "end c2 write_file [path=hello.txt,content=hello world\\n]"}},
    };
    for (auto &r : rows) {
        std::string text = r.text;
        ASSERT_EQ(text[0], '\n');
        size_t at = text.find(r.example);
        ASSERT_NE(at, std::string::npos);
        Trace t = run(text.substr(at + strlen(r.example)), 1);
        std::vector<std::string> ends;
        for (auto &e : t.events)
            if (e.rfind("end ", 0) == 0)
                ends.push_back(e);
        EXPECT_EQ(ends, r.want_end);
        EXPECT_EQ(t.finish_rc, 0);
    }
    std::string rule = CTL_PROMPT_NUMERIC_RULE;
    EXPECT_EQ(rule.front(), '-');
    EXPECT_EQ(rule.back(), '\n');
    // The rule's own example is an inline value that keeps its quotes.
    Trace t = run("call c1 read_file\narg limit \"50\"\nend\n", 1);
    EXPECT_EQ(t.events[1], "arg limit=\"50\"");
}

TEST(Ctl, ResultFrame)
{
    auto frame = [](const char *id, int code, const std::string &out, uint64_t cap) {
        char *f = ctl_result_frame(id, code, out.data(), out.size(), cap);
        std::string s = f ? f : "<null>";
        free(f);
        return s;
    };
    EXPECT_EQ(frame("c1", 0, "hello\n", 0), "result c1 exit=0 6\nhello\n\nend");
    EXPECT_EQ(frame("c1", 0, "hello\n", 6), "result c1 exit=0 6\nhello\n\nend");
    EXPECT_EQ(frame("x2", 127, "", 10), "result x2 exit=127 0\n\nend");
    // Cut at 5 bytes would split the 3-byte character; the note counts into N.
    std::string out = "abcd\xE4\xBD\xA0xyz";
    std::string note = "\n…(6 more bytes not shown)";
    EXPECT_EQ(frame("c3", 1, out, 5), "result c3 exit=1 " + std::to_string(4 + note.size()) + "\nabcd" + note + "\nend");
    EXPECT_EQ(frame("c3", -1, out, 7), "result c3 exit=-1 " + std::to_string(7 + strlen("\n…(3 more bytes not shown)")) +
                                           "\nabcd\xE4\xBD\xA0\n…(3 more bytes not shown)\nend");
}
