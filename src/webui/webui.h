// The WebUI front end: start-up, the access check, the static files of the
// browser client, and the orderly shutdown.
#pragma once
#include <cstddef>
#include <cstdint>

struct Agent;
struct HttpConn;
struct HttpRequest;
struct WebUi;

struct WebUiOptions {
    const char *host;       // NULL or "": 127.0.0.1
    uint32_t port;
    const char *token;      // NULL or "": a fresh one is drawn
    const char *web_root;   // folder served instead of the built-in files, or NULL
    int32_t open_browser;
    const char *prompt;     // the first turn, or NULL
    int32_t perm_timeout;   // seconds; 0 or less: 600
};

struct WebUiAsset {
    const char *name;
    const char *content_type;
    const char *bytes;
    size_t len;
};

constexpr int WEBUI_ASSET_COUNT = 4;
constexpr size_t WEBUI_TOKEN_MAX = 63;

// The built-in client files: "app.js", "events.js" (the event stream the
// tabs of one browser share), "index.html", "style.css".
const WebUiAsset *webui_assets(void);

// 0 after a normal stop, 1 when it could not start; ends the process with
// exit code 1 when the shutdown times out.
int webui_run(Agent *agent, const WebUiOptions *opts);
// The server's access hook: 0 admits, -1 refuses (401).
int webui_auth_check(HttpRequest *req, void *ui);
// The Host and Origin test alone (every route, static files included).
int webui_host_check(const HttpRequest *req, const WebUi *ui);
// GET / and GET *.
int webui_get_static(HttpConn *conn, void *ui);
// A whole file into a new buffer (NUL-terminated); 0 or -1.
int webui_read_file(const char *path, char **out, size_t *len);
void webui_on_signal(int sig);
// 32 lower-case hexadecimal digits from 16 random bytes; 0 or -1.
int webui_make_token(char out[33]);
// The Content-Security-Policy of the static answers: inline scripts of the
// page are allowed by their SHA-256 only.
const char *webui_csp(void);
