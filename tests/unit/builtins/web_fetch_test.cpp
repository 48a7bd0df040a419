/*
 * Checks the HTML-to-text conversion and the web fetch tool by comparing their output with
 * expected text. Most fetch tests start a local server from a JSON route table, build a call
 * through one helper and examine the result's text and error flag. The HTTPS test cannot stay in
 * this process, so it starts the test program again with a filter that selects one child test. The
 * two processes share environment variables for the URL and the output path, and a file that the
 * parent reads once the child has ended.
 */
#include "builtins/web_fetch.h"

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support.h"
#include "tool_test_util.h"

using kivtest::ModelServer;
using kivtest::ScopedEnv;
using kivtest::TempDir;
using tooltest::Call;
using tooltest::Result;

// POSIX leaves this declaration to the program. Passing environ to posix_spawn hands the child the
// variables set just before the spawn.
extern char **environ;

namespace {

using Args = std::vector<std::pair<std::string, std::string>>;

// A failed fetch is still expected to return 0: the failure shows in is_error and in the text. The
// check is non-fatal, so the caller gets its Result either way.
Result fetch(Args args)
{
    Call c("web_fetch", std::move(args));
    ToolEnv env = {};
    Result r;
    EXPECT_EQ(web_fetch_tool(&env, c.get(), &r.r), 0);
    return r;
}

// The length comes from n, not from a terminator. The buffer belongs to the caller and is freed
// after the copy; a null result with n still 0 gives an empty string.
std::string html(const std::string &in)
{
    size_t n = 0;
    char *t = web_html_to_text(in.data(), in.size(), &n);
    std::string s(t ? t : "", n);
    free(t);
    return s;
}

// Builds hops redirects and one final answer, as a comma-separated list without brackets.
// chain("a", 5) makes /a0 to /a4 redirect to the next number and /a5 answer "arrived". The text
// {port} stays literal here, for the server to fill in.
std::string chain(const char *prefix, int hops)
{
    std::string routes;
    for (int i = 0; i < hops; i++)
        routes += std::string(i ? "," : "") + "{\"path\":\"/" + prefix + std::to_string(i) +
                  "\",\"responses\":[{\"redirect\":\"http://127.0.0.1:{port}/" + prefix + std::to_string(i + 1) +
                  "\"}]}";
    // The comma here is unconditional, so hops must be at least 1 for the list to be valid JSON.
    routes += ",{\"path\":\"/" + std::string(prefix) + std::to_string(hops) +
              "\",\"responses\":[{\"body\":\"arrived\"}]}";
    return routes;
}

} // namespace

TEST(HtmlToText, Conversion)
{
    // Neighbouring rows often pin two sides of one rule: pre breaks the line while progress, which
    // merely starts with the same letters, leaves a space. Number entities that name no valid
    // character, such as 0 or the surrogate D800, stay as written.
    struct Case {
        const char *name;
        std::string in, want;
    } cases[] = {
        {"title and blocks",
         "<html><head><title>The &amp; Title</title><style>p{}</style></head><body><h1>Head</h1><p>One\ntwo</p>"
         "<p>three</p></body></html>",
         "# The &amp; Title\n\nHead\n\nOne\ntwo\n\nthree\n"},
        {"script style comment", "a<script type=x>var s='<p>';</script>b<style>.c{}</style>c<!-- hidden -->d<noscript>n</noscript>e",
         "abcde"},
        {"entities", "&lt;b&gt; &quot;q&quot; &#39;a&apos; x&nbsp;y &#x4F60;&#22909; &unknown; &#0; &#xD800;",
         "<b> \"q\" 'a' x y 你好 &unknown; &#0; &#xD800;"},
        {"spaces collapse", "  lots   of \t space  <br>  next   line  ", "lots of space\nnext line"},
        {"at most one empty line", "<p>a</p><p></p><div></div><p>b</p>", "a\n\nb\n"},
        {"inline tags are spaces", "x<b>bold</b>y<span>s</span>", "x bold y s"},
        {"block tag names exact", "a<pre>b</pre>c<progress>d</progress>e<tr>f", "a\nb\nc d e\nf"},
        {"unclosed tag ends", "text<div class=", "text\n"},
        {"unclosed script drops rest", "keep<script>drop it all", "keep"},
        {"unclosed comment", "keep<!-- never closed", "keep"},
        {"bare less-than", "a < b", "a < b"},
        {"crs dropped", "a\r\nb", "a\nb"},
        {"script prefix is not script", "<scripts>x</scripts>y", "x y"},
    };
    for (auto &c : cases)
        EXPECT_EQ(html(c.in), c.want) << c.name;
}

TEST(WebFetch, ArgumentsAndSchemes)
{
    EXPECT_EQ(fetch({}).text(), "error: missing url");
    EXPECT_EQ(fetch({{"url", ""}}).text(), "error: missing url");
    EXPECT_EQ(fetch({{"url", "ftp://127.0.0.1/x"}}).text(), "error: only http:// and https:// URLs");
    EXPECT_EQ(fetch({{"url", "file:///etc/passwd"}}).text(), "error: only http:// and https:// URLs");
    // Nothing is expected to listen on port 1, so the connection fails. Just the tool's own
    // 21-character prefix is compared, because the reason after it comes from the transfer
    // library.
    Result r = fetch({{"url", "http://127.0.0.1:1/"}});
    EXPECT_EQ(r.text().substr(0, 21), "error: fetch failed: ");
    EXPECT_EQ(r.r.is_error, 1);
}

TEST(WebFetch, AnswersAndCaps)
{
    std::string big(3000000, 'j');
    ModelServer s("{\"routes\":[" + chain("a", 5) + "," + chain("b", 6) +
                  ",{\"path\":\"/missing\",\"responses\":[{\"status\":404,\"headers\":{\"Content-Type\":\"text/html\"},"
                  "\"body\":\"<h1>Not here</h1>\"}]}"
                  ",{\"path\":\"/gz\",\"responses\":[{\"gzip\":true,\"json\":{\"packed\":true}}]}"
                  ",{\"path\":\"/big\",\"responses\":[{\"headers\":{\"Content-Type\":\"application/json\"},"
                  "\"body\":\"x\",\"repeat\":3000000}]}"
                  ",{\"path\":\"/huge\",\"responses\":[{\"body\":\"0123456789\",\"repeat\":600000}]}"
                  ",{\"path\":\"/img\",\"responses\":[{\"headers\":{\"Content-Type\":\"image/png\"},"
                  "\"body_b64\":\"iVBORw0KGgo=\"}]}"
                  ",{\"path\":\"/utf\",\"responses\":[{\"headers\":{\"Content-Type\":\"text/plain\"},"
                  "\"body_b64\":\"5L2g5aW9/3o=\"}]}"
                  ",{\"path\":\"/notype\",\"responses\":[{\"headers\":{\"Content-Type\":\"\"},\"body\":\"plain\"}]}"
                  "]}");
    std::string base = s.url();
    // The leading spaces must be ignored. /a0 needs exactly five redirects, the most allowed, and
    // the header line names the last address, /a5, not the one asked for.
    Result five = fetch({{"url", "  " + s.url("/a0")}});
    EXPECT_EQ(five.text(), "HTTP 200 " + s.url("/a5") + "\ncontent-type: text/plain; charset=utf-8\n\narrived");
    EXPECT_EQ(five.r.is_error, 0);
    // /b0 needs a sixth redirect, one over the limit.
    Result six = fetch({{"url", s.url("/b0")}});
    EXPECT_EQ(six.text(), "error: fetch failed: Maximum (5) redirects followed");
    EXPECT_EQ(six.r.is_error, 1);

    // An error status still delivers the converted body, but sets is_error.
    Result missing = fetch({{"url", s.url("/missing")}});
    EXPECT_EQ(missing.text(), "HTTP 404 " + s.url("/missing") + "\ncontent-type: text/html\n\nNot here\n");
    EXPECT_EQ(missing.r.is_error, 1);

    EXPECT_EQ(fetch({{"url", s.url("/gz")}}).text(),
              "HTTP 200 " + s.url("/gz") + "\ncontent-type: application/json\n\n{\"packed\": true}");

    // The cut applies to what is shown; the note still gives the exact size of the body.
    Result capped = fetch({{"url", s.url("/big")}, {"max_bytes", "1000"}});
    EXPECT_EQ(capped.text(), "HTTP 200 " + s.url("/big") + "\ncontent-type: application/json\n\n" +
                                 std::string(1000, 'x') + "\n...(truncated; 3000000 bytes in total)\n");

    // The body is 10 * 600000 = 6000000 bytes. Here the total ends in "+", a lower bound, so the
    // test leaves the number itself unchecked. Truncation is not an error.
    Result huge = fetch({{"url", s.url("/huge")}, {"max_bytes", "5"}});
    std::string h = huge.text();
    EXPECT_EQ(huge.r.is_error, 0);
    EXPECT_NE(h.find("\n\n01234\n...(truncated; "), std::string::npos) << h.substr(0, 200);
    const std::string end = "+ bytes in total)\n";
    // Must be fatal: with a shorter text the subtraction below would wrap around and substr would
    // throw.
    ASSERT_GT(h.size(), end.size());
    EXPECT_EQ(h.substr(h.size() - end.size()), end);

    EXPECT_EQ(fetch({{"url", s.url("/img")}}).text(),
              "HTTP 200 " + s.url("/img") + "\ncontent-type: image/png\n\n(non-text content, 8 bytes not shown)\n");
    // Invalid bytes become "?"; a cut never splits a character.
    EXPECT_EQ(fetch({{"url", s.url("/utf")}}).text(),
              "HTTP 200 " + s.url("/utf") + "\ncontent-type: text/plain\n\n你好?z");
    // The first two characters take three bytes each, so a limit of 4 falls inside the second one
    // and the output goes back to 3 bytes.
    EXPECT_EQ(fetch({{"url", s.url("/utf")}, {"max_bytes", "4"}}).text(),
              "HTTP 200 " + s.url("/utf") + "\ncontent-type: text/plain\n\n你\n...(truncated; 8 bytes in total)\n");
    // The scheme in capitals; an empty content type counts as text.
    std::string upper = "HTTP" + base.substr(4) + "/notype";
    Result up = fetch({{"url", upper}});
    EXPECT_EQ(up.text().substr(up.text().size() - 7), "\n\nplain");
    // The request itself.
    bool saw_agent = false;
    // Runs after the fetches, since the log is searched for requests already made; one matching
    // line is enough.
    for (auto &line : s.requests())
        if (line.find("\"user-agent\": \"kiv-agent/1.0 (+web_fetch)\"") != std::string::npos)
            saw_agent = true;
    EXPECT_TRUE(saw_agent);
}

// A redirect may lead only to another http or https address.
TEST(WebFetch, RedirectsStayOnHttp)
{
    ModelServer s("{\"routes\":[{\"path\":\"/file\",\"responses\":[{\"redirect\":\"file:///etc/hostname\"}]},"
                  "{\"path\":\"/ftp\",\"responses\":[{\"redirect\":\"ftp://127.0.0.1:{port}/f\"}]},"
                  "{\"path\":\"/up\",\"responses\":[{\"redirect\":\"HTTP://127.0.0.1:{port}/ok\"}]},"
                  "{\"path\":\"/ok\",\"responses\":[{\"body\":\"fine\"}]}]}");
    for (const char *path : {"/file", "/ftp"}) {
        Result r = fetch({{"url", s.url(path)}});
        // The refusal comes with the transfer library's wording, not the scheme message given for
        // a bad url argument. The 30 characters stop before the protocol's name.
        EXPECT_EQ(r.text().substr(0, 30), "error: fetch failed: Protocol ") << r.text();
        EXPECT_EQ(r.r.is_error, 1);
    }
    Result ok = fetch({{"url", s.url("/up")}});
    EXPECT_EQ(ok.text(), "HTTP 200 " + s.url("/ok") + "\ncontent-type: text/plain; charset=utf-8\n\nfine");
}

// Runs one fetch in a fresh copy of this program (the CA file is chosen once
// per process) and returns its result text.
static std::string fetch_in_fresh_process(const std::string &url, const char *bundle)
{
    TempDir t;
    std::string out = t.at("out");
    ScopedEnv u("KIVTEST_FETCH_URL", url);
    ScopedEnv o("KIVTEST_FETCH_OUT", out);
    ScopedEnv b("KIV_CA_BUNDLE", bundle ? std::optional<std::string>(bundle) : std::nullopt);
    ScopedEnv exe("KIV_EXE_DIR", t.path());
    // The path is resolved in the child before exec, when it still names this program. A
    // std::string supplies the writable pointer that argv needs.
    std::string self = "/proc/self/exe";
    char filter[] = "--gtest_filter=WebFetchChild.Fetch";
    char *argv[] = {self.data(), filter, nullptr};
    pid_t pid;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Discards the child's test report on standard output; the result travels through the file
    // instead.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return "spawn failed";
    int st = 0;
    // The child must have ended before the file is read, and the read must happen before t removes
    // its directory on return.
    waitpid(pid, &st, 0);
    return kivtest::read_file(out);
}

// In an ordinary run the variables are unset and this test skips itself.
TEST(WebFetchChild, Fetch)
{
    const char *url = getenv("KIVTEST_FETCH_URL");
    const char *out = getenv("KIVTEST_FETCH_OUT");
    if (!url || !out)
        GTEST_SKIP() << "runs only inside WebFetch.HttpsWithSelfSignedBundle";
    Result r = fetch({{"url", url}});
    // The temporary stream closes at the end of this statement, which flushes the text for the
    // parent.
    std::ofstream(out) << r.text();
}

TEST(WebFetch, HttpsWithSelfSignedBundle)
{
    ModelServer s("{\"routes\":[{\"path\":\"/s\",\"responses\":[{\"body\":\"secure\"}]}]}", true);
    EXPECT_EQ(fetch_in_fresh_process(s.url("/s"), s.cert_file().c_str()),
              "HTTP 200 " + s.url("/s") + "\ncontent-type: text/plain; charset=utf-8\n\nsecure");
    // The same server without its certificate as the bundle must be refused, which shows that the
    // success above depended on the bundle.
    std::string refused = fetch_in_fresh_process(s.url("/s"), nullptr);
    EXPECT_EQ(refused.substr(0, 41), "error: fetch failed: SSL certificate prob") << refused;
}
