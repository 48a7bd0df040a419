// The WebUI's JSON API: the route table and the handlers behind it. Handlers
// run on the HTTP server's connection threads, read the live AgentConfig,
// call the engine between turns and announce every change as events.
#pragma once
#include "webui/http.h"

struct WebUi;

constexpr int WEBUI_ROUTE_COUNT = 37;
constexpr uint64_t WEBUI_ATTACH_MAX = 33554432;

// Fills routes (WEBUI_ROUTE_COUNT rows and a zero row) with ui as every
// row's user pointer; every row but GET / and GET * requires the access check.
void webui_routes(WebUi *ui, HttpRoute routes[WEBUI_ROUTE_COUNT + 1]);

int webui_get_session(HttpConn *conn, void *user);
int webui_get_sessions(HttpConn *conn, void *user);
int webui_post_sessions_new(HttpConn *conn, void *user);
int webui_post_sessions_switch(HttpConn *conn, void *user);
int webui_post_sessions_rename(HttpConn *conn, void *user);
int webui_post_sessions_delete(HttpConn *conn, void *user);
int webui_post_retry(HttpConn *conn, void *user);
int webui_get_export(HttpConn *conn, void *user);
int webui_get_diff(HttpConn *conn, void *user);
int webui_get_settings(HttpConn *conn, void *user);
int webui_post_settings(HttpConn *conn, void *user);
int webui_get_permissions(HttpConn *conn, void *user);
int webui_delete_permissions(HttpConn *conn, void *user);
int webui_post_init(HttpConn *conn, void *user);
int webui_post_skill(HttpConn *conn, void *user);
int webui_get_extensions(HttpConn *conn, void *user);
int webui_post_extensions_reload(HttpConn *conn, void *user);
int webui_post_extensions_trust(HttpConn *conn, void *user);
int webui_post_workspace(HttpConn *conn, void *user);
int webui_post_turn(HttpConn *conn, void *user);
int webui_post_cancel(HttpConn *conn, void *user);
int webui_post_permission(HttpConn *conn, void *user);
int webui_post_ask_user(HttpConn *conn, void *user);
int webui_post_config(HttpConn *conn, void *user);
int webui_get_providers(HttpConn *conn, void *user);
int webui_get_models(HttpConn *conn, void *user);
int webui_post_provider(HttpConn *conn, void *user);
int webui_post_key(HttpConn *conn, void *user);
int webui_post_undo(HttpConn *conn, void *user);
int webui_post_compact(HttpConn *conn, void *user);
int webui_post_attach(HttpConn *conn, void *user);
int webui_delete_attach(HttpConn *conn, void *user);
int webui_post_quit(HttpConn *conn, void *user);
// The answer of the provider and key routes from a result code and detail.
int webui_provider_reply(HttpConn *conn, WebUi *ui, int rc, const char *provider, const char *detail);
