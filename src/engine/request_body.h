// The JSON body of one chat/completions request: key order, the message list
// with merged user messages, capped tool output, images as data-URL parts
// within a budget, the native tool list and prompt-cache hints.
#pragma once
#include <cstddef>
#include <cstdint>

struct LlmRequest;
struct Message;
struct cJSON;

// Raw image bytes one request may carry.
constexpr uint64_t LLM_IMAGE_BUDGET = 33554432;
constexpr int LLM_MAX_IMAGES_PER_MESSAGE = 8;

// Heap JSON text (unformatted), NULL for no request or no model.
char *llm_build_body(const LlmRequest *req);

// The message's "content" as a part array (a string becomes one text part,
// anything else an empty array); the array stays owned by the message.
cJSON *llm_content_array(cJSON *message);
// Appends text to the last text part ("\n\n" between non-empty texts) or as a
// new part; an empty text is dropped. Consumes text (a cJSON string or NULL).
void llm_content_append_text(cJSON *parts, cJSON *text);
// Puts "cache_control" on the last content part of a message with content.
void llm_mark_cache(cJSON *message, const char *ttl);
// Adds the message's image attachments as image parts within *budget, with a
// note for each image not sent.
void llm_add_images(const LlmRequest *req, cJSON *parts, const Message *m, uint64_t *budget);
