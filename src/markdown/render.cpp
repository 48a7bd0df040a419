#include "markdown/render.h"

#include <cstdlib>
#include <cstring>

#include "markdown/ansi.h"

namespace {

constexpr uint64_t k_out_max = 64ull << 20;
constexpr uint32_t k_fixed_lines = 16385;

// One render pass from `rendered` up to u. On overflow the output buffer
// grows up to 64 MiB; past that the range is cut in half at a line end
// until its HTML fits (a single line that does not fit fails).
// *did_final tells whether the pass that succeeded ran with the final flag,
// *was_cut whether it covered less than the range asked for.
int stream_render(MdStream *s, uint64_t u, int f, int *did_final, int *was_cut = nullptr)
{
    if (did_final)
        *did_final = 0;
    if (was_cut)
        *was_cut = 0;
    for (;;) {
        MdHtmlState saved = s->state;
        uint64_t saved_pos = s->rendered;
        s->mdout.text = s->buf;
        s->mdout.text_len = s->len;
        s->mdout.start = s->out;
        s->mdout.cap = s->out_cap;
        s->mdout.len = 0;
        s->mdout.overflow = 0;
        s->mdout.lines = &s->lines;
        md_out_begin(&s->mdout);
        int r = md_html_blocks(&s->mdout, &s->state, s->buf, s->len, &s->rendered, u, f);
        md_out_end(&s->mdout);
        if (r < 0 || s->mdout.overflow) {
            s->state = saved;
            s->rendered = saved_pos;
            if (s->out_cap < k_out_max) {
                uint64_t nc = s->out_cap * 2;
                if (nc > k_out_max || nc == 0)
                    nc = k_out_max;
                // The old output is worthless, so no copy is needed.
                char *p = static_cast<char *>(malloc(static_cast<size_t>(nc)));
                if (p) {
                    free(s->out);
                    s->out = p;
                    s->out_cap = nc;
                    continue;
                }
            }
            if (s->rendered >= u)
                return -1;
            const char *nl = static_cast<const char *>(
                memchr(s->buf + s->rendered, '\n', static_cast<size_t>(u - s->rendered)));
            if (!nl || static_cast<uint64_t>(nl - s->buf) + 1 >= u)
                return -1;
            // Halving, not one line at a time: HTML several times the size
            // of its Markdown would otherwise cost one whole failed pass per
            // line of the range.
            uint64_t cut = static_cast<uint64_t>(nl - s->buf) + 1;
            uint64_t mid = s->rendered + (u - s->rendered) / 2;
            if (mid > cut) {
                const char *last = static_cast<const char *>(
                    memrchr(s->buf + cut, '\n', static_cast<size_t>(mid - cut)));
                if (last)
                    cut = static_cast<uint64_t>(last - s->buf) + 1;
            }
            u = cut;
            f = 0;
            if (was_cut)
                *was_cut = 1;
            continue;
        }
        if (did_final)
            *did_final = f;
        if (s->mdout.len == 0)
            return 0;
        if (s->sink(s->out, static_cast<size_t>(s->mdout.len), s->user) != 0) {
            s->failed = 1;
            return -1;
        }
        s->mdout.len = 0;
        return 0;
    }
}

// Offset after the last newline in a..b, or 0 when there is none.
uint64_t after_last_newline(const char *t, uint64_t a, uint64_t b)
{
    if (b <= a)
        return 0;
    const void *nl = memrchr(t + a, '\n', static_cast<size_t>(b - a));
    return nl ? static_cast<uint64_t>(static_cast<const char *>(nl) - t) + 1 : 0;
}

uint64_t after_first_newline(const char *t, uint64_t a, uint64_t b)
{
    if (b <= a)
        return 0;
    const void *nl = memchr(t + a, '\n', static_cast<size_t>(b - a));
    return nl ? static_cast<uint64_t>(static_cast<const char *>(nl) - t) + 1 : 0;
}

void stream_scan(MdStream *s)
{
    if (s->scanned >= s->len)
        return;
    if (s->scanned == 0) {
        if (md_lines_build(s->buf, s->len, &s->lines) == 0 && s->lines.valid) {
            s->boundary = s->lines.items[s->lines.count - 1];
        } else {
            uint64_t b = after_last_newline(s->buf, 0, s->len);
            if (b)
                s->boundary = b;
        }
    } else {
        uint64_t b = md_lines_extend(&s->lines, s->buf, s->scanned, s->len);
        if (b)
            s->boundary = b;
    }
    s->scanned = s->len;
}

// Renders up to u (the end of the text with f), in slices that each end at
// a line end when the range is large compared with the output buffer.
int stream_flush(MdStream *s, uint64_t u, int f)
{
    if (s->failed)
        return -1;
    if (f)
        u = s->len;
    if (!f && s->rendered >= u)
        return 0;
    if (u - s->rendered <= s->out_cap / 4) {
        int cut = 0;
        int r = stream_render(s, u, f, nullptr, &cut);
        // A pass cut short (its HTML did not fit even at 64 MiB) leaves the
        // rest of the range: go on in slices rather than drop it.
        if (r < 0 || !cut)
            return r;
    }
    for (;;) {
        if (!f && s->rendered >= u)
            return 0;
        if (f && s->rendered >= u) {
            // Everything is rendered; one more pass closes what is open.
            return stream_render(s, s->len, 1, nullptr);
        }
        uint64_t p = s->rendered;
        uint64_t half = s->out_cap / 2;
        uint64_t end;
        if (u - p < half) {
            end = u;
        } else {
            end = after_last_newline(s->buf, p, p + half);
            if (!end)
                end = after_first_newline(s->buf, p, u);
            if (!end)
                end = u;
        }
        int sf = f && end == s->len;
        int done_final = 0;
        if (stream_render(s, end, sf, &done_final) < 0)
            return -1;
        if (done_final)
            return 0;
        if (s->rendered == p) {
            // Held back (a line that needs the next one): try the whole rest.
            if (stream_render(s, u, f, &done_final) < 0)
                return -1;
            if (done_final)
                return 0;
            if (s->rendered == p)
                return f ? -1 : 0;
        }
    }
}

} // namespace

int md_render(const char *text, size_t len, char *buf, size_t cap, size_t *out_len,
              MdRenderKind kind)
{
    if (!text || !buf || cap == 0 || (kind != MD_RENDER_HTML && kind != MD_RENDER_ANSI))
        return -1;
    uint32_t items[k_fixed_lines];
    MdLines idx{items, 1, 0, k_fixed_lines, 1, 0};
    // Past 16383 newlines the index stays invalid and lines are found by scanning.
    md_lines_build(text, len, &idx);
    MdOut o{};
    o.text = text;
    o.text_len = len;
    o.start = buf;
    o.cap = cap;
    o.lines = &idx;
    int r = kind == MD_RENDER_HTML ? md_render_html(&o, text, len)
                                   : md_render_ansi_color(&o, text, len);
    if (r < 0 || o.overflow || o.len >= cap)
        return -1;
    buf[o.len] = '\0';
    if (out_len)
        *out_len = static_cast<size_t>(o.len);
    return 0;
}

MdStream *md_stream_new(const MdStreamConfig *config)
{
    if (!config || !config->sink)
        return nullptr;
    MdStream *s = static_cast<MdStream *>(calloc(1, sizeof(MdStream)));
    if (!s)
        return nullptr;
    s->out_cap = config->out_size ? config->out_size : 8192;
    if (s->out_cap > k_out_max)
        s->out_cap = k_out_max;
    s->out = static_cast<char *>(malloc(static_cast<size_t>(s->out_cap)));
    if (!s->out || md_lines_init(&s->lines, 256) < 0) {
        free(s->out);
        free(s);
        return nullptr;
    }
    s->sink = config->sink;
    s->user = config->user;
    s->mdout.start = s->out;
    s->mdout.cap = s->out_cap;
    s->mdout.lines = &s->lines;
    return s;
}

int md_stream_feed(MdStream *s, const char *bytes, size_t len)
{
    if (!s || s->failed)
        return -1;
    if (s->finished)
        return 0;
    if (!bytes && len)
        return -1;
    if (len == 0)
        return 0;
    uint64_t need = s->len + len;
    if (need > s->cap) {
        uint64_t nc = s->cap ? s->cap : 4096;
        while (nc < need)
            nc *= 2;
        char *p = static_cast<char *>(realloc(s->buf, static_cast<size_t>(nc)));
        if (!p)
            return -1;
        s->buf = p;
        s->cap = nc;
    }
    memcpy(s->buf + s->len, bytes, len);
    s->len = need;
    if (!memchr(bytes, '\n', len))
        return 0;
    stream_scan(s);
    if (s->rendered < s->boundary)
        return stream_flush(s, s->boundary, 0);
    return 0;
}

int md_stream_finish(MdStream *s)
{
    if (!s || s->failed)
        return -1;
    if (s->finished)
        return 0;
    stream_scan(s);
    int r = stream_flush(s, s->len, 1);
    s->finished = 1;
    return r;
}

void md_stream_free(MdStream *s)
{
    if (!s)
        return;
    md_lines_free(&s->lines);
    free(s->buf);
    free(s->out);
    free(s);
}
