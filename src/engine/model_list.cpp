/*
 * Fetches a provider's /models list over HTTP and reduces it to ModelEntry records.
 * llm_list_models runs the transfer, with llm_curl_write_capped collecting the body under a size
 * limit, then finds the array in the parsed JSON and feeds its elements one by one to
 * llm_parse_model_entry. That function threads the count of filled entries through its return
 * value, so a skipped element simply leaves the count as it was. Providers describe the same facts
 * in different shapes, and the helpers at the top try these shapes in a fixed order.
 */
#include "engine/model_list.h"

#include "foundation/ca_bundle.h"
#include "foundation/fixed_text.h"
#include "foundation/strbuf.h"
#include "tools/json.h"

#include <cjson/cJSON.h>
#include <curl/curl.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string.h>

namespace {

struct CurlDeleter {
    void operator()(CURL *c) const { curl_easy_cleanup(c); }
};
// A JSON number, or a string that is wholly a number.
bool json_number(const cJSON *j, double *out)
{
    // Prices may arrive as text: "0.000002" is accepted, while "12k" fails because strtod stops
    // before the end of the string.
    if (cJSON_IsNumber(j)) {
        *out = j->valuedouble;
        return true;
    }
    if (cJSON_IsString(j) && j->valuestring[0]) {
        char *end = nullptr;
        double v = strtod(j->valuestring, &end);
        if (end && end != j->valuestring && *end == 0) {
            *out = v;
            return true;
        }
    }
    return false;
}

bool array_has_image(const cJSON *arr)
{
    const cJSON *m;
    cJSON_ArrayForEach(m, arr)
    {
        if (cJSON_IsString(m) && strcmp(m->valuestring, "image") == 0)
            return true;
    }
    return false;
}

// Returns 1 when images are accepted as input, 0 when the element lists its inputs without them,
// and -1 when it says nothing usable. The first shape found decides, and later ones are not
// consulted.
int parse_vision(const cJSON *elem)
{
    const cJSON *arch = cJSON_GetObjectItemCaseSensitive(elem, "architecture");
    const cJSON *inmods = cJSON_GetObjectItemCaseSensitive(arch, "input_modalities");
    if (cJSON_IsArray(inmods))
        return array_has_image(inmods) ? 1 : 0;
    const cJSON *mods = cJSON_GetObjectItemCaseSensitive(elem, "modalities");
    if (cJSON_IsArray(mods))
        return array_has_image(mods) ? 1 : 0;
    if (cJSON_IsObject(mods)) {
        const cJSON *in = cJSON_GetObjectItemCaseSensitive(mods, "input");
        if (cJSON_IsArray(in))
            return array_has_image(in) ? 1 : 0;
    }
    const cJSON *modality = cJSON_GetObjectItemCaseSensitive(arch, "modality");
    if (cJSON_IsString(modality)) {
        char in[64];
        const char *s = modality->valuestring;
        // Only the part before the arrow names inputs: "text+image->text" gives 1, but
        // "text->image" gives 0 because the image is an output there.
        const char *arrow = strstr(s, "->");
        size_t n = arrow ? static_cast<size_t>(arrow - s) : strlen(s);
        // A longer input part is cut to 63 bytes, which leaves room for the terminator.
        if (n > 63)
            n = 63;
        memcpy(in, s, n);
        in[n] = 0;
        return strstr(in, "image") ? 1 : 0;
    }
    return -1;
}

// Overwrites the header strings, one of which may hold the API key, but leaves the list itself
// intact for curl_slist_free_all. Call it before that, while the strings still exist.
void wipe_headers(curl_slist *h)
{
    for (; h; h = h->next)
        if (h->data)
            explicit_bzero(h->data, strlen(h->data));
}

} // namespace

size_t llm_curl_write_capped(char *ptr, size_t size, size_t nmemb, void *user)
{
    StrBuf *sb = static_cast<StrBuf *>(user);
    size_t n = size * nmemb;
    // The limit is tested before appending, so the buffer never grows past it. Returning a count
    // other than n makes libcurl abort the transfer, which llm_list_models then reports as a curl
    // error.
    if (!sb || sb->len + n > MODEL_LIST_BODY_MAX)
        return 0;
    if (n && sb_append(sb, ptr, n) != 0)
        return 0;
    return n;
}

int llm_parse_model_entry(ModelEntry *entries, int next, int cap, const char *id, const cJSON *elem)
{
    // 127 bytes is the longest id accepted; a longer one is refused rather than cut, since a
    // shortened id would name no model.
    if (!entries || !id || !*id || strlen(id) > 127 || next >= cap)
        return next;
    for (int i = 0; i < next; i++)
        if (strcmp(entries[i].id, id) == 0)
            return next;
    ModelEntry *e = &entries[next];
    memset(e, 0, sizeof *e);
    // The record starts as "unknown": vision -1, context 0 and no price. An element that is only
    // an id stays that way.
    e->vision = -1;
    memcpy(e->id, id, strlen(id) + 1);
    if (!elem || !cJSON_IsObject(elem))
        return next + 1;

    static const char *const ctx_keys[] = {"context_length", "context_window", "max_model_len"};
    // The first key with a usable value wins. A fraction such as 0.5 truncates to 0, so the loop
    // goes on to the next key; huge values are held at the int32 maximum.
    for (const char *k : ctx_keys) {
        double v;
        if (json_number(cJSON_GetObjectItemCaseSensitive(elem, k), &v) && v > 0) {
            e->context = v >= 2147483647.0 ? 2147483647 : static_cast<int32_t>(v);
            if (e->context > 0)
                break;
        }
    }
    e->vision = parse_vision(elem);

    const cJSON *pricing = cJSON_GetObjectItemCaseSensitive(elem, "pricing");
    double prompt, completion;
    // Both base prices must be present and not negative, or the entry gets no price at all.
    if (cJSON_IsObject(pricing) && json_number(cJSON_GetObjectItemCaseSensitive(pricing, "prompt"), &prompt) &&
        json_number(cJSON_GetObjectItemCaseSensitive(pricing, "completion"), &completion) && prompt >= 0 &&
        completion >= 0) {
        // Cache reads and writes cost the same as ordinary input unless the provider lists its own
        // figures for them.
        double read = prompt, write = prompt, v;
        if (json_number(cJSON_GetObjectItemCaseSensitive(pricing, "input_cache_read"), &v) && v >= 0)
            read = v;
        if (json_number(cJSON_GetObjectItemCaseSensitive(pricing, "input_cache_write"), &v) && v >= 0)
            write = v;
        // Listed prices are per token and stored ones per million: 0.000002 becomes 2.
        e->miss = prompt * 1000000.0;
        e->hit = read * 1000000.0;
        e->write = write * 1000000.0;
        e->out = completion * 1000000.0;
        e->has_price = 1;
    }
    return next + 1;
}

int llm_list_models(const char *api_base, const char *api_key, ModelEntry *out, int cap, char *err, size_t err_cap)
{
    if (!api_base || !*api_base || !out || cap < 1) {
        ftext_printf(err, err_cap, "bad request");
        return -1;
    }
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
        ftext_printf(err, err_cap, "curl init failed");
        return -1;
    }
    llm_set_ca_bundle(curl.get());

    int base_len = static_cast<int>(strlen(api_base));
    // Trailing slashes are dropped so that the URL has just one before "models".
    while (base_len > 0 && api_base[base_len - 1] == '/')
        base_len--;
    char url[1024];
    snprintf(url, sizeof url, "%.*s/models", base_len, api_base);

    curl_slist *headers = curl_slist_append(nullptr, "Accept: application/json");
    char auth[600] = "";
    if (api_key && *api_key) {
        snprintf(auth, sizeof auth, "Authorization: Bearer %s", api_key);
        // curl_slist_append copies the string, so the local buffer can be wiped at once. It
        // returns NULL on failure and leaves the old list alone, hence the separate variable:
        // headers is still needed for freeing.
        curl_slist *h = headers ? curl_slist_append(headers, auth) : nullptr;
        explicit_bzero(auth, sizeof auth);
        if (!h) {
            wipe_headers(headers);
            curl_slist_free_all(headers);
            ftext_printf(err, err_cap, "curl init failed");
            return -1;
        }
        headers = h;
    }

    StrBuf body{};
    CURL *c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
    // Keeps libcurl from using signals for its timeouts, which matters in a program with threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Redirects stay on http and https; libcurl drops a custom Authorization
    // header when a redirect leads to another host, port or scheme, and
    // UNRESTRICTED_AUTH stays off so it is never carried there.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, llm_curl_write_capped);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);

    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    // The status must be read before the handle is released.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // The handle refers to the header list without copying it, so it goes first and the list is
    // wiped and freed after it.
    curl.reset();
    wipe_headers(headers);
    curl_slist_free_all(headers);

    if (rc != CURLE_OK) {
        sb_free(&body);
        ftext_printf(err, err_cap, "curl: %s", curl_easy_strerror(rc));
        return -1;
    }
    // Rejected keys get their own return value, so a caller can tell them from network trouble.
    if (status == 401 || status == 403) {
        sb_free(&body);
        ftext_printf(err, err_cap, "HTTP %ld: the API key was rejected", status);
        return -2;
    }
    if (status > 399) {
        sb_free(&body);
        ftext_printf(err, err_cap, "HTTP %ld from %s", status, url);
        return -1;
    }
    // An empty body leaves data NULL and ends in the "unexpected" error below. The parsed tree
    // holds its own copies, so the body can be freed right away.
    JsonPtr root(body.data ? cJSON_ParseWithLength(body.data, body.len) : nullptr);
    sb_free(&body);
    const cJSON *list = nullptr;
    if (cJSON_IsArray(root.get()))
        list = root.get();
    else if (cJSON_IsObject(root.get())) {
        // The array may be the root itself or sit under "data" or "models"; "data" is preferred
        // when both are arrays.
        const cJSON *d = cJSON_GetObjectItemCaseSensitive(root.get(), "data");
        const cJSON *m = cJSON_GetObjectItemCaseSensitive(root.get(), "models");
        if (cJSON_IsArray(d))
            list = d;
        else if (cJSON_IsArray(m))
            list = m;
    }
    if (!list) {
        ftext_printf(err, err_cap, "unexpected /models response");
        return -1;
    }
    int n = 0;
    const cJSON *el;
    cJSON_ArrayForEach(el, list)
    {
        // A list of bare strings is valid too; such entries have an id and nothing else known.
        if (cJSON_IsString(el)) {
            n = llm_parse_model_entry(out, n, cap, el->valuestring, nullptr);
            continue;
        }
        if (!cJSON_IsObject(el))
            continue;
        // "name" is used only when "id" is missing or not a string; an element with neither is
        // skipped.
        const cJSON *id = cJSON_GetObjectItemCaseSensitive(el, "id");
        if (!cJSON_IsString(id))
            id = cJSON_GetObjectItemCaseSensitive(el, "name");
        if (cJSON_IsString(id))
            n = llm_parse_model_entry(out, n, cap, id->valuestring, el);
    }
    return n;
}
