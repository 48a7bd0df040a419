/*
 * Fetches a provider's model names, keeps them in the model cache, stores API keys and moves a
 * running AgentConfig to another provider. Every fetch ends in provider_fetch_models, which
 * rewrites the cache on success and hands negative codes up unchanged. Of these, -2 means a
 * rejected key and stops both key paths before anything is stored or applied, while other fetch
 * failures still let the key be used. The functions that copy a key into a local buffer wipe that
 * buffer before they return.
 */
#include "engine/provider_setup.h"

#include "engine/agent.h"
#include "engine/credentials.h"
#include "foundation/fixed_text.h"
#include "engine/model_list.h"
#include "engine/settings.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string.h>

namespace {

// Same shape as the char (*names)[128] of the public functions, so a Name pointer passes as names
// without a cast.
typedef char Name[128];

void clear_err(char *err, size_t cap)
{
    if (err && cap)
        err[0] = 0;
}

Name *new_names()
{
    // 512 zeroed names of 128 bytes make 65536 bytes, which is why the list lives on the heap.
    // Null when memory runs out.
    return static_cast<Name *>(calloc(PROVIDER_LIST_MAX, sizeof(Name)));
}

// A fetch into a working list of its own; the names are freed by the caller.
int fetch_into(const char *provider, const char *api_base, const char *key, Name **names, char *err, size_t err_cap)
{
    *names = new_names();
    if (!*names) {
        ftext_printf(err, err_cap, "out of memory");
        // provider_switch tests for -3 to tell a list that was never allocated from a failed
        // request; *names is null then.
        return -3;
    }
    return provider_fetch_models(provider, api_base, key, *names, PROVIDER_LIST_MAX, err, err_cap);
}

} // namespace

int provider_fetch_models(const char *provider, const char *api_base, const char *key, char (*names)[128], int cap,
                          char *err, size_t err_cap)
{
    if (cap < 1 || !names) {
        ftext_printf(err, err_cap, "bad request");
        return -1;
    }
    ModelEntry *entries = static_cast<ModelEntry *>(calloc(static_cast<size_t>(cap), sizeof(ModelEntry)));
    if (!entries) {
        ftext_printf(err, err_cap, "out of memory");
        return -1;
    }
    // Negative results are returned as they are, because the callers tell -2 (key rejected) from
    // the rest.
    int n = llm_list_models(api_base, key, entries, cap, err, err_cap);
    if (n >= 0) {
        models_cache_write(provider, api_base, entries, n);
        for (int i = 0; i < n; i++)
            ftext_copy(names[i], 128, entries[i].id);
    }
    free(entries);
    return n;
}

int provider_cached_models(const char *provider, char (*names)[128], int cap, int *fresh)
{
    if (fresh)
        *fresh = 0;
    // A first call without a buffer only asks whether a cached list exists, so a missing one costs
    // no allocation.
    int total = models_cache_get(provider, nullptr, 0, nullptr);
    if (total < 0)
        return -1;
    // At least one entry is allocated, since calloc with a count of 0 may return null and would
    // then read as out of memory.
    int want = cap > 0 ? cap : 1;
    ModelEntry *entries = static_cast<ModelEntry *>(calloc(static_cast<size_t>(want), sizeof(ModelEntry)));
    if (!entries)
        return -1;
    long age = 0;
    int n = models_cache_get(provider, entries, cap > 0 ? cap : 0, &age);
    if (n < 0) {
        free(entries);
        return -1;
    }
    // With names null nothing is copied and the caller gets just the count and the freshness.
    for (int i = 0; names && i < n; i++)
        ftext_copy(names[i], 128, entries[i].id);
    free(entries);
    if (fresh)
        *fresh = age < PROVIDER_CACHE_FRESH_S ? 1 : 0;
    return n;
}

const char *provider_api_base(const AgentConfig *config, const char *provider)
{
    // The running configuration wins over the provider table for its own provider, so a base that
    // was changed there is kept. A provider that neither knows gives "".
    if (config && provider && strcmp(config->provider, provider) == 0)
        return config->api_base;
    const ProviderInfo *p = provider_find(provider);
    return p ? p->api_base : "";
}

int provider_model_choices(const AgentConfig *config, int refresh, ModelChoice *out, int cap, int *api_count,
                           char *err, size_t err_cap)
{
    if (api_count)
        *api_count = -1;
    if (!config)
        return 0;
    Name *api = new_names();
    if (!api) {
        ftext_printf(err, err_cap, "out of memory");
        return 0;
    }
    int fresh = 0;
    int n_api = provider_cached_models(config->provider, api, PROVIDER_LIST_MAX, &fresh);
    int count_api = n_api;
    // The network is asked when the cache is missing, empty or a day old, or when the caller
    // insists, and only if a key is set.
    if ((n_api <= 0 || !fresh || refresh) && config->api_key[0]) {
        Name *fetched = new_names();
        if (fetched) {
            int r = provider_fetch_models(config->provider, config->api_base, config->api_key, fetched,
                                          PROVIDER_LIST_MAX, err, err_cap);
            // The fetch result is reported even when it failed, while the cached names stay in
            // use. With 40 stale names and a result of -1, the list still opens with those 40,
            // *api_count is -1 and err keeps its text.
            count_api = r;
            if (r >= 0) {
                clear_err(err, err_cap);
                memcpy(api, fetched, sizeof(Name) * static_cast<size_t>(r));
                n_api = r;
            }
            free(fetched);
        } else {
            ftext_printf(err, err_cap, "out of memory");
        }
    }
    if (api_count)
        *api_count = count_api;
    // Without a usable list the count becomes 0, and the choices then consist of the known names
    // alone.
    if (n_api < 0)
        n_api = 0;

    int n = 0;
    for (int i = 0; i < n_api && n < cap; i++) {
        memset(&out[n], 0, sizeof out[n]);
        ftext_copy(out[n].name, sizeof out[n].name, api[i]);
        out[n].from_api = 1;
        n++;
    }
    Name known[32];
    int n_known = models_known_names(config->model, known, 32);
    for (int i = 0; i < n_known && n < cap; i++) {
        bool listed = false;
        // Compared with the whole fetched list, not with out, so a name appears once and keeps
        // from_api = 1.
        for (int j = 0; j < n_api && !listed; j++)
            listed = strcmp(api[j], known[i]) == 0;
        if (listed)
            continue;
        memset(&out[n], 0, sizeof out[n]);
        ftext_copy(out[n].name, sizeof out[n].name, known[i]);
        out[n].from_api = 0;
        n++;
    }
    free(api);
    // Details are looked up last, in one pass over both kinds of names.
    for (int i = 0; i < n; i++)
        models_info(config->provider, out[i].name, &out[i].info);
    return n;
}

int provider_verify_and_save_key(const char *provider, const char *api_base, const char *key, char (*names)[128],
                                 int cap, int *count, char *err, size_t err_cap)
{
    if (count)
        *count = 0;
    Name *own = nullptr;
    // A caller that wants only the check passes null; the key is then tested with a private list,
    // and cap is replaced to match it.
    if (!names) {
        own = new_names();
        if (!own) {
            ftext_printf(err, err_cap, "out of memory");
            return PROVIDER_FETCH_FAILED | PROVIDER_SAVE_FAILED;
        }
        names = own;
        cap = PROVIDER_LIST_MAX;
    }
    int n = provider_fetch_models(provider, api_base, key, names, cap, err, err_cap);
    free(own);
    if (count)
        *count = n;
    // Returns before cred_save, so a rejected key never replaces the stored one.
    if (n == -2)
        return PROVIDER_KEY_REJECTED;
    int rc = PROVIDER_OK;
    if (n < 0)
        rc |= PROVIDER_FETCH_FAILED;
    else
        clear_err(err, err_cap);
    // Saved even if the list could not be fetched. Both failures together give 1 | 2 = 3.
    if (cred_save(provider, key) != 0)
        rc |= PROVIDER_SAVE_FAILED;
    return rc;
}

int provider_apply(AgentConfig *config, const ProviderInfo *provider, const char *key)
{
    if (!config || !provider)
        return -1;
    char keybuf[512];
    // Copied first, so key may point into config->api_key without source and destination
    // overlapping below.
    ftext_copy(keybuf, sizeof keybuf, key ? key : "");
    ftext_copy(config->provider, sizeof config->provider, provider->name);
    ftext_copy(config->api_base, sizeof config->api_base, provider->api_base);
    // The configuration holds its base without trailing "/", as start-up leaves it.
    for (size_t n = strlen(config->api_base); n > 0 && config->api_base[n - 1] == '/'; n--)
        config->api_base[n - 1] = 0;
    Settings *s = static_cast<Settings *>(calloc(1, sizeof(Settings)));
    const char *remembered = nullptr;
    if (s && settings_load(s) == 0)
        remembered = settings_model_for(s, provider->name);
    // The copy comes before free(s), as remembered may point into the settings.
    ftext_copy(config->model, sizeof config->model, remembered ? remembered : provider->default_model);
    free(s);
    ftext_copy(config->api_key, sizeof config->api_key, keybuf);
    // explicit_bzero is not optimized away, as a memset of a buffer about to go out of scope could
    // be.
    explicit_bzero(keybuf, sizeof keybuf);
    return settings_remember_model(config);
}

int provider_switch(AgentConfig *config, const char *name, const char *key, char *err, size_t err_cap)
{
    // The table entry supplies name, base and default model below, and nothing in config changes
    // until it is found.
    const ProviderInfo *p = provider_find(name);
    if (!config || !p) {
        ftext_printf(err, err_cap, "unknown provider '%.64s'", name ? name : "");
        return PROVIDER_UNKNOWN;
    }
    char keybuf[512];
    int rc = PROVIDER_OK;
    if (key && *key) {
        ftext_copy(keybuf, sizeof keybuf, key);
        Name *names = nullptr;
        int n = fetch_into(p->name, p->api_base, keybuf, &names, err, err_cap);
        if (n == -2) {
            free(names);
            explicit_bzero(keybuf, sizeof keybuf);
            return PROVIDER_KEY_REJECTED;
        }
        // With no memory for the list the key goes into the running configuration, but cred_save
        // is skipped.
        if (n == -3) {
            provider_apply(config, p, keybuf);
            explicit_bzero(keybuf, sizeof keybuf);
            return PROVIDER_FETCH_FAILED | PROVIDER_SAVE_FAILED;
        }
        if (n < 0)
            rc |= PROVIDER_FETCH_FAILED;
        else
            clear_err(err, err_cap);
        if (cred_save(p->name, keybuf) != 0)
            rc |= PROVIDER_SAVE_FAILED;
        provider_apply(config, p, keybuf);
        // A provider with neither a remembered nor a default model takes the first fetched name.
        // It is remembered again because provider_apply ran while the model was still empty.
        if (!config->model[0] && n > 0) {
            ftext_copy(config->model, sizeof config->model, names[0]);
            settings_remember_model(config);
        }
        free(names);
        explicit_bzero(keybuf, sizeof keybuf);
        return rc;
    }

    // Without a key argument a stored one must be found. If there is none, config keeps its
    // current provider.
    if (cred_resolve_key(p->name, keybuf, sizeof keybuf, nullptr) != 0 || !keybuf[0]) {
        explicit_bzero(keybuf, sizeof keybuf);
        ftext_printf(err, err_cap, "%s needs an API key", p->name);
        return PROVIDER_NO_KEY;
    }
    provider_apply(config, p, keybuf);
    explicit_bzero(keybuf, sizeof keybuf);
    if (config->model[0])
        return PROVIDER_OK;

    Name first[1];
    // Cached names of any age will do here, and they spare a request.
    if (provider_cached_models(p->name, first, 1, nullptr) > 0) {
        ftext_copy(config->model, sizeof config->model, first[0]);
    } else {
        Name *names = nullptr;
        // Errors of this fetch go to a local buffer: the switch has already succeeded, and a
        // failure just leaves the model empty.
        char quiet[256];
        int n = fetch_into(p->name, config->api_base, config->api_key, &names, quiet, sizeof quiet);
        if (n > 0)
            ftext_copy(config->model, sizeof config->model, names[0]);
        free(names);
    }
    if (config->model[0])
        settings_remember_model(config);
    return PROVIDER_OK;
}

int provider_set_key(AgentConfig *config, const char *key, char *err, size_t err_cap)
{
    if (!key || !*key) {
        ftext_printf(err, err_cap, "empty key");
        return PROVIDER_NO_KEY;
    }
    if (!config)
        return PROVIDER_UNKNOWN;
    char keybuf[512];
    ftext_copy(keybuf, sizeof keybuf, key);
    int rc = provider_verify_and_save_key(config->provider, config->api_base, keybuf, nullptr, 0, nullptr, err,
                                          err_cap);
    // Any result but a rejection puts the key to work, including a failed fetch or save.
    if (rc != PROVIDER_KEY_REJECTED)
        ftext_copy(config->api_key, sizeof config->api_key, keybuf);
    explicit_bzero(keybuf, sizeof keybuf);
    return rc;
}
