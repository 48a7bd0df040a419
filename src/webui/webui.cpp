/*
 * Runs the browser front end from start to stop. webui_run builds the WebUi record, settles the
 * token, starts the HTTP server and then polls a quit flag and a signal flag until one is set. The
 * server calls webui_auth_check as its access hook, while webui_get_static does the host test
 * itself and asks for the token only for stored images. Shutdown has a fixed order: quit is set
 * and the waiters woken, the agent is cancelled, the turn is awaited, and only then are the server
 * and the record freed, since both threads of work use that record.
 */
#include "webui/webui.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <cerrno>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "engine/attachments.h"
#include "foundation/fixed_text.h"
#include "engine/settings.h"
#include "engine/transcript.h"
#include "foundation/embedded.h"
#include "foundation/files.h"
#include "foundation/paths.h"
#include "foundation/proc.h"
#include "foundation/sha256.h"
#include "foundation/strbuf.h"
#include "foundation/text.h"
#include "webui/api.h"
#include "webui/http.h"
#include "webui/state.h"
#include "webui/turn_thread.h"

namespace {

// Set by the signal handler and polled in webui_run; sig_atomic_t is the type a handler may store
// to.
volatile sig_atomic_t g_stop = 0;

bool is_loopback_host(const char *h)
{
    return strcmp(h, "127.0.0.1") == 0 || strcmp(h, "localhost") == 0 || strcmp(h, "::1") == 0;
}

// The token compared in time that does not depend on where a difference lies.
bool token_equal(const char *given, size_t len, const char *token)
{
    size_t tl = strlen(token);
    // The length may end the comparison early, the content may not. An empty token matches
    // nothing, not even an empty given value.
    if (len != tl || tl == 0)
        return false;
    // Collects the differing bits of each byte pair and stays 0 only when all pairs are equal, so
    // the loop has no early exit.
    unsigned char diff = 0;
    for (size_t i = 0; i < tl; i++)
        diff |= (unsigned char)(given[i] ^ token[i]);
    return diff == 0;
}

// The token as it goes into a cookie or the page address: every byte but
// letters, digits and "-._~" as %XX, so that any token the user picks
// survives the round trip (";" ends a cookie, "&" and "+" change a query).
std::string token_encoded(const char *token)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char *p = (const unsigned char *)token; *p; p++) {
        // strchr would also find the terminating NUL, but the loop condition has already ruled out
        // a zero byte.
        if ((*p >= '0' && *p <= '9') || (*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || strchr("-._~", *p)) {
            out += (char)*p;
        } else {
            out += '%';
            // High half first: ";" is 0x3B, so 3 and 11 pick "3" and "B" and give "%3B".
            out += hex[*p >> 4];
            out += hex[*p & 15];
        }
    }
    return out;
}

// A cookie value as token_encoded wrote it, back to its bytes.
std::string cookie_decode(const char *v, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; i++) {
        // Both digits must lie inside the value, so a cut "%3" at the end, or a "%" before other
        // characters, is copied as it stands. "%3B" gives 3 * 16 + 11 = 59, which is ";".
        if (v[i] == '%' && i + 2 < n && text_hex_digit(v[i + 1]) >= 0 && text_hex_digit(v[i + 2]) >= 0) {
            out += (char)(text_hex_digit(v[i + 1]) * 16 + text_hex_digit(v[i + 2]));
            i += 2;
        } else {
            out += v[i];
        }
    }
    return out;
}

// Filled once under the flag and not changed afterwards, so the pointer webui_csp returns stays
// valid and needs no lock.
std::once_flag g_csp_once;
std::string g_csp;

void build_csp()
{
    std::string hashes;
    size_t len = 0;
    const char *html = embedded_file("src/webui/assets/index.html", &len);
    std::string page = html ? std::string(html, len) : std::string();
    size_t at = 0;
    while ((at = page.find("<script", at)) != std::string::npos) {
        size_t close = page.find('>', at);
        if (close == std::string::npos)
            break;
        std::string open = page.substr(at, close - at);
        size_t end = page.find("</script>", close);
        if (end == std::string::npos)
            break;
        // A script with a src attribute is covered by 'self'; one written into the page runs only
        // if its hash is in the policy.
        if (open.find(" src=") == std::string::npos) {
            unsigned char d[32];
            // The browser hashes the exact text between the tags, blanks and line ends included.
            // For "<script>a()</script>" close is 7 and end is 11, so 11 - 7 - 1 = 3 bytes from
            // offset 8 are hashed.
            sha256(page.data() + close + 1, end - close - 1, d);
            char *b64 = b64_encode(d, sizeof d);
            if (b64) {
                hashes += " 'sha256-" + std::string(b64) + "'";
                free(b64);
            }
        }
        at = end;
    }
    g_csp = "default-src 'self'; img-src 'self' data:; script-src 'self'" + hashes +
            "; style-src 'self'; frame-ancestors 'none'; object-src 'none'; base-uri 'none'; form-action 'self'";
}

bool ends_with(const char *name, const char *suffix, bool any_case)
{
    size_t n = strlen(name), k = strlen(suffix);
    // The length test comes first, or name + n - k would point before the start of a short name.
    return n >= k && (any_case ? strcasecmp(name + n - k, suffix) : strcmp(name + n - k, suffix)) == 0;
}

const char *mime_for_image(const char *name)
{
    // The shortest name with a known ending has five characters, such as "a.png"; a bare ".png"
    // gets the general type.
    if (strlen(name) < 5)
        return "application/octet-stream";
    auto ends = [&](const char *suf) { return ends_with(name, suf, true); };
    if (ends(".png"))
        return "image/png";
    if (ends(".jpg") || ends(".jpeg"))
        return "image/jpeg";
    if (ends(".gif"))
        return "image/gif";
    if (ends(".webp"))
        return "image/webp";
    if (ends(".bmp"))
        return "image/bmp";
    return "application/octet-stream";
}

// Endings are matched with their case here. With the nosniff header the browser does not guess
// another type, so a new kind of client file needs its own entry.
const char *mime_for_file(const char *name)
{
    auto ends = [&](const char *suf) { return ends_with(name, suf, false); };
    if (ends(".html"))
        return "text/html; charset=utf-8";
    if (ends(".js"))
        return "text/javascript; charset=utf-8";
    if (ends(".css"))
        return "text/css; charset=utf-8";
    if (ends(".svg"))
        return "image/svg+xml";
    return "application/octet-stream";
}

// Called before http_send_bytes for every client file, since the headers must be on the request by
// the time the answer goes out.
void add_static_headers(HttpRequest *req)
{
    http_request_add_header(req, "Content-Security-Policy", webui_csp());
    http_request_add_header(req, "X-Content-Type-Options", "nosniff");
    http_request_add_header(req, "Referrer-Policy", "no-referrer");
}

// Opens the page with xdg-open through the shell, detached: the opener and
// the browser it starts live on in their own session; a thread reaps it.
void open_browser(const char *url)
{
    std::string cmd = "xdg-open '";
    for (const char *p = url; *p; p++) {
        // Inside single quotes the shell has no escape, so the quote is closed, an escaped one
        // added and the quote opened again: it's becomes 'it'\''s'.
        if (*p == '\'')
            cmd += "'\\''";
        else
            cmd += *p;
    }
    cmd += "'";
    char shell[4096];
    if (shell_path(shell, sizeof shell) != 0)
        return;
    const char *base = strrchr(shell, '/');
    base = base ? base + 1 : shell;
    const char *with_applet[] = {shell, "sh", "-c", cmd.c_str(), nullptr};
    const char *plain[] = {shell, "-c", cmd.c_str(), nullptr};
    // busybox picks its applet from the first argument when not called by an applet's name, so it
    // needs the extra "sh". The prefix test also takes names such as "busybox-static".
    const char *const *args = strncmp(base, "busybox", 7) == 0 ? with_applet : plain;
    // The child gets this for input, output and errors, so that browser messages do not land in
    // the terminal.
    int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull < 0)
        return;
    int pid = -1, job = -1, err = 0;
    int rc = proc_create(nullptr, args, nullptr, nullptr, devnull, devnull, devnull, &pid, &job, &err);
    close(devnull);
    if (rc != 0 || pid <= 0)
        return;
    try {
        // The pid is captured by value because this function returns long before the child may
        // end. If no thread can be made, the exception stops here and the child is merely not
        // reaped.
        std::thread([pid] {
            int status;
            waitpid(pid, &status, 0);
        }).detach();
    } catch (...) {
    }
}

// The caller holds ui->mutex, which guards the subscriber list. Each subscriber sleeps on a
// condition of its own, so waking ui->cond alone would leave the event streams waiting.
void wake_everyone_locked(WebUi *ui)
{
    ui->cond.notify_all();
    for (EventSubscriber *s = ui->subscribers; s; s = s->next)
        s->cond.notify_all();
}

} // namespace

const char *webui_csp(void)
{
    std::call_once(g_csp_once, build_csp);
    return g_csp.c_str();
}

const WebUiAsset *webui_assets(void)
{
    static WebUiAsset assets[WEBUI_ASSET_COUNT];
    static std::once_flag once;
    std::call_once(once, [] {
        // names and types run in parallel: entry i of one belongs to entry i of the other, and
        // both must grow with WEBUI_ASSET_COUNT.
        const char *names[WEBUI_ASSET_COUNT] = {"app.js", "events.js", "index.html", "style.css"};
        const char *types[WEBUI_ASSET_COUNT] = {"text/javascript; charset=utf-8", "text/javascript; charset=utf-8",
                                                "text/html; charset=utf-8", "text/css; charset=utf-8"};
        for (int i = 0; i < WEBUI_ASSET_COUNT; i++) {
            std::string path = std::string("src/webui/assets/") + names[i];
            size_t len = 0;
            const char *bytes = embedded_file(path.c_str(), &len);
            // An asset that is not embedded keeps a null pointer and length 0; webui_get_static
            // passes over such an entry.
            assets[i] = {names[i], types[i], bytes, bytes ? len : 0};
        }
    });
    return assets;
}

int webui_make_token(char out[33])
{
    // 16 bytes become 32 digits, which with the NUL fill the 33 bytes of out.
    unsigned char raw[16];
    if (plat_random_bytes(raw, sizeof raw) != 0)
        return -1;
    text_hex_encode(raw, sizeof raw, out);
    explicit_bzero(raw, sizeof raw);
    return 0;
}

// Stops a foreign page that points its own host name at this machine (DNS rebinding): its requests
// still carry that name in Host. A missing or blank Host is refused.
int webui_host_check(const HttpRequest *req, const WebUi *ui)
{
    if (!req->host)
        return -1;
    const char *host = skip_blanks(req->host);
    if (!*host)
        return -1;
    if (ui->loopback) {
        static const char *const forms[] = {"127.0.0.1", "localhost", "[::1]"};
        bool ok = false;
        for (const char *f : forms) {
            size_t n = strlen(f);
            // The name must be followed by the end or a port: "localhost:8080" passes,
            // "localhost.example" does not.
            if (strncasecmp(host, f, n) == 0 && (host[n] == 0 || host[n] == ':'))
                ok = true;
        }
        if (!ok)
            return -1;
    }
    // Browsers leave Origin out of plain same-origin GET requests, and other clients seldom send
    // it, so its absence is no reason to refuse.
    if (!req->origin)
        return 0;
    const char *origin = skip_blanks(req->origin);
    // An Origin without one of these schemes, such as the literal "null" of a sandboxed page, is
    // refused.
    if (strncmp(origin, "http://", 7) == 0)
        origin += 7;
    else if (strncmp(origin, "https://", 8) == 0)
        origin += 8;
    else
        return -1;
    size_t hl = strlen(host);
    while (hl > 0 && (host[hl - 1] == ' ' || host[hl - 1] == '\t'))
        hl--;
    // The port takes part in the comparison: a page from localhost:3000 may not call a server at
    // localhost:8080. Equal lengths make the bounded comparison cover both strings whole.
    if (strlen(origin) != hl || strncasecmp(origin, host, hl) != 0)
        return -1;
    return 0;
}

int webui_auth_check(HttpRequest *req, void *user)
{
    WebUi *ui = (WebUi *)user;
    // The host test comes before the token, so a valid cookie does not help a request from a
    // foreign origin.
    if (!req || !ui || webui_host_check(req, ui) != 0)
        return -1;
    if (!ui->token_required)
        return 0;
    // The token is looked for in the header, then the cookie, then the query; a wrong value in one
    // place falls through to the next.
    if (req->authorization && strncmp(req->authorization, "Bearer ", 7) == 0) {
        const char *v = req->authorization + 7;
        if (token_equal(v, strlen(v), ui->token))
            return 0;
    }
    if (req->cookie) {
        const char *p = req->cookie;
        while (*p) {
            while (*p == ' ' || *p == ';' || *p == '\t')
                p++;
            // Compared only at the start of a cookie, so "xkiv_token=" does not match. The first
            // match decides; a second cookie of that name is not tried.
            if (strncmp(p, "kiv_token=", 10) == 0) {
                const char *v = p + 10;
                const char *end = strchr(v, ';');
                size_t n = end ? (size_t)(end - v) : strlen(v);
                if (n > 127)
                    n = 127;
                std::string given = cookie_decode(v, n);
                bool ok = token_equal(given.data(), given.size(), ui->token);
                explicit_bzero(given.data(), given.size());
                if (ok)
                    return 0;
                break;
            }
            while (*p && *p != ';')
                p++;
        }
    }
    char q[128];
    if (http_query_param(req, "token", q, sizeof q) == 0 && token_equal(q, strlen(q), ui->token)) {
        // The page drops the token from its address and goes on with this cookie.
        std::string cookie = "kiv_token=" + token_encoded(ui->token) + "; HttpOnly; SameSite=Strict; Path=/";
        http_request_add_header(req, "Set-Cookie", cookie.c_str());
        explicit_bzero(q, sizeof q);
        return 0;
    }
    explicit_bzero(q, sizeof q);
    return -1;
}

namespace {

// A whole regular file from an open descriptor, which it closes.
int read_fd(int fd, char **out, size_t *len)
{
    *out = nullptr;
    *len = 0;
    struct stat st;
    // Callers pass the result of their open unchecked, so this test is also what turns away a
    // failed open.
    if (plat_fd_regular_or_close(fd, &st) != 0)
        return -1;
    StrBuf sb{};
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        // A signal that interrupts the read before any byte arrived is no error; the read is
        // repeated.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            close(fd);
            sb_free(&sb);
            return -1;
        }
        if (n == 0)
            break;
        if (sb_append(&sb, buf, (size_t)n) != 0) {
            close(fd);
            sb_free(&sb);
            return -1;
        }
    }
    close(fd);
    *len = sb.len;
    *out = sb_detach(&sb);
    // A null buffer counts as failure, so after a 0 the caller has a buffer to free.
    return *out ? 0 : -1;
}

} // namespace

int webui_read_file(const char *path, char **out, size_t *len)
{
    // Without O_NONBLOCK, opening a FIFO would hang until a writer appears, before read_fd could
    // find that it is no regular file.
    return read_fd(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK), out, len);
}

int webui_get_static(HttpConn *conn, void *user)
{
    WebUi *ui = (WebUi *)user;
    HttpRequest *req = http_request(conn);
    if (webui_host_check(req, ui) != 0)
        return http_send_error(conn, 401, "unauthorized"), 1;
    const char *path = req->path;
    if (strncmp(path, "/api/attach/", 12) == 0) {
        // Stored images belong to the conversation and need the token. The client files below do
        // not, because the page has to load before it can present one.
        if (webui_auth_check(req, ui) != 0)
            return http_send_error(conn, 401, "unauthorized"), 1;
        const char *name = path + 12;
        if (!image_name_ok(name))
            return 1;
        // Read as the request builder reads it: a stored image, never
        // through a link.
        Attachment stored{};
        snprintf(stored.rel, sizeof stored.rel, "%s", name);
        snprintf(stored.name, sizeof stored.name, "%s", name);
        size_t len = 0;
        unsigned char *bytes;
        {
            // Held while the transcript and its path are in use, and released before sending, so a
            // slow client does not keep the session locked.
            std::lock_guard<std::mutex> session(ui->session_mutex);
            Transcript *t = agent_transcript(ui->agent);
            bytes = t ? image_load(transcript_path(t), &stored, &len, nullptr, 0) : nullptr;
        }
        if (!bytes)
            return 1;
        http_request_add_header(req, "X-Content-Type-Options", "nosniff");
        http_send_bytes(conn, 200, mime_for_image(name), bytes, len);
        free(bytes);
        return 1;
    }
    const char *name = strcmp(path, "/") == 0 ? "index.html" : path + 1;
    // A set root replaces the built-in files entirely: a name missing there is not looked up among
    // them. Files are read anew for each request.
    if (ui->web_root && ui->web_root[0]) {
        if (strstr(name, ".."))
            return 1;
        char file[4096];
        if ((size_t)snprintf(file, sizeof file, "%s/%s", ui->web_root, name) >= 4096)
            return 1;
        // These files are served without the token, so a link must not lead
        // out of the root to any other file of the user's.
        while (*name == '/')
            name++;
        char *bytes;
        size_t len;
        // For the path "//etc/hosts" name was "/etc/hosts" and is by now "etc/hosts", so it is
        // resolved below the root and not as an absolute path.
        if (read_fd(plat_open_beneath(ui->web_root, name, O_RDONLY | O_NONBLOCK, 0), &bytes, &len) != 0)
            return 1;
        add_static_headers(req);
        http_send_bytes(conn, 200, mime_for_file(name), bytes, len);
        free(bytes);
        return 1;
    }
    const WebUiAsset *assets = webui_assets();
    for (int i = 0; i < WEBUI_ASSET_COUNT; i++) {
        if (strcmp(assets[i].name, name) == 0 && assets[i].bytes) {
            add_static_headers(req);
            http_send_bytes(conn, 200, assets[i].content_type, assets[i].bytes, assets[i].len);
            return 1;
        }
    }
    return 1;
}

void webui_on_signal(int)
{
    // Few functions may be called inside a handler, so it only leaves a mark; the loop in
    // webui_run does the rest.
    g_stop = 1;
}

int webui_run(Agent *agent, const WebUiOptions *opts)
{
    WebUiOptions none{};
    if (!opts)
        opts = &none;
    // A longer token is refused rather than cut, because the user's own copy would then no longer
    // match.
    if (opts->token && opts->token[0] && strlen(opts->token) > WEBUI_TOKEN_MAX) {
        fprintf(stderr, "webui: the token is longer than %d characters\n", (int)WEBUI_TOKEN_MAX);
        return 1;
    }
    WebUi *ui = webui_new(agent);
    if (!ui) {
        fprintf(stderr, "webui: out of memory\n");
        return 1;
    }
    ui->perm_timeout = opts->perm_timeout;
    // Only the pointer is kept, so the string must live until webui_run returns.
    ui->web_root = opts->web_root && opts->web_root[0] ? opts->web_root : nullptr;
    Settings settings{};
    if (settings_load(&settings) == 0)
        ui->show_thinking = settings.show_thinking;
    ftext_copy(ui->host, sizeof ui->host, opts->host && opts->host[0] ? opts->host : "127.0.0.1");
    ui->loopback = is_loopback_host(ui->host);
    // A token is always required, also on loopback: any local program or web
    // page could otherwise drive the agent.
    if (opts->token && opts->token[0]) {
        ftext_copy(ui->token, sizeof ui->token, opts->token);
    } else if (webui_make_token(ui->token) != 0) {
        fprintf(stderr, "webui: cannot draw a token\n");
        webui_free(ui);
        return 1;
    }
    // Must be set before the server starts: the access hook may run from then on, and with 0 here
    // it asks for no token.
    ui->token_required = 1;

    static HttpRoute routes[WEBUI_ROUTE_COUNT + 1];
    webui_routes(ui, routes);
    HttpServerConfig cfg{};
    cfg.host = ui->host;
    cfg.port = opts->port;
    cfg.max_body = 1048576;
    cfg.max_conns = 32;
    cfg.header_timeout_ms = 15000;
    cfg.idle_timeout_ms = 60000;
    // Connections without the token: a neighbour that keeps opening them
    // holds these few slots at most.
    cfg.anon_max_conns = 8;
    cfg.routes = routes;
    cfg.route_count = WEBUI_ROUTE_COUNT;
    cfg.auth = webui_auth_check;
    cfg.auth_user = ui;
    char err[256];
    ui->server = http_server_start(&cfg, err, sizeof err);
    if (!ui->server) {
        fprintf(stderr, "webui: cannot listen on %s:%d: %s\n", ui->host, (int)opts->port, err);
        webui_free(ui);
        return 1;
    }
    // The wildcard addresses are for listening, not for visiting, so the printed address names the
    // loopback one instead. An address with a colon is IPv6 and needs brackets in a URL.
    const char *shown = strcmp(ui->host, "0.0.0.0") == 0 ? "127.0.0.1" : strcmp(ui->host, "::") == 0 ? "::1" : ui->host;
    char url[256];
    if (strchr(shown, ':'))
        snprintf(url, sizeof url, "http://[%s]:%d/", shown, (int)http_server_port(ui->server));
    else
        snprintf(url, sizeof url, "http://%s:%d/", shown, (int)http_server_port(ui->server));
    // The part after "#" is not sent to the server by browsers, so the token stays out of the
    // request line.
    std::string full = std::string(url) + "#token=" + token_encoded(ui->token);
    if (!ui->loopback)
        fprintf(stderr, "warning: the WebUI on %s speaks plain HTTP: anyone on the network path can read the token "
                        "and the conversation\n",
                ui->host);
    fprintf(stderr, "webui: %s\n", full.c_str());
    fflush(stderr);
    webui_emit_state(ui);
    if (opts->open_browser)
        open_browser(full.c_str());
    if (opts->prompt && opts->prompt[0]) {
        char why[256];
        // A first turn that cannot start is only reported; the server goes on running.
        if (webui_start_turn(ui, opts->prompt, 0, why, sizeof why) != 0)
            fprintf(stderr, "webui: %s\n", why);
    }

    // Cleared before the handlers are installed; clearing it later could lose a signal that had
    // just arrived.
    g_stop = 0;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = webui_on_signal;
    sigemptyset(&sa.sa_mask);
    struct sigaction old_int, old_term;
    sigaction(SIGINT, &sa, &old_int);
    sigaction(SIGTERM, &sa, &old_term);
    for (;;) {
        {
            std::lock_guard<std::mutex> lk(ui->mutex);
            if (ui->quit)
                break;
        }
        if (g_stop)
            break;
        // The handler cannot notify a condition, so the flags are polled and a stop is noticed
        // within about 200 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // Restored before the waits below, so a second Ctrl+C during them acts as it did before
    // webui_run.
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);

    // Ended by a signal: what the turn, a tool server or a plugin runs ends first.
    if (g_stop)
        proc_stop_all_jobs();
    fprintf(stderr, "webui: shutting down\n");
    fflush(stderr);
    int turn_thread;
    {
        std::lock_guard<std::mutex> lk(ui->mutex);
        ui->quit = 1;
        wake_everyone_locked(ui);
        // A turn claimed but whose thread is not made yet counts as well:
        // once quit is set no turn can be claimed any more.
        turn_thread = ui->turn_thread || ui->turn_running;
    }
    // Setting quit ends a wait for a permission or an answer; this call reaches a turn busy in the
    // engine. The mutex is free again, since a turn needs it to finish.
    agent_cancel(agent);
    if (turn_thread) {
        std::unique_lock<std::mutex> lk(ui->mutex);
        // One deadline for the whole wait, so repeated wake-ups do not extend it.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (ui->turn_thread || ui->turn_running) {
            // The state is tested again after a time-out: a turn that ended just at the deadline
            // counts as stopped.
            if (ui->cond.wait_until(lk, until) == std::cv_status::timeout && (ui->turn_thread || ui->turn_running)) {
                fprintf(stderr, "webui: the running turn did not stop in 30 s\n");
                fflush(stdout);
                fflush(stderr);
                // The turn still uses the record, so nothing can be freed. _exit skips destructors
                // and exit handlers, hence the flushes by hand.
                _exit(1);
            }
        }
    }
    if (http_server_stop(ui->server) > 0) {
        fprintf(stderr, "webui: a request did not finish in 30 s\n");
        fflush(stdout);
        fflush(stderr);
        _exit(1);
    }
    // The server goes before the record, because its routes and access hook hold pointers to ui.
    http_server_free(ui->server);
    ui->server = nullptr;
    webui_turn_release(ui);
    webui_free(ui);
    return 0;
}
