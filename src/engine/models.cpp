/*
 * Answers what is known about providers and models: context size, vision, reasoning, cache kind
 * and price. One registry holds built-in data, the user's models.json and the cached model lists
 * of the providers; it loads on first use and is guarded by one mutex. Functions ending in
 * _locked, and the merge helpers, expect that mutex to be held, while public functions take it
 * through locked(). models_info joins the sources in order of rank: environment, user rules,
 * cached list, built-in rules, default. A bit set records which properties are settled, so a lower
 * source only fills gaps.
 */
#include "engine/models.h"

#include "engine/config_file.h"
#include "foundation/fixed_text.h"
#include "foundation/embedded.h"
#include "foundation/paths.h"
#include "foundation/sandbox.h"
#include "tools/json.h"

#include <cjson/cJSON.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

namespace {

constexpr size_t MODELS_FILE_MAX = 8u * 1024 * 1024;
// The largest cache path buffer. cache_path_for applies it whatever the caller's buffer, so a path
// reported to a caller is also one that loading and writing accept.
constexpr size_t CACHE_PATH_CAP = 1100;

// One model from a provider's cache file. The provider name and the file's fetch time are repeated
// in each record, because the models of all providers share one vector.
struct CachedModel {
    char provider[64];
    int32_t fetched_at;
    ModelEntry entry;
};

// The mutex guards all the other fields. The arrays have fixed places, so the pointers handed out
// by provider_find and its neighbours keep pointing at a slot, but a reload rewrites the slots in
// place.
struct Registry {
    std::mutex mu;
    bool loaded = false;
    ProviderInfo providers[MODELS_MAX_PROVIDERS];
    int provider_count = 0;
    ModelRule builtin_rules[MODELS_MAX_RULES];
    int builtin_count = 0;
    ModelRule user_rules[MODELS_MAX_RULES];
    int user_count = 0;
    std::vector<CachedModel> cache;
    char load_error[MODELS_LOAD_ERROR_CAP];
};

Registry &reg()
{
    static Registry r;
    return r;
}

// Accepts letters, digits, ".", "_" and "-". Without a slash, the name cannot lead out of the
// cache folder when it becomes part of a path.
bool name_is_file_safe(const char *name)
{
    if (!name || !*name)
        return false;
    for (const char *p = name; *p; p++) {
        // isalnum is defined only for unsigned char values and EOF, so a byte above 127 must not
        // reach it as a negative char.
        unsigned char c = static_cast<unsigned char>(*p);
        if (!isalnum(c) && c != '.' && c != '_' && c != '-')
            return false;
    }
    // "." and ".." are no file names of their own.
    return strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// Adds a label to a list joined by "+", once: "env", then "user", then "env" again gives
// "env+user". Whole labels are compared, so one that is part of another still counts as new. The
// list must start as a valid string, empty at first.
void add_source(char *source, size_t cap, const char *label)
{
    size_t llen = strlen(label);
    const char *p = source;
    while (*p) {
        const char *end = strchr(p, '+');
        size_t n = end ? static_cast<size_t>(end - p) : strlen(p);
        if (n == llen && memcmp(p, label, n) == 0)
            return;
        if (!end)
            break;
        p = end + 1;
    }
    size_t len = strlen(source);
    // Counts the separator and the terminator: adding "user" to "env" needs 3 + 1 + 4 + 1 = 9
    // bytes. A label that does not fit is left out whole.
    if (len + (len ? 1 : 0) + llen + 1 > cap)
        return;
    if (len)
        source[len++] = '+';
    memcpy(source + len, label, llen + 1);
}

// The caller must hold the lock. Names are compared with case, and NULL or "" finds nothing.
ProviderInfo *find_locked(const char *name)
{
    if (!name || !*name)
        return nullptr;
    Registry &r = reg();
    for (int i = 0; i < r.provider_count; i++)
        if (strcmp(r.providers[i].name, name) == 0)
            return &r.providers[i];
    return nullptr;
}

// A number above 0 as the context of a rule; anything else leaves it unset.
bool json_positive_int(const cJSON *j, int32_t *out)
{
    // Written as a negated comparison so that NaN is refused too.
    if (!cJSON_IsNumber(j) || !(j->valuedouble > 0))
        return false;
    double v = j->valuedouble;
    *out = v >= 2147483647.0 ? 2147483647 : static_cast<int32_t>(v);
    // A fraction below 1 truncates to 0 and counts as unset.
    return *out > 0;
}

// Runs first for the built-in data and then for the user's file. A known name keeps its slot and
// changes only in the members given, so a user can override one field; a new name takes the next
// slot. Slot order matters, because provider_default falls back to the first.
void merge_providers(const cJSON *providers, int user)
{
    Registry &r = reg();
    const cJSON *item;
    cJSON_ArrayForEach(item, providers)
    {
        if (!cJSON_IsObject(item) || !item->string || !*item->string)
            continue;
        // A name must fit the configuration's provider field, else it could
        // never be chosen. A name unusable as a file name is still a
        // provider; it only has no models cache (cache_path_for refuses it).
        if (strlen(item->string) >= 32)
            continue;
        ProviderInfo *p = find_locked(item->string);
        if (!p) {
            if (r.provider_count >= MODELS_MAX_PROVIDERS)
                continue;
            p = &r.providers[r.provider_count++];
            memset(p, 0, sizeof *p);
            ftext_copy(p->name, sizeof p->name, item->string);
        }
        const cJSON *v;
        if (cJSON_IsString(v = cJSON_GetObjectItemCaseSensitive(item, "api_base")))
            ftext_copy(p->api_base, sizeof p->api_base, v->valuestring);
        if (cJSON_IsString(v = cJSON_GetObjectItemCaseSensitive(item, "key_env"))) {
            ftext_copy(p->key_env, sizeof p->key_env, v->valuestring);
            // Every variable name read here is passed on, including a built-in one that the user's
            // file later replaces; nothing here withdraws it.
            sandbox_hide_env(p->key_env);
        }
        if (cJSON_IsString(v = cJSON_GetObjectItemCaseSensitive(item, "default_model")))
            ftext_copy(p->default_model, sizeof p->default_model, v->valuestring);
        if (cJSON_IsString(v = cJSON_GetObjectItemCaseSensitive(item, "effort")))
            ftext_copy(p->effort_mode, sizeof p->effort_mode, v->valuestring);
        if (cJSON_IsBool(v = cJSON_GetObjectItemCaseSensitive(item, "reasoning_passback")))
            p->reasoning_passback = cJSON_IsTrue(v) ? 1 : 0;
        if (cJSON_IsBool(v = cJSON_GetObjectItemCaseSensitive(item, "prefix_completion")))
            p->prefix_completion = cJSON_IsTrue(v) ? 1 : 0;
        if (cJSON_IsArray(v = cJSON_GetObjectItemCaseSensitive(item, "models"))) {
            // A model list replaces the earlier one instead of adding to it, and an empty array
            // clears it.
            p->model_count = 0;
            memset(p->models, 0, sizeof p->models);
            const cJSON *m;
            cJSON_ArrayForEach(m, v)
            {
                if (p->model_count >= MODELS_PROVIDER_MODELS)
                    break;
                if (cJSON_IsString(m) && m->valuestring[0])
                    ftext_copy(p->models[p->model_count++], 128, m->valuestring);
            }
        }
        // Naming a provider in the user's file is enough to mark it "user", even if only one field
        // was changed.
        ftext_copy(p->source, sizeof p->source, user ? "user" : "built-in");
    }
}

// Appends rules in file order to the list of their origin. The two lists stay apart because
// models_info ranks the cached model list between them.
void merge_rules(const cJSON *models, int user)
{
    Registry &r = reg();
    ModelRule *list = user ? r.user_rules : r.builtin_rules;
    int &count = user ? r.user_count : r.builtin_count;
    const cJSON *item;
    cJSON_ArrayForEach(item, models)
    {
        if (count >= MODELS_MAX_RULES)
            break;
        if (!cJSON_IsObject(item))
            continue;
        const cJSON *match = cJSON_GetObjectItemCaseSensitive(item, "match");
        if (!cJSON_IsString(match) || !match->valuestring[0])
            continue;
        ModelRule rule;
        memset(&rule, 0, sizeof rule);
        ftext_copy(rule.pattern, sizeof rule.pattern, match->valuestring);
        // Patterns are lowered because models_info matches them against lowered names.
        // literal_count ranks rules by how specific they are: "gpt-4*" counts 5, the star not
        // included.
        for (char *c = rule.pattern; *c; c++) {
            *c = static_cast<char>(tolower(static_cast<unsigned char>(*c)));
            if (*c != '*')
                rule.literal_count++;
        }
        const cJSON *v;
        // Each property has its own bit, so a rule can give some of them and stay silent on the
        // rest. The bit also tells a stated "false" from nothing said.
        if (json_positive_int(cJSON_GetObjectItemCaseSensitive(item, "context"), &rule.context))
            rule.set_flags |= MODEL_SET_CONTEXT;
        if (cJSON_IsBool(v = cJSON_GetObjectItemCaseSensitive(item, "vision"))) {
            rule.vision = cJSON_IsTrue(v) ? 1 : 0;
            rule.set_flags |= MODEL_SET_VISION;
        }
        if (cJSON_IsBool(v = cJSON_GetObjectItemCaseSensitive(item, "reasoning"))) {
            rule.reasoning = cJSON_IsTrue(v) ? 1 : 0;
            rule.set_flags |= MODEL_SET_REASONING;
        }
        if (cJSON_IsString(v = cJSON_GetObjectItemCaseSensitive(item, "cache"))) {
            // An unrecognised cache name still sets the bit with kind "none", so it settles the
            // property and keeps built-in rules from supplying another kind.
            rule.cache_kind = strcmp(v->valuestring, "openai") == 0      ? CACHE_KIND_OPENAI
                              : strcmp(v->valuestring, "anthropic") == 0 ? CACHE_KIND_ANTHROPIC
                                                                         : CACHE_KIND_NONE;
            rule.set_flags |= MODEL_SET_CACHE;
        }
        if (models_parse_price(cJSON_GetObjectItemCaseSensitive(item, "price"), &rule.price) == 0)
            rule.set_flags |= MODEL_SET_PRICE;
        list[count++] = rule;
    }
}

// Fails before anything is merged, so unusable text leaves the registry as it was. Members of an
// unexpected type are passed over without an error.
int parse_json_locked(const char *text, int user, char *err, size_t err_cap)
{
    JsonPtr root(text ? cJSON_Parse(text) : nullptr);
    if (!root || !cJSON_IsObject(root.get())) {
        if (err && err_cap)
            snprintf(err, err_cap, "not a JSON object");
        return -1;
    }
    const cJSON *providers = cJSON_GetObjectItemCaseSensitive(root.get(), "providers");
    if (cJSON_IsObject(providers))
        merge_providers(providers, user);
    const cJSON *models = cJSON_GetObjectItemCaseSensitive(root.get(), "models");
    if (cJSON_IsArray(models))
        merge_rules(models, user);
    return 0;
}

int cache_path_for(const char *provider, char *out, size_t cap)
{
    if (!name_is_file_safe(provider) || !out)
        return -1;
    char dir[4096];
    if (plat_config_dir(dir, sizeof dir) != 0)
        return -1;
    // Applies the shared limit; a path that would be cut short is refused, as it would name
    // another file.
    if (cap > CACHE_PATH_CAP)
        cap = CACHE_PATH_CAP;
    int n = snprintf(out, cap, "%s/models-cache/%s.json", dir, provider);
    return (n < 0 || static_cast<size_t>(n) >= cap) ? -1 : 0;
}

// Moves the entries to keep towards the front in their present order, then cuts off the tail.
void drop_cached_locked(const char *provider)
{
    auto &c = reg().cache;
    size_t w = 0;
    for (size_t i = 0; i < c.size(); i++)
        if (strcmp(c[i].provider, provider) != 0)
            c[w++] = c[i];
    c.resize(w);
}

void cache_load_locked(const char *provider)
{
    if (!provider || !*provider)
        return;
    // Old entries go before the file is read, so a missing or broken file leaves the provider with
    // no cached models instead of outdated ones.
    drop_cached_locked(provider);
    char path[CACHE_PATH_CAP];
    if (cache_path_for(provider, path, sizeof path) != 0)
        return;
    char *text = models_read_file(path);
    if (!text)
        return;
    JsonPtr root(cJSON_Parse(text));
    free(text);
    if (!root || !cJSON_IsObject(root.get()))
        return;
    int32_t fetched_at = 0;
    const cJSON *fa = cJSON_GetObjectItemCaseSensitive(root.get(), "fetched_at");
    if (cJSON_IsNumber(fa))
        fetched_at = static_cast<int32_t>(fa->valuedouble);
    const cJSON *models = cJSON_GetObjectItemCaseSensitive(root.get(), "models");
    if (!cJSON_IsArray(models))
        return;
    const cJSON *m;
    cJSON_ArrayForEach(m, models)
    {
        const cJSON *id = cJSON_GetObjectItemCaseSensitive(m, "id");
        if (!cJSON_IsString(id) || !id->valuestring[0])
            continue;
        CachedModel cm;
        memset(&cm, 0, sizeof cm);
        ftext_copy(cm.provider, sizeof cm.provider, provider);
        cm.fetched_at = fetched_at;
        ftext_copy(cm.entry.id, sizeof cm.entry.id, id->valuestring);
        // Members absent from the file stay unknown: vision -1, context 0 and no price, which lets
        // models_info look for them elsewhere.
        cm.entry.vision = -1;
        int32_t ctx;
        if (json_positive_int(cJSON_GetObjectItemCaseSensitive(m, "context"), &ctx))
            cm.entry.context = ctx;
        const cJSON *v = cJSON_GetObjectItemCaseSensitive(m, "vision");
        if (cJSON_IsBool(v))
            cm.entry.vision = cJSON_IsTrue(v) ? 1 : 0;
        ModelPrice price;
        if (models_parse_price(cJSON_GetObjectItemCaseSensitive(m, "price"), &price) == 0) {
            cm.entry.has_price = 1;
            cm.entry.miss = price.miss;
            cm.entry.hit = price.hit;
            cm.entry.write = price.write;
            cm.entry.out = price.out;
        }
        reg().cache.push_back(cm);
    }
}

// Rebuilds the registry from nothing, with the lock held. The built-in data must come first so
// that the user's file can override it, and the caches last because they are looked up by the
// provider names found until then.
void load_locked()
{
    Registry &r = reg();
    memset(r.providers, 0, sizeof r.providers);
    r.provider_count = 0;
    r.builtin_count = 0;
    r.user_count = 0;
    r.cache.clear();
    r.load_error[0] = 0;
    char err[256];

    size_t len = 0;
    const char *builtin = embedded_file("data/models.json", &len);
    if (parse_json_locked(builtin, 0, err, sizeof err) != 0)
        snprintf(r.load_error, sizeof r.load_error, "built-in model data: %s", err);

    char path[4200];
    // Having no user file is normal and no error. A failure here replaces a built-in one in
    // load_error, and the precision limits bound the message.
    if (models_user_path(path, sizeof path) == 0) {
        char *text = models_read_file(path);
        if (text) {
            if (parse_json_locked(text, 1, err, sizeof err) != 0)
                snprintf(r.load_error, sizeof r.load_error, "%.1100s: %.256s", path, err);
            free(text);
        }
    }
    for (int i = 0; i < r.provider_count; i++)
        cache_load_locked(r.providers[i].name);
    // Set even after a parse error; otherwise each public call would read the files again.
    r.loaded = true;
}

// Every public operation takes the lock through this and loads on first use.
std::unique_lock<std::mutex> locked()
{
    // The mutex is not recursive: a function that holds this lock must not call another public
    // function of this file that takes it.
    std::unique_lock<std::mutex> lk(reg().mu);
    if (!reg().loaded)
        load_locked();
    return lk;
}

// Copies in lower case, cut to cap - 1 bytes and always terminated; cap must be at least 1.
void lower_cut(const char *src, char *dst, size_t cap)
{
    size_t i = 0;
    for (; src[i] && i + 1 < cap; i++)
        dst[i] = static_cast<char>(tolower(static_cast<unsigned char>(src[i])));
    dst[i] = 0;
}

} // namespace

void models_load(void)
{
    // Locks directly, since going through locked() would load twice on first use.
    std::lock_guard<std::mutex> lk(reg().mu);
    load_locked();
}

const char *models_load_error(void)
{
    auto lk = locked();
    return reg().load_error;
}

const ProviderInfo *provider_find(const char *name)
{
    auto lk = locked();
    return find_locked(name);
}

// KIV_PROVIDER chooses when it names a known provider; an unknown name is ignored and the first
// slot is used. The result is NULL only when there are no providers.
const ProviderInfo *provider_default(void)
{
    auto lk = locked();
    const char *env = getenv("KIV_PROVIDER");
    if (env && *env) {
        const ProviderInfo *p = find_locked(env);
        if (p)
            return p;
    }
    return reg().provider_count > 0 ? &reg().providers[0] : nullptr;
}

int provider_count(void)
{
    auto lk = locked();
    return reg().provider_count;
}

const ProviderInfo *provider_at(int index)
{
    auto lk = locked();
    if (index < 0 || index >= reg().provider_count)
        return nullptr;
    return &reg().providers[index];
}

const char *provider_source(const ProviderInfo *p)
{
    auto lk = locked();
    Registry &r = reg();
    // Only a pointer into the slots in use is followed; NULL or a caller's own copy gives "".
    if (!p || p < r.providers || p >= r.providers + r.provider_count)
        return "";
    return p->source;
}

int provider_model_names(const ProviderInfo *p, char (*names)[128], int cap)
{
    if (!p || !names || cap < 1)
        return 0;
    // The slot is read under the lock because a reload rewrites it; the caller gets copies.
    auto lk = locked();
    int n = 0;
    for (int i = 0; i < p->model_count && n < cap; i++)
        ftext_copy(names[n++], 128, p->models[i]);
    return n;
}

// Lists model names for a choice, without duplicates and at most cap of them. KIV_MODELS, when not
// empty, replaces the lists of the providers. The current model comes last, so it is missing when
// the array is already full.
int models_known_names(const char *current, char (*names)[128], int cap)
{
    if (!names || cap < 1)
        return 0;
    int n = 0;
    auto add = [&](const char *name, size_t len) {
        if (!len || n >= cap)
            return;
        // Names are cut before the comparison, so two names that agree in their first 127 bytes
        // count as one.
        if (len > 127)
            len = 127;
        for (int i = 0; i < n; i++)
            if (strlen(names[i]) == len && memcmp(names[i], name, len) == 0)
                return;
        memcpy(names[n], name, len);
        names[n][len] = 0;
        n++;
    };
    const char *env = getenv("KIV_MODELS");
    if (env && *env) {
        char buf[1024];
        ftext_copy(buf, sizeof buf, env);
        char *p = buf;
        while (*p) {
            // Commas and colons both separate names: "a, b:c" gives a, b and c. Blanks around a
            // name are trimmed, and add drops an empty piece.
            size_t span = strcspn(p, ",:");
            char *start = p, *end = p + span;
            while (start < end && *start == ' ')
                start++;
            while (end > start && (end[-1] == ' ' || end[-1] == '\t'))
                end--;
            add(start, static_cast<size_t>(end - start));
            p += span;
            // Steps over the separator but not over the terminator, where the loop ends.
            if (*p)
                p++;
        }
    } else {
        auto lk = locked();
        Registry &r = reg();
        for (int i = 0; i < r.provider_count; i++)
            for (int j = 0; j < r.providers[i].model_count; j++)
                add(r.providers[i].models[j], strlen(r.providers[i].models[j]));
    }
    if (current && *current)
        add(current, strlen(current));
    return n;
}

int models_pattern_match(const char *pattern, const char *name)
{
    if (!pattern || !name)
        return 0;
    // A prefix match with "*" for any run: the classic greedy wildcard walk,
    // where reaching the pattern's end is a match whatever follows.
    const char *p = pattern, *n = name;
    const char *star = nullptr, *resume = nullptr;
    for (;;) {
        // Because this test comes first, "gpt-4" matches "gpt-4o" without a star. An empty pattern
        // would match everything, and merge_rules does not store one.
        if (!*p)
            return 1;
        if (*p == '*') {
            while (*p == '*')
                p++;
            if (!*p)
                return 1;
            // Remembers where to go on after a mismatch: the pattern just past the star, and the
            // name position the star currently reaches.
            star = p;
            resume = n;
            continue;
        }
        if (*n && *n == *p) {
            p++;
            n++;
            continue;
        }
        // Lets the star take one more byte and tries again. For "a*c" and "abxc-1", the star takes
        // "b", then "x"; then "c" matches and the pattern ends, a match despite "-1".
        if (star && *resume) {
            p = star;
            n = ++resume;
            continue;
        }
        return 0;
    }
}

// Settles each property that is still open from the best matching rule, so several rules may each
// contribute a part. Bits already in set_flags are left alone and new ones are added, which makes
// the order of calls the order of precedence.
void models_apply_rules(const ModelRule *rules, int count, const char *full_name, const char *short_name,
                        uint32_t *set_flags, ModelInfo *out, const char *label)
{
    if (!rules || !full_name || !short_name || !set_flags || !out)
        return;
    static const uint32_t order[] = {MODEL_SET_CONTEXT, MODEL_SET_VISION, MODEL_SET_CACHE, MODEL_SET_REASONING,
                                     MODEL_SET_PRICE};
    for (uint32_t bit : order) {
        if (*set_flags & bit)
            continue;
        const ModelRule *best = nullptr;
        for (int i = 0; i < count; i++) {
            const ModelRule *r = &rules[i];
            if (!(r->set_flags & bit))
                continue;
            // A pattern with a slash is tested against the full name, any other against the part
            // after the last slash: "m1*" matches "vendor/m1-mini", and so does "vendor/m1*".
            const char *subject = strchr(r->pattern, '/') ? full_name : short_name;
            if (!models_pattern_match(r->pattern, subject))
                continue;
            // The strict comparison keeps the earlier rule when two are equally specific.
            if (!best || r->literal_count > best->literal_count)
                best = r;
        }
        if (!best)
            continue;
        switch (bit) {
        case MODEL_SET_CONTEXT: out->context = best->context; break;
        case MODEL_SET_VISION: out->vision = best->vision; break;
        case MODEL_SET_CACHE: out->cache_kind = best->cache_kind; break;
        case MODEL_SET_REASONING: out->reasoning = best->reasoning; break;
        case MODEL_SET_PRICE:
            out->price = best->price;
            out->has_price = 1;
            break;
        }
        *set_flags |= bit;
        if (label)
            add_source(out->source, sizeof out->source, label);
    }
}

// Fills out in full, whatever is known. Without a model name only the environment and the default
// context apply.
void models_info(const char *provider, const char *model, ModelInfo *out)
{
    if (!out)
        return;
    memset(out, 0, sizeof *out);
    out->vision = -1;
    uint32_t set = 0;

    const char *ctx = getenv("KIV_CTX_TOKENS");
    if (ctx && *ctx) {
        long v = strtol(ctx, nullptr, 10);
        if (v > 0) {
            out->context = v > 2147483647L ? 2147483647 : static_cast<int32_t>(v);
            set |= MODEL_SET_CONTEXT;
            add_source(out->source, sizeof out->source, "env");
        }
    }
    const char *price = getenv("KIV_PRICE");
    if (price && *price) {
        double v[4] = {0, 0, 0, 0};
        char currency[8] = "";
        // The order is miss, hit, out, write, currency, and at least the first three are needed.
        // "1,0.1,4" sets miss 1, hit 0.1 and out 4, and write takes the miss price of 1. %7s
        // leaves room for the terminator in currency.
        int got = sscanf(price, "%lf,%lf,%lf,%lf,%7s", &v[0], &v[1], &v[2], &v[3], currency);
        if (got >= 3) {
            out->price.miss = v[0];
            out->price.hit = v[1];
            out->price.out = v[2];
            out->price.write = got >= 4 ? v[3] : v[0];
            ftext_copy(out->price.currency, sizeof out->price.currency, got >= 5 ? currency : "");
            out->price.offpeak_half = 0;
            out->has_price = 1;
            set |= MODEL_SET_PRICE;
            add_source(out->source, sizeof out->source, "env");
        }
    }

    if (model && *model) {
        char full[256], shortn[256];
        lower_cut(model, full, sizeof full);
        const char *slash = strrchr(full, '/');
        // The short name is what follows the last slash; a name that ends in a slash is kept
        // whole, so the result is not empty.
        ftext_copy(shortn, sizeof shortn, (slash && slash[1]) ? slash + 1 : full);

        auto lk = locked();
        Registry &r = reg();
        models_apply_rules(r.user_rules, r.user_count, full, shortn, &set, out, "user");

        const ModelEntry *hit = nullptr;
        const ProviderInfo *p = find_locked(provider);
        // With a known provider only its own entries count; without one, or with an unknown name,
        // the first entry of any provider with this id is taken. Ids are compared in their
        // original case, unlike rule patterns.
        for (const CachedModel &cm : r.cache) {
            if (p && strcmp(cm.provider, p->name) != 0)
                continue;
            if (strcmp(cm.entry.id, model) == 0) {
                hit = &cm.entry;
                break;
            }
        }
        if (hit) {
            // Stays false when higher sources had settled everything the entry offers, so "api" is
            // named as a source only if it supplied a value.
            bool gave = false;
            if (!(set & MODEL_SET_CONTEXT) && hit->context > 0) {
                out->context = hit->context;
                set |= MODEL_SET_CONTEXT;
                gave = true;
            }
            if (!(set & MODEL_SET_VISION) && hit->vision >= 0) {
                out->vision = hit->vision;
                set |= MODEL_SET_VISION;
                gave = true;
            }
            if (!(set & MODEL_SET_PRICE) && hit->has_price) {
                // Clears a price struct that the entry fills only in part, so offpeak_half is 0.
                // Entries carry no currency of their own and are taken as dollars.
                memset(&out->price, 0, sizeof out->price);
                ftext_copy(out->price.currency, sizeof out->price.currency, "$");
                out->price.miss = hit->miss;
                out->price.hit = hit->hit;
                out->price.write = hit->write;
                out->price.out = hit->out;
                out->has_price = 1;
                set |= MODEL_SET_PRICE;
                gave = true;
            }
            if (gave)
                add_source(out->source, sizeof out->source, "api");
        }
        models_apply_rules(r.builtin_rules, r.builtin_count, full, shortn, &set, out, "built-in");
    }
    // Context is the one property with a fallback, so callers get a number above 0; vision may
    // remain -1 and the price unset.
    if (!(set & MODEL_SET_CONTEXT)) {
        out->context = 128000;
        add_source(out->source, sizeof out->source, "default");
    }
}

void models_info_text(const ModelInfo *info, char *out, size_t cap)
{
    if (!out || !cap)
        return;
    if (!info) {
        out[0] = 0;
        return;
    }
    char ctx[32];
    // Rounds to the nearest thousand: 8192 gives (8192 + 500) / 1000 = 8, shown as "8K". From one
    // million on it shows whole millions, so 1048576 gives "1M".
    if (info->context < 1000000)
        snprintf(ctx, sizeof ctx, "%ldK", (static_cast<long>(info->context) + 500) / 1000);
    else
        snprintf(ctx, sizeof ctx, "%.0fM", info->context / 1000000.0);
    // The bytes are a middle dot in UTF-8. Unknown vision adds nothing, so it is not mistaken for
    // "text only".
    const char *vision = info->vision == 1 ? " \xc2\xb7 vision" : info->vision == 0 ? " \xc2\xb7 text only" : "";
    snprintf(out, cap, "%s%s", ctx, vision);
}

int models_context_tokens(const char *model)
{
    ModelInfo info;
    // No provider is given, so the cached lists of all providers are searched; models_price does
    // the same.
    models_info(nullptr, model, &info);
    return info.context;
}

int models_price(const char *model, ModelPrice *out)
{
    if (!out)
        return -1;
    ModelInfo info;
    models_info(nullptr, model, &info);
    if (!info.has_price) {
        // The price is zeroed on failure, so a caller who ignores the result does not read old
        // values.
        memset(out, 0, sizeof *out);
        return -1;
    }
    *out = info.price;
    return 0;
}

// Joins two kinds of facts: request features that belong to the provider, and vision and cache
// kind that belong to the model. The provider flags of all matching slots are combined with OR.
void models_caps(const char *provider, const char *api_base, const char *model, ModelCaps *out)
{
    if (!out)
        return;
    memset(out, 0, sizeof *out);
    {
        // The lock lives only in this block, because models_info takes the same mutex further
        // down.
        auto lk = locked();
        Registry &r = reg();
        for (int i = 0; i < r.provider_count; i++) {
            const ProviderInfo *p = &r.providers[i];
            if (!p->reasoning_passback && !p->prefix_completion)
                continue;
            bool applies = provider && strcmp(p->name, provider) == 0;
            // A provider with another name still gets the flags when its address contains the host
            // of a known one. The host is what stands between "://" and the next "/", with a port
            // if there is one.
            if (!applies && api_base) {
                const char *h = strstr(p->api_base, "://");
                if (h) {
                    h += 3;
                    char host[256];
                    size_t n = strcspn(h, "/");
                    if (n > 255)
                        n = 255;
                    memcpy(host, h, n);
                    host[n] = 0;
                    applies = n > 0 && strstr(api_base, host) != nullptr;
                }
            }
            if (applies) {
                out->reasoning_passback |= p->reasoning_passback ? 1 : 0;
                out->prefix_completion |= p->prefix_completion ? 1 : 0;
            }
        }
    }
    ModelInfo info;
    models_info(provider, model, &info);
    out->vision = info.vision;
    const char *no_hints = getenv("KIV_NO_CACHE_HINTS");
    // Cache hints are dropped when the variable begins with "1" or when no model is named; other
    // values such as "0" leave them on.
    if ((no_hints && no_hints[0] == '1') || !model || !*model)
        out->cache_kind = CACHE_KIND_NONE;
    else
        out->cache_kind = info.cache_kind;
}

int models_cache_path(const char *provider, char *out, size_t cap)
{
    return cache_path_for(provider, out, cap);
}

int models_user_path(char *out, size_t cap)
{
    char dir[4096];
    if (!out || plat_config_dir(dir, sizeof dir) != 0)
        return -1;
    int n = snprintf(out, cap, "%s/models.json", dir);
    return (n < 0 || static_cast<size_t>(n) >= cap) ? -1 : 0;
}

// Returns how many entries were copied, or -1 when the provider has none cached. With out NULL the
// result is 0 for a filled cache, so a caller can ask for the age alone.
int models_cache_get(const char *provider, ModelEntry *out, int cap, long *age_seconds)
{
    if (!provider || !*provider)
        return -1;
    auto lk = locked();
    int total = 0, copied = 0;
    int32_t first_fetched = 0;
    for (const CachedModel &cm : reg().cache) {
        if (strcmp(cm.provider, provider) != 0)
            continue;
        // All entries of one provider come from the same file and share its fetch time, so the
        // first one gives the age.
        if (total++ == 0)
            first_fetched = cm.fetched_at;
        if (out && copied < cap)
            out[copied++] = cm.entry;
    }
    if (!total)
        return -1;
    if (age_seconds)
        *age_seconds = static_cast<long>(time(nullptr)) - first_fetched;
    return copied;
}

// Saves a fetched list to the provider's cache file and then reloads it, so memory and file agree.
// Returns 0 only after the file was replaced; on an earlier failure the entries in memory stay as
// they were.
int models_cache_write(const char *provider, const char *api_base, const ModelEntry *entries, int count)
{
    char path[CACHE_PATH_CAP];
    // A count of 0 is allowed and writes an empty list. A provider name that cannot be a file name
    // fails here, before any folder is made.
    if (count < 0 || (count > 0 && !entries) || cache_path_for(provider, path, sizeof path) != 0)
        return -1;
    {
        auto lk = locked(); // the registry is loaded before its cache is replaced
    }
    char dir[4096];
    if (config_dir_ensure(dir, sizeof dir) != 0)
        return -1;
    char cache_dir[4200];
    snprintf(cache_dir, sizeof cache_dir, "%s/models-cache", dir);
    if (config_subdir_ensure(cache_dir) != 0)
        return -1;

    JsonPtr root(cJSON_CreateObject());
    if (!root)
        return -1;
    cJSON_AddNumberToObject(root.get(), "fetched_at", static_cast<double>(time(nullptr)));
    if (api_base && *api_base)
        cJSON_AddStringToObject(root.get(), "api_base", api_base);
    cJSON *models = cJSON_AddArrayToObject(root.get(), "models");
    if (!models)
        return -1;
    for (int i = 0; i < count; i++) {
        const ModelEntry *e = &entries[i];
        cJSON *m = cJSON_CreateObject();
        if (!m)
            return -1;
        cJSON_AddItemToArray(models, m);
        cJSON_AddStringToObject(m, "id", e->id);
        // Unknown values are left out, so cache_load_locked reads them back as unknown instead of
        // as 0 or false.
        if (e->context > 0)
            cJSON_AddNumberToObject(m, "context", e->context);
        if (e->vision >= 0)
            cJSON_AddBoolToObject(m, "vision", e->vision ? 1 : 0);
        if (e->has_price) {
            cJSON *pr = cJSON_AddObjectToObject(m, "price");
            if (!pr)
                return -1;
            // Member names must match those models_parse_price reads, or the price is lost on the
            // next load.
            cJSON_AddStringToObject(pr, "currency", "$");
            cJSON_AddNumberToObject(pr, "miss", e->miss);
            cJSON_AddNumberToObject(pr, "hit", e->hit);
            cJSON_AddNumberToObject(pr, "write", e->write);
            cJSON_AddNumberToObject(pr, "out", e->out);
        }
    }
    char *text = cJSON_Print(root.get());
    if (!text)
        return -1;
    ConfigFileLock fl;
    int rc = -1;
    // The file lock is held only for the replacement; rc stays -1 if the lock cannot be had. The
    // registry mutex is not held during this, so other lookups can go on.
    if (config_file_lock(path, &fl) == 0) {
        rc = config_file_replace(path, text, strlen(text), 0600);
        config_file_unlock(&fl);
    }
    cJSON_free(text);
    if (rc != 0)
        return -1;
    // Only this provider is read again. Its models move to the end of the shared vector, behind
    // those of the other providers.
    auto lk = locked();
    cache_load_locked(provider);
    return 0;
}

char *models_read_file(const char *path)
{
    size_t len = 0;
    // Asks for one byte more than allowed, so the check below can tell a file of exactly 8 MiB
    // from a longer one.
    char *text = config_file_read(path, MODELS_FILE_MAX + 1, &len);
    if (!text)
        return nullptr;
    // An empty file counts as none, so an empty models.json causes no load error. A returned text
    // belongs to the caller, who frees it.
    if (len == 0 || len > MODELS_FILE_MAX) {
        free(text);
        return nullptr;
    }
    return text;
}

// Reads a price object; miss and out are required, and out is written only on success. Cache
// prices fall back to the miss price: miss 3 and out 15 alone give hit 3 and write 3.
int models_parse_price(const cJSON *obj, ModelPrice *out)
{
    if (!out || !cJSON_IsObject(obj))
        return -1;
    const cJSON *miss = cJSON_GetObjectItemCaseSensitive(obj, "miss");
    const cJSON *outp = cJSON_GetObjectItemCaseSensitive(obj, "out");
    if (!cJSON_IsNumber(miss) || !cJSON_IsNumber(outp))
        return -1;
    ModelPrice p;
    memset(&p, 0, sizeof p);
    p.miss = miss->valuedouble;
    p.out = outp->valuedouble;
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(obj, "hit");
    p.hit = cJSON_IsNumber(v) ? v->valuedouble : p.miss;
    v = cJSON_GetObjectItemCaseSensitive(obj, "write");
    p.write = cJSON_IsNumber(v) ? v->valuedouble : p.miss;
    v = cJSON_GetObjectItemCaseSensitive(obj, "currency");
    ftext_copy(p.currency, sizeof p.currency, cJSON_IsString(v) ? v->valuestring : "$");
    v = cJSON_GetObjectItemCaseSensitive(obj, "offpeak_half");
    p.offpeak_half = cJSON_IsTrue(v) ? 1 : 0;
    *out = p;
    return 0;
}
