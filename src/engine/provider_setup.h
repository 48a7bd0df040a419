// Setting up a provider: its model list and cache, model choices for the
// pickers, checking and storing an API key, switching the running
// configuration to another provider.
#pragma once
#include "engine/models.h"

#include <cstddef>
#include <cstdint>

struct AgentConfig;

constexpr int PROVIDER_LIST_MAX = 512;            // names in a working list
constexpr long PROVIDER_CACHE_FRESH_S = 86400;

// Result codes of the key operations.
enum ProviderSetupResult : int {
    PROVIDER_OK = 0,
    PROVIDER_FETCH_FAILED = 1,    // bit: the model list could not be fetched (the key is stored anyway)
    PROVIDER_SAVE_FAILED = 2,     // bit: the key could not be saved (3: also when memory ran out)
    PROVIDER_UNKNOWN = -1,
    PROVIDER_KEY_REJECTED = -2,   // 401 or 403: nothing stored
    PROVIDER_NO_KEY = -10,
};

struct ModelChoice {
    char name[128];
    int32_t from_api;   // 1 when the provider's list holds it
    ModelInfo info;
};

// llm_list_models' result; on success the cache is rewritten and the ids copied.
int provider_fetch_models(const char *provider, const char *api_base, const char *key, char (*names)[128], int cap,
                          char *err, size_t err_cap);
// The cached names (any age), -1 when there are none; *fresh = 1 under a day old.
int provider_cached_models(const char *provider, char (*names)[128], int cap, int *fresh);
const char *provider_api_base(const AgentConfig *config, const char *provider);
int provider_model_choices(const AgentConfig *config, int refresh, ModelChoice *out, int cap, int *api_count,
                           char *err, size_t err_cap);
int provider_verify_and_save_key(const char *provider, const char *api_base, const char *key, char (*names)[128],
                                 int cap, int *count, char *err, size_t err_cap);
// Sets provider, API base, model (remembered, else the default) and key, then
// remembers provider, effort and model; settings_remember_model's result.
int provider_apply(AgentConfig *config, const ProviderInfo *provider, const char *key);
int provider_switch(AgentConfig *config, const char *name, const char *key, char *err, size_t err_cap);
int provider_set_key(AgentConfig *config, const char *key, char *err, size_t err_cap);
