/*
 * Checks how facts about a model are put together from built-in rules, models.json, cached
 * provider lists and the environment, and how providers are registered and looked up.
 * models_info() is where the sources meet: the tests vary one source and read back the values
 * along with info.source, which names the sources used, such as "env+built-in". Files written
 * through ConfigHome are followed by models_load() before they are checked, while the KIV_
 * variables set here take effect without it. models_cache_write() changes both the file and the
 * entries in memory.
 */
#include "engine/models.h"

#include "config_home.h"
#include "foundation/sandbox.h"

#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <cstring>
#include <ctime>
#include <sys/stat.h>

namespace {

// One row of the table: the lookup, then the result expected from it. A null provider means none
// was given. The rows fill the fields by position, so a new field has to go into the same place in
// all of them. currency, the four prices and offpeak_half are compared just when has_price is
// true.
struct InfoCase {
    const char *provider;
    const char *model;
    int context;
    int vision;
    int cache_kind;
    int reasoning;
    bool has_price;
    const char *currency;
    double miss, hit, write, out;
    int offpeak_half;
    const char *source;
};

// GoogleTest finds this by argument type, so it must stay in InfoCase's namespace. It names the
// row in failure output; a null provider becomes "-" because streaming a null char pointer is
// undefined.
void PrintTo(const InfoCase &c, std::ostream *os)
{
    *os << (c.provider ? c.provider : "-") << "/" << c.model;
}

class ModelsInfo : public ::testing::TestWithParam<InfoCase> {};

// Runs with nothing but built-in rules and defaults to draw on, as no file, cache or variable is
// set up here.
TEST_P(ModelsInfo, BuiltInRules)
{
    ConfigHome home;
    const InfoCase &c = GetParam();
    ModelInfo info;
    models_info(c.provider, c.model, &info);
    EXPECT_EQ(info.context, c.context);
    EXPECT_EQ(info.vision, c.vision);
    EXPECT_EQ(info.cache_kind, c.cache_kind);
    EXPECT_EQ(info.reasoning, c.reasoning);
    EXPECT_EQ(info.has_price, c.has_price ? 1 : 0);
    if (c.has_price) {
        EXPECT_STREQ(info.price.currency, c.currency);
        EXPECT_DOUBLE_EQ(info.price.miss, c.miss);
        EXPECT_DOUBLE_EQ(info.price.hit, c.hit);
        EXPECT_DOUBLE_EQ(info.price.write, c.write);
        EXPECT_DOUBLE_EQ(info.price.out, c.out);
        EXPECT_EQ(info.price.offpeak_half, c.offpeak_half);
    }
    EXPECT_STREQ(info.source, c.source);
}

// UTF-8 for U+00A5, spelled as escapes so that the comparison does not depend on the source file's
// encoding.
const char *const YUAN = "\xc2\xa5";

// info.source tells a rule from a default even when the number is the same: glm-4.5 and
// totally-unknown both get 128000, but the first is "built-in" and the second "default".
// llama-vision takes vision from a rule and context from the default, hence "built-in+default".
// GPT-4o-Mini-2024 shows that letter case is ignored and that text may follow the pattern.
INSTANTIATE_TEST_SUITE_P(
    Table, ModelsInfo,
    ::testing::Values(
        // rule 1 gives context and vision; rule 5 (more literal characters) the price
        InfoCase{"deepseek", "deepseek-v4-pro", 1000000, 0, 0, 0, true, YUAN, 9, 0.3, 9, 27, 1, "built-in"},
        InfoCase{"deepseek", "deepseek-flash", 1000000, 1, 0, 0, true, YUAN, 2, 0.04, 2, 8, 1, "built-in"},
        // a pattern with "/" is matched against the whole name, the others after the last "/"
        InfoCase{nullptr, "anthropic/claude-sonnet-4.5", 200000, 1, CACHE_KIND_ANTHROPIC, 0, true, "$", 3, 0.3, 3.75,
                 15, 0, "built-in"},
        InfoCase{nullptr, "glm-4.5v", 128000, 1, 0, 0, false, "", 0, 0, 0, 0, 0, "built-in"},
        InfoCase{nullptr, "glm-4.5", 128000, -1, 0, 0, false, "", 0, 0, 0, 0, 0, "built-in"},
        InfoCase{nullptr, "totally-unknown", 128000, -1, 0, 0, false, "", 0, 0, 0, 0, 0, "default"},
        InfoCase{"openai", "gpt-4.1-mini", 1047576, 1, CACHE_KIND_OPENAI, 0, true, "$", 0.4, 0.1, 0.4, 1.6, 0,
                 "built-in"},
        InfoCase{"openai", "GPT-4o-Mini-2024", 128000, 1, CACHE_KIND_OPENAI, 0, true, "$", 0.15, 0.075, 0.15, 0.6,
                 0, "built-in"},
        InfoCase{"openai", "o3-mini", 200000, 1, CACHE_KIND_OPENAI, 1, false, "", 0, 0, 0, 0, 0, "built-in"},
        InfoCase{nullptr, "gpt-5-codex", 400000, 1, CACHE_KIND_OPENAI, 1, false, "", 0, 0, 0, 0, 0, "built-in"},
        InfoCase{nullptr, "qwen2.5-vl-72b", 131072, 1, 0, 0, false, "", 0, 0, 0, 0, 0, "built-in"},
        InfoCase{nullptr, "meta/llama-vision-90b", 128000, 1, 0, 0, false, "", 0, 0, 0, 0, 0, "built-in+default"},
        InfoCase{"minimax", "MiniMax-M2.7", 196608, 0, 0, 0, false, "", 0, 0, 0, 0, 0, "built-in"},
        // nothing is known of an empty name but the default context
        InfoCase{nullptr, "", 128000, -1, 0, 0, false, "", 0, 0, 0, 0, 0, "default"}),
    [](const ::testing::TestParamInfo<InfoCase> &info) {
        // Test names must be unique and hold just letters, digits and underscores. The index keeps
        // them unique and non-empty even for the empty model, which becomes "13_".
        std::string name = std::to_string(info.index) + "_";
        // The cast matters because isalnum is undefined for negative char values.
        for (const char *c = info.param.model; *c; c++)
            name += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    });

// A pattern has to match from the start of the name, but may end before the name does; a star
// stands for any run of characters, even none. So "a*b*c" takes "axxbyyc-rest" and ignores
// "-rest", but fails on "axxbyy", which has no c after the b. The empty pattern matches anything.
TEST(ModelsPattern, PrefixWithStars)
{
    struct {
        const char *pattern, *name;
        int match;
    } cases[] = {
        {"gpt-4o", "gpt-4o-mini", 1}, {"gpt-4o", "gpt-4", 0},   {"glm-*v*", "glm-4.5v", 1},
        {"glm-*v*", "glm-4.5", 0},    {"*-vl*", "qwen-vl-max", 1}, {"*-vl*", "qwenvl", 0},
        {"*vision*", "llama-3.2-vision", 1}, {"a*b*c", "axxbyyc-rest", 1}, {"a*b*c", "axxbyy", 0},
        {"", "anything", 1},          {"*", "", 1},             {"x", "", 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(models_pattern_match(c.pattern, c.name), c.match) << c.pattern << " ~ " << c.name;
}

// The unit is chosen before rounding: 999500 is below a million, so it shows as "1000K", not "1M".
// Halves go to the even number, as with printf's "%.0f", so 2500000 gives "2M". An unknown vision
// (-1) leaves out the second part.
TEST(ModelsInfoText, Formats)
{
    struct {
        int context, vision;
        const char *text;
    } cases[] = {
        {196608, 0, "197K \xc2\xb7 text only"}, {128000, 1, "128K \xc2\xb7 vision"}, {999499, -1, "999K"},
        {999500, -1, "1000K"},                  {1000000, 1, "1M \xc2\xb7 vision"},  {1047576, -1, "1M"},
        {2500000, -1, "2M"},
    };
    for (auto &c : cases) {
        ModelInfo info{};
        info.context = c.context;
        info.vision = c.vision;
        char out[64];
        models_info_text(&info, out, sizeof out);
        EXPECT_STREQ(out, c.text) << c.context;
    }
}

TEST(ModelsEnv, PriceAndContextOverrides)
{
    ConfigHome home;
    // The order is miss, hit, out, then optionally write and currency. Note that out comes before
    // write, unlike in InfoCase.
    home.set("KIV_PRICE", "1.5,0.5,6");
    home.set("KIV_CTX_TOKENS", "5000");
    ModelInfo info;
    models_info("openai", "gpt-4o", &info);
    EXPECT_EQ(info.context, 5000);
    EXPECT_EQ(info.has_price, 1);
    EXPECT_DOUBLE_EQ(info.price.miss, 1.5);
    EXPECT_DOUBLE_EQ(info.price.hit, 0.5);
    EXPECT_DOUBLE_EQ(info.price.out, 6);
    // With no fourth number, write takes the miss price, and the currency stays empty rather than
    // being borrowed from a rule.
    EXPECT_DOUBLE_EQ(info.price.write, 1.5);
    EXPECT_STREQ(info.price.currency, "");
    EXPECT_EQ(info.vision, 1);   // the rules still give what the environment does not
    EXPECT_STREQ(info.source, "env+built-in");

    home.set("KIV_PRICE", "1,2,3,4,EUR");
    // A negative context is ignored and the default used. "env" still appears in the source below
    // because the price comes from there.
    home.set("KIV_CTX_TOKENS", "-3");
    models_info(nullptr, "unknown-thing", &info);
    EXPECT_DOUBLE_EQ(info.price.write, 4);
    EXPECT_STREQ(info.price.currency, "EUR");
    EXPECT_EQ(info.context, 128000);
    EXPECT_STREQ(info.source, "env+default");

    home.set("KIV_PRICE", "1,2");   // fewer than three numbers: ignored
    models_info(nullptr, "unknown-thing", &info);
    EXPECT_EQ(info.has_price, 0);
}

TEST(ModelsRegistry, BuiltInProviders)
{
    ConfigHome home;
    ASSERT_EQ(provider_count(), 4);
    // The order counts: with KIV_PROVIDER unset or unknown, provider_default() gives the first of
    // these.
    const char *names[] = {"minimax", "deepseek", "openai", "lumaconnect"};
    for (int i = 0; i < 4; i++) {
        const ProviderInfo *p = provider_at(i);
        ASSERT_NE(p, nullptr);
        EXPECT_STREQ(p->name, names[i]);
        EXPECT_STREQ(provider_source(p), "built-in");
        EXPECT_EQ(strncmp(p->api_base, "https://", 8), 0) << p->api_base;
        size_t n = strlen(p->api_base);
        // Compares the last three characters, so a base ending in a slash would fail too.
        EXPECT_STREQ(p->api_base + n - 3, "/v1");
    }
    EXPECT_EQ(provider_at(4), nullptr);
    EXPECT_EQ(provider_at(-1), nullptr);
    const ProviderInfo *ds = provider_find("deepseek");
    ASSERT_NE(ds, nullptr);
    EXPECT_STREQ(ds->key_env, "DEEPSEEK_API_KEY");
    EXPECT_STREQ(ds->default_model, "deepseek-flash");
    EXPECT_EQ(ds->reasoning_passback, 1u);
    EXPECT_EQ(ds->prefix_completion, 1u);
    EXPECT_STREQ(ds->effort_mode, "passthrough");
    EXPECT_EQ(ds->model_count, 2);
    EXPECT_STREQ(provider_find("lumaconnect")->default_model, "");
    // Unlike model patterns, provider names are matched with their letter case.
    EXPECT_EQ(provider_find("DeepSeek"), nullptr);
    EXPECT_EQ(provider_find(""), nullptr);
    EXPECT_EQ(provider_find(nullptr), nullptr);
    // The copy has the same contents but is not the registry's own entry, so the source goes by
    // address. Callers need to pass the pointer they got from the registry.
    ProviderInfo copy = *ds;
    EXPECT_STREQ(provider_source(&copy), "");
    EXPECT_STREQ(models_load_error(), "");

    EXPECT_STREQ(provider_default()->name, "minimax");
    home.set("KIV_PROVIDER", "openai");
    EXPECT_STREQ(provider_default()->name, "openai");
    // An unknown name falls back to the first provider instead of giving null.
    home.set("KIV_PROVIDER", "nosuch");
    EXPECT_STREQ(provider_default()->name, "minimax");
}

TEST(ModelsRegistry, UserFileMergesOverBuiltIns)
{
    ConfigHome home;
    std::string providers;
    // Each piece starts with a comma because it is appended after another provider in the object.
    // With these, 35 providers would qualify: 4 built-in, 2 with odd names and 29 extras. openai
    // merges into its built-in entry and takes no new slot, and the 32-character name is dropped
    // without using one.
    for (int i = 0; i < 29; i++)
        providers += ",\"extra" + std::to_string(i) + "\": {\"api_base\": \"http://x/v1\"}";
    // Besides the providers, this holds four model rules, two of them unusable: one has no "match"
    // and one an empty "match". Since an empty pattern matches any name, keeping that one would
    // give its context of 5 to models that no other rule covers.
    home.write("models.json", "{\"providers\": {"
                              "\"openai\": {\"api_base\": \"https://proxy.example/v1\", \"models\": [\"a\", \"\", \"b\"],"
                              " \"prefix_completion\": true, \"default_model\": \"\"},"
                              "\"bad name\": {\"api_base\": \"http://y\"},"
                              "\"../up\": {\"api_base\": \"http://y\"},"
                              "\"a-provider-name-of-32-characters\": {\"api_base\": \"http://z\"}" +
                                  providers +
                                  "},"
                                  "\"models\": [{\"match\": \"GPT-4o\", \"context\": 64000},"
                                  " {\"context\": 5}, {\"match\": \"\", \"context\": 5},"
                                  " {\"match\": \"house-model\", \"vision\": true, \"cache\": \"other\","
                                  "  \"price\": {\"miss\": 1, \"out\": 2, \"currency\": \"EUR\"}}]}");
    models_load();
    // Skipped rules, a refused name and providers beyond the limit are not reported as load
    // errors.
    EXPECT_STREQ(models_load_error(), "");
    // 4 built-in + 2 odd names + 26 of the 29 extras: the 33rd provider is ignored
    EXPECT_EQ(provider_count(), 32);
    EXPECT_NE(provider_find("extra25"), nullptr);
    EXPECT_EQ(provider_find("extra26"), nullptr);
    // A name unusable as a file name is a provider without a models cache.
    ASSERT_NE(provider_find("bad name"), nullptr);
    EXPECT_STREQ(provider_find("bad name")->api_base, "http://y");
    EXPECT_NE(provider_find("../up"), nullptr);
    ModelEntry e{};
    snprintf(e.id, sizeof e.id, "m");
    EXPECT_EQ(models_cache_write("bad name", "", &e, 1), -1);
    EXPECT_EQ(models_cache_get("bad name", nullptr, 0, nullptr), -1);
    // One that does not fit the configuration's provider field could never be chosen.
    EXPECT_EQ(provider_find("a-provider-name-of-32-characters"), nullptr);

    const ProviderInfo *o = provider_find("openai");
    ASSERT_NE(o, nullptr);
    EXPECT_STREQ(o->api_base, "https://proxy.example/v1");
    EXPECT_STREQ(o->key_env, "OPENAI_API_KEY");  // untouched members stay
    EXPECT_STREQ(o->default_model, "");          // an empty string replaces too
    // The user's list replaces the built-in one, and its empty name is left out: "a", "", "b"
    // becomes two models with "b" at index 1.
    EXPECT_EQ(o->model_count, 2);
    EXPECT_STREQ(o->models[1], "b");
    EXPECT_EQ(o->prefix_completion, 1u);
    // One changed member is enough to mark the whole provider as "user".
    EXPECT_STREQ(provider_source(o), "user");
    EXPECT_STREQ(provider_source(provider_find("deepseek")), "built-in");

    ModelInfo info;
    // The user rule "GPT-4o" matches despite its capitals and supplies the context, while the
    // price, which that rule lacks, still comes from the built-in rule.
    models_info("openai", "gpt-4o", &info);
    EXPECT_EQ(info.context, 64000);
    EXPECT_DOUBLE_EQ(info.price.miss, 2.5);
    EXPECT_STREQ(info.source, "user+built-in");

    models_info(nullptr, "house-model-7", &info);
    EXPECT_EQ(info.vision, 1);
    // An unrecognised "cache" word means no caching hints rather than an error.
    EXPECT_EQ(info.cache_kind, CACHE_KIND_NONE);
    EXPECT_STREQ(info.price.currency, "EUR");
    // hit and write were not given, so both take the miss price of 1.
    EXPECT_DOUBLE_EQ(info.price.hit, 1);
    EXPECT_DOUBLE_EQ(info.price.write, 1);
    // The "default" part is the context: the rule names none, and the rule with an empty match did
    // not supply its 5.
    EXPECT_STREQ(info.source, "user+default");
}

TEST(ModelsRegistry, BrokenUserFileKeepsBuiltIns)
{
    ConfigHome home;
    std::string path = home.write("models.json", "[1, 2]");
    models_load();
    // Valid JSON of the wrong kind is an error too. The message starts with the file's path, and
    // the built-in providers remain in place.
    EXPECT_EQ(std::string(models_load_error()), path + ": not a JSON object");
    EXPECT_EQ(provider_count(), 4);
    home.write("models.json", "");   // empty counts as missing
    models_load();
    EXPECT_STREQ(models_load_error(), "");
}

// A key variable named by models.json is kept from sandboxed commands like
// those of the built-in providers.
TEST(ModelsRegistry, KeyVariableOfAnAddedProviderStaysOutOfTheSandbox)
{
    if (sandbox_kind() == SANDBOX_NONE)
        GTEST_SKIP() << "no sandbox on this system";
    ConfigHome home;
    home.write("models.json",
               "{\"providers\": {\"corp\": {\"api_base\": \"http://127.0.0.1:9/v1\", \"key_env\": \"KIVT_CORP_TOKEN\"}}}");
    models_load();
    ASSERT_NE(provider_find("corp"), nullptr);
    home.set("KIVT_CORP_TOKEN", "kivsecret-corp");
    // The control: seeing this one in the output shows that the environment was passed on, so the
    // missing token was really filtered out.
    home.set("KIVT_PLAIN", "kept");
    kivtest::TempDir ws;
    ProcOutput o{};
    // A result of 0 here says that the command was run; how it ended is in exit_code, checked
    // separately.
    ASSERT_EQ(sandbox_shell_run(ws.path().c_str(), "env", 0, &o), 0);
    // The output and exit code are copied out before proc_output_free() releases the buffer. The
    // search is for the secret's value, so it would be caught under any variable name.
    std::string out(o.data, o.len);
    int code = o.exit_code;
    proc_output_free(&o);
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(out.find("kivsecret-corp"), std::string::npos) << out;
    EXPECT_NE(out.find("KIVT_PLAIN=kept\n"), std::string::npos) << out;
}

// miss and out are required and must be numbers, so the string "2" is refused. hit and write
// default to miss, which is why the first row expects 2 for both, and a missing currency becomes
// "$". The other columns of a failing row are not compared.
TEST(ModelsRegistry, ParsePrice)
{
    struct {
        const char *json;
        int rc;
        double hit, write;
        const char *currency;
        int half;
    } cases[] = {
        {"{\"miss\": 2, \"out\": 8}", 0, 2, 2, "$", 0},
        {"{\"miss\": 2, \"out\": 8, \"hit\": 0.5, \"write\": 3, \"currency\": \"\xc2\xa5\", \"offpeak_half\": true}",
         0, 0.5, 3, "\xc2\xa5", 1},
        {"{\"miss\": 2}", -1, 0, 0, "", 0},
        {"{\"miss\": \"2\", \"out\": 8}", -1, 0, 0, "", 0},
        {"[2, 8]", -1, 0, 0, "", 0},
    };
    for (auto &c : cases) {
        cJSON *j = cJSON_Parse(c.json);
        ModelPrice p{};
        EXPECT_EQ(models_parse_price(j, &p), c.rc) << c.json;
        if (c.rc == 0) {
            EXPECT_DOUBLE_EQ(p.hit, c.hit);
            EXPECT_DOUBLE_EQ(p.write, c.write);
            EXPECT_STREQ(p.currency, c.currency);
            EXPECT_EQ(p.offpeak_half, c.half);
        }
        cJSON_Delete(j);
    }
}

TEST(ModelsRegistry, KnownNames)
{
    ConfigHome home;
    char names[8][128];
    // Six built-in names are listed in provider order. The current model is appended when absent,
    // so "mine" below makes seven.
    int n = models_known_names("gpt-4o", names, 8);
    ASSERT_EQ(n, 6);
    EXPECT_STREQ(names[0], "MiniMax-M2.7");
    EXPECT_STREQ(names[5], "gpt-4o");    // already listed: not added again
    n = models_known_names("mine", names, 8);
    ASSERT_EQ(n, 7);
    EXPECT_STREQ(names[6], "mine");
    // The list stops at the capacity: with 3 slots "mine" no longer fits, and with 0 nothing is
    // written.
    EXPECT_EQ(models_known_names("mine", names, 3), 3);
    EXPECT_EQ(models_known_names("mine", names, 0), 0);

    // The variable replaces the built-in list. Blanks, tabs and empty items fall away, "b:a-1"
    // yields "b" without repeating "a-1", and the current model "b" is already there, so three
    // names result.
    home.set("KIV_MODELS", "  a-1 \t, b:a-1,, c  ");
    n = models_known_names("b", names, 8);
    ASSERT_EQ(n, 3);
    EXPECT_STREQ(names[0], "a-1");
    EXPECT_STREQ(names[1], "b");
    EXPECT_STREQ(names[2], "c");
}

TEST(ModelsCaps, ProviderFlagsByNameOrHost)
{
    ConfigHome home;
    ModelCaps caps;
    // The provider's name is enough for its flags, even with a base on another host.
    models_caps("deepseek", "https://elsewhere/v1", "deepseek-flash", &caps);
    EXPECT_EQ(caps.reasoning_passback, 1);
    EXPECT_EQ(caps.prefix_completion, 1);
    EXPECT_EQ(caps.vision, 1);
    // another provider name, but the base names deepseek's host
    models_caps("custom", "https://api.deepseek.com/beta", "x", &caps);
    EXPECT_EQ(caps.reasoning_passback, 1);
    models_caps("openai", "https://api.openai.com/v1", "gpt-4o", &caps);
    EXPECT_EQ(caps.reasoning_passback, 0);
    EXPECT_EQ(caps.prefix_completion, 0);
    EXPECT_EQ(caps.cache_kind, CACHE_KIND_OPENAI);
    EXPECT_EQ(caps.vision, 1);
    // The cache kind depends on the model: with the same provider and base, an empty model name
    // gets none.
    models_caps("openai", "https://api.openai.com/v1", "", &caps);
    EXPECT_EQ(caps.cache_kind, CACHE_KIND_NONE);
    home.set("KIV_NO_CACHE_HINTS", "1");
    models_caps("openai", "https://api.openai.com/v1", "gpt-4o", &caps);
    EXPECT_EQ(caps.cache_kind, CACHE_KIND_NONE);
}

// Builds an entry from zeroed memory. A context of 0 and a vision of -1 mean unknown. The four
// prices differ, so a mix-up between them would show, and each is exact in binary.
ModelEntry entry(const char *id, int context, int vision, bool price)
{
    ModelEntry e{};
    snprintf(e.id, sizeof e.id, "%s", id);
    e.context = context;
    e.vision = vision;
    if (price) {
        e.has_price = 1;
        e.miss = 0.25;
        e.hit = 0.125;
        e.write = 0.5;
        e.out = 2;
    }
    return e;
}

TEST(ModelsCache, RoundTripThroughFile)
{
    ConfigHome home;
    ModelEntry in[] = {entry("lm-one", 32768, 1, true), entry("lm-two", 0, -1, false), entry("gpt-4o", 0, 0, false)};
    ASSERT_EQ(models_cache_write("lumaconnect", "http://127.0.0.1:9/v1", in, 3), 0);

    struct stat st;
    ASSERT_EQ(stat(home.at("models-cache").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: the folder is open to its
    // owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::string text = kivtest::read_file(home.at("models-cache/lumaconnect.json"));
    cJSON *root = cJSON_Parse(text.c_str());
    ASSERT_NE(root, nullptr);
    // fetched_at is in seconds since the epoch; the 5 seconds leave room for a slow run.
    EXPECT_LE(std::abs(cJSON_GetObjectItem(root, "fetched_at")->valuedouble - time(nullptr)), 5);
    EXPECT_STREQ(cJSON_GetObjectItem(root, "api_base")->valuestring, "http://127.0.0.1:9/v1");
    cJSON *m1 = cJSON_GetArrayItem(cJSON_GetObjectItem(root, "models"), 1);
    EXPECT_EQ(cJSON_GetArraySize(m1), 1);   // only "id": nothing unknown is written
    cJSON_Delete(root);
    EXPECT_NE(text.find("\n"), std::string::npos);  // pretty-printed

    ModelEntry out[8];
    // Starts at -1 so that an age that was not filled in fails the check below.
    long age = -1;
    ASSERT_EQ(models_cache_get("lumaconnect", out, 8, &age), 3);
    EXPECT_GE(age, 0);
    EXPECT_LE(age, 5);
    EXPECT_STREQ(out[0].id, "lm-one");
    EXPECT_EQ(out[0].context, 32768);
    EXPECT_EQ(out[0].vision, 1);
    EXPECT_DOUBLE_EQ(out[0].write, 0.5);
    EXPECT_EQ(out[1].vision, -1);
    EXPECT_EQ(out[1].has_price, 0);
    // The result is the number of entries copied, not the number stored, so a capacity of 1 gives
    // 1. A provider without a cache gives -1 instead of 0.
    EXPECT_EQ(models_cache_get("lumaconnect", out, 1, nullptr), 1);
    EXPECT_EQ(models_cache_get("openai", out, 8, nullptr), -1);

    // A fresh process reads the file again.
    models_load();
    ASSERT_EQ(models_cache_get("lumaconnect", out, 8, nullptr), 3);

    ModelInfo info;
    models_info("lumaconnect", "lm-one", &info);
    EXPECT_EQ(info.context, 32768);
    EXPECT_EQ(info.vision, 1);
    // A cached entry carries no currency, so its prices are taken to be in dollars.
    EXPECT_STREQ(info.price.currency, "$");
    EXPECT_DOUBLE_EQ(info.price.out, 2);
    EXPECT_STREQ(info.source, "api");
    // The API's vision=false beats the built-in rule; the rule still gives the rest.
    models_info("lumaconnect", "gpt-4o", &info);
    EXPECT_EQ(info.vision, 0);
    EXPECT_EQ(info.context, 128000);
    EXPECT_STREQ(info.source, "api+built-in");
    // Another known provider does not see lumaconnect's entries; no provider sees all.
    models_info("openai", "lm-one", &info);
    EXPECT_STREQ(info.source, "default");
    models_info(nullptr, "lm-one", &info);
    EXPECT_STREQ(info.source, "api");

    // Rewriting replaces the provider's entries in memory at once.
    ASSERT_EQ(models_cache_write("lumaconnect", "", in + 1, 1), 0);
    EXPECT_EQ(models_cache_get("lumaconnect", out, 8, nullptr), 1);
    EXPECT_EQ(kivtest::read_file(home.at("models-cache/lumaconnect.json")).find("api_base"), std::string::npos);
}

TEST(ModelsCache, UnusableNamesAndFiles)
{
    ConfigHome home;
    ModelEntry e = entry("x", 0, -1, false);
    char path[2048];
    EXPECT_EQ(models_cache_write("../evil", "", &e, 1), -1);
    EXPECT_EQ(models_cache_path("a/b", path, sizeof path), -1);
    EXPECT_EQ(models_cache_path("", path, sizeof path), -1);
    // The 2048-byte buffer has room for this name, so the refusal comes from the length limit and
    // not from the caller's buffer.
    EXPECT_EQ(models_cache_path(std::string(1090, 'a').c_str(), path, sizeof path), -1);  // over 1100 bytes
    ASSERT_EQ(models_cache_path("deepseek", path, sizeof path), 0);
    EXPECT_EQ(std::string(path), home.at("models-cache/deepseek.json"));

    // Of the four elements one survives: an empty id, a numeric id and a bare string are dropped.
    // In "ok" the context of -1 becomes 0, and the vision of 1 stays unknown because it is a
    // number and not a JSON true or false.
    home.write("models-cache/deepseek.json", "{\"fetched_at\": \"soon\", \"models\": [{\"id\": \"\"}, {\"id\": 5},"
                                             " {\"id\": \"ok\", \"context\": -1, \"vision\": 1}, \"bare\"]}");
    home.write("models-cache/openai.json", "{not json");
    models_load();
    ModelEntry out[4];
    long age = 0;
    ASSERT_EQ(models_cache_get("deepseek", out, 4, &age), 1);
    EXPECT_STREQ(out[0].id, "ok");
    EXPECT_EQ(out[0].context, 0);
    EXPECT_EQ(out[0].vision, -1);
    EXPECT_GT(age, 1000000000L);   // fetched_at not a number counts as 0
    // A file that does not parse looks the same as no cache at all.
    EXPECT_EQ(models_cache_get("openai", out, 4, nullptr), -1);
}

TEST(ModelsCache, NoConfigFolder)
{
    ConfigHome home;
    // A relative XDG_CONFIG_HOME is not used, and with HOME unset there is no other place to look.
    // Paths and cache writes then fail with -1, but the built-in providers still load.
    home.set("XDG_CONFIG_HOME", "relative/dir");
    home.set("HOME", std::nullopt);
    models_load();
    ModelEntry e = entry("x", 0, -1, false);
    EXPECT_EQ(models_cache_write("openai", "", &e, 1), -1);
    char path[512];
    EXPECT_EQ(models_user_path(path, sizeof path), -1);
    EXPECT_EQ(provider_count(), 4);
}

} // namespace
