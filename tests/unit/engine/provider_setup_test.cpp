/*
 * Checks how a provider is chosen, how its key is verified and stored, and which models are
 * offered for it. Calls go to a local model server or to an address where the connection fails, so
 * each outcome of a key check can be produced at will. A successful switch changes the
 * configuration and the settings, and saves a key that was passed in, while a rejected key leaves
 * all of them as they were. The number of requests the server has seen tells whether a model list
 * was fetched or came from the cache.
 */
#include "engine/provider_setup.h"

#include "config_home.h"
#include "engine/agent.h"
#include "engine/credentials.h"
#include "engine/settings.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using kivtest::ModelServer;

// A registry whose lumaconnect and openai point at the local server; the
// server takes "sk-good" and rejects "sk-bad".
struct SetupHome : ConfigHome {
    // The server has to be a member set up before the constructor body, which writes its address
    // into models.json.
    ModelServer srv;
    // The route for "Bearer sk-bad" answers 401 and stands before the general one, which has no
    // auth condition and returns the model list.
    explicit SetupHome(const std::string &models_json = R"([{"id": "luma-large"}, {"id": "luma-small"}])")
        : srv(R"({"routes": [{"suffix": "/models", "auth": "Bearer sk-bad", "responses": [{"status": 401}]},
                             {"suffix": "/models", "responses": [{"json": {"data": )" +
              models_json + "}}]}]}")
    {
        write("models.json", R"({"providers": {"lumaconnect": {"api_base": ")" + srv.url("/luma/v1") +
                                 R"("}, "openai": {"api_base": ")" + srv.url("/oa/v1") + R"("}}})");
        // Loads the registry after the file is written, so that the two providers get the local
        // addresses.
        models_load();
    }
    // Tests compare this before and after a call to tell a fetch from a cached answer.
    size_t requests() const { return srv.requests().size(); }
};

// Builds a configuration in memory alone: nothing is saved, so a key given here is not found by
// saved_key.
AgentConfig config_on(const char *provider, const char *base, const char *key, const char *model = "")
{
    AgentConfig c{};
    snprintf(c.provider, sizeof c.provider, "%s", provider);
    snprintf(c.api_base, sizeof c.api_base, "%s", base);
    snprintf(c.api_key, sizeof c.api_key, "%s", key);
    snprintf(c.model, sizeof c.model, "%s", model);
    snprintf(c.effort, sizeof c.effort, "medium");
    return c;
}

std::string saved_key(const char *provider)
{
    char key[128];
    return cred_lookup(provider, key, sizeof key) == 0 ? key : "<none>";
}

TEST(ProviderSetup, SwitchToProviderWithoutDefaultModelTakesTheFirstListed)
{
    SetupHome home;
    AgentConfig c = config_on("deepseek", "https://api.deepseek.com/v1", "sk-ds", "deepseek-flash");
    // Filled beforehand to show that success clears an old message.
    char err[256] = "stale";
    // The server accepts this key, so it is saved. The provider has no default model, and the
    // first name of the fetched list is taken.
    EXPECT_EQ(provider_switch(&c, "lumaconnect", "sk-good", err, sizeof err), 0);
    EXPECT_STREQ(err, "");
    EXPECT_STREQ(c.provider, "lumaconnect");
    EXPECT_EQ(std::string(c.api_base), home.srv.url("/luma/v1"));
    EXPECT_STREQ(c.api_key, "sk-good");
    EXPECT_STREQ(c.model, "luma-large");
    EXPECT_EQ(saved_key("lumaconnect"), "sk-good");
    Settings s;
    ASSERT_EQ(settings_load(&s), 0);
    EXPECT_STREQ(s.provider, "lumaconnect");
    EXPECT_STREQ(settings_model_for(&s, "lumaconnect"), "luma-large");
    char names[4][128];
    int fresh = 0;
    // The check of the key also filled the cache, which now holds both names and counts as fresh.
    EXPECT_EQ(provider_cached_models("lumaconnect", names, 4, &fresh), 2);
    EXPECT_EQ(fresh, 1);

    // Back again without a key: the saved one and the remembered model are used.
    c = config_on("openai", "x", "");
    EXPECT_EQ(provider_switch(&c, "lumaconnect", nullptr, err, sizeof err), 0);
    EXPECT_STREQ(c.api_key, "sk-good");
    EXPECT_STREQ(c.model, "luma-large");
}

TEST(ProviderSetup, RejectedKeyChangesNothing)
{
    SetupHome home;
    ASSERT_EQ(cred_save("lumaconnect", "sk-old"), 0);
    AgentConfig c = config_on("deepseek", "https://api.deepseek.com/v1", "sk-ds", "deepseek-flash");
    // A copy of the whole configuration, so that the comparison covers fields the test doesn't
    // name.
    AgentConfig before = c;
    char err[256];
    // A rejected key gives -2 and stops the switch before anything is stored, so the older saved
    // key survives and no settings file is made.
    EXPECT_EQ(provider_switch(&c, "lumaconnect", "sk-bad", err, sizeof err), -2);
    EXPECT_STREQ(err, "HTTP 401: the API key was rejected");
    EXPECT_EQ(memcmp(&c, &before, sizeof c), 0);
    EXPECT_EQ(saved_key("lumaconnect"), "sk-old");
    EXPECT_FALSE(kivtest::file_exists(home.at("settings.json")));

    AgentConfig on_luma = config_on("lumaconnect", home.srv.url("/luma/v1").c_str(), "sk-old", "m");
    EXPECT_EQ(provider_set_key(&on_luma, "sk-bad", err, sizeof err), -2);
    EXPECT_STREQ(on_luma.api_key, "sk-old");
    EXPECT_EQ(saved_key("lumaconnect"), "sk-old");
}

TEST(ProviderSetup, SwitchErrors)
{
    SetupHome home;
    AgentConfig c = config_on("deepseek", "b", "", "m");
    char err[256];
    EXPECT_EQ(provider_switch(&c, "nosuch", nullptr, err, sizeof err), -1);
    EXPECT_STREQ(err, "unknown provider 'nosuch'");
    EXPECT_EQ(provider_switch(&c, nullptr, nullptr, err, sizeof err), -1);
    // The provider is known, but there is no key in the call, the saved credentials or the
    // environment. That gives -10, while an unknown or null provider gives -1.
    EXPECT_EQ(provider_switch(&c, "lumaconnect", nullptr, err, sizeof err), -10);
    EXPECT_STREQ(err, "lumaconnect needs an API key");
    EXPECT_STREQ(c.provider, "deepseek");

    // The provider's key variable counts; the first cached model is taken.
    home.set("LUMACONNECT_API_KEY", "sk-env");
    ModelEntry e{};
    strcpy(e.id, "cached-one");
    e.vision = -1;
    ASSERT_EQ(models_cache_write("lumaconnect", "", &e, 1), 0);
    EXPECT_EQ(provider_switch(&c, "lumaconnect", nullptr, err, sizeof err), 0);
    EXPECT_STREQ(c.api_key, "sk-env");
    EXPECT_STREQ(c.model, "cached-one");
    // The key came from the environment and the model from the cache, so there was nothing to ask
    // the server for.
    EXPECT_EQ(home.requests(), 0u);
    EXPECT_EQ(saved_key("lumaconnect"), "<none>");   // a key from the environment is not saved
}

TEST(ProviderSetup, SwitchWithoutCacheFetchesForTheModel)
{
    SetupHome home;
    home.set("LUMACONNECT_API_KEY", "sk-env");
    AgentConfig c = config_on("deepseek", "b", "", "m");
    char err[256];
    EXPECT_EQ(provider_switch(&c, "lumaconnect", nullptr, err, sizeof err), 0);
    EXPECT_STREQ(c.model, "luma-large");
    // With no cache and no default model, one request is made to find a model name.
    EXPECT_EQ(home.requests(), 1u);
}

TEST(ProviderSetup, OfflineKeyIsStoredWithBitOne)
{
    SetupHome home;
    // Nothing is expected to listen on port 1, so the connection fails. That is not a rejection:
    // the key is stored unverified and the result is 1, whereas a 401 gives -2 and stores nothing.
    AgentConfig c = config_on("lumaconnect", "http://127.0.0.1:1/v1", "", "m");
    char err[256];
    EXPECT_EQ(provider_set_key(&c, "sk-off", err, sizeof err), 1);
    EXPECT_EQ(std::string(err).rfind("curl: ", 0), 0u) << err;
    EXPECT_STREQ(c.api_key, "sk-off");
    EXPECT_EQ(saved_key("lumaconnect"), "sk-off");
    EXPECT_EQ(provider_set_key(&c, "", err, sizeof err), -10);
    EXPECT_STREQ(err, "empty key");

    // A switch while offline stores the key, applies the provider and reports bit 1.
    home.write("models.json", R"({"providers": {"openai": {"api_base": "http://127.0.0.1:1/v1"}}})");
    models_load();
    EXPECT_EQ(provider_switch(&c, "openai", "sk-oa", err, sizeof err), 1);
    EXPECT_STREQ(c.provider, "openai");
    // No list can be fetched here, so the model has to be known without the server.
    EXPECT_STREQ(c.model, "gpt-4.1-mini");
    EXPECT_EQ(saved_key("openai"), "sk-oa");
}

TEST(ProviderSetup, VerifyAndSave)
{
    SetupHome home;
    char names[8][128];
    // Starts at a value that no outcome below produces, to show that the call sets it.
    int count = -5;
    char err[256] = "stale";
    std::string base = home.srv.url("/luma/v1");
    EXPECT_EQ(provider_verify_and_save_key("lumaconnect", base.c_str(), "sk-good", names, 8, &count, err, sizeof err),
              0);
    EXPECT_EQ(count, 2);
    EXPECT_STREQ(names[1], "luma-small");
    EXPECT_STREQ(err, "");
    // The names array may be null if its size is 0. On rejection count carries the same -2 as the
    // result, and the key saved before stays.
    EXPECT_EQ(provider_verify_and_save_key("lumaconnect", base.c_str(), "sk-bad", nullptr, 0, &count, err, sizeof err),
              -2);
    EXPECT_EQ(count, -2);
    EXPECT_EQ(saved_key("lumaconnect"), "sk-good");
    // Saving fails when the configuration folder cannot be made.
    home.set("XDG_CONFIG_HOME", home.tmp.write("plainfile", "x"));
    EXPECT_EQ(provider_verify_and_save_key("lumaconnect", base.c_str(), "sk-good", nullptr, 0, &count, err, sizeof err),
              2);
}

TEST(ProviderSetup, ModelChoices)
{
    SetupHome home;
    AgentConfig c = config_on("lumaconnect", home.srv.url("/luma/v1").c_str(), "sk-good", "my-model");
    ModelChoice ch[16];
    int api = 0;
    char err[256];
    // Nine entries: two listed names at 0 and 1, six known ones at 2 to 7, and the current model
    // at 8, as it is in neither group.
    int n = provider_model_choices(&c, 0, ch, 16, &api, err, sizeof err);
    EXPECT_EQ(api, 2);
    EXPECT_EQ(home.requests(), 1u);   // no cache yet: fetched
    ASSERT_EQ(n, 2 + 7);              // the listed names, then the known ones and the current model
    EXPECT_STREQ(ch[0].name, "luma-large");
    EXPECT_EQ(ch[0].from_api, 1);
    EXPECT_STREQ(ch[2].name, "MiniMax-M2.7");
    EXPECT_EQ(ch[2].from_api, 0);
    EXPECT_EQ(ch[2].info.context, 196608);
    EXPECT_STREQ(ch[8].name, "my-model");

    // A fresh cache is used as it is; the refresh flag fetches again.
    n = provider_model_choices(&c, 0, ch, 16, &api, err, sizeof err);
    EXPECT_EQ(api, 2);
    EXPECT_EQ(home.requests(), 1u);
    // The output has room for three, so n stops there, while api still reports the two names from
    // the server.
    n = provider_model_choices(&c, 1, ch, 3, &api, err, sizeof err);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(home.requests(), 2u);

    // No key: no request, the cached names still come first.
    c.api_key[0] = 0;
    // The refresh flag is set, but without a key it has no effect and the request count stays at
    // 2.
    n = provider_model_choices(&c, 1, ch, 16, &api, err, sizeof err);
    EXPECT_EQ(api, 2);
    EXPECT_EQ(home.requests(), 2u);

    // A listed name that is also known appears once, from the API.
    AgentConfig d = config_on("openai", home.srv.url("/oa/v1").c_str(), "", "gpt-4o");
    ModelEntry e{};
    strcpy(e.id, "gpt-4o");
    e.vision = -1;
    ASSERT_EQ(models_cache_write("openai", "", &e, 1), 0);
    n = provider_model_choices(&d, 0, ch, 16, &api, err, sizeof err);
    // The cached name is also a known one and the current model, yet it takes one place: itself
    // and the five other known names make six.
    ASSERT_EQ(n, 6);
    EXPECT_STREQ(ch[0].name, "gpt-4o");
    EXPECT_EQ(ch[0].from_api, 1);
    for (int i = 1; i < n; i++)
        EXPECT_STRNE(ch[i].name, "gpt-4o");

    // This provider has no cached list and no key, so api is -1. The six known names are still
    // offered, and the empty model name adds no entry.
    AgentConfig none = config_on("deepseek", "b", "", "");
    n = provider_model_choices(&none, 0, ch, 16, &api, err, sizeof err);
    EXPECT_EQ(api, -1);
    EXPECT_EQ(n, 6);
}

// Requests append "/chat/completions" to the configuration's API base, so a
// provider whose base ends in "/" is applied without it, as at start-up.
TEST(ProviderSetup, ApplyTakesTheBaseWithoutTrailingSlashes)
{
    ConfigHome home;
    home.write("models.json", R"({"providers": {"proxy": {"api_base": "http://proxy.example/v1//",
                                                          "default_model": "p1"}}})");
    models_load();
    // The model is empty, so the provider's default p1 is filled in.
    AgentConfig c = config_on("openai", "https://api.openai.com/v1", "sk-old");
    ASSERT_EQ(provider_apply(&c, provider_find("proxy"), "sk-new"), 0);
    EXPECT_STREQ(c.provider, "proxy");
    EXPECT_STREQ(c.api_base, "http://proxy.example/v1");
    EXPECT_STREQ(c.model, "p1");
    EXPECT_STREQ(c.api_key, "sk-new");
}

TEST(ProviderSetup, ApiBaseOfAProvider)
{
    SetupHome home;
    // For the provider in use, the base in the configuration wins over the registry. Another
    // provider's base comes from the registry, and an unknown name gives an empty string, not
    // null.
    AgentConfig c = config_on("openai", "https://mine/v1", "");
    EXPECT_STREQ(provider_api_base(&c, "openai"), "https://mine/v1");
    EXPECT_EQ(std::string(provider_api_base(&c, "lumaconnect")), home.srv.url("/luma/v1"));
    EXPECT_STREQ(provider_api_base(&c, "nosuch"), "");
}

} // namespace
