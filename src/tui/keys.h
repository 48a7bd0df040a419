// Key codes of the terminal UI, key names and their display forms, the key
// actions, the keymap with its defaults and keybinds.json, lookups of one
// key or a two-key chord, and the decoding of CSI u key reports.
#pragma once
#include <cstddef>
#include <cstdint>

// A character is its code point; ctrl+letter is 1-26; special keys are
// KEYS_SPECIAL_BASE plus an index; alt adds KEYS_ALT_BIT.
constexpr int KEYS_SPECIAL_BASE = 0x110000;
constexpr int KEYS_ALT_BIT = 0x400000;

enum KeySpecial : int {
    KEYS_UP = KEYS_SPECIAL_BASE + 0,
    KEYS_DOWN = KEYS_SPECIAL_BASE + 1,
    KEYS_LEFT = KEYS_SPECIAL_BASE + 2,
    KEYS_RIGHT = KEYS_SPECIAL_BASE + 3,
    KEYS_HOME = KEYS_SPECIAL_BASE + 4,
    KEYS_END = KEYS_SPECIAL_BASE + 5,
    KEYS_PGUP = KEYS_SPECIAL_BASE + 6,
    KEYS_PGDN = KEYS_SPECIAL_BASE + 7,
    KEYS_SHIFT_TAB = KEYS_SPECIAL_BASE + 8,
    KEYS_DELETE = KEYS_SPECIAL_BASE + 9,
    KEYS_INSERT = KEYS_SPECIAL_BASE + 10,
    KEYS_CTRL_HOME = KEYS_SPECIAL_BASE + 11,
    KEYS_CTRL_END = KEYS_SPECIAL_BASE + 12,
    KEYS_CTRL_UP = KEYS_SPECIAL_BASE + 13,
    KEYS_CTRL_DOWN = KEYS_SPECIAL_BASE + 14,
    KEYS_ALT_UP = KEYS_SPECIAL_BASE + 15,
    KEYS_ALT_DOWN = KEYS_SPECIAL_BASE + 16,
};

// Function key Fn, n from 1 to 12.
constexpr int keys_fn(int n) { return 0x110010 + n; }

constexpr int KEYS_DEFAULT_LEADER = 24;   // ctrl+x
constexpr int KEYS_MAX_BINDINGS = 128;
constexpr int KEYS_ACTION_COUNT = 33;

enum KeyActionId : int {
    ACT_PALETTE = 1,
    ACT_KEYS,
    ACT_MODE,
    ACT_APPROVAL,
    ACT_NEWLINE,
    ACT_REDRAW,
    ACT_QUIT,
    ACT_TOGGLE_TOOL,
    ACT_TOGGLE_THOUGHT,
    ACT_THINKING,
    ACT_DETAILS,
    ACT_TODO,
    ACT_SIDEBAR,
    ACT_SCROLL_UP,
    ACT_SCROLL_DOWN,
    ACT_LINE_UP,
    ACT_LINE_DOWN,
    ACT_TOP,
    ACT_BOTTOM,
    ACT_NEW_SESSION,
    ACT_SESSIONS,
    ACT_UNDO,
    ACT_RETRY,
    ACT_COMPACT,
    ACT_COPY,
    ACT_EXPORT,
    ACT_PASTE_IMAGE,
    ACT_MODEL,
    ACT_PROVIDER,
    ACT_EFFORT,
    ACT_AGENTS,
    ACT_SKILLS,
    ACT_PLUGINS,
};

// One row of the action table.
struct KeyAction {
    const char *name;
    const char *group;        // "General", "View", "Session", "Model", "Agents"
    const char *description;
    const char *slash;        // the slash command it runs, or NULL
};

struct KeyBinding {
    int32_t action;
    int32_t key1;
    int32_t key2;             // 0 for a one-key binding
    int32_t count;            // 1 or 2
    int32_t from_file;        // came from keybinds.json
};

// Earlier bindings win.
struct Keymap {
    int32_t leader;
    KeyBinding bindings[KEYS_MAX_BINDINGS];
    int32_t count;
};

// The key code of one key name, -1 when invalid.
int keys_parse_key(const char *text, size_t len);
// One key or a chord of two ("<leader>" is the keymap's leader): the number
// of keys (1 or 2), 0 when invalid.
int keys_parse_seq(const Keymap *km, const char *text, int out[2]);
// The display name of a key code.
char *keys_name(int code, char *buf, size_t size);
void keys_apply_defaults(Keymap *km);
// Rows 1 to 33; NULL otherwise.
const KeyAction *keys_action_def(int id);
// The action id of a name, 0 when none.
int keys_action_id(const char *name);
// Applies a keybinds.json text; 0, or -1 when anything was wrong (the first
// error in err; what was valid still applies).
int keys_parse_json(Keymap *km, const char *text, char *err, size_t err_size);
// Defaults, then <config>/keybinds.json when it exists; 0 or -1 as above.
int keys_load(Keymap *km, char *err, size_t err_size);
// 1 match (*action set), 2 a chord begins with this key (one key only), 0 none.
int keys_lookup(const Keymap *km, const int *keys, int n, int *action);
// "ctrl+x n, f1"
void keys_action_bindings(const Keymap *km, int action, char *buf, size_t size);
// The number of bindings hidden by earlier ones; one line each in buf.
int keys_conflicts(const Keymap *km, char *buf, size_t size);
// A CSI u key report (character 0-127, modifier bits 1 shift, 2 alt, 4
// ctrl) as 0, 1 or 2 key codes; alt gives Esc and then the key.
int keys_from_mods(int ch, int bits, int out[2]);
