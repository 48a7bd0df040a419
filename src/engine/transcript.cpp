#include "engine/transcript.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include "engine/agent.h"
#include "foundation/fixed_text.h"
#include "foundation/console.h"
#include "foundation/handles.h"
#include "foundation/strbuf.h"
#include "foundation/utf8.h"
#include "foundation/safe_files.h"
#include "tools/json.h"

namespace {

char *dup_or_null(const char *s)
{
    return s ? strdup(s) : nullptr;
}

uint32_t role_from_name(const char *s)
{
    if (strcmp(s, "system") == 0)
        return MSG_ROLE_SYSTEM;
    if (strcmp(s, "assistant") == 0)
        return MSG_ROLE_ASSISTANT;
    if (strcmp(s, "tool") == 0)
        return MSG_ROLE_TOOL;
    return MSG_ROLE_USER;
}

// Makes room for one more message.
int grow(Message **msgs, int32_t *count, int32_t *cap)
{
    if (*count < *cap)
        return 0;
    int32_t ncap = *cap > 0 ? *cap * 2 : 32;
    if (*cap > INT32_MAX / 2)
        return -1;
    Message *n = static_cast<Message *>(realloc(*msgs, sizeof(Message) * (size_t)ncap));
    if (!n)
        return -1;
    *msgs = n;
    *cap = ncap;
    return 0;
}

void free_messages(Message *msgs, int32_t count)
{
    for (int32_t i = 0; i < count; i++)
        msg_free(&msgs[i]);
    free(msgs);
}

// Parses one stored line into out. 1 taken, 0 skipped, -1 out of memory.
int parse_line(const char *line, size_t len, Message *out)
{
    memset(out, 0, sizeof *out);
    JsonPtr j(cJSON_ParseWithLength(line, len));
    if (!cJSON_IsObject(j.get()))
        return 0;
    const cJSON *role = cJSON_GetObjectItemCaseSensitive(j.get(), "role");
    if (!cJSON_IsString(role))
        return 0;
    out->role = role_from_name(role->valuestring);
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(j.get(), "content");
    out->content = strdup(cJSON_IsString(v) ? v->valuestring : "");
    if (!out->content)
        return -1;
    v = cJSON_GetObjectItemCaseSensitive(j.get(), "tool_call_id");
    if (cJSON_IsString(v))
        ftext_copy(out->tool_call_id, sizeof out->tool_call_id, v->valuestring);
    v = cJSON_GetObjectItemCaseSensitive(j.get(), "tool_name");
    if (cJSON_IsString(v))
        ftext_copy(out->tool_name, sizeof out->tool_name, v->valuestring);
    v = cJSON_GetObjectItemCaseSensitive(j.get(), "tool_calls");
    if (cJSON_IsArray(v)) {
        out->tool_calls = cJSON_PrintUnformatted(v);
        if (!out->tool_calls)
            goto oom;
    } else {
        v = cJSON_GetObjectItemCaseSensitive(j.get(), "tool_calls_json");
        if (cJSON_IsString(v) && !(out->tool_calls = strdup(v->valuestring)))
            goto oom;
    }
    v = cJSON_GetObjectItemCaseSensitive(j.get(), "meta");
    if (cJSON_IsObject(v) && !(out->meta = cJSON_PrintUnformatted(v)))
        goto oom;
    v = cJSON_GetObjectItemCaseSensitive(j.get(), "reasoning");
    if (cJSON_IsString(v) && !(out->reasoning = strdup(v->valuestring)))
        goto oom;
    v = cJSON_GetObjectItemCaseSensitive(j.get(), "attachments");
    if (cJSON_IsArray(v))
        out->attachments = image_list_from_json(v, &out->attachment_count);
    return 1;
oom:
    msg_free(out);
    return -1;
}

// A stored line longer than this is skipped on load: parsing it would take
// several times its size in memory.
constexpr size_t MAX_LINE = size_t(64) << 20;
constexpr size_t LOAD_BLOCK = size_t(1) << 20;

// pread until n bytes or the end; the count read, -1 on an error.
ssize_t read_at(int fd, char *buf, size_t n, off_t off)
{
    size_t got = 0;
    while (got < n) {
        ssize_t r = pread(fd, buf + got, n - got, off + static_cast<off_t>(got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

// Takes one stored line (its newline included, if any). 0 or -1 out of memory.
int take_line(Transcript *t, const char *line, size_t len)
{
    if (grow(&t->messages, &t->count, &t->capacity) != 0)
        return -1;
    int r = parse_line(line, len, &t->messages[t->count]);
    if (r < 0)
        return -1;
    if (r > 0)
        t->count++;
    return 0;
}

// Loads every line of the open file; -1 only when memory runs out.
// *open_line tells that the file ends inside a line. The file is read in
// blocks; a line that does not fit one is measured first and read whole
// only when it is within the cap, so an oversized line never sits in memory.
int load_file(Transcript *t, int fd, bool *open_line)
{
    *open_line = false;
    std::unique_ptr<char[]> block(new (std::nothrow) char[LOAD_BLOCK]);
    if (!block)
        return -1;
    char *buf = block.get();
    off_t off = 0;        // where the next line starts
    long line_no = 1;     // of the line at off
    for (;;) {
        ssize_t n = read_at(fd, buf, LOAD_BLOCK, off);
        if (n <= 0)
            return 0;
        size_t used = 0;
        for (;;) {
            const char *nl = static_cast<const char *>(memchr(buf + used, '\n', static_cast<size_t>(n) - used));
            if (!nl)
                break;
            size_t len = static_cast<size_t>(nl - (buf + used)) + 1;
            if (take_line(t, buf + used, len) != 0)
                return -1;
            used += len;
            line_no++;
        }
        off += static_cast<off_t>(used);
        if (used == static_cast<size_t>(n))
            continue;
        if (static_cast<size_t>(n) < LOAD_BLOCK && used > 0) {
            // The file ends inside this last line.
            *open_line = true;
            return take_line(t, buf + used, static_cast<size_t>(n) - used);
        }
        if (used > 0)
            continue;   // the rest of the block starts the next read
        // One line fills the whole block: find where it ends.
        size_t len = static_cast<size_t>(n);
        bool ended = false;
        for (;;) {
            ssize_t m = read_at(fd, buf, LOAD_BLOCK, off + static_cast<off_t>(len));
            if (m <= 0)
                break;
            const char *nl = static_cast<const char *>(memchr(buf, '\n', static_cast<size_t>(m)));
            if (nl) {
                len += static_cast<size_t>(nl - buf) + 1;
                ended = true;
                break;
            }
            len += static_cast<size_t>(m);
        }
        if (len > MAX_LINE) {
            cp_printf(stderr, "warning: %s: line %ld is over 64 MiB; skipped\n", t->path, line_no);
        } else {
            std::unique_ptr<char[]> whole(new (std::nothrow) char[len]);
            if (!whole)
                return -1;
            if (read_at(fd, whole.get(), len, off) != static_cast<ssize_t>(len) ||
                take_line(t, whole.get(), len) != 0)
                return -1;
        }
        off += static_cast<off_t>(len);
        line_no++;
        if (!ended) {
            *open_line = true;
            return 0;
        }
    }
}

int write_json_line(FILE *f, const Message *m, bool flush);

// A fenced block of at most 4000 bytes of text, cut before a UTF-8 sequence
// that would not fit.
void append_fenced(StrBuf *sb, const char *text)
{
    size_t len = strlen(text);
    size_t cut = len > 4000 ? utf8_complete_len(text, 4000) : len;
    sb_append_str(sb, "````\n");
    sb_append(sb, text, cut);
    sb_append_str(sb, cut < len ? "\n…(truncated)\n````\n\n" : "\n````\n\n");
}

} // namespace

const char *msg_role_name(uint32_t role)
{
    switch (role) {
    case MSG_ROLE_SYSTEM:
        return "system";
    case MSG_ROLE_ASSISTANT:
        return "assistant";
    case MSG_ROLE_TOOL:
        return "tool";
    default:
        return "user";
    }
}

int msg_is_tool_result(const Message *m)
{
    if (!m)
        return 0;
    return m->role == MSG_ROLE_TOOL || (m->role == MSG_ROLE_USER && m->tool_call_id[0] != '\0');
}

void msg_free(Message *m)
{
    if (!m)
        return;
    free(m->content);
    free(m->tool_calls);
    free(m->meta);
    free(m->reasoning);
    image_list_free(m->attachments);
    memset(m, 0, sizeof *m);
}

int msg_copy(Message *out, const Message *m)
{
    if (!out)
        return -1;
    memset(out, 0, sizeof *out);
    if (!m)
        return -1;
    out->role = m->role;
    memcpy(out->tool_call_id, m->tool_call_id, sizeof out->tool_call_id);
    out->tool_call_id[sizeof out->tool_call_id - 1] = '\0';
    memcpy(out->tool_name, m->tool_name, sizeof out->tool_name);
    out->tool_name[sizeof out->tool_name - 1] = '\0';
    out->prefix = m->prefix;
    out->content = strdup(m->content ? m->content : "");
    out->tool_calls = dup_or_null(m->tool_calls);
    out->meta = dup_or_null(m->meta);
    out->reasoning = dup_or_null(m->reasoning);
    if (m->attachments && m->attachment_count > 0) {
        out->attachments = image_list_copy(m->attachments, m->attachment_count);
        out->attachment_count = out->attachments ? m->attachment_count : 0;
    }
    if (!out->content || (m->tool_calls && !out->tool_calls) || (m->meta && !out->meta) ||
        (m->reasoning && !out->reasoning) || (m->attachment_count > 0 && m->attachments && !out->attachments)) {
        msg_free(out);
        return -1;
    }
    return 0;
}

int msg_to_json_line(FILE *f, const Message *m)
{
    return write_json_line(f, m, true);
}

namespace {

int write_json_line(FILE *f, const Message *m, bool flush)
{
    if (!f || !m)
        return -1;
    JsonPtr o(cJSON_CreateObject());
    if (!o)
        return -1;
    cJSON *obj = o.get();
    if (!cJSON_AddStringToObject(obj, "role", msg_role_name(m->role)) ||
        !cJSON_AddStringToObject(obj, "content", m->content ? m->content : ""))
        return -1;
    if (m->tool_call_id[0] && !cJSON_AddStringToObject(obj, "tool_call_id", m->tool_call_id))
        return -1;
    if (m->tool_name[0] && !cJSON_AddStringToObject(obj, "tool_name", m->tool_name))
        return -1;
    if (m->tool_calls && m->tool_calls[0]) {
        cJSON *calls = cJSON_Parse(m->tool_calls);
        if (cJSON_IsArray(calls)) {
            cJSON_AddItemToObject(obj, "tool_calls", calls);
        } else {
            cJSON_Delete(calls);
            if (!cJSON_AddStringToObject(obj, "tool_calls_json", m->tool_calls))
                return -1;
        }
    }
    if (m->reasoning && m->reasoning[0] && !cJSON_AddStringToObject(obj, "reasoning", m->reasoning))
        return -1;
    if (m->meta && m->meta[0]) {
        cJSON *meta = cJSON_Parse(m->meta);
        if (cJSON_IsObject(meta))
            cJSON_AddItemToObject(obj, "meta", meta);
        else
            cJSON_Delete(meta);
    }
    if (m->attachments && m->attachment_count > 0) {
        cJSON *arr = cJSON_AddArrayToObject(obj, "attachments");
        if (!arr)
            return -1;
        for (int32_t i = 0; i < m->attachment_count; i++) {
            cJSON *a = image_to_json(&m->attachments[i]);
            if (!a)
                return -1;
            cJSON_AddItemToArray(arr, a);
        }
    }
    MallocPtr<char> text(cJSON_PrintUnformatted(obj));
    if (!text)
        return -1;
    size_t len = strlen(text.get());
    text.get()[len] = '\n';     // the printed text is NUL-terminated; reuse that byte
    size_t w = fwrite(text.get(), 1, len + 1, f);
    text.get()[len] = '\0';
    if (w != len + 1 || (flush && fflush(f) != 0))
        return -1;
    return 0;
}

} // namespace

Transcript *transcript_open(const char *path)
{
    if (!path)
        path = "session.jsonl";
    if (!*path || strlen(path) >= sizeof(Transcript::path))
        return nullptr;
    Transcript *t = new (std::nothrow) Transcript();
    if (!t)
        return nullptr;
    strcpy(t->path, path);
    // One descriptor serves the load and the appends. The file itself is
    // never a link (sandboxed commands may write where sessions live), and
    // inside the workspace's .agent folder neither is any folder on the way.
    // Nor a FIFO or device given by name, on which the load would block.
    int fd = safe_store_open(t->path, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0644);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
                    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)) {
        close(fd);
        fd = -1;
    }
    bool open_line = false;
    if (fd < 0 || load_file(t, fd, &open_line) != 0 || !(t->file = fdopen(fd, "ab"))) {
        if (fd >= 0 && !t->file)
            close(fd);
        transcript_close(t);
        return nullptr;
    }
    // A file cut inside its last line (a crash mid-write) gets its line
    // ended, so that the next line is not glued onto the broken one.
    if (open_line) {
        fputc('\n', t->file);
        fflush(t->file);
    }
    return t;
}

void transcript_close(Transcript *t)
{
    if (!t)
        return;
    free_messages(t->messages, t->count);
    if (t->file)
        fclose(t->file);
    delete t;
}

void transcript_lock(Transcript *t)
{
    if (t)
        t->mutex.lock();
}

void transcript_unlock(Transcript *t)
{
    if (t)
        t->mutex.unlock();
}

int transcript_append(Transcript *t, const Message *m)
{
    if (!t || !m)
        return -1;
    Message copy;
    if (msg_copy(&copy, m) != 0)
        return -1;
    copy.prefix = 0;
    std::lock_guard<std::mutex> g(t->mutex);
    if (grow(&t->messages, &t->count, &t->capacity) != 0) {
        msg_free(&copy);
        return -1;
    }
    t->messages[t->count++] = copy;
    if (!t->file)
        return -1;
    int fd = fileno(t->file);
    struct stat st;
    off_t before = fstat(fd, &st) == 0 ? st.st_size : -1;
    if (msg_to_json_line(t->file, &t->messages[t->count - 1]) != 0) {
        // Take back a half-written line so the file stays one object per line.
        clearerr(t->file);
        if (before >= 0 && ftruncate(fd, before) != 0) {
            // nothing more can be done; the next load skips the broken line
        }
        return -1;
    }
    return 0;
}

int transcript_replace(Transcript *t, const Message *messages, int count)
{
    if (!t || count < 0 || (count > 0 && !messages))
        return -1;
    int32_t cap = 32;
    while (cap < count)
        cap *= 2;
    Message *copies = static_cast<Message *>(calloc((size_t)cap, sizeof(Message)));
    if (!copies)
        return -1;
    for (int i = 0; i < count; i++) {
        if (msg_copy(&copies[i], &messages[i]) != 0) {
            free_messages(copies, i);
            return -1;
        }
        copies[i].prefix = 0;
    }

    std::lock_guard<std::mutex> g(t->mutex);
    // The temporary file and the rename go through the transcript's folder,
    // reached as the open did, so neither can land outside the workspace.
    const char *leaf = nullptr;
    int dfd = safe_store_parent(t->path, 0, &leaf, nullptr);
    std::string tmp = std::string(leaf ? leaf : "") + ".tmp";
    struct stat old;
    mode_t mode = t->file && fstat(fileno(t->file), &old) == 0 ? (old.st_mode & 07777) : 0644;
    int fd = -1;
    if (dfd >= 0) {
        unlinkat(dfd, tmp.c_str(), 0);   // a leftover of a crash, or a planted link
        fd = openat(dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    }
    FILE *f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (!f) {
        if (fd >= 0) {
            close(fd);
            unlinkat(dfd, tmp.c_str(), 0);
        }
        if (dfd >= 0)
            close(dfd);
        free_messages(copies, count);
        return -1;
    }
    bool ok = true;
    for (int i = 0; i < count && ok; i++)
        ok = write_json_line(f, &copies[i], false) == 0;   // one flush at the end
    ok = ok && fflush(f) == 0 && fsync(fd) == 0 && renameat(dfd, tmp.c_str(), dfd, leaf) == 0;
    if (!ok) {
        fclose(f);
        unlinkat(dfd, tmp.c_str(), 0);
        close(dfd);
        free_messages(copies, count);
        return -1;
    }
    // Make the rename itself durable.
    fsync(dfd);
    close(dfd);

    // The written file is the transcript now; it goes on as the append handle.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_APPEND);
    if (t->file)
        fclose(t->file);
    t->file = f;
    free_messages(t->messages, t->count);
    t->messages = copies;
    t->count = count;
    t->capacity = cap;
    return 0;
}

int transcript_count(const Transcript *t)
{
    return t ? t->count : 0;
}

Message *transcript_get(Transcript *t, int index)
{
    if (!t || index < 0 || index >= t->count)
        return nullptr;
    return &t->messages[index];
}

const char *transcript_path(const Transcript *t)
{
    return t ? t->path : nullptr;
}

char *export_markdown(Transcript *t, const char *title, const char *session, const char *model)
{
    if (!t)
        return nullptr;
    StrBuf sb{};
    sb_appendf(&sb, "# %s\n\nsession `%s` · model `%s`\n\n", title ? title : "", session ? session : "",
               model ? model : "");
    std::lock_guard<std::mutex> g(t->mutex);
    for (int32_t i = 0; i < t->count; i++) {
        const Message *m = &t->messages[i];
        const char *content = m->content ? m->content : "";
        if (m->role == MSG_ROLE_SYSTEM)
            continue;
        if (msg_is_tool_result(m)) {
            sb_appendf(&sb, "**Tool result** `%s`\n\n", m->tool_name);
            append_fenced(&sb, content);
        } else if (msg_is_note(m)) {
            size_t n = strcspn(content, "\n");
            sb_append_str(&sb, "> ");
            sb_append(&sb, content, n);
            sb_append_str(&sb, "\n\n");
        } else if (m->role == MSG_ROLE_USER) {
            sb_append_str(&sb, "## User\n\n");
            sb_append_str(&sb, content);
            sb_append_str(&sb, "\n\n");
            for (int32_t k = 0; k < m->attachment_count && m->attachments; k++) {
                char desc[128];
                image_describe(&m->attachments[k], desc, sizeof desc);
                sb_appendf(&sb, "- image `%s` (%s)\n", m->attachments[k].name, desc);
            }
            if (m->attachment_count > 0 && m->attachments)
                sb_append_str(&sb, "\n");
        } else if (m->role == MSG_ROLE_ASSISTANT) {
            sb_append_str(&sb, "## Assistant\n\n");
            sb_append_str(&sb, content);
            sb_append_str(&sb, "\n\n");
            if (m->tool_calls && m->tool_calls[0]) {
                sb_append_str(&sb, "**Tool calls**\n\n");
                append_fenced(&sb, m->tool_calls);
            }
        }
    }
    return sb_detach(&sb);
}
