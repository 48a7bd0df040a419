/*
 * Runs external tool servers as child processes and offers their tools to the agent, exchanging
 * JSON-RPC messages, one per line, over the child's input and output. Loading a config puts
 * records into a table; mcp_start_all gives each a starter thread, which spawns the process,
 * launches a reader thread, performs the handshake and registers the tools. A tool call goes
 * through mcp_request, which waits in a pending slot until the reader delivers the line with its
 * id. state_mu guards state, slots and counters, write_mu the pipes. Stopping raises a flag on
 * every server first, then joins starter and reader before freeing a record.
 */
#include "extensions/mcp.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <cjson/cJSON.h>

#include "engine/agent.h"
#include "engine/attachments.h"
#include "foundation/fixed_text.h"
#include "foundation/files.h"
#include "foundation/paths.h"
#include "foundation/pipes.h"
#include "foundation/proc.h"
#include "foundation/strbuf.h"
#include "foundation/text.h"
#include "foundation/thread.h"
#include "foundation/utf8.h"
#include "tools/json.h"
#include "tools/registry.h"
#include "tools/tool_runtime.h"

namespace {

// Limits the requests in flight per server; a seventeenth is refused at once, not queued.
constexpr int kPendingSlots = 16;
constexpr size_t kConfigMax = 1048576;
// A longer line from the server is discarded up to its newline, and reading goes on with the next
// line.
constexpr size_t kLineMax = 16777216;
// Tested before each content entry, so a single entry can overshoot it; mcp_tool trims the text
// afterwards.
constexpr size_t kResultMax = 262144;
constexpr size_t kDescMax = 1024;
constexpr int kMaxImages = 8;
// Ends the tool listing even when a server hands out a new cursor every time.
constexpr int kMaxPages = 20;
constexpr size_t kCursorMax = 512;
constexpr size_t kLogTail = 4194304;
constexpr int kDefaultRequestMs = 30000;
constexpr int kDefaultCallMs = 60000;
// How long stopping waits for a thread or the write lock before it kills the
// server's job, in case a thread is still held up by the server.
constexpr int kUnblockMs = 1000;
// How long a notification or an answer to the server may wait for room in
// the server's input before it is dropped.
constexpr int kNoticeMs = 1000;

const char kProtocolVersion[] = "2025-06-18";

struct McpServer;

// The user data of one registered tool.
struct McpTool {
    // Stays valid inside the handler because stop_server waits for calls to reach zero before it
    // frees the tools and the record.
    McpServer *server;
    char name[256];   // the name on the server
    McpTool *next;
};

// One request in flight. A slot is reserved with in_use before the request is written, and the
// reader sets done together with a malloc'd copy of the response in line. That copy belongs to the
// slot until mcp_request takes it; done with a null line means that the copy could not be
// allocated.
struct McpPending {
    int32_t id;
    bool in_use;
    bool done;
    char *line;
};

// Built by build_server, owned by the table, and deleted by stop_server. The fields above state_mu
// are filled in before any other thread uses them (log_path by the starter before it creates the
// reader), which is why they are read without a lock.
struct McpServer {
    char name[64] = {};
    char source[48] = {};
    char owner[96] = {};
    char cwd[4096] = {};
    char command_line[256] = {};
    // Element 0 is the expanded command. An empty vector marks a server that cannot be started.
    std::vector<std::string> argv;
    std::vector<std::string> env;
    bool approve_all = false;
    std::vector<std::string> approve;
    bool disabled = false;
    char log_path[4096] = {};
    char workspace[4096] = {};   // the remembered workspace when it was started

    std::mutex state_mu;
    std::mutex write_mu;
    std::condition_variable cv;
    int32_t state = MCP_STATE_OFF;
    char message[200] = {};
    int32_t tool_count = 0;
    int32_t calls = 0;   // tool calls inside the handler; the record outlives them
    // Goes from 0 to 1 once and is never reset. It is atomic because the read and write loops test
    // it without holding state_mu.
    std::atomic<int> stopping{0};

    ProcPipes pipes = {0, 0, -1, -1};   // under write_mu once the reader runs
    bool pipes_open = false;
    bool input_broken = false;          // under write_mu: a line was cut off
    // A copy of pipes.job that can be read without write_mu: stopping has to kill the process
    // precisely when a stuck writer may be holding that lock.
    std::atomic<int> job{0};
    std::thread reader, starter;
    // has_reader is written by the starter thread and read by stop_server only after joining that
    // thread, so it needs no lock.
    bool has_reader = false, has_starter = false;
    // Each is set when its thread has finished its work, so stop_thread can wait with a time
    // limit, which join does not offer. reader_done also tells waiting requests that no response
    // can come any more.
    std::atomic<bool> reader_done{false}, starter_done{false};
    // Raised before use under state_mu, so the first request has id 1.
    int32_t next_id = 0;
    McpPending pending[kPendingSlots] = {};
    McpTool *tools = nullptr;
};

// Where both are needed, table_mu is taken before a server's state_mu; the opposite order could
// deadlock.
std::mutex table_mu;
McpServer *table[MCP_MAX_SERVERS];
int table_count = 0;

std::mutex workspace_mu;
char remembered_workspace[4096];

// Each request reads its limit when it starts, so a change applies to later requests and leaves
// waiting ones alone.
std::atomic<int> request_ms{kDefaultRequestMs};
std::atomic<int> call_ms{kDefaultCallMs};

void remember_workspace(const char *ws)
{
    // A null or empty workspace keeps the one remembered earlier.
    if (!ws || !*ws)
        return;
    std::lock_guard<std::mutex> lock(workspace_mu);
    ftext_copy(remembered_workspace, sizeof remembered_workspace, ws);
}

std::string workspace_copy()
{
    std::lock_guard<std::mutex> lock(workspace_mu);
    return remembered_workspace;
}

bool running_state(int32_t st) { return st == MCP_STATE_STARTING || st == MCP_STATE_READY; }

void set_state_locked(McpServer *s, int32_t state, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// The caller holds state_mu, except in build_server, where no other thread knows the record yet.
// Waking all waiters here lets requests notice at once that the server has left a running state.
void set_state_locked(McpServer *s, int32_t state, const char *fmt, ...)
{
    s->state = state;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(s->message, sizeof s->message, fmt, ap);
    va_end(ap);
    // A message cut inside a UTF-8 sequence loses the partial sequence.
    size_t n = strlen(s->message);
    s->message[utf8_complete_len(s->message, n)] = '\0';
    s->cv.notify_all();
}

// Takes state_mu itself, so it must not be used where that lock is already held: the mutex is not
// recursive.
#define SET_STATE(s, st, ...)                                                                                          \
    do {                                                                                                               \
        std::lock_guard<std::mutex> lock_((s)->state_mu);                                                              \
        set_state_locked((s), (st), __VA_ARGS__);                                                                      \
    } while (0)

// The last non-empty line of the server's error log, at most 159 bytes.
std::string last_log_line(const McpServer *s)
{
    if (!s->log_path[0])
        return "";
    // O_NONBLOCK keeps the open from hanging if the path is a FIFO, and O_NOFOLLOW refuses a
    // symbolic link. The S_ISREG test below then rules out everything but a regular file.
    int fd = open(s->log_path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return "";
    struct stat st;
    std::string text;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // Only the end of a large log is read: for a file of 5242880 bytes the read starts at
        // offset 1048576.
        off_t from = st.st_size > static_cast<off_t>(kLogTail) ? st.st_size - static_cast<off_t>(kLogTail) : 0;
        text.resize(static_cast<size_t>(st.st_size - from));
        ssize_t r = pread(fd, text.data(), text.size(), from);
        // A failed read returns -1 and leaves the text empty, so the caller simply gets no reason
        // to show.
        text.resize(r > 0 ? static_cast<size_t>(r) : 0);
    }
    close(fd);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
        text.pop_back();
    size_t nl = text.rfind('\n');
    std::string line = nl == std::string::npos ? text : text.substr(nl + 1);
    if (line.size() > 159)
        line.resize(utf8_complete_len(line.data(), 159));
    return line;
}

enum WriteResult { kWriteOk = 0, kWriteFailed = -1, kWriteCancelled = -2, kWriteStopped = -3 };

// Writes one line in pieces that the pipe takes without blocking (a writable
// pipe takes PIPE_BUF bytes at once), so that a server that stops reading its
// input holds no writer for good: the write gives up when the server is
// stopped, when the calling thread is cancelled (cancellable writes only) or
// when timeout_ms have passed. A line given up half-way leaves the server's
// input unusable: the server is failed and nothing more is written to it.
int write_line(McpServer *s, const cJSON *obj, int timeout_ms, bool cancellable)
{
    char *text = cJSON_PrintUnformatted(obj);
    if (!text)
        return kWriteFailed;
    std::string line(text);
    cJSON_free(text);
    line += '\n';
    // Set before write_mu is taken, so time spent waiting behind another writer counts against
    // this line's limit.
    double until = plat_now_ms() + timeout_ms;
    size_t done = 0;
    int rc = kWriteOk;
    bool broke = false, gone = false;
    {
        // Held for the whole line, not per piece, because pieces of two messages mixed together
        // would be unreadable to the server.
        std::lock_guard<std::mutex> lock(s->write_mu);
        if (!s->pipes_open || s->input_broken)
            return kWriteFailed;
        while (done < line.size()) {
            if (s->stopping) {
                rc = kWriteStopped;
                break;
            }
            if (cancellable && plat_cancel_requested()) {
                rc = kWriteCancelled;
                break;
            }
            double left = until - plat_now_ms();
            if (left <= 0) {
                rc = kWriteFailed;
                break;
            }
            struct pollfd pf = {s->pipes.in_fd, POLLOUT, 0};
            // Waiting at most 100 ms at a time lets the loop look at the stop and cancel flags
            // again. Adding 1 rounds a fraction up: with 0.4 ms left the wait is 1 ms and not 0,
            // which would spin.
            int r = poll(&pf, 1, static_cast<int>(std::min(100.0, left + 1)));
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0) {
                rc = kWriteFailed;
                break;
            }
            if (r == 0)
                continue;
            // With a PIPE_BUF of 4096, a line of 10000 bytes goes out as 4096, 4096 and 1808
            // bytes, with a poll before each piece.
            size_t n = std::min<size_t>(line.size() - done, PIPE_BUF);
            if (proc_pipes_write(&s->pipes, line.data() + done, n) != 0) {
                rc = kWriteFailed;
                gone = true;
                break;
            }
            done += n;
        }
        // If no piece has gone out yet, the stream still stands at a line boundary and later
        // messages can be written. After a partial line the next message would be glued to the
        // fragment, so writing ends for this server.
        if (rc != kWriteOk && done > 0) {
            s->input_broken = true;
            // A server that closed its input has gone or is going: the
            // reader reports its end with the reason from its error log.
            broke = !gone;
        }
    }
    // Done after write_mu has been released, so this function never holds both locks. A state that
    // is already failed or exited keeps its own message.
    if (broke) {
        std::lock_guard<std::mutex> lock(s->state_mu);
        if (running_state(s->state) && !s->stopping)
            set_state_locked(s, MCP_STATE_FAILED, "the server stopped reading its input");
    }
    return rc;
}

// Takes over params, also when the message cannot be created. The result of the write is ignored:
// a notification that does not get through in time is dropped.
void send_notification(McpServer *s, const char *method, cJSON *params)
{
    JsonPtr msg(cJSON_CreateObject());
    if (!msg) {
        cJSON_Delete(params);
        return;
    }
    cJSON_AddStringToObject(msg.get(), "jsonrpc", "2.0");
    cJSON_AddStringToObject(msg.get(), "method", method);
    if (params)
        cJSON_AddItemToObject(msg.get(), "params", params);
    write_line(s, msg.get(), kNoticeMs, false);
}

// Sends a request and waits for its response; NULL with the reason in err.
// params is taken over.
cJSON *mcp_request(McpServer *s, const char *method, cJSON *params, int timeout_ms, char *err, size_t err_cap)
{
    // Owns params during the early returns below, until they are released into the message.
    JsonPtr p(params);
    int slot = -1;
    int32_t id = 0;
    {
        // The slot and id are reserved before anything is written, because the response may arrive
        // before write_line has even returned; without a slot the reader would discard it.
        std::lock_guard<std::mutex> lock(s->state_mu);
        for (int i = 0; i < kPendingSlots && slot < 0; i++)
            if (!s->pending[i].in_use)
                slot = i;
        if (slot < 0) {
            ftext_printf(err, err_cap, "too many requests in flight");
            return nullptr;
        }
        // Checked under the same lock as the reservation. STARTING is accepted because the
        // handshake itself uses this function.
        if (!running_state(s->state) || s->stopping) {
            ftext_printf(err, err_cap, "server is not running");
            return nullptr;
        }
        id = ++s->next_id;
        s->pending[slot] = {id, true, false, nullptr};
    }
    // For the path where writing failed. The line is freed too, since the reader may fill the slot
    // at any time while it is in use.
    auto free_slot = [&]() {
        std::lock_guard<std::mutex> lock(s->state_mu);
        free(s->pending[slot].line);
        s->pending[slot] = {0, false, false, nullptr};
    };
    JsonPtr msg(cJSON_CreateObject());
    bool built = msg && cJSON_AddStringToObject(msg.get(), "jsonrpc", "2.0") &&
                 cJSON_AddNumberToObject(msg.get(), "id", id) && cJSON_AddStringToObject(msg.get(), "method", method);
    // Passes ownership of params to the message, so they are freed with it.
    if (built && p)
        built = cJSON_AddItemToObject(msg.get(), "params", p.release());
    int wrote = built ? write_line(s, msg.get(), timeout_ms, true) : kWriteFailed;
    if (wrote != kWriteOk) {
        free_slot();
        if (wrote == kWriteCancelled) {
            ftext_printf(err, err_cap, "cancelled");
        } else if (wrote == kWriteStopped) {
            // The lock is needed because message can be rewritten by another thread while it is
            // being formatted.
            std::lock_guard<std::mutex> lock(s->state_mu);
            ftext_printf(err, err_cap, "server stopped%s%s", s->message[0] ? ": " : "", s->message);
        } else {
            ftext_printf(err, err_cap, "cannot write to the server");
        }
        return nullptr;
    }
    // The request text is no longer needed, so it is freed before what may be a long wait.
    msg.reset();

    char *line = nullptr;
    bool stopped = false, cancelled = false;
    {
        std::unique_lock<std::mutex> lock(s->state_mu);
        // Counted anew after the write, so writing and waiting each have timeout_ms: with 30000, a
        // request may take close to 60 seconds in all.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            // Tested before the stop and cancel conditions, so a response that has already arrived
            // is still delivered when the server ends at the same moment.
            if (s->pending[slot].done)
                break;
            // reader_done is tested as well because the reader leaves the state at STARTING when
            // the server ends during the handshake; without it the request would wait for its full
            // time-out.
            if (!running_state(s->state) || s->stopping || s->reader_done) {
                stopped = true;
                break;
            }
            if (plat_cancel_requested()) {
                cancelled = true;
                break;
            }
            auto now = std::chrono::steady_clock::now();
            if (now >= deadline)
                break;
            // A cancel request does not signal cv, so the wait is cut into steps of at most 100 ms
            // to notice one.
            auto step = std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(100));
            s->cv.wait_for(lock, step);
        }
        // Ownership of the text moves to this function and the slot becomes free again. A response
        // that comes later finds no slot with its id and is ignored.
        line = s->pending[slot].line;
        s->pending[slot] = {0, false, false, nullptr};
        if (!line && stopped) {
            const char *m = s->message;
            // Still STARTING here means that the reader ended during the handshake. The message is
            // empty then, so a plain text is given and the starter adds the last line of the error
            // log.
            if (s->state == MCP_STATE_STARTING && !s->stopping)
                ftext_printf(err, err_cap, "server exited");
            else
                ftext_printf(err, err_cap, "server stopped%s%s", m[0] ? ": " : "", m);
            return nullptr;
        }
    }
    // Reached on a time-out, on a cancel, or when the reader could not copy the response. state_mu
    // is already released, which matters because sending may lock it again.
    if (!line) {
        // The server is told to give up, except for the handshake itself.
        if (strcmp(method, "initialize") != 0) {
            cJSON *cp = cJSON_CreateObject();
            if (cp) {
                cJSON_AddNumberToObject(cp, "requestId", id);
                cJSON_AddStringToObject(cp, "reason", cancelled ? "cancelled" : "timeout");
            }
            send_notification(s, "notifications/cancelled", cp);
        }
        if (cancelled)
            ftext_printf(err, err_cap, "cancelled");
        else
            ftext_printf(err, err_cap, "no response to %s within %d s", method, timeout_ms / 1000);
        return nullptr;
    }
    cJSON *resp = cJSON_Parse(line);
    free(line);
    if (!resp)
        ftext_printf(err, err_cap, "invalid JSON response");
    return resp;
}

// 1 when the response is an error, its text "%s (code %d)" in buf.
int response_error(const cJSON *resp, char *buf, size_t cap)
{
    const cJSON *e = cJSON_GetObjectItemCaseSensitive(resp, "error");
    if (!e || cJSON_IsNull(e))   // some servers send "error": null beside a result
        return 0;
    const char *msg = "";
    int code = 0;
    if (cJSON_IsString(e)) {
        msg = e->valuestring;
    } else {
        const cJSON *m = cJSON_GetObjectItemCaseSensitive(e, "message");
        if (!cJSON_IsString(m))
            m = cJSON_GetObjectItemCaseSensitive(e, "error");
        if (cJSON_IsString(m))
            msg = m->valuestring;
        const cJSON *c = cJSON_GetObjectItemCaseSensitive(e, "code");
        if (cJSON_IsNumber(c))
            code = c->valueint;
    }
    ftext_printf(buf, cap, "%s (code %d)", msg, code);
    return 1;
}

// Works byte by byte and keeps the slashes, so the result is still a path: "/a b" becomes
// "/a%20b", and a two-byte UTF-8 character such as C3 A9 becomes "%C3%A9".
std::string percent_encode_path(const char *path)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // The bytes are read as unsigned so that c >> 4 stays within 0..15 for values above 127; a
    // negative char would index outside hex.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(path); *p; p++) {
        unsigned char c = *p;
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~' || c == '/';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// A request from the server: ping, roots/list, or refused.
void answer_server_request(McpServer *s, const cJSON *msg, const char *method)
{
    JsonPtr reply(cJSON_CreateObject());
    if (!reply)
        return;
    cJSON_AddStringToObject(reply.get(), "jsonrpc", "2.0");
    // The id is copied as it stands, number or string, because the original still belongs to msg
    // and is freed with it.
    cJSON_AddItemToObject(reply.get(), "id", cJSON_Duplicate(cJSON_GetObjectItemCaseSensitive(msg, "id"), 1));
    std::string ws = s->workspace[0] ? s->workspace : workspace_copy();
    if (strcmp(method, "ping") == 0) {
        cJSON_AddItemToObject(reply.get(), "result", cJSON_CreateObject());
    } else if (strcmp(method, "roots/list") == 0 && !ws.empty()) {
        char real[4096];
        // A path that cannot be resolved is sent as it was given.
        const char *path = plat_realpath(ws.c_str(), real, sizeof real) == 0 ? real : ws.c_str();
        std::string uri = "file://" + percent_encode_path(path);
        cJSON *result = cJSON_AddObjectToObject(reply.get(), "result");
        cJSON *roots = cJSON_AddArrayToObject(result, "roots");
        cJSON *root = cJSON_CreateObject();
        cJSON_AddStringToObject(root, "uri", uri.c_str());
        cJSON_AddStringToObject(root, "name", "workspace");
        cJSON_AddItemToArray(roots, root);
    } else {
        // Also the answer to roots/list when no workspace is known.
        cJSON *e = cJSON_AddObjectToObject(reply.get(), "error");
        cJSON_AddNumberToObject(e, "code", -32601);
        cJSON_AddStringToObject(e, "message", "method not supported by client");
    }
    write_line(s, reply.get(), kNoticeMs, false);
}

// Returns the value of the four hex digits at the given position, "00e9" giving 233, or -1 when
// fewer than four characters are left or one is not a hex digit.
int hex4(const std::string &s, size_t at)
{
    if (at + 4 > s.size())
        return -1;
    int v = 0;
    for (size_t i = at; i < at + 4; i++) {
        int d = text_hex_digit(s[i]);
        if (d < 0)
            return -1;
        v = v * 16 + d;
    }
    return v;
}

// Servers written in Python json.dumps file names holding undecodable bytes
// as lone surrogate escapes ("\udce9"), which the JSON parser refuses: each
// escape of U+D800..U+DFFF that is not half of a pair becomes U+FFFD.
void repair_lone_surrogates(std::string &line)
{
    if (line.find("\\u") == std::string::npos)
        return;
    std::string out;
    out.reserve(line.size());
    size_t i = 0;
    while (i < line.size()) {
        if (line[i] != '\\' || i + 1 >= line.size()) {
            out += line[i++];
            continue;
        }
        // Both characters are passed over together, so that in an escaped backslash followed by
        // "ud800" the second backslash is not mistaken for the start of an escape.
        if (line[i + 1] != 'u') {
            out.append(line, i, 2);   // any other escape, an escaped backslash included
            i += 2;
            continue;
        }
        int v = hex4(line, i + 2);
        if (v >= 0xD800 && v <= 0xDBFF && i + 12 <= line.size() && line[i + 6] == '\\' && line[i + 7] == 'u') {
            int low = hex4(line, i + 8);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                out.append(line, i, 12);
                i += 12;
                continue;
            }
        }
        // Only these six characters are replaced. When a high surrogate is followed by something
        // else, that following escape is judged on its own in the next round.
        if (v >= 0xD800 && v <= 0xDFFF) {
            out += "\\ufffd";
            i += 6;
            continue;
        }
        // An ordinary or malformed escape: only the backslash and the u are copied here, and the
        // digits follow as plain characters.
        out.append(line, i, 2);
        i += 2;
    }
    line = std::move(out);
}

// Sorts one message: anything with a "method" is a request or a notification from the server, and
// the rest is a response matched by its id. Text that is not a JSON object is ignored, so stray
// output on the server's stdout does no harm to the session. The line may be changed in place.
void handle_line(McpServer *s, std::string &line)
{
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (line.empty())
        return;
    repair_lone_surrogates(line);
    JsonPtr msg(cJSON_ParseWithLength(line.data(), line.size()));
    if (!cJSON_IsObject(msg.get()))
        return;
    const cJSON *method = cJSON_GetObjectItemCaseSensitive(msg.get(), "method");
    const cJSON *id = cJSON_GetObjectItemCaseSensitive(msg.get(), "id");
    if (method) {
        // Has to happen before state_mu is taken below, since write_line may lock it.
        if (id && cJSON_IsString(method))
            answer_server_request(s, msg.get(), method->valuestring);
        return;   // notifications are ignored
    }
    if (!cJSON_IsNumber(id))
        return;
    double want = id->valuedouble;
    std::lock_guard<std::mutex> lock(s->state_mu);
    for (McpPending &p : s->pending) {
        // Compared as doubles, so an id of 3.5 cannot match request 3 by being cut to an integer.
        // Testing done makes the first response win when a server sends two with the same id.
        if (p.in_use && !p.done && static_cast<double>(p.id) == want) {
            // The requester parses its own copy on its own thread, because the reader clears and
            // reuses its line buffer straight away.
            p.line = strndup(line.data(), line.size());
            p.done = true;
            s->cv.notify_all();
            break;
        }
    }
}

// Splits the server's output into lines and passes each on, carrying an unfinished line over to
// the next read. It uses the pipes without write_mu; that works because they are set before this
// thread is created and stop_server closes them after joining it.
void reader_main(McpServer *s)
{
    std::string line;
    bool dropping = false;
    std::vector<char> buf(16384);
    // The stopping flag is looked at after every read, not only after a
    // time-out, so a server that writes without a pause cannot hold stopping up.
    while (!s->stopping) {
        // A result of -2 only leads to another round, while 0 or any other negative value ends the
        // reader for good.
        int n = proc_pipes_read(&s->pipes, buf.data(), buf.size(), 200);
        if (n == -2)
            continue;
        if (n <= 0)
            break;
        const char *p = buf.data();
        const char *end = p + n;
        while (p < end) {
            const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
            const char *stop = nl ? nl : end;
            if (!dropping) {
                size_t add = static_cast<size_t>(stop - p);
                // From here on, bytes are skipped until the next newline. The buffer is given back
                // as well, since it may have grown to 16 MiB.
                if (line.size() + add > kLineMax) {
                    dropping = true;
                    line.clear();
                    line.shrink_to_fit();
                } else {
                    line.append(p, add);
                }
            }
            if (!nl)
                break;
            // If one read brings "A\nB\nC", A and B are handled now, while C stays in line until
            // the rest of it arrives. An incomplete last line at the end of the output is not
            // handled.
            if (!dropping)
                handle_line(s, line);
            line.clear();
            dropping = false;
            p = nl + 1;
        }
    }
    // The log is read before state_mu is taken, so file access does not hold up requests and
    // status queries.
    std::string tail = s->stopping ? "" : last_log_line(s);
    {
        std::lock_guard<std::mutex> lock(s->state_mu);
        // Set under the lock so that a request cannot test it, find it false, and then miss the
        // notification just before it begins to wait.
        s->reader_done = true;
        if (s->stopping)
            set_state_locked(s, MCP_STATE_EXITED, "stopped");
        else if (s->state == MCP_STATE_STARTING)
            s->cv.notify_all();   // the starter ends the handshake and gives the reason
        else if (s->state != MCP_STATE_FAILED)   // a failed handshake keeps its own reason
            set_state_locked(s, MCP_STATE_EXITED, "server exited%s%s", tail.empty() ? "" : ": ", tail.c_str());
    }
}

// Keeps at most 1024 bytes, without splitting a UTF-8 character, and adds an ellipsis beyond that
// limit.
std::string cut_description(const char *d)
{
    size_t n = strlen(d);
    if (n <= kDescMax)
        return d;
    std::string out(d, utf8_complete_len(d, kDescMax));
    out += "…";
    return out;
}

// If no cleaned copy can be made, the result is empty rather than the raw bytes.
std::string valid_utf8(const std::string &text)
{
    char *clean = utf8_sanitize(text.data(), text.size(), nullptr);
    std::string out = clean ? clean : "";
    free(clean);
    return out;
}

// Compares with the tool name as the server spells it, exactly and with case, not with the name it
// is registered under.
bool approves(const McpServer *s, const char *tool)
{
    if (s->approve_all)
        return true;
    for (const std::string &a : s->approve)
        if (a == tool)
            return true;
    return false;
}

int mcp_tool(const ToolEnv *env, const ToolCall *call, ToolResult *result);

// Called once per page of the listing. A missing or empty list adds nothing, and a tool that is
// malformed or refused by the registry is skipped without affecting the others. Tools are
// registered while the server is still STARTING; mcp_tool turns calls away until it is READY.
void register_tools(McpServer *s, const cJSON *tools)
{
    const cJSON *t = nullptr;
    cJSON_ArrayForEach(t, tools)
    {
        const cJSON *name = cJSON_GetObjectItemCaseSensitive(t, "name");
        // The limit is the size of McpTool::name. A longer name would be cut there, and calls
        // would then ask the server for a tool it does not have.
        if (!cJSON_IsString(name) || !name->valuestring[0] || strlen(name->valuestring) >= 256)
            continue;
        char full[400], reg_name[64];
        // At most 5 + 63 + 2 + 255 = 325 characters, so full always has room. The server name in
        // the middle separates equally named tools of different servers.
        snprintf(full, sizeof full, "mcp__%.63s__%.255s", s->name, name->valuestring);
        tool_sanitize_name(full, reg_name, sizeof reg_name);
        // The server's texts go into every request as they are, so bytes
        // that are not UTF-8 are replaced here: one bad byte must not make
        // the provider refuse every turn.
        const cJSON *d = cJSON_GetObjectItemCaseSensitive(t, "description");
        std::string desc = valid_utf8(cut_description(cJSON_IsString(d) ? d->valuestring : ""));
        const cJSON *schema = cJSON_GetObjectItemCaseSensitive(t, "inputSchema");
        char *printed = cJSON_IsObject(schema) ? cJSON_PrintUnformatted(schema) : nullptr;
        char *schema_text = printed ? utf8_sanitize(printed, strlen(printed), nullptr) : nullptr;
        cJSON_free(printed);
        McpTool *mt = static_cast<McpTool *>(calloc(1, sizeof(McpTool)));
        if (!mt) {
            free(schema_text);
            continue;
        }
        mt->server = s;
        ftext_copy(mt->name, sizeof mt->name, name->valuestring);
        ToolDef def = {};
        def.name = reg_name;
        def.description = desc.c_str();
        // The config's auto-approval takes effect solely through this kind.
        def.kind = approves(s, name->valuestring) ? TOOL_KIND_READ : TOOL_KIND_NET;
        // A tool without a usable schema gets one that describes an object with no declared
        // properties.
        def.schema_json = schema_text ? schema_text : "{\"type\":\"object\",\"properties\":{}}";
        def.handler = mcp_tool;
        // Returns to mcp_tool as env->tool_data and leads it to the server and to the tool's
        // unsanitized name.
        def.user_data = mt;
        def.owner = s->owner;
        int rc = tool_register(&def);
        free(schema_text);
        if (rc != 0) {
            free(mt);
            continue;
        }
        // The tool is linked only after registration has succeeded, so each McpTool has one owner:
        // the list here, or the free above on failure.
        std::lock_guard<std::mutex> lock(s->state_mu);
        mt->next = s->tools;
        s->tools = mt;
        s->tool_count++;
    }
}

// Takes one server from spawning to READY. Every way out sets starter_done as its last act,
// because stop_thread waits on it. When a later step fails, the reader and the pipes are left in
// place for stop_server to clean up.
void starter_main(McpServer *s)
{
    char log[4096];
    // Without a temporary file, log_path stays empty: the server still starts, but its failure
    // messages lack a reason from the log.
    int fd = plat_temp_file(log, sizeof log, "kiv-mcp-");
    if (fd >= 0) {
        close(fd);
        ftext_copy(s->log_path, sizeof s->log_path, log);
    }
    // These pointers borrow from s->argv and s->env, which do not change once the record is built.
    // Each list ends with a null pointer.
    std::vector<const char *> argv, env;
    for (const std::string &a : s->argv)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    for (const std::string &e : s->env)
        env.push_back(e.c_str());
    env.push_back(nullptr);
    const char *dir = s->cwd[0] ? s->cwd : s->workspace;
    ProcPipes pp = {0, 0, -1, -1};
    // Checked right before spawning, so a server told to stop in the meantime does not start a
    // process at all.
    if (s->stopping) {
        s->starter_done = true;
        return;
    }
    if (proc_spawn_piped(dir, argv.data(), env.data(), s->log_path[0] ? s->log_path : nullptr, &pp) != 0) {
        SET_STATE(s, MCP_STATE_FAILED, "cannot start %s", argv[0]);
        s->starter_done = true;
        return;
    }
    s->job = pp.job;
    {
        std::lock_guard<std::mutex> lock(s->write_mu);
        // Has to come before the reader is created, which reads from s->pipes at once, and before
        // the handshake, since write_line refuses to write while pipes_open is false.
        s->pipes = pp;
        s->pipes_open = true;
    }
    try {
        s->reader = std::thread(reader_main, s);
        // Set only after the thread exists; if its creation throws, the flag stays false and
        // nobody tries to join it.
        s->has_reader = true;
    } catch (...) {
        SET_STATE(s, MCP_STATE_FAILED, "cannot create the reader thread");
        s->starter_done = true;
        return;
    }

    char err[300];
    JsonPtr init_params(cJSON_CreateObject());
    if (init_params) {
        cJSON_AddStringToObject(init_params.get(), "protocolVersion", kProtocolVersion);
        cJSON *roots = cJSON_AddObjectToObject(cJSON_AddObjectToObject(init_params.get(), "capabilities"), "roots");
        cJSON_AddBoolToObject(roots, "listChanged", 0);
        cJSON *info = cJSON_AddObjectToObject(init_params.get(), "clientInfo");
        cJSON_AddStringToObject(info, "name", "kiv-agent");
        cJSON_AddStringToObject(info, "version", "0.8.5");
    }
    JsonPtr resp(mcp_request(s, "initialize", init_params.release(), request_ms, err, sizeof err));
    // An error response is turned into a null resp, so it shares the failure branch below with
    // time-outs and lost servers; err holds the text in each case.
    if (resp && response_error(resp.get(), err, sizeof err))
        resp.reset();
    if (!resp) {
        // During a stop nothing is recorded here, because the failure is then only a result of
        // stopping.
        if (!s->stopping) {
            std::string tail = last_log_line(s);
            // The log line is left out when err already contains it. The message holds 199 bytes:
            // after a 150-byte err, the prefix and the dash leave 32 bytes for the log line.
            bool add = !tail.empty() && !strstr(err, tail.c_str());
            SET_STATE(s, MCP_STATE_FAILED, "initialize: %.150s%s%.120s", err, add ? " — " : "",
                      add ? tail.c_str() : "");
        }
        s->starter_done = true;
        return;
    }
    resp.reset();
    // The protocol wants this between the initialize response and the first ordinary request.
    send_notification(s, "notifications/initialized", nullptr);

    std::string cursor;
    for (int page = 0; page < kMaxPages && !s->stopping; page++) {
        cJSON *params = cJSON_CreateObject();
        if (params && page > 0)
            cJSON_AddStringToObject(params, "cursor", cursor.c_str());
        JsonPtr list(mcp_request(s, "tools/list", params, request_ms, err, sizeof err));
        if (list && response_error(list.get(), err, sizeof err))
            list.reset();
        if (!list) {
            if (!s->stopping)
                SET_STATE(s, MCP_STATE_FAILED, "tools/list: %s", err);
            s->starter_done = true;
            return;
        }
        const cJSON *result = cJSON_GetObjectItemCaseSensitive(list.get(), "result");
        register_tools(s, cJSON_GetObjectItemCaseSensitive(result, "tools"));
        const cJSON *next = cJSON_GetObjectItemCaseSensitive(result, "nextCursor");
        // No cursor, an empty one or one of 512 bytes or more ends the listing; the tools found so
        // far are kept and the server still becomes ready.
        if (!cJSON_IsString(next) || !next->valuestring[0] || strlen(next->valuestring) >= kCursorMax)
            break;
        cursor = next->valuestring;
    }
    // Read outside the lock. If the reader ends between this line and the check below, the server
    // is still marked as exited, only without a reason.
    std::string tail = s->reader_done ? last_log_line(s) : std::string();
    {
        std::lock_guard<std::mutex> lock(s->state_mu);
        // The reader leaves the state to the starter while the handshake runs,
        // so a server that ended right after listing is exited, not ready.
        if (s->state == MCP_STATE_STARTING && !s->stopping && s->reader_done)
            set_state_locked(s, MCP_STATE_EXITED, "server exited%s%s", tail.empty() ? "" : ": ", tail.c_str());
        else if (s->state == MCP_STATE_STARTING && !s->stopping)
            set_state_locked(s, MCP_STATE_READY, "%s", "");
    }
    s->starter_done = true;
}

// Converts one content entry; images are stored as attachments.
void convert_entry(const McpServer *s, const ToolEnv *env, const cJSON *e, StrBuf *sb, int *images,
                   ToolResult *result, int32_t *att_cap)
{
    const cJSON *type = cJSON_GetObjectItemCaseSensitive(e, "type");
    const char *t = cJSON_IsString(type) ? type->valuestring : nullptr;
    // Gives null for a missing key and for a value that is not a string, so the branches below
    // need no type checks of their own.
    auto str = [](const cJSON *obj, const char *key) -> const char * {
        const cJSON *v = cJSON_GetObjectItemCaseSensitive(obj, key);
        return cJSON_IsString(v) ? v->valuestring : nullptr;
    };
    if (t && strcmp(t, "text") == 0) {
        const char *text = str(e, "text");
        sb_append_str(sb, text ? text : "");
        return;
    }
    const char *data = str(e, "data");
    const char *mime = str(e, "mimeType");
    if (!mime)
        mime = "";
    if (t && strcmp(t, "image") == 0 && data) {
        size_t dlen = strlen(data);
        char reason[256] = "";
        (*images)++;
        const char *session = env && env->agent ? agent_session_file(env->agent) : nullptr;
        if (*images > kMaxImages) {
            snprintf(reason, sizeof reason, "more than %d images", kMaxImages);
        } else if (!session || !*session) {
            snprintf(reason, sizeof reason, "no session to store the image in");
        } else {
            size_t blen = 0;
            unsigned char *bytes = b64_decode(data, dlen, &blen);
            if (!bytes) {
                snprintf(reason, sizeof reason, "bad base64");
            } else {
                char name[96];
                snprintf(name, sizeof name, "%s-%d", s->name, *images);
                Attachment *a = image_store_bytes(session, name, bytes, blen, reason, sizeof reason);
                free(bytes);
                if (a) {
                    ftext_copy(a->origin, sizeof a->origin, "mcp");
                    // The list function takes a signed count by pointer, so the unsigned field is
                    // copied out and written back only on success.
                    int32_t count = static_cast<int32_t>(result->att_count);
                    if (image_list_append(&result->atts, &count, att_cap, a) == 0) {
                        result->att_count = static_cast<uint32_t>(count);
                        char desc[128];
                        image_describe(a, desc, sizeof desc);
                        sb_appendf(sb, "[image %s (shown to you as an image)]", desc);
                        image_free(a);
                        return;
                    }
                    // Both outcomes release this function's own hold on the image, whether or not
                    // it was appended.
                    image_free(a);
                    snprintf(reason, sizeof reason, "out of memory");
                } else if (!reason[0]) {
                    snprintf(reason, sizeof reason, "out of memory");
                }
            }
        }
        // All refusals end here. dlen is the length of the base64 text, about a third more than
        // the image itself.
        sb_appendf(sb, "[image %s, %zu bytes base64, not shown: %s]", mime, dlen, reason);
        return;
    }
    // Images arrive here only when they carry no data string, and are then reported with 0 bytes.
    if (t && (strcmp(t, "audio") == 0 || strcmp(t, "image") == 0)) {
        sb_appendf(sb, "[%s %s, %zu bytes base64, not shown]", t, mime, data ? strlen(data) : 0);
        return;
    }
    if (t && strcmp(t, "resource") == 0) {
        const cJSON *r = cJSON_GetObjectItemCaseSensitive(e, "resource");
        const char *text = str(r, "text");
        if (text) {
            sb_append_str(sb, text);
        } else {
            const char *uri = str(r, "uri");
            sb_appendf(sb, "[resource %s]", uri ? uri : "");
        }
        return;
    }
    if (t && strcmp(t, "resource_link") == 0) {
        const char *uri = str(e, "uri");
        const char *name = str(e, "name");
        sb_appendf(sb, "[link %s%s%s]", uri ? uri : "", name ? " " : "", name ? name : "");
        return;
    }
    char *raw = cJSON_PrintUnformatted(e);
    if (raw) {
        sb_append_str(sb, raw);
        cJSON_free(raw);
    }
}

// The handler shared by all server tools; env->tool_data tells them apart. It runs on the caller's
// thread and blocks until the server answers or the call fails.
int mcp_tool(const ToolEnv *env, const ToolCall *call, ToolResult *result)
{
    if (!result || !call)
        return -1;
    McpTool *mt = static_cast<McpTool *>(env ? env->tool_data : nullptr);
    McpServer *s = mt ? mt->server : nullptr;
    if (!s)
        return tool_result_set(result, "error: MCP server is not running", 1);
    {
        std::lock_guard<std::mutex> lock(s->state_mu);
        if (s->state != MCP_STATE_READY || s->stopping) {
            const char *m = s->message;
            return tool_result_printf(result, 1, "error: MCP server %s is not running%s%s", s->name, m[0] ? ": " : "",
                                      m);
        }
        // Raised under the same lock as the check above, so there is no gap: either the call sees
        // stopping and is refused, or stop_server sees the count and waits.
        s->calls++;
    }
    // Stopping waits for the call to be done with the server's record.
    struct CallGuard {
        McpServer *s;
        ~CallGuard()
        {
            std::lock_guard<std::mutex> lock(s->state_mu);
            s->calls--;
            // Signalled with the lock still held, because stop_server deletes the record, cv
            // included, as soon as it sees zero.
            s->cv.notify_all();
        }
    } guard{s};
    const ToolDef *def = tool_find(call->name);
    char *args_text = def ? tool_args_json(def, call) : nullptr;
    cJSON *args = args_text ? cJSON_Parse(args_text) : nullptr;
    free(args_text);
    // Missing or unparsable arguments, or ones that are not an object, are replaced by an empty
    // object so that the request is still well formed.
    if (!cJSON_IsObject(args)) {
        cJSON_Delete(args);
        args = cJSON_CreateObject();
    }
    cJSON *params = cJSON_CreateObject();
    if (!params || !args) {
        cJSON_Delete(params);
        cJSON_Delete(args);
        return tool_result_set(result, "error: out of memory", 1);
    }
    cJSON_AddStringToObject(params, "name", mt->name);
    cJSON_AddItemToObject(params, "arguments", args);
    char err[300];
    JsonPtr resp(mcp_request(s, "tools/call", params, call_ms, err, sizeof err));
    if (!resp)
        return tool_result_printf(result, 1, "error: %s: %s", s->name, err);
    if (response_error(resp.get(), err, sizeof err))
        return tool_result_printf(result, 1, "error: %s: %s", s->name, err);

    // Clears earlier content before convert_entry begins to append attachments to result.
    tool_result_free(result);
    const cJSON *res = cJSON_GetObjectItemCaseSensitive(resp.get(), "result");
    StrBuf sb = {};
    int images = 0;
    int32_t att_cap = 0;
    const cJSON *e = nullptr;
    const cJSON *content = cJSON_GetObjectItemCaseSensitive(res, "content");
    cJSON_ArrayForEach(e, content)
    {
        // Entries after the limit are not converted, so they are not part of the byte count in the
        // note below either.
        if (sb.len > kResultMax)
            break;
        // Puts each entry on a new line without doubling newlines: "a" then "b" gives "a\nb", and
        // "a\n" then "b" gives the same.
        if (sb.len > 0 && sb.data[sb.len - 1] != '\n')
            sb_append_str(&sb, "\n");
        convert_entry(s, env, e, &sb, &images, result, &att_cap);
    }
    // Structured content is used only when the ordinary content gave no text, so the same data is
    // not shown twice.
    if (sb.len == 0) {
        const cJSON *sc = cJSON_GetObjectItemCaseSensitive(res, "structuredContent");
        char *text = sc ? cJSON_Print(sc) : nullptr;
        sb_append_str(&sb, text ? text : "(no output)");
        cJSON_free(text);
    }
    if (sb.len > kResultMax) {
        // For 262200 bytes of ASCII text, keep is 262144 and cut is 56. A character that crosses
        // the limit is dropped whole.
        size_t keep = utf8_complete_len(sb.data, kResultMax);
        size_t cut = sb.len - keep;
        sb.len = keep;
        sb.data[keep] = '\0';
        sb_appendf(&sb, "\n… [%zu more bytes cut]", cut);
    }
    const cJSON *is_error = cJSON_GetObjectItemCaseSensitive(res, "isError");
    // The attachments are taken off the result while the text is handed over and put back
    // afterwards; if that fails, they are still in hand to be freed.
    Attachment *atts = result->atts;
    uint32_t att_count = result->att_count;
    result->atts = nullptr;
    result->att_count = 0;
    if (tool_result_take(result, &sb, cJSON_IsTrue(is_error) ? 1 : 0) != 0) {
        sb_free(&sb);
        image_list_free(atts);
        return tool_result_set(result, "error: out of memory", 1);
    }
    result->atts = atts;
    result->att_count = att_count;
    return 0;
}

// Replaces each ${NAME} with the environment variable's value. An unset variable leaves nothing,
// while "${}" and an unclosed "${" are kept as written. With HOME=/h, "${HOME}/x" becomes "/h/x".
// The inserted value is not expanded again. Null gives an empty string.
std::string expand(const char *text)
{
    std::string out;
    const char *p = text ? text : "";
    while (*p) {
        if (p[0] == '$' && p[1] == '{') {
            const char *close = nullptr;
            // Limits the search for the closing brace to names of 127 bytes and stops at the end
            // of the text.
            for (size_t i = 2; i <= 129 && p[i]; i++)
                if (p[i] == '}') {
                    close = p + i;
                    break;
                }
            if (close && close > p + 2) {
                std::string name(p + 2, static_cast<size_t>(close - (p + 2)));
                const char *v = getenv(name.c_str());
                if (v)
                    out += v;
                p = close + 1;
                continue;
            }
        }
        out += *p++;
    }
    return out;
}

// Joins a thread without waiting for ever on an unresponsive server: the thread gets kUnblockMs to
// finish by itself, then the process is killed so that blocked pipe operations return. A job of 0
// means that no process was recorded.
void stop_thread(McpServer *s, std::thread &t, bool has, std::atomic<bool> &done)
{
    if (!has)
        return;
    double until = plat_now_ms() + kUnblockMs;
    while (!done && plat_now_ms() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!done && s->job)
        proc_job_kill(s->job);   // a write into a server that reads nothing
    t.join();
}

// Frees one server. The caller must already have raised stopping and taken the record out of the
// table, so that no one else can look it up there.
void stop_server(McpServer *s)
{
    // The starter first: its requests end at once on the stopping flag, and
    // once it is gone it can neither start a reader nor register tools.
    stop_thread(s, s->starter, s->has_starter, s->starter_done);
    stop_thread(s, s->reader, s->has_reader, s->reader_done);
    double until = plat_now_ms() + kUnblockMs;
    // A tool call may still be inside write_line with this lock. It is tried repeatedly because
    // std::mutex has no timed lock, and after kUnblockMs the process is killed to free the writer.
    bool locked = s->write_mu.try_lock();
    while (!locked && plat_now_ms() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        locked = s->write_mu.try_lock();
    }
    if (!locked) {
        if (s->job)
            proc_job_kill(s->job);
        s->write_mu.lock();
    }
    // From now on write_line fails before it touches the closed descriptors.
    s->pipes_open = false;
    proc_pipes_close(&s->pipes);
    s->write_mu.unlock();
    // Done before waiting for the running calls and before the McpTool objects are freed, since
    // the registered definitions point to those objects.
    tool_unregister_owner(s->owner);
    {
        // Calls still running end at once on the stopping flag.
        std::unique_lock<std::mutex> lock(s->state_mu);
        s->cv.wait(lock, [s] { return s->calls == 0; });
    }
    if (s->log_path[0])
        unlink(s->log_path);
    for (McpPending &p : s->pending)
        free(p.line);
    while (s->tools) {
        McpTool *next = s->tools->next;
        free(s->tools);
        s->tools = next;
    }
    delete s;
}

// Turns one config object into a record. Problems in the config, such as a missing command, still
// give a record, in the FAILED state with a reason, so the user can see it in the status list.
// Null is returned only when memory runs out.
McpServer *build_server(const char *name, const cJSON *cfg, const char *base, const char *source)
{
    McpServer *s = new (std::nothrow) McpServer();
    if (!s)
        return nullptr;
    try {
        tool_sanitize_name(name, s->name, sizeof s->name);
        ftext_copy(s->source, sizeof s->source, source && *source ? source : "user");
        snprintf(s->owner, sizeof s->owner, "mcp:%s", s->name);
        // The shown command line keeps the variable references as written:
        // they often stand for tokens and keys, which are never displayed.
        std::string line;
        auto show = [&line](const std::string &word) {
            if (!line.empty())
                line += ' ';
            line += word;
        };
        const cJSON *command = cJSON_GetObjectItemCaseSensitive(cfg, "command");
        std::string cmd = cJSON_IsString(command) ? expand(command->valuestring) : "";
        if (!cmd.empty()) {
            s->argv.push_back(cmd);
            show(command->valuestring);
            const cJSON *a = nullptr;
            cJSON_ArrayForEach(a, cJSON_GetObjectItemCaseSensitive(cfg, "args"))
            {
                // Strings and numbers are accepted, 8080 becoming "8080"; values of other types
                // are left out.
                if (cJSON_IsString(a)) {
                    s->argv.push_back(expand(a->valuestring));
                    show(a->valuestring);
                } else if (cJSON_IsNumber(a)) {
                    char num[64];
                    snprintf(num, sizeof num, "%g", a->valuedouble);
                    s->argv.push_back(num);
                    show(num);
                }
            }
        }
        const cJSON *ev = nullptr;
        const cJSON *env = cJSON_GetObjectItemCaseSensitive(cfg, "env");
        if (cJSON_IsObject(env))
            cJSON_ArrayForEach(ev, env)
            {
                // Only the value is expanded, not the variable's name. Entries that are not
                // strings are skipped.
                if (cJSON_IsString(ev) && ev->string && ev->string[0])
                    s->env.push_back(std::string(ev->string) + "=" + expand(ev->valuestring));
            }
        const cJSON *cwd = cJSON_GetObjectItemCaseSensitive(cfg, "cwd");
        if (cJSON_IsString(cwd)) {
            std::string c = expand(cwd->valuestring);
            // A relative directory is taken from base: "srv" with base "/w" gives "/w/srv".
            if (plat_path_is_absolute(c.c_str()))
                ftext_copy(s->cwd, sizeof s->cwd, c.c_str());
            else
                snprintf(s->cwd, sizeof s->cwd, "%.2000s/%.2000s", base ? base : "", c.c_str());
        }
        const cJSON *aa = cJSON_GetObjectItemCaseSensitive(cfg, "autoApprove");
        // Only a literal true approves every tool. An array approves the tools it names, and any
        // other value approves none.
        if (cJSON_IsTrue(aa)) {
            s->approve_all = true;
        } else if (cJSON_IsArray(aa)) {
            const cJSON *n = nullptr;
            cJSON_ArrayForEach(n, aa)
            {
                if (cJSON_IsString(n))
                    s->approve.push_back(n->valuestring);
            }
        }
        ftext_copy(s->command_line, sizeof s->command_line, line.c_str());
        const cJSON *type = cJSON_GetObjectItemCaseSensitive(cfg, "type");
        // Tested first, so a disabled server is reported as disabled even if its entry has other
        // problems.
        if (cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(cfg, "disabled"))) {
            s->disabled = true;
            set_state_locked(s, MCP_STATE_OFF, "disabled in the config");
        } else if (cJSON_GetObjectItemCaseSensitive(cfg, "url") ||
                   (cJSON_IsString(type) && strcmp(type->valuestring, "stdio") != 0) ||
                   (type && !cJSON_IsString(type))) {
            set_state_locked(s, MCP_STATE_FAILED, "only stdio servers (\"command\") are supported");
        } else if (s->argv.empty()) {
            set_state_locked(s, MCP_STATE_FAILED, "missing \"command\"");
        }
    } catch (...) {
        delete s;
        return nullptr;
    }
    return s;
}

} // namespace

// The caller frees the result with free(). Null input gives an empty string; a null result means
// that memory ran out.
char *mcp_expand_env(const char *text)
{
    try {
        return strdup(expand(text).c_str());
    } catch (...) {
        return nullptr;
    }
}

// Returns 0 once the server is in the table, even if its config makes it unable to start. It
// returns -1 for missing arguments, JSON that is not an object, a full table or a name already
// present.
int mcp_add_server(const char *name, const char *json, const char *base, const char *source)
{
    if (!name || !*name || !json)
        return -1;
    JsonPtr cfg(cJSON_Parse(json));
    if (!cJSON_IsObject(cfg.get()))
        return -1;
    McpServer *s = build_server(name, cfg.get(), base, source);
    if (!s)
        return -1;
    std::lock_guard<std::mutex> lock(table_mu);
    bool taken = table_count >= MCP_MAX_SERVERS;
    // Compares sanitized names, so two spellings that sanitize to the same text count as
    // duplicates. The one added first stays.
    for (int i = 0; i < table_count && !taken; i++)
        taken = strcmp(table[i]->name, s->name) == 0;
    if (taken) {
        // A plain delete is enough because this record has no threads, pipes or tools yet.
        delete s;
        return -1;
    }
    table[table_count++] = s;
    return 0;
}

// Returns how many servers were added or, with count_only, how many object entries the file lists,
// without building any of them. A file that cannot be read or parsed gives 0. The servers may be
// listed under "mcpServers" or "servers"; the first is preferred.
int mcp_load_file(const char *path, const char *base, const char *source, int count_only)
{
    size_t len = 0;
    char *text = fs_read_all(path, &len, kConfigMax);
    if (!text)
        return 0;
    text_strip_bom(text, &len);
    JsonPtr root(cJSON_ParseWithLength(text, len));
    free(text);
    const cJSON *servers = cJSON_GetObjectItemCaseSensitive(root.get(), "mcpServers");
    if (!servers)
        servers = cJSON_GetObjectItemCaseSensitive(root.get(), "servers");
    if (!cJSON_IsObject(servers))
        return 0;
    int n = 0;
    const cJSON *e = nullptr;
    cJSON_ArrayForEach(e, servers)
    {
        if (!cJSON_IsObject(e) || !e->string)
            continue;
        if (count_only) {
            n++;
            continue;
        }
        // Each entry is printed back to text because mcp_add_server takes JSON text.
        char *one = cJSON_PrintUnformatted(e);
        if (one && mcp_add_server(e->string, one, base, source) == 0)
            n++;
        cJSON_free(one);
    }
    return n;
}

int mcp_load_config(const char *workspace, int trusted, int *untrusted_count)
{
    if (untrusted_count)
        *untrusted_count = 0;
    remember_workspace(workspace);
    int added = 0;
    char path[4096];
    // A path too long for the buffer is not used, since the cut version could name a different
    // file.
    if (workspace && *workspace && snprintf(path, sizeof path, "%s/.agent/mcp.json", workspace) < (int)sizeof path) {
        if (trusted) {
            // Loaded before the user's file: a name can be added only once, so the workspace's
            // definition wins over the user's.
            added += mcp_load_file(path, workspace, "workspace", 0);
        } else {
            // For an untrusted workspace the entries are only counted, so none of its commands can
            // be started; the caller can report the number.
            int n = mcp_load_file(path, workspace, "workspace", 1);
            if (untrusted_count)
                *untrusted_count = n;
        }
    }
    char cfg[4096];
    // The workspace is passed as base here too, so a relative cwd in the user's file is resolved
    // against the workspace.
    if (plat_config_dir(cfg, sizeof cfg) == 0 && plat_path_join(path, sizeof path, cfg, "mcp.json") == 0)
        added += mcp_load_file(path, workspace, "user", 0);
    return added;
}

// Returns once the threads are created, without waiting for the servers. It can be called again:
// servers that were started or have failed are skipped, and only new ones in the OFF state are
// launched.
int mcp_start_all(const AgentConfig *cfg)
{
    if (cfg)
        remember_workspace(cfg->workspace);
    std::string ws = workspace_copy();
    std::lock_guard<std::mutex> lock(table_mu);
    int started = 0;
    for (int i = 0; i < table_count; i++) {
        McpServer *s = table[i];
        if (s->disabled || s->argv.empty() || s->has_starter)
            continue;
        {
            std::lock_guard<std::mutex> sl(s->state_mu);
            if (s->state != MCP_STATE_OFF)
                continue;
            // Set before the thread exists, so a call to mcp_wait_started right after this
            // function cannot find the server still OFF and return too early.
            set_state_locked(s, MCP_STATE_STARTING, "%s", "");
        }
        // Written before the thread is created, so the starter and the reader can use it without a
        // lock.
        ftext_copy(s->workspace, sizeof s->workspace, ws.c_str());
        try {
            s->starter = std::thread(starter_main, s);
            s->has_starter = true;
            started++;
        } catch (...) {
            SET_STATE(s, MCP_STATE_FAILED, "cannot create a thread");
        }
    }
    return started;
}

// Returns when no server is STARTING or the time is up, whatever the outcome of each start. With
// ms of 0 or less it looks once and returns.
void mcp_wait_started(int ms)
{
    double until = plat_now_ms() + (ms > 0 ? ms : 0);
    for (;;) {
        bool starting = false;
        {
            std::lock_guard<std::mutex> lock(table_mu);
            for (int i = 0; i < table_count && !starting; i++) {
                std::lock_guard<std::mutex> sl(table[i]->state_mu);
                starting = table[i]->state == MCP_STATE_STARTING;
            }
        }
        // Both locks are released before the sleep, so other callers can use the table between two
        // looks.
        if (!starting || plat_now_ms() >= until)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Fills at most n entries in table order and returns how many were written.
int mcp_status_snapshot(McpServerStatus *out, int n)
{
    if (!out || n <= 0)
        return 0;
    // Held throughout, because mcp_stop_all empties the table under this lock before it frees the
    // records; a record found here therefore stays alive.
    std::lock_guard<std::mutex> lock(table_mu);
    int k = 0;
    for (int i = 0; i < table_count && k < n; i++, k++) {
        McpServer *s = table[i];
        McpServerStatus &st = out[k];
        memset(&st, 0, sizeof st);
        ftext_copy(st.name, sizeof st.name, s->name);
        ftext_copy(st.source, sizeof st.source, s->source);
        ftext_copy(st.command, sizeof st.command, s->command_line);
        std::lock_guard<std::mutex> sl(s->state_mu);
        st.state = s->disabled ? MCP_STATE_OFF : s->state;
        st.tool_count = s->tool_count;
        ftext_copy(st.message, sizeof st.message, s->message);
    }
    return k;
}

// Disabled servers are in neither number, whereas failed ones count as enabled. Either pointer may
// be null.
void mcp_counts(int *enabled, int *ready)
{
    int e = 0, r = 0;
    {
        std::lock_guard<std::mutex> lock(table_mu);
        for (int i = 0; i < table_count; i++) {
            McpServer *s = table[i];
            if (s->disabled)
                continue;
            e++;
            std::lock_guard<std::mutex> sl(s->state_mu);
            if (s->state == MCP_STATE_READY)
                r++;
        }
    }
    if (enabled)
        *enabled = e;
    if (ready)
        *ready = r;
}

// Blocks until every server is gone. The table can be filled again afterwards.
void mcp_stop_all(void)
{
    McpServer *list[MCP_MAX_SERVERS];
    int n = 0;
    {
        std::lock_guard<std::mutex> lock(table_mu);
        n = table_count;
        for (int i = 0; i < n; i++)
            list[i] = table[i];
        // Emptying the table here hides the records from the other functions, so the slow stopping
        // below needs no table_mu.
        table_count = 0;
    }
    // Every server hears the news first, so their requests end together.
    for (int i = 0; i < n; i++) {
        std::lock_guard<std::mutex> sl(list[i]->state_mu);
        // Set under state_mu so that a request about to wait either sees the flag or gets the
        // notification.
        list[i]->stopping = 1;
        list[i]->cv.notify_all();
    }
    for (int i = 0; i < n; i++)
        stop_server(list[i]);
}

// A value of 0 or less restores the default for that limit.
void mcp_set_timeouts(int request_timeout_ms, int call_timeout_ms)
{
    request_ms = request_timeout_ms > 0 ? request_timeout_ms : kDefaultRequestMs;
    call_ms = call_timeout_ms > 0 ? call_timeout_ms : kDefaultCallMs;
}
