// The provider and model registry: built-in providers and model rules, the
// user's models.json over them, and per provider a cache of its own model
// list. Loaded once, lazily, from any thread; every operation takes the
// registry mutex.
#pragma once
#include <cstddef>
#include <cstdint>

enum CacheKind : int32_t {
    CACHE_KIND_NONE = 0,
    CACHE_KIND_OPENAI = 1,
    CACHE_KIND_ANTHROPIC = 2,
};

constexpr int MODELS_MAX_PROVIDERS = 32;
constexpr int MODELS_PROVIDER_MODELS = 16;
constexpr int MODELS_MAX_RULES = 256;
constexpr int MODELS_NAME_CAP = 128;       // a model name buffer
constexpr int MODELS_LOAD_ERROR_CAP = 1400;

// One provider; handed out by reference, valid for the whole process.
struct ProviderInfo {
    char name[64];
    char api_base[256];
    char default_model[128];
    char key_env[64];
    uint32_t reasoning_passback;
    uint32_t prefix_completion;
    char effort_mode[16];              // "passthrough", "openai" or empty
    char models[MODELS_PROVIDER_MODELS][128];
    int32_t model_count;
    char source[16];                   // "built-in" or "user"
};

// A price per 1,000,000 tokens.
struct ModelPrice {
    char currency[8];
    double miss;    // prompt tokens not cached
    double hit;     // cached prompt tokens
    double write;   // prompt tokens written to the cache
    double out;     // completion tokens
    int32_t offpeak_half;
};

// Which attributes a rule sets.
enum ModelRuleSet : uint32_t {
    MODEL_SET_CONTEXT = 1,
    MODEL_SET_VISION = 2,
    MODEL_SET_CACHE = 4,
    MODEL_SET_REASONING = 8,
    MODEL_SET_PRICE = 16,
};

struct ModelRule {
    char pattern[128];      // lower case
    int32_t literal_count;  // pattern characters that are not "*"
    uint32_t set_flags;     // ModelRuleSet bits
    int32_t context;
    int32_t vision;
    int32_t cache_kind;
    int32_t reasoning;
    ModelPrice price;
};

struct ModelInfo {
    int32_t context;        // tokens
    int32_t vision;         // -1 unknown, 0 no, 1 yes
    int32_t cache_kind;     // CacheKind
    int32_t reasoning;
    int32_t has_price;
    ModelPrice price;
    char source[48];        // "env", "user", "api", "built-in", "default" joined by "+"
};

struct ModelCaps {
    int32_t cache_kind;
    int32_t reasoning_passback;
    int32_t prefix_completion;
    int32_t vision;         // -1 unknown
};

// One model of a provider's list, from GET /models or the models cache.
struct ModelEntry {
    char id[128];
    int32_t context;        // 0 unknown
    int32_t vision;         // -1 unknown
    int32_t has_price;
    double miss, hit, write, out;   // per 1,000,000 tokens
};

// Resets the registry and loads the built-in text, <config>/models.json and
// every provider's cache file.
void models_load(void);
// The error text of the last load, "" when none.
const char *models_load_error(void);

const ProviderInfo *provider_find(const char *name);
const ProviderInfo *provider_default(void);
int provider_count(void);
const ProviderInfo *provider_at(int index);
const char *provider_source(const ProviderInfo *p);
int provider_model_names(const ProviderInfo *p, char (*names)[128], int cap);
// KIV_MODELS, else every provider's list; then the current model. Duplicates skipped.
int models_known_names(const char *current, char (*names)[128], int cap);

void models_info(const char *provider, const char *model, ModelInfo *out);
// "197K · text only", "1M · vision", "128K".
void models_info_text(const ModelInfo *info, char *out, size_t cap);
int models_context_tokens(const char *model);
int models_price(const char *model, ModelPrice *out);
void models_caps(const char *provider, const char *api_base, const char *model, ModelCaps *out);

// The models cache of one provider: "<config>/models-cache/<provider>.json".
int models_cache_write(const char *provider, const char *api_base, const ModelEntry *entries, int count);
int models_cache_get(const char *provider, ModelEntry *out, int cap, long *age_seconds);
int models_cache_path(const char *provider, char *out, size_t cap);
int models_user_path(char *out, size_t cap);

// Helpers shared with the model-list request and the tests.
char *models_read_file(const char *path);
struct cJSON;
int models_parse_price(const cJSON *obj, ModelPrice *out);
int models_pattern_match(const char *pattern, const char *name);
void models_apply_rules(const ModelRule *rules, int count, const char *full_name, const char *short_name,
                        uint32_t *set_flags, ModelInfo *out, const char *label);
