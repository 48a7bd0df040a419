/*
 * Tests reading a provider's model list, against a scripted test server. Each network test sets up
 * a ConfigHome and a ModelServer, sends a call through fetch(), then checks the return code, the
 * entries, the error text or the requests the server recorded, which json_field() picks apart. A
 * result of 0 or more is a count of entries, -2 a rejected key and -1 another failure.
 * EntryDetails skips the network and hands parsed JSON straight to llm_parse_model_entry().
 */
#include "engine/model_list.h"

#include "config_home.h"
#include "foundation/strbuf.h"

#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <cstring>

namespace {

using kivtest::ModelServer;

// Looks up member a, or b inside a, in one recorded request. cJSON lookups accept NULL, so a line
// that does not parse, a missing member and a non-string value all end as "<absent>", which lets a
// test assert that a header was not sent.
std::string json_field(const std::string &line, const char *a, const char *b = nullptr)
{
    cJSON *j = cJSON_Parse(line.c_str());
    const cJSON *v = cJSON_GetObjectItem(j, a);
    if (b)
        v = cJSON_GetObjectItem(v, b);
    // The text is copied here because valuestring belongs to the tree freed on the next line.
    std::string out = cJSON_IsString(v) ? v->valuestring : "<absent>";
    cJSON_Delete(j);
    return out;
}

struct Fetch {
    int rc;
    std::vector<ModelEntry> entries;
    std::string err;
};

// Offers cap zeroed slots and trims them to the count on success. After a failure all cap slots
// remain, so f.entries.size() means something just when rc is 0 or more. cap must not be negative,
// since it is cast to size_t.
Fetch fetch(const std::string &base, const char *key = "sk-test", int cap = 16)
{
    Fetch f;
    f.entries.resize(static_cast<size_t>(cap));
    char err[512] = "unset";
    f.rc = llm_list_models(base.c_str(), key, f.entries.data(), cap, err, sizeof err);
    f.err = err;
    if (f.rc >= 0)
        f.entries.resize(static_cast<size_t>(f.rc));
    return f;
}

TEST(ModelList, RequestShape)
{
    ConfigHome home;
    ModelServer srv(R"({"models": [{"json": {"object": "list", "data": [{"id": "m1"}]}}]})");
    Fetch f = fetch(srv.url("/v1//"), "sk-secret");
    ASSERT_EQ(f.rc, 1) << f.err;
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(json_field(reqs[0], "method"), "GET");
    EXPECT_EQ(json_field(reqs[0], "path"), "/v1/models");   // both trailing slashes dropped
    EXPECT_EQ(json_field(reqs[0], "headers", "accept"), "application/json");
    EXPECT_EQ(json_field(reqs[0], "headers", "authorization"), "Bearer sk-secret");

    // An empty key must leave the header out altogether rather than send a bare "Bearer ".
    f = fetch(srv.url("/v1"), "");
    ASSERT_EQ(f.rc, 1);
    EXPECT_EQ(json_field(srv.requests()[1], "headers", "authorization"), "<absent>");
}

TEST(ModelList, AnswerShapesAndDetails)
{
    ConfigHome home;
    ModelServer srv("{}");
    // In the first row the number 3 and the object without id or name are skipped, leaving 2. In
    // the second, the id 7 is no string, so the name n2 is taken. A "data" that is no array gives
    // way to "models". An empty list is a success with 0 entries, while an answer with no list at
    // all is -1.
    struct {
        const char *body;
        int rc;
        const char *ids;   // space separated
    } cases[] = {
        {R"(["a", "b", 3, {"x": 1}])", 2, "a b"},
        {R"({"data": [{"id": "d1"}, {"name": "n1"}, {"id": 7, "name": "n2"}, "s1"]})", 4, "d1 n1 n2 s1"},
        {R"({"models": [{"name": "models/g1"}]})", 1, "models/g1"},
        {R"({"data": "nope", "models": ["m"]})", 1, "m"},
        {R"({"data": []})", 0, ""},
        {R"({"data": [{"id": "dup", "context_length": 5}, {"id": "dup", "context_length": 9}, {"id": ""}]})", 1,
         "dup"},
        {R"({"object": "list"})", -1, ""},
        {R"(not json)", -1, ""},
    };
    for (auto &c : cases) {
        // The script is built with cJSON so that the quotes inside c.body are escaped properly.
        cJSON *script = cJSON_CreateObject();
        cJSON *resp = cJSON_CreateObject();
        cJSON_AddStringToObject(resp, "body", c.body);
        // The array takes ownership of resp, so deleting script frees both.
        cJSON_AddItemToArray(cJSON_AddArrayToObject(script, "models"), resp);
        char *text = cJSON_PrintUnformatted(script);
        srv.set_script(text);
        cJSON_free(text);
        cJSON_Delete(script);
        Fetch f = fetch(srv.url("/v1"));
        EXPECT_EQ(f.rc, c.rc) << c.body;
        std::string ids;
        // For the failing rows this walks 16 untouched slots with empty ids, and ids stays empty
        // as expected.
        for (auto &e : f.entries)
            ids += (ids.empty() ? "" : " ") + std::string(e.id);
        EXPECT_EQ(ids, c.ids) << c.body;
        if (c.rc < 0) {
            EXPECT_EQ(f.err, "unexpected /models response");
        }
        if (std::string(c.ids) == "dup") {
            EXPECT_EQ(f.entries[0].context, 5);   // the first of duplicates is kept
        }
    }
}

TEST(ModelList, EntryDetails)
{
    const char *json = R"([
      {"id": "ctx-str", "context_length": "32768"},
      {"id": "ctx-letters", "context_length": "32k", "context_window": 8192},
      {"id": "ctx-zero", "context_length": 0, "max_model_len": 4096},
      {"id": "arch", "architecture": {"input_modalities": ["text", "image"], "modality": "text->text"}},
      {"id": "arch-text", "architecture": {"input_modalities": ["text"]}},
      {"id": "mods", "modalities": ["image"]},
      {"id": "mods-obj", "modalities": {"input": ["text"], "output": ["image"]}},
      {"id": "modality", "architecture": {"modality": "text+image->text"}},
      {"id": "modality-out", "architecture": {"modality": "text->image"}},
      {"id": "price", "pricing": {"prompt": "0.000002", "completion": 0.000008, "input_cache_read": "0.0000005"}},
      {"id": "price-half", "pricing": {"prompt": "0.000002"}},
      {"id": "price-neg", "pricing": {"prompt": -1, "completion": 1}},
      {"id": "price-write", "pricing": {"prompt": 0.000001, "completion": 0.000002, "input_cache_write": "x"}}
    ])";
    cJSON *arr = cJSON_Parse(json);
    ASSERT_NE(arr, nullptr);
    ModelEntry e[16];
    int n = 0;
    const cJSON *el;
    // The returned count is fed back in as the next index, so JSON element i lands in e[i] as long
    // as none is refused. The check for 13 below guards the fixed indexes used after it.
    cJSON_ArrayForEach(el, arr) n = llm_parse_model_entry(e, n, 16, cJSON_GetObjectItem(el, "id")->valuestring, el);
    cJSON_Delete(arr);
    ASSERT_EQ(n, 13);
    EXPECT_EQ(e[0].context, 32768);
    // "32k" is not read as 32: the whole string is refused and context_window is tried next. A 0
    // likewise counts as unknown, so e[2] takes max_model_len.
    EXPECT_EQ(e[1].context, 8192);
    EXPECT_EQ(e[2].context, 4096);
    // -1 is unknown, 0 no and 1 yes. Just the input side counts: e[6] and e[8] name an image as
    // output and get 0. In e[3] the input_modalities list beats the modality string "text->text".
    int vision[] = {-1, -1, -1, 1, 0, 1, 0, 1, 0};
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(e[i].vision, vision[i]) << e[i].id;
    EXPECT_EQ(e[9].has_price, 1);
    // Prices arrive per token, as strings or numbers, and are stored per million: 0.000002 becomes
    // 2. With no cache write price, write takes the prompt price.
    EXPECT_DOUBLE_EQ(e[9].miss, 2);
    EXPECT_DOUBLE_EQ(e[9].hit, 0.5);
    EXPECT_DOUBLE_EQ(e[9].write, 2);
    EXPECT_DOUBLE_EQ(e[9].out, 8);
    // A price needs both prompt and completion, and a negative number voids it.
    EXPECT_EQ(e[10].has_price, 0);
    EXPECT_EQ(e[11].has_price, 0);
    EXPECT_DOUBLE_EQ(e[12].write, 1);

    // Full, too long and duplicate ids leave the index alone.
    EXPECT_EQ(llm_parse_model_entry(e, 13, 13, "more", nullptr), 13);
    // An id has 128 bytes including the terminator, so 128 characters are refused and 127 fit.
    // Three slots are still free here, so the length is what stops it.
    EXPECT_EQ(llm_parse_model_entry(e, 13, 16, std::string(128, 'x').c_str(), nullptr), 13);
    EXPECT_EQ(llm_parse_model_entry(e, 13, 16, "arch", nullptr), 13);
    EXPECT_EQ(llm_parse_model_entry(e, 13, 16, std::string(127, 'x').c_str(), nullptr), 14);
    EXPECT_EQ(e[13].vision, -1);
    EXPECT_EQ(e[13].has_price, 0);
}

TEST(ModelList, StatusAndTransportFailures)
{
    ConfigHome home;
    ModelServer srv(R"({"routes": [
        {"path": "/a/models", "responses": [{"status": 403, "json": {"error": "no"}}]},
        {"path": "/b/models", "responses": [{"status": 401}]},
        {"path": "/c/models", "responses": [{"status": 404, "body": "gone"}]},
        {"path": "/d/models", "responses": [{"drop": true}]}
    ]})");
    Fetch f = fetch(srv.url("/a"));
    EXPECT_EQ(f.rc, -2);
    EXPECT_EQ(f.err, "HTTP 403: the API key was rejected");
    EXPECT_EQ(fetch(srv.url("/b")).rc, -2);
    f = fetch(srv.url("/c/"));
    EXPECT_EQ(f.rc, -1);
    // The message shows the address really requested, with the trailing slash of "/c/" gone.
    EXPECT_EQ(f.err, "HTTP 404 from " + srv.url("/c/models"));
    f = fetch(srv.url("/d"));
    EXPECT_EQ(f.rc, -1);
    // rfind with position 0 is a prefix test. The rest of the text comes from libcurl and is not
    // pinned down.
    EXPECT_EQ(f.err.rfind("curl: ", 0), 0u) << f.err;
    f = fetch("http://127.0.0.1:1/v1");
    EXPECT_EQ(f.rc, -1);
    EXPECT_EQ(f.err.rfind("curl: ", 0), 0u) << f.err;

    ModelEntry one[1];
    char err[64];
    EXPECT_EQ(llm_list_models("", "k", one, 1, err, sizeof err), -1);
    EXPECT_STREQ(err, "bad request");
    // Zero slots are a bad argument, not an empty list with a result of 0.
    EXPECT_EQ(llm_list_models(srv.url("/a").c_str(), "k", one, 0, err, sizeof err), -1);
    EXPECT_EQ(llm_list_models(nullptr, "k", one, 1, nullptr, 0), -1);   // no buffer: text discarded
}

TEST(ModelList, BodyCapOf8MiB)
{
    ConfigHome home;
    ModelServer srv(R"({"models": [{"body": ")" + std::string(MODEL_LIST_BODY_MAX - 10, 'a') + R"("}]})");
    Fetch f = fetch(srv.url("/v1"));
    EXPECT_EQ(f.rc, -1);
    EXPECT_EQ(f.err, "unexpected /models response");   // under the cap: read whole, but not JSON
    // One byte over the limit turns the answer into a transport error instead of a parse error.
    srv.set_script(R"({"models": [{"body": ")" + std::string(MODEL_LIST_BODY_MAX + 1, 'a') + R"("}]})");
    f = fetch(srv.url("/v1"));
    EXPECT_EQ(f.rc, -1);
    EXPECT_EQ(f.err.rfind("curl: ", 0), 0u) << f.err;

    StrBuf sb{};
    char chunk[1024] = {};
    size_t total = 0;
    // The callback accepts chunks until the limit is reached; taking fewer bytes than offered is
    // how it makes libcurl abort. The totals agree because the limit is a multiple of 1024: 8 MiB
    // is 8192 chunks.
    while (llm_curl_write_capped(chunk, 1, sizeof chunk, &sb) == sizeof chunk)
        total += sizeof chunk;
    EXPECT_EQ(total, MODEL_LIST_BODY_MAX);
    sb_free(&sb);
}

TEST(ModelList, RedirectsNeverCarryTheKeyElsewhere)
{
    ConfigHome home;
    ModelServer srv(R"({"routes": [
        {"path": "/same/models", "responses": [{"redirect": "/final/models"}]},
        {"path": "/other/models", "responses": [{"redirect": "http://localhost:{port}/final/models"}]},
        {"path": "/file/models", "responses": [{"redirect": "file:///etc/passwd"}]},
        {"path": "/final/models", "responses": [{"json": ["ok"]}]}
    ]})");
    Fetch f = fetch(srv.url("/same"), "sk-k");
    ASSERT_EQ(f.rc, 1) << f.err;
    auto reqs = srv.requests();
    // Each followed redirect costs two requests, the first one and its target, so the next fetch
    // brings the total to 4 and its target is at index 3.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(json_field(reqs[1], "path"), "/final/models");
    EXPECT_EQ(json_field(reqs[1], "headers", "authorization"), "Bearer sk-k");

    f = fetch(srv.url("/other"), "sk-k");
    ASSERT_EQ(f.rc, 1) << f.err;
    reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 4u);
    // The server is the same one, but the host name differs, and that is enough for the key to be
    // dropped.
    EXPECT_EQ(json_field(reqs[3], "headers", "host"), "localhost:" + std::to_string(srv.port()));
    EXPECT_EQ(json_field(reqs[3], "headers", "authorization"), "<absent>");

    // A redirect to a file: address is not followed and ends as a transport error.
    f = fetch(srv.url("/file"), "sk-k");
    EXPECT_EQ(f.rc, -1);
    EXPECT_EQ(f.err.rfind("curl: ", 0), 0u) << f.err;
}

} // namespace
