/*
 * Keeps the user's run-time choices in one JSON file in the configuration folder. load_from turns
 * the file into a fixed-size Settings record, settings_text turns a record back into JSON, and
 * save_to writes it. The setters for single choices pass a small function to change_settings,
 * which holds the configuration-file lock from load to save, so that two changes don't both start
 * from the same old file. settings_load takes no lock, and when it fails no workspace counts as
 * trusted.
 */
#include "engine/settings.h"

#include "engine/agent.h"
#include "engine/config_file.h"
#include "foundation/fixed_text.h"
#include "foundation/files.h"
#include "foundation/paths.h"
#include "foundation/text.h"
#include "tools/json.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr size_t SETTINGS_READ_MAX = 65535;

int settings_path(char *out, size_t cap)
{
    char dir[4096];
    if (plat_config_dir(dir, sizeof dir) != 0)
        return -1;
    int n = snprintf(out, cap, "%s/settings.json", dir);
    // snprintf returns the length it wanted to write, so a result of cap or more means the path
    // was cut, and a cut path is refused.
    return (n < 0 || static_cast<size_t>(n) >= cap) ? -1 : 0;
}

int load_from(const char *path, Settings *out)
{
    // Cleared before the read, so that each early return below leaves an all-zero record.
    memset(out, 0, sizeof *out);
    size_t len = 0;
    char *text = config_file_read(path, SETTINGS_READ_MAX, &len);
    if (!text)
        return -1;
    // A byte order mark at the start is skipped and the length shrinks by the same amount, so the
    // parser starts at the JSON itself.
    size_t bom = text_bom_len(text, len);
    JsonPtr root(cJSON_ParseWithLength(text + bom, len - bom));
    // The parsed tree holds its own copies of the strings, so the file text can go before the
    // fields are read.
    config_file_free(text, len);
    if (!root || !cJSON_IsObject(root.get()))
        return -1;
    const cJSON *v;
    if (cJSON_IsString(v = cJSON_GetObjectItemCaseSensitive(root.get(), "provider")))
        ftext_copy(out->provider, sizeof out->provider, v->valuestring);
    if (cJSON_IsString(v = cJSON_GetObjectItemCaseSensitive(root.get(), "effort")))
        ftext_copy(out->effort, sizeof out->effort, v->valuestring);
    if (cJSON_IsString(v = cJSON_GetObjectItemCaseSensitive(root.get(), "approval")))
        ftext_copy(out->approval, sizeof out->approval, v->valuestring);
    // Only a JSON true counts; a missing key, a number or the string "true" gives 0.
    out->show_thinking = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(root.get(), "show_thinking")) ? 1 : 0;
    const cJSON *tw = cJSON_GetObjectItemCaseSensitive(root.get(), "trusted_workspaces");
    if (cJSON_IsArray(tw)) {
        const cJSON *e;
        cJSON_ArrayForEach(e, tw)
        {
            if (out->trusted_count >= SETTINGS_MAX_TRUSTED)
                break;
            if (cJSON_IsString(e))
                ftext_copy(out->trusted_workspaces[out->trusted_count++], 512, e->valuestring);
        }
    }
    const cJSON *models = cJSON_GetObjectItemCaseSensitive(root.get(), "models");
    if (cJSON_IsObject(models)) {
        const cJSON *e;
        // The macro walks the members of an object just as it walks an array. The member's key is
        // the provider and its value the model.
        cJSON_ArrayForEach(e, models)
        {
            if (out->model_count >= SETTINGS_MAX_MODELS)
                break;
            // A skipped member takes no slot, because model_count moves only when a pair is
            // stored.
            if (!cJSON_IsString(e) || !e->string)
                continue;
            SettingsModel *m = &out->models[out->model_count++];
            ftext_copy(m->provider, sizeof m->provider, e->string);
            ftext_copy(m->model, sizeof m->model, e->valuestring);
        }
    }
    return 0;
}

// Builds the file's text from the record, or returns null when one step fails. Empty strings and a
// zero show_thinking are left out, which load_from reads back as the same empty values. The caller
// frees the result with free().
char *settings_text(const Settings *s)
{
    JsonPtr root(cJSON_CreateObject());
    if (!root)
        return nullptr;
    cJSON *r = root.get();
    // Gathers the result of each add, so that an allocation failure midway gives no text at all
    // instead of a file with fields missing.
    bool ok = true;
    if (s->provider[0])
        ok &= cJSON_AddStringToObject(r, "provider", s->provider) != nullptr;
    if (s->effort[0])
        ok &= cJSON_AddStringToObject(r, "effort", s->effort) != nullptr;
    if (s->approval[0])
        ok &= cJSON_AddStringToObject(r, "approval", s->approval) != nullptr;
    if (s->show_thinking)
        ok &= cJSON_AddTrueToObject(r, "show_thinking") != nullptr;
    // The counts come from the caller's record, so they are clamped before they index the arrays:
    // -1 writes no entries and 40 writes 32.
    int tc = s->trusted_count < 0 ? 0 : s->trusted_count > SETTINGS_MAX_TRUSTED ? SETTINGS_MAX_TRUSTED : s->trusted_count;
    if (tc > 0) {
        cJSON *arr = cJSON_AddArrayToObject(r, "trusted_workspaces");
        ok &= arr != nullptr;
        for (int i = 0; arr && i < tc; i++) {
            cJSON *str = cJSON_CreateString(s->trusted_workspaces[i]);
            ok &= str != nullptr;
            if (str)
                cJSON_AddItemToArray(arr, str);
        }
    }
    cJSON *models = cJSON_AddObjectToObject(r, "models");
    ok &= models != nullptr;
    int mc = s->model_count < 0 ? 0 : s->model_count > SETTINGS_MAX_MODELS ? SETTINGS_MAX_MODELS : s->model_count;
    for (int i = 0; models && i < mc; i++)
        ok &= cJSON_AddStringToObject(models, s->models[i].provider, s->models[i].model) != nullptr;
    if (!ok)
        return nullptr;
    char *body = cJSON_Print(r);
    if (!body)
        return nullptr;
    // The printed text belongs to cJSON's allocator, so it is copied into a malloc block that
    // save_to can free. The 2 extra bytes hold the final newline and the terminator.
    size_t n = strlen(body);
    char *text = static_cast<char *>(malloc(n + 2));
    if (text) {
        memcpy(text, body, n);
        text[n] = '\n';
        text[n + 1] = 0;
    }
    cJSON_free(body);
    return text;
}

int save_to(const char *path, const Settings *s)
{
    char *text = settings_text(s);
    if (!text)
        return -1;
    // Mode 0600 lets only the owner read and write the file.
    int rc = config_file_replace(path, text, strlen(text), 0600);
    free(text);
    return rc;
}

// Load, change, save, with the lock held across all three. A failed load
// starts from empty settings.
template <typename Change> int change_settings(Change change)
{
    // path has room for the longest folder that fits dir plus "/settings.json".
    char dir[4096], path[4200];
    if (config_dir_ensure(dir, sizeof dir) != 0 || settings_path(path, sizeof path) != 0)
        return -1;
    ConfigFileLock lock;
    if (config_file_lock(path, &lock) != 0)
        return -1;
    // The record is about 19 KB, mostly the 32 workspace paths of 512 bytes, so it lives on the
    // heap.
    Settings *s = static_cast<Settings *>(calloc(1, sizeof(Settings)));
    int rc = -1;
    if (s) {
        load_from(path, s);
        // A change function that returns non-zero leaves the file untouched, and the lock is still
        // released below.
        if (change(s) == 0)
            rc = save_to(path, s);
        free(s);
    }
    config_file_unlock(&lock);
    return rc;
}

void resolve_path(const char *path, char *out, size_t cap)
{
    if (!path)
        path = "";
    // An empty path is not resolved, and a path that can't be resolved is used as given. A folder
    // that no longer exists can thus still be matched by its stored text.
    if (!*path || plat_realpath(path, out, cap) != 0)
        ftext_copy(out, cap, path);
}

} // namespace

int settings_load(Settings *out)
{
    if (!out)
        return -1;
    char path[4200];
    if (settings_path(path, sizeof path) != 0) {
        memset(out, 0, sizeof *out);
        return -1;
    }
    return load_from(path, out);
}

// Replaces the file without loading it first, so nothing of the old content survives.
int settings_save(const Settings *s)
{
    if (!s)
        return -1;
    char dir[4096], path[4200];
    if (config_dir_ensure(dir, sizeof dir) != 0 || settings_path(path, sizeof path) != 0)
        return -1;
    ConfigFileLock lock;
    if (config_file_lock(path, &lock) != 0)
        return -1;
    int rc = save_to(path, s);
    config_file_unlock(&lock);
    return rc;
}

const char *settings_approval_name(int mode)
{
    switch (mode) {
    case APPROVAL_ASK: return "ask";
    case APPROVAL_YOLO: return "yolo";
    // A mode that is neither ask nor yolo is named "auto", so settings_save_approval stores "auto"
    // for an unknown number.
    default: return "auto";
    }
}

// Matches the exact lower-case names. On -1 *mode keeps its old value, so a caller can set a
// default beforehand.
int settings_approval_parse(const char *text, int32_t *mode)
{
    if (!text || !mode)
        return -1;
    if (strcmp(text, "ask") == 0)
        *mode = APPROVAL_ASK;
    else if (strcmp(text, "auto") == 0)
        *mode = APPROVAL_AUTO;
    else if (strcmp(text, "yolo") == 0)
        *mode = APPROVAL_YOLO;
    else
        return -1;
    return 0;
}

// The result points into s and is valid only as long as that record is. A pair with an empty model
// is passed over as if it were not there.
const char *settings_model_for(const Settings *s, const char *provider)
{
    if (!s || !provider)
        return nullptr;
    for (int i = 0; i < s->model_count && i < SETTINGS_MAX_MODELS; i++)
        if (strcmp(s->models[i].provider, provider) == 0 && s->models[i].model[0])
            return s->models[i].model;
    return nullptr;
}

int settings_remember_model(const AgentConfig *config)
{
    if (!config)
        return -1;
    return change_settings([config](Settings *s) {
        ftext_copy(s->provider, sizeof s->provider, config->provider);
        ftext_copy(s->effort, sizeof s->effort, config->effort);
        // A known provider is updated in its place, so the order of the pairs is that of their
        // first storing, not of their last use.
        for (int i = 0; i < s->model_count; i++)
            if (strcmp(s->models[i].provider, config->provider) == 0) {
                ftext_copy(s->models[i].model, sizeof s->models[i].model, config->model);
                return 0;
            }
        if (s->model_count >= SETTINGS_MAX_MODELS) {
            // With 16 pairs the last 15 move down one slot and the count becomes 15; the new pair
            // then goes to index 15 and the count is 16 again.
            memmove(&s->models[0], &s->models[1], sizeof(SettingsModel) * (SETTINGS_MAX_MODELS - 1));
            s->model_count = SETTINGS_MAX_MODELS - 1;
        }
        SettingsModel *m = &s->models[s->model_count++];
        ftext_copy(m->provider, sizeof m->provider, config->provider);
        ftext_copy(m->model, sizeof m->model, config->model);
        return 0;
    });
}

int settings_save_approval(int mode)
{
    return change_settings([mode](Settings *s) {
        ftext_copy(s->approval, sizeof s->approval, settings_approval_name(mode));
        return 0;
    });
}

int settings_save_show_thinking(int flag)
{
    return change_settings([flag](Settings *s) {
        s->show_thinking = flag ? 1 : 0;
        return 0;
    });
}

// Compares the whole resolved path, so trust in a folder does not reach its subfolders. Each
// failure on the way answers 0, not trusted.
int settings_workspace_trusted(const char *path)
{
    char real[4096];
    resolve_path(path, real, sizeof real);
    Settings *s = static_cast<Settings *>(calloc(1, sizeof(Settings)));
    if (!s)
        return 0;
    int trusted = 0;
    if (settings_load(s) == 0)
        for (int i = 0; i < s->trusted_count && !trusted; i++)
            trusted = strcmp(s->trusted_workspaces[i], real) == 0;
    free(s);
    return trusted;
}

char *settings_trusted_list(void)
{
    Settings *s = static_cast<Settings *>(calloc(1, sizeof(Settings)));
    if (!s)
        return nullptr;
    std::string text;
    if (settings_load(s) == 0)
        for (int i = 0; i < s->trusted_count; i++)
            text += std::string(s->trusted_workspaces[i]) + "\n";
    free(s);
    // The text is copied because the string ends with this function; the caller frees it.
    return text.empty() ? nullptr : strdup(text.c_str());
}

int settings_trust_workspace(const char *path, int add)
{
    char real[4096];
    resolve_path(path, real, sizeof real);
    size_t n = strlen(real);
    // A stored entry has 512 bytes with its terminator. A longer path is refused, since a
    // shortened one would name another folder or never match.
    if (n == 0 || n >= 512)
        return -1;
    return change_settings([&](Settings *s) {
        if (add) {
            // A workspace already listed keeps its position, and so its turn to be dropped when
            // the list is full.
            for (int i = 0; i < s->trusted_count; i++)
                if (strcmp(s->trusted_workspaces[i], real) == 0)
                    return 0;
            if (s->trusted_count >= SETTINGS_MAX_TRUSTED) {
                memmove(s->trusted_workspaces[0], s->trusted_workspaces[1],
                        sizeof s->trusted_workspaces[0] * (SETTINGS_MAX_TRUSTED - 1));
                s->trusted_count = SETTINGS_MAX_TRUSTED - 1;
            }
            ftext_copy(s->trusted_workspaces[s->trusted_count++], 512, real);
        } else {
            // Closes the gaps in place, w being the next slot to fill. Removing B from A, B, C
            // leaves A, copies C from 2 to 1 and sets the count to 2.
            int w = 0;
            for (int i = 0; i < s->trusted_count; i++)
                if (strcmp(s->trusted_workspaces[i], real) != 0) {
                    if (w != i)
                        memcpy(s->trusted_workspaces[w], s->trusted_workspaces[i], 512);
                    w++;
                }
            s->trusted_count = w;
        }
        return 0;
    });
}
