/*
 * Turns the figures of model requests, tool calls and turns into JSON objects and appends them to
 * a log, one object per line. metrics_open picks the path and yields a MetricsLog, or NULL when
 * logging is off or fails; metrics_write and metrics_close accept that NULL, so callers need not
 * test for it. A record builder hands its object to the caller, and metrics_write takes it over
 * and deletes it whatever happens. The builders give up the whole object when one member cannot be
 * added, so a partly filled record is not returned.
 */
#include "engine/metrics.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include "engine/agent.h"
#include "engine/ctl.h"
#include "engine/llm.h"
#include "foundation/paths.h"
#include "foundation/safe_files.h"

namespace {

// Keeps two decimals of a millisecond value: 12.3456 becomes 1234.56, rounds to 1235 and gives
// 12.35. The -1 that stands for "not set" passes through unchanged.
double ms2(double v)
{
    return std::round(v * 100.0) / 100.0;
}

// The folder part of a path ("" when it has none).
std::string parent_of(const char *path)
{
    // "logs/a.jsonl" gives "logs", "/a.jsonl" gives "/" and "a.jsonl" gives "", which tells
    // metrics_open that there is no folder to make.
    const char *slash = strrchr(path, '/');
    if (!slash)
        return "";
    return slash == path ? "/" : std::string(path, (size_t)(slash - path));
}

// A NULL value is written as "", so the member is present in the record either way. The result is
// false only when the member could not be added, which lets the builders chain these helpers with
// &&.
bool add_str(cJSON *o, const char *key, const char *v)
{
    return cJSON_AddStringToObject(o, key, v ? v : "") != nullptr;
}
bool add_num(cJSON *o, const char *key, double v)
{
    return cJSON_AddNumberToObject(o, key, v) != nullptr;
}
bool add_bool(cJSON *o, const char *key, bool v)
{
    return cJSON_AddBoolToObject(o, key, v) != nullptr;
}

// Builds the nested "ctl" member of a step record. The caller owns the result until it is attached
// to a parent; on failure the partial object is deleted here and NULL comes back.
cJSON *ctl_object(const CtlStats *c)
{
    cJSON *o = cJSON_CreateObject();
    if (!o)
        return nullptr;
    bool ok = add_num(o, "calls_open", (double)c->calls_open) && add_num(o, "calls_ready", (double)c->calls_ready) &&
              add_num(o, "args_nbytes", (double)c->args_nbytes) && add_num(o, "args_inline", (double)c->args_inline) &&
              add_num(o, "args_heredoc", (double)c->args_heredoc) &&
              add_num(o, "pending_peak", (double)c->pending_peak) &&
              add_str(o, "error_kind", ctl_error_kind_name((uint32_t)c->error_kind));
    if (!ok) {
        cJSON_Delete(o);
        return nullptr;
    }
    return o;
}

} // namespace

MetricsLog *metrics_open(const char *workspace, const char *transcript_path)
{
    // Only the exact text "0" turns the log off; an unset or empty variable leaves it on.
    const char *off = getenv("KIV_METRICS");
    if (off && strcmp(off, "0") == 0)
        return nullptr;
    char path[4096];
    FILE *f = nullptr;
    const char *env_path = getenv("KIV_METRICS_PATH");
    if (env_path && *env_path) {
        // The length is checked before the strcpy below; a path of 4096 bytes or more has no room
        // for its terminator and disables the log.
        if (strlen(env_path) >= sizeof path)
            return nullptr;
        strcpy(path, env_path);
        std::string dir = parent_of(path);
        if (!dir.empty())
            plat_mkdir_p(dir.c_str());
        // Append mode keeps the lines of earlier runs, and "e" closes the descriptor on exec so
        // that child programs do not inherit it.
        f = fopen(path, "abe");
    } else {
        if (!workspace || !*workspace)
            return nullptr;
        // Without a transcript the log is called session.jsonl; with one it takes the transcript's
        // file name, so the two can be matched.
        const char *base = "session.jsonl";
        if (transcript_path && *transcript_path) {
            const char *slash = strrchr(transcript_path, '/');
            base = slash ? slash + 1 : transcript_path;
        }
        std::string name(base, strnlen(base, 255));
        // The ending is taken off here and put back when the path is joined, so "run1.jsonl" stays
        // "run1.jsonl" and "run1" becomes it too.
        if (name.size() >= 6 && name.compare(name.size() - 6, 6, ".jsonl") == 0)
            name.resize(name.size() - 6);
        // The file name, ending included, must stay within 255 bytes.
        if (name.size() > 249)
            name.resize(249);
        char agent[4096], folder[4096];
        if (plat_path_join(agent, sizeof agent, workspace, ".agent") != 0 ||
            plat_path_join(folder, sizeof folder, agent, "metrics") != 0 ||
            plat_path_join(path, sizeof path, folder, (name + ".jsonl").c_str()) != 0)
            return nullptr;
        // Folders made when missing; never through a link, never into a link.
        int fd = safe_store_open(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
        f = fd >= 0 ? fdopen(fd, "ab") : nullptr;
        // A failed fdopen leaves the descriptor open and still owned here, so it must be closed by
        // hand.
        if (!f && fd >= 0)
            close(fd);
    }
    if (!f)
        return nullptr;
    MetricsLog *log = static_cast<MetricsLog *>(calloc(1, sizeof(MetricsLog)));
    if (!log) {
        fclose(f);
        return nullptr;
    }
    log->file = f;
    strcpy(log->path, path);
    return log;
}

void metrics_close(MetricsLog *log)
{
    if (!log)
        return;
    if (log->file)
        fclose(log->file);
    free(log);
}

void metrics_write(MetricsLog *log, cJSON *record)
{
    // Ownership is taken before the checks, so the record is freed even when there is no log to
    // write to.
    std::unique_ptr<cJSON, void (*)(cJSON *)> rec(record, cJSON_Delete);
    if (!log || !log->file || !record)
        return;
    // A "ts" that the caller has set is kept; otherwise the current time in whole seconds is added
    // as the last member.
    if (!cJSON_HasObjectItem(record, "ts"))
        cJSON_AddNumberToObject(record, "ts", (double)time(nullptr));
    char *text = cJSON_PrintUnformatted(record);
    if (!text)
        return;
    std::string line = text;
    free(text);
    line.push_back('\n');
    // One write per line on an appending file: agents of one process that
    // share a log never interleave their lines.
    fflush(log->file);
    // The line goes straight to the descriptor, past the stream's buffer; the flush before it
    // keeps anything buffered earlier ahead of this line.
    safe_write_fd(fileno(log->file), line.data(), line.size());
}

cJSON *metrics_step_record(const MetricsStep *s)
{
    if (!s)
        return nullptr;
    // Stands in for missing statistics, so the later code can read st without testing it. Its
    // times are then 0, not the -1 that means "none".
    static const StepStats zero{};
    const StepStats *st = s->stats ? s->stats : &zero;
    cJSON *o = cJSON_CreateObject();
    if (!o)
        return nullptr;
    // The && chain fixes the member order and stops at the first failure; new members belong at
    // the place where the log should show them.
    bool ok = add_str(o, "type", "step") && add_num(o, "turn", s->turn) && add_num(o, "step", s->step) &&
              add_str(o, "protocol", agent_protocol_name(s->protocol)) && add_str(o, "model", s->model) &&
              add_bool(o, "final_pass", s->final_pass != 0) && add_bool(o, "ok", s->ok != 0) &&
              add_num(o, "http", st->http_status) && add_str(o, "finish_reason", st->finish_reason) &&
              add_num(o, "t_first_byte", ms2(st->t_first_byte)) && add_num(o, "t_stream_end", ms2(st->t_stream_end)) &&
              add_num(o, "prompt_tokens", st->prompt_tokens) &&
              add_num(o, "completion_tokens", st->completion_tokens) &&
              add_num(o, "cached_tokens", st->cached_tokens) &&
              add_num(o, "cache_miss_tokens", st->cache_miss_tokens);
    // From here on, some members appear only when they say something: a zero cache write, a
    // negative cost, an empty reason or a zero continuation is left out of the record.
    if (ok && st->cache_write_tokens != 0)
        ok = add_num(o, "cache_write_tokens", st->cache_write_tokens);
    if (ok && s->cost >= 0)
        ok = add_num(o, "cost", s->cost);
    ok = ok && add_num(o, "prefix_break", s->prefix_break);
    if (ok && s->prefix_reason && *s->prefix_reason)
        ok = add_str(o, "prefix_reason", s->prefix_reason);
    if (ok && s->continuation != 0)
        ok = add_num(o, "continuation", s->continuation);
    ok = ok && add_num(o, "retries", st->retries) && add_bool(o, "client_stopped", st->client_stopped != 0) &&
         add_num(o, "calls", s->calls) && add_num(o, "text_bytes", (double)s->text_bytes);
    // Counters are written only for the two ctl protocols, even if the caller passes them for
    // another one.
    if (ok && s->ctl && (s->protocol == PROTO_CTL || s->protocol == PROTO_CTL_HEREDOC)) {
        cJSON *c = ctl_object(s->ctl);
        ok = c && cJSON_AddItemToObject(o, "ctl", c);
    }
    if (ok && s->parse_error && *s->parse_error)
        ok = add_str(o, "parse_error", s->parse_error);
    // The error text is reported for a failed step only; a successful step leaves it out even when
    // the statistics hold one.
    if (ok && !s->ok && st->error[0])
        ok = add_str(o, "error", st->error);
    if (!ok) {
        cJSON_Delete(o);
        return nullptr;
    }
    return o;
}

cJSON *metrics_call_record(const MetricsCall *c)
{
    if (!c)
        return nullptr;
    cJSON *o = cJSON_CreateObject();
    if (!o)
        return nullptr;
    bool ok = add_str(o, "type", "call") && add_num(o, "turn", c->turn) && add_num(o, "step", c->step) &&
              add_str(o, "protocol", agent_protocol_name(c->protocol)) && add_str(o, "origin", c->origin) &&
              add_str(o, "id", c->id) && add_str(o, "name", c->name) &&
              add_num(o, "t_call_open", ms2(c->t_call_open)) && add_num(o, "t_call_ready", ms2(c->t_call_ready)) &&
              add_num(o, "t_exec_start", ms2(c->t_exec_start)) && add_num(o, "t_exec_end", ms2(c->t_exec_end)) &&
              add_num(o, "exit", c->exit) && add_num(o, "bytes_out", (double)c->bytes_out) &&
              add_str(o, "status", c->status);
    if (!ok) {
        cJSON_Delete(o);
        return nullptr;
    }
    return o;
}

cJSON *metrics_turn_record(int32_t turn, uint32_t protocol, const char *model, int32_t steps, int32_t rc,
                           double t_total, const char *error)
{
    cJSON *o = cJSON_CreateObject();
    if (!o)
        return nullptr;
    // A turn has no "ok" member; rc carries its outcome, and "error" is added only for a text that
    // is not empty.
    bool ok = add_str(o, "type", "turn") && add_num(o, "turn", turn) &&
              add_str(o, "protocol", agent_protocol_name(protocol)) && add_str(o, "model", model) &&
              add_num(o, "steps", steps) && add_num(o, "rc", rc) && add_num(o, "t_total", ms2(t_total));
    if (ok && error && *error)
        ok = add_str(o, "error", error);
    if (!ok) {
        cJSON_Delete(o);
        return nullptr;
    }
    return o;
}
