// md-render: renders Markdown read from standard input.
//   --html        one-pass HTML (the default)
//   --ansi        one-pass terminal text
//   --stream=N    HTML through the streaming renderer, fed N bytes at a time
//   --sanitize    alone: filter standard input as HTML; with --html: Markdown
//                 to filtered HTML in one go; with --stream: the filtered stream
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "markdown/htmlfilter.h"
#include "markdown/render.h"

namespace {

int usage()
{
    // Wrong options end with status 2, while fail() gives 1 for errors during the work.
    fputs("usage: md-render [--html | --ansi] [--stream=N] [--sanitize] < input\n", stderr);
    return 2;
}

// The output callback of both streaming renderers: 0 when the whole piece was written, 1 on a
// short write.
int to_stdout(const char *bytes, size_t len, void *)
{
    return fwrite(bytes, 1, len, stdout) == len ? 0 : 1;
}

bool read_all(std::string *out)
{
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, stdin)) > 0)
        out->append(buf, n);
    // fread returns 0 at the end of input and on an error alike; ferror tells them apart.
    return !ferror(stdin);
}

int fail(const char *what)
{
    fprintf(stderr, "md-render: %s\n", what);
    return 1;
}

int render_whole(const std::string &in, MdRenderKind kind)
{
    // A nonzero result from md_render is taken to mean that the buffer was too small, so rendering
    // starts over with twice the room, from 64 KiB up to 1 GiB. Nothing is printed until a try
    // succeeds, so failed tries leave no partial output.
    for (size_t cap = 65536; cap <= (size_t(1) << 30); cap *= 2) {
        char *buf = static_cast<char *>(malloc(cap));
        if (!buf)
            return fail("out of memory");
        size_t n = 0;
        if (md_render(in.data(), in.size(), buf, cap, &n, kind) == 0) {
            bool ok = fwrite(buf, 1, n, stdout) == n;
            free(buf);
            return ok ? 0 : fail("cannot write the output");
        }
        free(buf);
    }
    return fail("the output does not fit in 1 GiB");
}

// Takes ownership of s, which must be a malloc'ed, zero-terminated string or null for a failed
// rendering.
int print_owned(char *s)
{
    if (!s)
        return fail("rendering failed");
    size_t n = strlen(s);
    bool ok = fwrite(s, 1, n, stdout) == n;
    free(s);
    return ok ? 0 : fail("cannot write the output");
}

} // namespace

int main(int argc, char **argv)
{
    bool html = false, ansi = false, sanitize = false;
    size_t chunk = 0;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (!strcmp(a, "--html")) {
            html = true;
        } else if (!strcmp(a, "--ansi")) {
            ansi = true;
        } else if (!strcmp(a, "--sanitize")) {
            sanitize = true;
        } else if (!strncmp(a, "--stream=", 9)) {
            char *end = nullptr;
            // strtoull sets errno on overflow but does not clear it on success.
            errno = 0;
            unsigned long long v = strtoull(a + 9, &end, 10);
            // Zero is refused because chunk == 0 stands for "not streaming" below, and the feeding
            // loops would not advance with it.
            if (errno || !*(a + 9) || *end || v == 0)
                return usage();
            chunk = static_cast<size_t>(v);
        } else {
            return usage();
        }
    }
    if (ansi && (html || sanitize || chunk))
        return usage();
    std::string in;
    if (!read_all(&in))
        return fail("cannot read standard input");

    if (chunk) {
        int rc = 0;
        if (sanitize) {
            MdHtmlStream *hs = mdhtml_stream_new(to_stdout, nullptr);
            if (!hs)
                return fail("out of memory");
            // The whole input is already in memory, so the pieces have exactly the requested size
            // however standard input arrived: 10 bytes with N=4 are fed as 4, 4 and 2. A piece may
            // end in the middle of a tag or a UTF-8 character.
            for (size_t p = 0; p < in.size() && rc == 0; p += chunk)
                rc = mdhtml_stream_feed(hs, in.data() + p, std::min(chunk, in.size() - p));
            // The stream is finished only if each feed succeeded, but it is freed either way.
            if (rc == 0)
                rc = mdhtml_stream_finish(hs);
            mdhtml_stream_free(hs);
        } else {
            MdStreamConfig cfg{to_stdout, nullptr, 0};
            MdStream *s = md_stream_new(&cfg);
            if (!s)
                return fail("out of memory");
            for (size_t p = 0; p < in.size() && rc == 0; p += chunk)
                rc = md_stream_feed(s, in.data() + p, std::min(chunk, in.size() - p));
            if (rc == 0)
                rc = md_stream_finish(s);
            md_stream_free(s);
        }
        return rc == 0 ? 0 : fail("streaming failed");
    }
    // Tested before the plain sanitize case, which would otherwise catch this one and treat the
    // Markdown input as HTML.
    if (sanitize && html)
        return print_owned(mdhtml_from_markdown(in.data(), in.size()));
    if (sanitize)
        return print_owned(mdhtml_sanitize(in.data(), in.size()));
    return render_whole(in, ansi ? MD_RENDER_ANSI : MD_RENDER_HTML);
}
