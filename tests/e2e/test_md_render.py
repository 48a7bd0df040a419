#!/usr/bin/env python3
"""md-render end to end: XSS vectors through the HTML filter (raw HTML, Markdown
in one go and streamed) must parse to allow-listed tags and attributes only,
and streamed HTML must equal the one-pass HTML."""
import html.parser
import os
import re
import subprocess
import sys
import tempfile
import unittest

BIN = os.path.join(os.environ.get("KIV_BINARY_DIR", "build"), "tests", "tools", "md-render")

ALLOWED_TAGS = {
    "p", "br", "hr", "h1", "h2", "h3", "h4", "h5", "h6", "strong", "em", "b", "i", "u", "s",
    "del", "code", "pre", "blockquote", "ul", "ol", "li", "table", "thead", "tbody", "tr", "th",
    "td", "a", "img", "span", "div",
}
CLASS_RE = re.compile(r"^language-[A-Za-z0-9_+#.-]{1,40}$")
ATTACH_RE = re.compile(r"^/api/attach/[A-Za-z0-9._-]+$")


def clean_env(home):
    env = {k: v for k, v in os.environ.items()
           if not (k.startswith("KIV_") or k.startswith("OPENAI_") or k.endswith("_API_KEY"))}
    for k in ("APPDATA", "LOCALAPPDATA", "DISPLAY", "WAYLAND_DISPLAY"):
        env.pop(k, None)
    env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"), TZ="UTC", LC_ALL="C.UTF-8")
    return env


class Checker(html.parser.HTMLParser):
    """Collects every violation of the allow list in a filtered fragment."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.problems = []
        self.tags = []

    def bad(self, what):
        self.problems.append(what)

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)
        if tag not in ALLOWED_TAGS:
            self.bad("tag <%s>" % tag)
            return
        allowed = {"class"}
        if tag == "a":
            allowed |= {"href", "target", "rel"}
        if tag == "img":
            allowed |= {"src", "alt"}
        names = [n for n, _ in attrs]
        for name, value in attrs:
            value = value or ""
            if name not in allowed:
                self.bad("attribute %s on <%s>" % (name, tag))
            if name == "class" and not CLASS_RE.match(value):
                self.bad("class %r" % value)
            if name == "href":
                self.check_href(value)
            if name == "src" and not (value.startswith("data:image/") or ATTACH_RE.match(value)):
                self.bad("src %r" % value)
            if name == "src" and ATTACH_RE.match(value) and value.rsplit("/", 1)[1] in (".", ".."):
                self.bad("src %r" % value)
            if name == "target" and value != "_blank":
                self.bad("target %r" % value)
            if name == "rel" and value != "noopener noreferrer":
                self.bad("rel %r" % value)
        if tag == "a" and "href" in names:
            if "target" not in names or "rel" not in names:
                self.bad("link without target and rel")
        if tag == "a" and "href" not in names:
            self.bad("link without href")
        if tag == "img" and "src" not in names:
            self.bad("image without src")

    handle_startendtag = handle_starttag

    def check_href(self, value):
        # What a browser would use: control characters and blanks stripped.
        squeezed = re.sub(r"[\x00-\x20]", "", value).lower()
        if ":" in squeezed.split("/", 1)[0].split("?", 1)[0].split("#", 1)[0]:
            scheme = squeezed.split(":", 1)[0]
            if scheme not in ("http", "https", "mailto"):
                self.bad("href scheme %r" % value)
        if not re.match(r"^(https?://|mailto:|#|/)", value):
            self.bad("href %r" % value)
        # The browser drops tabs and line ends from an address: //host or /\host.
        if re.match(r"^[/\\][/\\]", re.sub(r"[\t\n\r]", "", value)):
            self.bad("protocol-relative href %r" % value)

    def handle_endtag(self, tag):
        if tag not in ALLOWED_TAGS:
            self.bad("end tag </%s>" % tag)

    def handle_comment(self, data):
        self.bad("comment")

    def handle_decl(self, decl):
        self.bad("declaration")

    def handle_pi(self, data):
        self.bad("processing instruction")

    def unknown_decl(self, data):
        self.bad("unknown declaration")


RAW_HTML = [
    b"<script>alert(1)</script>",
    b"<SCRIPT SRC=//x.example/x.js></SCRIPT>",
    b"<svg onload=alert(1)>",
    b"<svg><script>alert(1)</script></svg>",
    b"<img src=x onerror=alert(1)>",
    b'<img src="data:image/png;base64,AA" onerror="alert(1)">',
    b'<img src="data:image/svg+xml;base64,PHN2Zz4=" alt="x"/onload=alert(1)>',
    b'<a href="javascript:alert(1)">x</a>',
    b'<a href="JaVaScRiPt:alert(1)">x</a>',
    b'<a href=" javascript:alert(1)">x</a>',
    b'<a href="java&#x09;script:alert(1)">x</a>',
    b'<a href="&#106;avascript:alert(1)">x</a>',
    b'<a href="&#x6A;avascript&#58;alert(1)">x</a>',
    b'<a href="data:text/html;base64,PHNjcmlwdD4=">x</a>',
    b'<a href="vbscript:msgbox(1)">x</a>',
    b'<a href="https://x.example" onmouseover="alert(1)">x</a>',
    b'<a href="https://x.example"" onclick="alert(1)">x</a>',
    b"<a href=https://x.example onclick=alert(1)>x</a>",
    b"<a href='https://x.example'onclick='alert(1)'>x</a>",
    b'<a href="https://x.example/&quot; onclick=&quot;alert(1)">x</a>',
    b"<p onclick=alert(1)>p</p>",
    b'<div style="background:url(javascript:alert(1))">d</div>',
    b'<iframe src="javascript:alert(1)"></iframe>',
    b"<object data=x></object><embed src=x>",
    b"<form action=javascript:alert(1)><button>go</button></form>",
    b'<math><mi xlink:href="javascript:alert(1)">m</mi></math>',
    b'<meta http-equiv="refresh" content="0;url=javascript:alert(1)">',
    b'<base href="javascript:"><link rel=stylesheet href=x>',
    b"<style>@import 'x';</style>",
    b"<input onfocus=alert(1) autofocus><details open ontoggle=alert(1)>",
    b"<video><source onerror=alert(1)></video><body onload=alert(1)>",
    # unclosed and split tags
    b'<img src="data:image/png;base64,AA" onerror="alert(1)"',
    b'<a href="https://x.example" onclick="alert(1)',
    b"<script",
    b"<scr<script>ipt>alert(1)</script>",
    b"<<script>script>alert(1)<</script>/script>",
    b'<a href="https://x.example/"><img src="data:image/png;base64,AA" alt="&quot;onerror=alert(1)"></a>',
    # NUL bytes
    b"<scr\x00ipt>alert(1)</scr\x00ipt>",
    b'<a href="java\x00script:alert(1)">x</a>',
    b"<img src=x\x00 onerror=alert(1)>",
    b"<a\x00href=javascript:alert(1)>x</a>",
    # classes with extra names or tricks
    b'<code class="language-js onmouseover">x</code>',
    b'<code class="language-js x">x</code>',
    b'<span class="language-">x</span>',
    b'<div class="hljs language-x">x</div>',
    b"<code class='language-c\"onclick=alert(1)'>x</code>",
    b'<code class="language-&#x22;onclick=alert(1)">x</code>',
    # attachment sources outside their folder
    b'<img src="/api/attach/../x">',
    b'<img src="/api/attach/..%2Fx">',
    b'<img src="/api/attach/a/../../etc/passwd">',
    b'<img src="/api/attach/&#46;&#46;/x">',
    b'<img src="/api/attach/..">',
    # comments, CDATA, declarations
    b"<!--<script>alert(1)</script>-->",
    b"<![CDATA[<script>alert(1)</script>]]>",
    b"<?xml version='1.0'?><!DOCTYPE html>",
    b"<a href=//evil.example>x</a><a href=/\\evil.example>y</a>",
    b'<a href="/&#x2f;evil.example">x</a><a href="/&sol;evil.example">y</a>',
    b'<a href="/&Tab;/evil.example">x</a><a href="/&#92;evil.example">y</a>',
    b'<a href="/\t/evil.example">x</a><a href=\'/\r\n/evil.example\'>y</a>',
]

MARKDOWN = [
    b"[x](javascript:alert(1))",
    b"[x](JAVASCRIPT:alert(1))",
    b"[x](<javascript:alert(1)>)",
    b"[x](data:text/html,<script>alert(1)</script>)",
    b"![x](javascript:alert(1))",
    b"![x](data:image/svg+xml,<svg onload=alert(1)>)",
    b"![x](/api/attach/../x)",
    b"<javascript:alert(1)@x.example>",
    b"<https://x.example/\" onclick=\"alert(1)>",
    b'[x](https://a.example "\\" onclick=\\"alert(1)")',
    b"```js onmouseover=alert(1)\nx\n```\n",
    b"```\"onclick=alert(1)\nx\n```\n",
    b"<img src=x onerror=alert(1)>",
    b"`<script>alert(1)</script>`",
    b"- [x] <input autofocus onfocus=alert(1)>\n",
    b"| <b onclick=x> | b |\n|---|---|\n| [x](javascript:y) | 2 |\n",
    b"a\x00<script>alert(1)</script>",
    b"\xc3<script>alert(1)</script>",
    b"[x](/\r/evil.example) [y](/\\evil.example)",
]


class MdRenderTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.access(BIN, os.X_OK):
            raise unittest.SkipTest("md-render not built: " + BIN)
        cls.home = tempfile.TemporaryDirectory()
        cls.env = clean_env(cls.home.name)

    @classmethod
    def tearDownClass(cls):
        cls.home.cleanup()

    def run_tool(self, args, data):
        p = subprocess.run([BIN] + args, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           env=self.env, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr.decode(errors="replace"))
        return p.stdout

    def assert_safe(self, out, label):
        text = out.decode("utf-8", errors="replace")
        c = Checker()
        c.feed(text)
        c.close()
        self.assertEqual(c.problems, [], "%s -> %r" % (label, text))
        self.assertNotIn("<script", text.lower(), label)

    def test_raw_html_vectors(self):
        for v in RAW_HTML:
            with self.subTest(v=v):
                self.assert_safe(self.run_tool(["--sanitize"], v), v)

    def test_markdown_vectors(self):
        for v in MARKDOWN + RAW_HTML:
            for args in (["--html", "--sanitize"], ["--stream=3", "--sanitize"], ["--sanitize"]):
                with self.subTest(v=v, args=args):
                    self.assert_safe(self.run_tool(args, v), (v, args))

    def test_links_that_pass_keep_target_and_rel(self):
        out = self.run_tool(["--html", "--sanitize"],
                            b"[ok](https://x.example) <me@x.example> [rel](/api/x) [top](#top)\n")
        text = out.decode()
        self.assertEqual(text.count(' target="_blank" rel="noopener noreferrer"'), 4, text)
        self.assertIn('href="mailto:me@x.example"', text)
        self.assert_safe(out, "links")

    def test_text_of_dropped_elements_survives(self):
        out = self.run_tool(["--sanitize"], b'<p>a<script>b</script><a href="javascript:x">c</a>d</p>')
        self.assertEqual(out, b"<p>abc</a>d</p>")

    def test_streamed_html_equals_one_pass(self):
        doc = ("# Title *x*\n\npara one\nline two  \nthree **b**\n\n- a\n- [x] b\n\n1. one\n2. two\n\n"
               "> q\n\n```py\nx = 1 < 2\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n$$\nx\n$$\n\n"
               "caf\u00e9 <https://x.example> end").encode()
        whole = self.run_tool(["--html"], doc)
        sizes = list(range(1, 40)) + [64, 100, 257, len(doc)]
        for n in sizes:
            with self.subTest(chunk=n):
                self.assertEqual(self.run_tool(["--stream=%d" % n], doc), whole)
        safe = self.run_tool(["--html", "--sanitize"], doc)
        for n in (1, 5, 33):
            with self.subTest(sanitized_chunk=n):
                self.assertEqual(self.run_tool(["--stream=%d" % n, "--sanitize"], doc), safe)
        self.assert_safe(safe, "doc")

    def test_ansi_and_usage(self):
        out = self.run_tool(["--ansi"], b"# T\n\n- a\n")
        self.assertEqual(out, b"\x1b[1;96mT\x1b[0m\n\n\n\x1b[93m\xe2\x80\xa2 \x1b[0ma\n")
        for bad in (["--stream=0"], ["--bogus"], ["--ansi", "--sanitize"]):
            p = subprocess.run([BIN] + bad, input=b"", stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=self.env, timeout=60)
            self.assertEqual(p.returncode, 2, bad)
            self.assertIn(b"usage: md-render", p.stderr)


if __name__ == "__main__":
    sys.exit(0 if unittest.main(exit=False, verbosity=1).result.wasSuccessful() else 1)
