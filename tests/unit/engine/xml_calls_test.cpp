/*
 * Feeds tagged tool-call text to an XmlCallParser and compares the events it sends back with
 * expected strings. The callback record turns them into a Rec with neighbouring text events
 * joined, so the result does not depend on how the input was cut. One table of inputs and wanted
 * events serves the whole-input, split and character tests through run_split and run_chunks. The
 * remaining tests drive the parser by hand where its state between calls matters: what it holds
 * back, what survives a finish and what null arguments give. Parsers go through new, feed, finish
 * and free in that order.
 */
#include "engine/xml_calls.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

std::string esc(const char *s, size_t n) { return kivtest::escaped(s, n); }

// Writes a call as one line, such as "mm1 read_file [path=README.md]", so that two calls compare
// as strings. Names go in as they are; values are escaped, so control bytes stay visible in a
// failure message.
std::string describe(const ToolCall *c)
{
    std::string out = std::string(c->id) + " " + c->name + " [";
    for (int i = 0; i < c->argc; i++) {
        // A value has a length, and a zero byte must also stand right behind it, so that a reader
        // using it as a C string stops at the same place.
        EXPECT_EQ(c->args[i].value[c->args[i].len], '\0');
        out += std::string(i ? "," : "") + c->args[i].name + "=" + esc(c->args[i].value, c->args[i].len);
    }
    return out + "]";
}

// Text events are merged (their cuts are arbitrary); each call must be a CALL
// event directly followed by its END event.
struct Rec {
    std::vector<std::string> events;
    std::vector<std::string> chunks;   // every text event as it came
    // The description of a call whose CALL event has come but not yet its END, and empty
    // otherwise. A non-empty value is how record notices text or a second call between the two.
    std::string pending_call;
};

// The parser's callback; user is the Rec to fill. It must return void because the ASSERT macros
// return from the function they stand in. A failed one drops that event and fails the test, but
// the feed that sent it goes on.
void record(const CtlEvent *ev, void *user)
{
    Rec *r = static_cast<Rec *>(user);
    if (ev->type == CTL_EV_TEXT) {
        ASSERT_TRUE(r->pending_call.empty());
        ASSERT_GT(ev->len, 0u);
        std::string t(ev->data, ev->len);
        r->chunks.push_back(t);
        // rfind at position 0 is a prefix test. The pieces "on" and "e" become the single entry
        // "text one", while text that follows a call starts a new entry, because the last entry
        // then begins with "call ".
        if (!r->events.empty() && r->events.back().rfind("text ", 0) == 0)
            r->events.back() += esc(t.data(), t.size());
        else
            r->events.push_back("text " + esc(t.data(), t.size()));
    } else if (ev->type == CTL_EV_CALL) {
        ASSERT_TRUE(r->pending_call.empty());
        r->pending_call = describe(ev->call);
    } else if (ev->type == CTL_EV_END) {
        // The call is described a second time at END, so its name, id and arguments must still be
        // readable and unchanged since the CALL event.
        ASSERT_EQ(describe(ev->call), r->pending_call);
        r->events.push_back("call " + r->pending_call);
        r->pending_call.clear();
    } else {
        ADD_FAILURE() << "unexpected event type " << ev->type;
    }
}

// Feeds the input in pieces that end at the given offsets, then the rest, then finishes. The
// offsets must ascend and stay within the input, since c - at is unsigned and would wrap. Without
// cuts the whole input goes in at once.
Rec run_split(const std::string &in, const std::vector<size_t> &cuts)
{
    Rec r;
    XmlCallParser *p = xmlcall_parser_new(record, &r);
    size_t at = 0;
    for (size_t c : cuts) {
        EXPECT_EQ(xmlcall_feed(p, in.data() + at, c - at), 0);
        at = c;
    }
    // When the last cut is the end of the input this feeds zero bytes, which must succeed like any
    // other feed.
    EXPECT_EQ(xmlcall_feed(p, in.data() + at, in.size() - at), 0);
    EXPECT_EQ(xmlcall_finish(p), 0);
    // The parser holds a pointer to the local r, so it is freed before r is handed back.
    xmlcall_parser_free(p);
    return r;
}

// Splits the input into equal pieces with a shorter last one: 10 bytes with chunk 4 are cut at 4
// and 8, giving 4, 4 and 2 bytes. A chunk of 0 would loop forever.
Rec run_chunks(const std::string &in, size_t chunk)
{
    std::vector<size_t> cuts;
    for (size_t i = chunk; i < in.size(); i += chunk)
        cuts.push_back(i);
    return run_split(in, cuts);
}

struct Case {
    const char *label;
    std::string in;
    // The joined events in the notation of Rec. A newline in the input is a backslash and an n
    // here, because values and text are escaped.
    std::vector<std::string> want;
};

const std::string OPEN = "<minimax:tool_call>";
const std::string CLOSE = "</minimax:tool_call>";

// A call with one parameter more than is kept. sixteen_params_call is the matching result: p1 to
// p16 arrive, p17 is dropped and the call itself still goes through.
std::string seventeen_params()
{
    std::string s = OPEN + "<invoke name=\"write_file\">";
    for (int i = 1; i <= 17; i++)
        s += "<parameter name=\"p" + std::to_string(i) + "\">" + std::to_string(i) + "</parameter>";
    return s + "</invoke>" + CLOSE;
}

std::string sixteen_params_call()
{
    std::string s = "call mm1 write_file [";
    for (int i = 1; i <= 16; i++)
        s += std::string(i > 1 ? "," : "") + "p" + std::to_string(i) + "=" + std::to_string(i);
    return s + "]";
}

// The shared table of inputs and wanted events. Ids count the calls that are passed on, so an
// invoke without a name uses none and the next one is still mm1. A complete invoke in a block that
// never closes gives no call, which shows that calls wait for the closing tag of the block.
const std::vector<Case> &cases()
{
    // Built on the first call and then kept, so the loops that walk the table many times share one
    // copy.
    static const std::vector<Case> c = {
        {"prose around a block with two calls",
         "I will read it.\n" + OPEN + "\n<invoke name=\"read_file\">\n<parameter name=\"path\">README.md</parameter>\n"
             "</invoke>\n<invoke name=\"run_shell\">\n<parameter name=\"cmd\">ls -la</parameter>\n</invoke>\n" +
             CLOSE + "\nafter",
         {"text I will read it.\\n", "call mm1 read_file [path=README.md]", "call mm2 run_shell [cmd=ls -la]",
          "text \\nafter"}},
        {"values are verbatim",
         OPEN + "<invoke name=\"write_file\"><parameter name=\"path\">a.html</parameter><parameter name=\"content\">"
                "<p>&lt;x&gt; & \"q\"\n\n  line </p>\n</parameter></invoke>" + CLOSE,
         {"call mm1 write_file [path=a.html,content=<p>&lt;x&gt; & \"q\"\\n\\n  line </p>\\n]"}},
        {"a tool that is not passed on",
         OPEN + "<invoke name=\"list_dir\"><parameter name=\"path\">.</parameter></invoke>" + CLOSE + "x",
         {"text x"}},
        {"the bare line form",
         OPEN + "\ninvoke run_shell\n<arg name=\"cmd\">make test</arg>\n" + CLOSE,
         {"call mm1 run_shell [cmd=make test]"}},
        {"the bare line form ends at text that is no parameter",
         OPEN + "invoke  read_file <arg name=path>a</arg> <parameter name='x'>b</parameter> then invoke run_shell" +
             CLOSE,
         {"call mm1 read_file [path=a,x=b]", "call mm2 run_shell []"}},
        {"the bare line form without a name", OPEN + "invoke \n<arg name=\"cmd\">x</arg>" + CLOSE, {}},
        {"an unclosed block comes back as prose at the end",
         "before " + OPEN + "<invoke name=\"read_file\"><parameter name=\"path\">x</parameter></invoke>",
         {"text before <minimax:tool_call><invoke name=\"read_file\"><parameter name=\"path\">x</parameter></invoke>"}},
        {"17th parameter", seventeen_params(), {sixteen_params_call()}},
        {"a stray closing tag disappears", "one " + CLOSE + " two", {"text one  two"}},
        {"an invoke without its end runs to the block end",
         OPEN + "<invoke name=\"read_file\"><parameter name=\"path\">a</parameter>" + CLOSE,
         {"call mm1 read_file [path=a]"}},
        {"name attribute forms",
         OPEN + "<invoke name='write_file'><parameter name=path>1</parameter><arg x=\"1\" name=\"content\">2</arg>"
                "<parameter>3</parameter><parameter name=\"\">4</parameter></invoke>" + CLOSE,
         {"call mm1 write_file [path=1,content=2]"}},
        {"a long name is cut to 63 bytes",
         OPEN + "<invoke name=\"read_file\"><parameter name=\"" + std::string(70, 'k') + "\">v</parameter></invoke>" +
             CLOSE,
         {"call mm1 read_file [" + std::string(63, 'k') + "=v]"}},
        {"a parameter without its closing tag in the region is skipped",
         OPEN + "<invoke name=\"write_file\"><parameter name=\"path\">a</parameter><parameter name=\"content\">x"
                "</invoke><parameter name=\"late\">y</parameter>" + CLOSE,
         {"call mm1 write_file [path=a]"}},
        {"a parameter tag that does not close ends the parameters",
         OPEN + "<invoke name=\"read_file\"><parameter name=\"path\">a</parameter><parameter name=\"x\"" + CLOSE,
         {"call mm1 read_file [path=a]"}},
        {"an invoke tag that does not close ends the block",
         OPEN + "<invoke name=\"read_file\"><parameter name=\"path\">a</parameter></invoke><invoke name=\"x\"" +
             CLOSE + "z",
         {"call mm1 read_file [path=a]", "text z"}},
        {"an invoke without a name is passed over",
         OPEN + "<invoke><parameter name=\"path\">a</parameter></invoke><invoke name=\"read_file\"></invoke>" + CLOSE,
         {"call mm1 read_file []"}},
        {"two blocks with prose between",
         OPEN + "<invoke name=\"read_file\"><parameter name=\"path\">a</parameter></invoke>" + CLOSE + "\nmid\n" +
             OPEN + "<invoke name=\"apply_patch\"><arg name=\"patch\">--- a\n+++ b\n</arg></invoke>" + CLOSE,
         {"call mm1 read_file [path=a]", "text \\nmid\\n", "call mm2 apply_patch [patch=--- a\\n+++ b\\n]"}},
        {"tag-like prose is passed on", "a <b>bold</b> <minimax:tool x </minimax y <", {"text a <b>bold</b> <minimax:tool x </minimax y <"}},
        {"a tag prefix at the end is prose at finish", "see <minimax:tool_cal", {"text see <minimax:tool_cal"}},
        {"multi-byte prose", "h\xC3\xA9llo \xE4\xBD\xA0\xE5\xA5\xBD " + OPEN + CLOSE + "\xF0\x9F\x98\x80",
         {"text h\\xc3\\xa9llo \\xe4\\xbd\\xa0\\xe5\\xa5\\xbd \\xf0\\x9f\\x98\\x80"}},
        {"empty block", "x" + OPEN + "  \n " + CLOSE + "y", {"text xy"}},
    };
    return c;
}

} // namespace

TEST(XmlCalls, EventsOfWholeInput)
{
    for (const Case &c : cases()) {
        Rec r = run_split(c.in, {});
        EXPECT_EQ(r.events, c.want) << c.label;
    }
}

TEST(XmlCalls, SplitAtEveryByteGivesTheSameEvents)
{
    for (const Case &c : cases()) {
        // The range includes 0 and the full size, so an empty first piece and an empty last piece
        // are tried too. The braces make a list with the one offset cut, not a vector of that
        // length.
        for (size_t cut = 0; cut <= c.in.size(); cut++)
            ASSERT_EQ(run_split(c.in, {cut}).events, c.want) << c.label << " cut at " << cut;
        // Pieces of up to 64 bytes are longer than either block tag (19 and 20 bytes), so tags
        // arrive whole in some runs and in several parts in others.
        for (size_t chunk = 1; chunk <= std::min<size_t>(c.in.size(), 64); chunk++)
            ASSERT_EQ(run_chunks(c.in, chunk).events, c.want) << c.label << " chunk " << chunk;
    }
}

TEST(XmlCalls, ProseChunksNeverEndInsideACharacter)
{
    for (const Case &c : cases()) {
        // One byte per feed is the hardest case: a parser that passed bytes straight on would send
        // the first byte of a two-byte character alone.
        Rec r = run_chunks(c.in, 1);
        for (auto &chunk : r.chunks) {
            unsigned char last = static_cast<unsigned char>(chunk.back());
            // The last byte must be ASCII or a continuation byte (binary 10xxxxxx). A lead byte
            // such as 0xC3 gives 0xC0 under the mask and fails. back() is valid because record
            // refuses empty text.
            EXPECT_TRUE(last < 0x80 || (last & 0xC0) == 0x80) << c.label;
        }
    }
}

TEST(XmlCalls, HoldsBackOnlyWhatCouldStartATag)
{
    // Each row is fed once; sent is what must come out before finish. "x <" keeps the "<" back,
    // while in "a < b <mini" the first "<" is released because a space follows it. An unfinished
    // multi-byte character is held as well.
    struct { std::string in; std::string sent; } rows[] = {
        {"plain text", "plain text"},
        {"a <b>c</b> d", "a <b>c</b> d"},
        {"x <", "x "},
        {"x <minimax:tool_c", "x "},
        {"x </minimax:tool", "x "},
        {"x <minimax:tool_cX", "x <minimax:tool_cX"},
        {"a < b <mini", "a < b "},
        {"x </", "x "},
        {"tail \xE4\xBD", "tail "},
        {std::string(40, 'z'), std::string(40, 'z')},
    };
    for (auto &r : rows) {
        Rec rec;
        XmlCallParser *p = xmlcall_parser_new(record, &rec);
        ASSERT_EQ(xmlcall_feed(p, r.in.data(), r.in.size()), 0);
        std::string sent;
        for (auto &c : rec.chunks)
            sent += c;
        EXPECT_EQ(sent, r.sent) << r.in;
        xmlcall_finish(p);
        sent.clear();
        for (auto &c : rec.chunks)
            sent += c;
        // The chunks from before and after finish are joined, so this shows that the held bytes
        // come out once, in order and with nothing lost.
        EXPECT_EQ(sent, r.in) << "finish sends the rest";
        xmlcall_parser_free(p);
    }
}

TEST(XmlCalls, FinishMidReplyKeepsTheParserUsable)
{
    Rec r;
    XmlCallParser *p = xmlcall_parser_new(record, &r);
    // The input ends in " <mini", which could begin a tag. The first finish must release it as
    // text and forget it, or it would run into the block fed next.
    std::string a = "one " + OPEN + "<invoke name=\"read_file\"></invoke>" + CLOSE + " <mini";
    ASSERT_EQ(xmlcall_feed(p, a.data(), a.size()), 0);
    ASSERT_EQ(xmlcall_finish(p), 0);
    std::string b = OPEN + "<invoke name=\"run_shell\"><parameter name=\"cmd\">x</parameter></invoke>" + CLOSE;
    ASSERT_EQ(xmlcall_feed(p, b.data(), b.size()), 0);
    ASSERT_EQ(xmlcall_finish(p), 0);
    xmlcall_parser_free(p);
    // The second call is mm2: finish does not restart the ids, so they stay unique over the life
    // of the parser.
    EXPECT_EQ(r.events, (std::vector<std::string>{"text one ", "call mm1 read_file []", "text  <mini",
                                                  "call mm2 run_shell [cmd=x]"}));
}

TEST(XmlCalls, LargeBlockFedInSmallPieces)
{
    // 300000 bytes with a newline every 97, fed 7 bytes at a time, make more than 42000 feeds into
    // one open block. A value this large must grow in the parser and arrive whole.
    std::string content(300000, 'c');
    for (size_t i = 0; i < content.size(); i += 97)
        content[i] = '\n';
    std::string in = OPEN + "<invoke name=\"write_file\"><parameter name=\"path\">big</parameter>"
                            "<parameter name=\"content\">" + content + "</parameter></invoke>" + CLOSE;
    size_t got = 0;
    // A lambda without captures converts to the plain function pointer the parser takes, so the
    // result goes through the user pointer. args[1] is the content parameter; got stays 0 if no
    // END event comes.
    auto cb = [](const CtlEvent *ev, void *u) {
        if (ev->type == CTL_EV_END)
            *static_cast<size_t *>(u) = ev->call->args[1].len;
    };
    XmlCallParser *p = xmlcall_parser_new(cb, &got);
    for (size_t i = 0; i < in.size(); i += 7)
        ASSERT_EQ(xmlcall_feed(p, in.data() + i, std::min<size_t>(7, in.size() - i)), 0);
    xmlcall_finish(p);
    xmlcall_parser_free(p);
    EXPECT_EQ(got, content.size());
}

TEST(XmlCalls, NullInputs)
{
    EXPECT_EQ(xmlcall_feed(nullptr, "x", 1), -1);
    XmlCallParser *p = xmlcall_parser_new(nullptr, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->next_id, 1u);
    // Null data is an error even with length 0, while a valid pointer with length 0, as on the
    // next line, is accepted and does nothing.
    EXPECT_EQ(xmlcall_feed(p, nullptr, 0), -1);
    EXPECT_EQ(xmlcall_feed(p, "abc", 0), 0);
    // With a null callback the parser still has to work through both a call and text, with nobody
    // to send the events to.
    std::string in = OPEN + "<invoke name=\"read_file\"></invoke>" + CLOSE + "text";
    EXPECT_EQ(xmlcall_feed(p, in.data(), in.size()), 0);
    EXPECT_EQ(xmlcall_finish(p), 0);
    EXPECT_EQ(xmlcall_finish(nullptr), -1);
    xmlcall_parser_free(p);
    xmlcall_parser_free(nullptr);
}

TEST(XmlCalls, InstructionExampleParses)
{
    std::string text = XMLCALL_PROMPT;
    size_t a = text.find(OPEN), b = text.find(CLOSE);
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(b, std::string::npos);
    // Cuts the example block out of the prompt, closing tag included. With a at 10 and b at 50 the
    // length is 50 + 20 - 10 = 60 bytes. The example the model is shown must itself parse to one
    // call, so a change to either side shows up here.
    Rec r = run_split(text.substr(a, b + CLOSE.size() - a), {});
    EXPECT_EQ(r.events, std::vector<std::string>{"call mm1 read_file [path=README.md]"});
}
