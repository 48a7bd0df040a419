// settings.json: what the user chose at run time (provider, effort, approval,
// show-thinking, trusted workspaces, the last model per provider). Every
// change is a load-change-save under the configuration-file lock.
#pragma once
#include <cstdint>

struct AgentConfig;

constexpr int SETTINGS_MAX_TRUSTED = 32;
constexpr int SETTINGS_MAX_MODELS = 16;

struct SettingsModel {
    char provider[32];
    char model[128];
};

struct Settings {
    char provider[32];
    char effort[16];
    char approval[8];           // "ask", "auto" or "yolo" (as stored)
    int32_t show_thinking;
    int32_t trusted_count;
    char trusted_workspaces[SETTINGS_MAX_TRUSTED][512];   // oldest first
    int32_t model_count;
    SettingsModel models[SETTINGS_MAX_MODELS];
};

// 0, or -1 with the record all zero (no configuration folder, or the file is
// missing, unreadable or not a JSON object).
int settings_load(Settings *out);
// Writes the whole record at once. Only the tests call it: it lays down a
// complete file in one step, where the savers below change one field each.
int settings_save(const Settings *s);
const char *settings_approval_name(int mode);
int settings_approval_parse(const char *text, int32_t *mode);
const char *settings_model_for(const Settings *s, const char *provider);
// Stores provider, effort and the model under its provider. With 16 pairs and
// none for this provider the oldest pair is dropped.
int settings_remember_model(const AgentConfig *config);
int settings_save_approval(int mode);
int settings_save_show_thinking(int flag);
int settings_workspace_trusted(const char *path);
int settings_trust_workspace(const char *path, int add);
// The trusted workspaces, one per line ("\n"-ended), as a heap text; NULL
// when there are none.
char *settings_trusted_list(void);
