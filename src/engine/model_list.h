// A provider's model list: GET <api base>/models turned into ModelEntry records.
#pragma once
#include "engine/models.h"

#include <cstddef>

struct cJSON;

constexpr size_t MODEL_LIST_BODY_MAX = 8388608;   // 8 MiB

// The number of entries (0 for an empty list), -2 when the key was rejected
// (401, 403), -1 on any other failure; the reason goes to err (NULL or 0
// discards it).
int llm_list_models(const char *api_base, const char *api_key, ModelEntry *out, int cap, char *err,
                    size_t err_cap);
// Fills entries[next] from one list element (elem may be NULL: an id only) and
// returns the next free index; a duplicate, empty or over-long id, or a full
// array, leaves the index as it was.
int llm_parse_model_entry(ModelEntry *entries, int next, int cap, const char *id, const cJSON *elem);
// The transfer's write callback: appends to the StrBuf given as user data and
// aborts (returns 0) once the body would pass 8 MiB or memory runs out.
size_t llm_curl_write_capped(char *ptr, size_t size, size_t nmemb, void *user);
