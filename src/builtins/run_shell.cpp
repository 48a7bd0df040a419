/*
 * Runs a tool call's shell command and, in the full profile, shortens its output for reading.
 * run_shell_tool hands over to shell_tool_run, which picks one of four runners by sandbox mode and
 * puts raw output and exit code in the result. shell_clean_output then works in passes: it cleans
 * the lines into one buffer, folds equal neighbours into entries, picks a head and a tail, and
 * writes them out. Each pass reads the table built by the one before, so their order is fixed.
 */
#include "builtins/run_shell.h"

#include "engine/tool_host.h"
#include "foundation/files.h"
#include "foundation/proc.h"
#include "foundation/sandbox.h"
#include "foundation/strbuf.h"
#include "foundation/utf8.h"
#include "tools/agent_files_guard.h"
#include "tools/git_guard.h"
#include "tools/tool_runtime.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr size_t kOutputCap = 524288;
constexpr size_t kLineCap = 2000;
// Going over this count or over kBudget triggers the cut. The cut keeps at most 80 + 120 = 200
// entries, so when the count triggers it at least 21 are left out, not just one or two.
constexpr size_t kMaxEntries = 220;
constexpr size_t kBudget = 40960;
// The tail is filled first, up to this many bytes, which leaves the head at least 40960 - 30720 =
// 10240.
constexpr size_t kTailBudget = 30720;
constexpr size_t kHeadEntries = 80;
constexpr size_t kTailEntries = 120;

// Offsets into the cleaned buffer, not pointers, so they stay valid if the string reallocates.
struct Span {
    size_t off, len;
};

struct Entry {
    size_t line;    // index into the line table
    size_t count;   // 1, 2 never (kept as two entries), or a folded run of 3+
};

// Rewrites one line into out: backspaces and carriage returns take effect,
// escape sequences and other control bytes go.
void clean_line(const unsigned char *p, size_t n, std::string *out)
{
    // out already holds the earlier lines; base keeps erasing from reaching back into them.
    const size_t base = out->size();
    size_t i = 0;
    while (i < n) {
        unsigned char c = p[i];
        if (c == 0x08) {
            if (out->size() > base)
                out->pop_back();
            i++;
        } else if (c == '\r') {
            // Text after a carriage return replaces the whole line so far, so "50%\r100%" leaves
            // "100%". A return in last place has nothing to replace it with and must not wipe the
            // line.
            if (i + 1 < n)
                out->resize(base);
            i++;
        } else if (c == 0x1B) {
            if (i + 1 >= n)
                break;
            unsigned char k = p[i + 1];
            if (k == '[') {
                // Skips parameters up to the final byte, 0x40 to 0x7E: in "\x1b[31m" that is the
                // "m". A sequence without one swallows the rest of the line.
                size_t j = i + 2;
                while (j < n && !(p[j] >= 0x40 && p[j] <= 0x7E))
                    j++;
                if (j >= n)
                    break;
                i = j + 1;
            } else if (k == ']') {
                // This form ends at a BEL or at ESC followed by a backslash; if neither comes, the
                // rest of the line is dropped.
                size_t j = i + 2;
                bool done = false;
                while (j < n) {
                    if (p[j] == 0x07) {
                        i = j + 1;
                        done = true;
                        break;
                    }
                    if (p[j] == 0x1B && j + 1 < n && p[j + 1] == '\\') {
                        i = j + 2;
                        done = true;
                        break;
                    }
                    j++;
                }
                if (!done)
                    break;
            } else {
                i += 2;
            }
        } else if (c == '\t' || c >= 0x20) {
            // Bytes are read as unsigned, so those of UTF-8 characters pass the 0x20 test and are
            // kept.
            out->push_back(static_cast<char>(c));
            i++;
        } else {
            i++;
        }
    }
}

} // namespace

char *shell_clean_output(const char *text, size_t len, size_t *len_out)
{
    if (len_out)
        *len_out = 0;
    if (!text)
        len = 0;
    try {
        std::string clean;
        clean.reserve(len);
        std::vector<Span> lines;
        lines.reserve(256);
        size_t i = 0;
        // A newline ends a line rather than starting another: "a\nb\n" gives two lines, while
        // "a\n\n" gives "a" and an empty one.
        while (i < len) {
            const char *nl = static_cast<const char *>(memchr(text + i, '\n', len - i));
            size_t e = nl ? static_cast<size_t>(nl - text) : len;
            size_t n = e - i;
            if (n > 0 && text[i + n - 1] == '\r')
                n--;
            size_t start = clean.size();
            clean_line(reinterpret_cast<const unsigned char *>(text + i), n, &clean);
            lines.push_back({start, clean.size() - start});
            i = nl ? e + 1 : len;
        }
        // Compares cleaned text, so lines that differed only in colour codes still fold.
        auto same = [&](size_t a, size_t b) {
            return lines[a].len == lines[b].len &&
                   memcmp(clean.data() + lines[a].off, clean.data() + lines[b].off, lines[a].len) == 0;
        };
        std::vector<Entry> ents;
        // Lines a, a, a, b, b become {0,3}, {3,1}, {4,1}: a pair stays as it is, since a repeat
        // note would save no line.
        for (size_t a = 0; a < lines.size();) {
            size_t b = a + 1;
            while (b < lines.size() && same(a, b))
                b++;
            size_t run = b - a;
            if (run >= 3) {
                ents.push_back({a, run});
            } else {
                for (size_t k = a; k < b; k++)
                    ents.push_back({k, 1});
            }
            a = b;
        }
        // What an entry counts against the budgets: its text up to kLineCap plus a newline. The
        // cut and repeat notes are not counted, so the result can run a little over kBudget.
        auto cost = [&](const Entry &e) { return std::min(lines[e.line].len, kLineCap) + 1; };
        const size_t d = ents.size();
        size_t total = 0;
        for (const Entry &e : ents)
            total += cost(e);
        size_t head = d, tail = d;   // entries [0, head) and [tail, d) are shown
        bool cut = !(d <= kMaxEntries && total <= kBudget);
        if (cut) {
            size_t H = std::min(d, kHeadEntries);
            // The tail never starts before the head's limit, so no entry is shown twice. With 300
            // entries it starts at 180, with 100 at 80; with 80 or fewer it is empty and the head
            // has the whole budget.
            size_t k = std::max(d > kTailEntries ? d - kTailEntries : 0, H);
            size_t S = 0;
            for (size_t t = k; t < d; t++)
                S += cost(ents[t]);
            // Drops the tail's oldest entries first, so the end of the output survives.
            while (S > kTailBudget && d - k >= 2) {
                S -= cost(ents[k]);
                k++;
            }
            size_t h = 0, hc = 0;
            // The head takes what the tail left of kBudget and stops at the first entry that does
            // not fit.
            while (h < H && hc + cost(ents[h]) + S <= kBudget) {
                hc += cost(ents[h]);
                h++;
            }
            head = h;
            tail = k;
        }
        StrBuf sb = {};
        bool ok = true;
        auto emit = [&](const Entry &e) {
            const Span &l = lines[e.line];
            const char *s = clean.data() + l.off;
            if (l.len > kLineCap) {
                // The cut may fall short of kLineCap to keep a character whole, so the omitted
                // bytes are counted from keep.
                size_t keep = utf8_complete_len(s, kLineCap);
                ok = ok && sb_append(&sb, s, keep) == 0 && sb_appendf(&sb, " … [+%zu bytes]\n", l.len - keep) == 0;
            } else {
                ok = ok && sb_append(&sb, s, l.len) == 0 && sb_append(&sb, "\n", 1) == 0;
            }
            if (e.count >= 3)
                ok = ok && sb_appendf(&sb, "… (previous line repeated %d more times)\n", static_cast<int>(e.count - 1)) == 0;
        };
        for (size_t t = 0; t < head; t++)
            emit(ents[t]);
        if (cut) {
            // Counts source lines, not entries: a folded run of 50 adds 50.
            size_t omitted = 0;
            for (size_t t = head; t < tail; t++)
                omitted += ents[t].count;
            ok = ok && sb_appendf(&sb, "… %zu lines omitted …\n", omitted) == 0;
            for (size_t t = tail; t < d; t++)
                emit(ents[t]);
        }
        if (!ok) {
            sb_free(&sb);
            return nullptr;
        }
        // emit ends everything with a newline; the last one goes when the raw text had none.
        if (len > 0 && text[len - 1] != '\n' && sb.len > 0 && sb.data[sb.len - 1] == '\n')
            sb.data[--sb.len] = '\0';
        size_t out_len = static_cast<size_t>(sb.len);
        char *out = sb_detach(&sb);
        if (out && len_out)
            *len_out = out_len;
        return out;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

int shell_tool_run(const char *workspace, const ToolCall *call, ToolResult *result, uint32_t sandbox,
                   Permissions *perm)
{
    const char *cmd = shell_call_command(call);
    if (!cmd || !*cmd)
        return tool_result_set(result, "error: missing cmd", 1);
    char ws[4096];
    if (!workspace || plat_realpath(workspace, ws, sizeof ws) != 0)
        return tool_result_set(result, "error: bad workspace", 1);
    // The two modes in which the command runs without the user's approval; only these go through
    // the git guard.
    const bool unasked = sandbox == SHELL_SANDBOX_READONLY || sandbox == SHELL_SANDBOX_NONE_UNASKED;
    // Zeroed because git_guard_env_free below also runs in the modes that never prepare it.
    GitGuardEnv genv{};
    if (unasked) {
        char why[256];
        if (git_guard_prepare(ws, cmd, &genv, why, sizeof why) != 0) {
            // The next try goes through the user or the sandbox.
            git_guard_taint(ws);
            return tool_result_printf(result, 126,
                                      "[kiv: not run without asking: %s; for the rest of this run git commands "
                                      "here need the user's approval or the sandbox]\n",
                                      why);
        }
    }
    // Borrowed from genv, which therefore has to outlive the run.
    const char *const *env = genv.vars;
    ProcOutput out = {};
    int r;
    // Read-only is taken first, so the unasked branch below is left with
    // SHELL_SANDBOX_NONE_UNASKED alone. Other values fall through to the plain shell_run.
    if (sandbox == SHELL_SANDBOX_READONLY)
        r = sandbox_shell_run_readonly(ws, cmd, kOutputCap, &out, env);
    else if (sandbox == SHELL_SANDBOX_WORKSPACE)
        r = agent_files_sandbox_run(ws, cmd, kOutputCap, &out, perm);
    else if (unasked)
        r = shell_run_as(ws, cmd, kOutputCap, &out, nullptr, env);
    else
        r = shell_run(ws, cmd, kOutputCap, &out);
    git_guard_env_free(&genv);
    if (r != 0) {
        proc_output_free(&out);
        return tool_result_set(result, "error: shell exec failed", 1);
    }
    int rc = tool_result_set(result, out.data ? out.data : "", out.exit_code);
    // The output may hold NUL bytes; keep it whole.
    if (rc == 0 && out.data && out.len != result->len) {
        // Allocated before the old text is freed, so if memory runs out the result keeps its
        // shorter text. The extra byte copies the terminator after the output.
        char *copy = static_cast<char *>(malloc(static_cast<size_t>(out.len) + 1));
        if (copy) {
            memcpy(copy, out.data, static_cast<size_t>(out.len) + 1);
            free(result->text);
            result->text = copy;
            result->len = out.len;
        }
    }
    proc_output_free(&out);
    return rc;
}

int run_shell_tool(const ToolEnv *env, const ToolCall *call, ToolResult *result)
{
    if (!env)
        return -1;
    int r = shell_tool_run(env->workspace, call, result, env->sandbox, agent_permissions(env->agent));
    // Error texts and the guard's notice are cleaned too. Only text and length are replaced, so
    // the exit code stays in the result.
    if (r == 0 && env->full_profile && result->text) {
        size_t n = 0;
        char *clean = shell_clean_output(result->text, static_cast<size_t>(result->len), &n);
        if (!clean)
            return -1;
        free(result->text);
        result->text = clean;
        result->len = n;
    }
    return r;
}
