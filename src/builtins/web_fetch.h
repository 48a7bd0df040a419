// The web_fetch tool: one HTTP or HTTPS GET with bounded redirects, time and
// size, returning the text of the answer (HTML reduced to readable text).
#pragma once
#include <cstddef>

#include "tools/tool.h"

int web_fetch_tool(const ToolEnv *env, const ToolCall *call, ToolResult *result);
// Readable text of an HTML document (heap text, length in *len_out); NULL
// when memory runs out.
char *web_html_to_text(const char *html, size_t len, size_t *len_out);
