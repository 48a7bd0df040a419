/*
 * Turns key text such as "ctrl+p" or "<leader> h" into integer key codes and keeps a Keymap: an
 * ordered list of bindings from one key, or two keys in a row, to an action. keys_load fills the
 * map with the defaults first and then lets keybinds.json replace the bindings action by action.
 * The leader key is resolved while text is parsed, so a new leader means parsing the defaults
 * again before other entries are read. Input is matched by keys_lookup, where list order decides
 * between equal bindings; the naming and conflict functions turn the stored codes back into text.
 */
#include "tui/keys.h"

#include "engine/config_file.h"
#include "foundation/paths.h"
#include "foundation/utf8.h"
#include "tools/json.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <strings.h>

namespace {

// An action's id is its index here plus one, which leaves 0 free to mean "no such action". The
// order must therefore follow the ACT_ constants used in DEFAULTS; a row moved or inserted on one
// side alone would give actions the wrong name and text.
const KeyAction ACTIONS[KEYS_ACTION_COUNT] = {
    {"palette", "General", "command palette", nullptr},
    {"keys", "General", "keyboard shortcuts", "/keys"},
    {"mode", "General", "switch Build / Plan mode", nullptr},
    {"approval", "General", "cycle approval ask/auto/yolo", nullptr},
    {"newline", "General", "insert a newline", nullptr},
    {"redraw", "General", "redraw the screen", nullptr},
    {"quit", "General", "quit", "/quit"},
    {"toggle_tool", "View", "expand/collapse the last tool output", nullptr},
    {"toggle_thought", "View", "expand/collapse the last thought", nullptr},
    {"thinking", "View", "show/hide all thoughts by default", "/thinking"},
    {"details", "View", "expand/collapse all tool output", "/details"},
    {"todo", "View", "show/hide the task panel", nullptr},
    {"sidebar", "View", "show/hide the sidebar", "/sidebar"},
    {"scroll_up", "View", "scroll up half a page", nullptr},
    {"scroll_down", "View", "scroll down half a page", nullptr},
    {"line_up", "View", "scroll up one line", nullptr},
    {"line_down", "View", "scroll down one line", nullptr},
    {"top", "View", "jump to the first message", nullptr},
    {"bottom", "View", "jump to the latest message", nullptr},
    {"new_session", "Session", "start a new session", "/new"},
    {"sessions", "Session", "pick a session", "/session"},
    {"undo", "Session", "revert the last turn's file changes", "/undo"},
    {"retry", "Session", "drop the last reply and ask again", "/retry"},
    {"compact", "Session", "summarize the context", "/compact"},
    {"copy", "Session", "copy the last reply", "/copy"},
    {"export", "Session", "export the transcript", "/export"},
    {"paste_image", "Session", "attach the clipboard image", "/attach paste"},
    {"model", "Model", "pick the model", "/model"},
    {"provider", "Model", "switch provider", "/provider"},
    {"effort", "Model", "reasoning effort", "/effort"},
    {"agents", "Agents", "sub-agents and roles", "/agents"},
    {"skills", "Agents", "skills", "/skills"},
    {"plugins", "Agents", "plugins and MCP servers", "/plugins"},
};

struct DefaultBinding {
    int action;
    const char *keys;
};

// Kept as text and parsed by keys_apply_defaults, so "<leader>" follows whatever leader the map
// has at that moment. An action may have several rows, as ACT_KEYS and ACT_NEWLINE do, and each
// becomes its own binding.
const DefaultBinding DEFAULTS[] = {
    {ACT_PALETTE, "ctrl+p"},          {ACT_KEYS, "<leader> h"},       {ACT_KEYS, "f1"},
    {ACT_MODE, "tab"},                {ACT_APPROVAL, "shift+tab"},    {ACT_NEWLINE, "ctrl+n"},
    {ACT_NEWLINE, "alt+enter"},       {ACT_REDRAW, "ctrl+l"},         {ACT_QUIT, "<leader> q"},
    {ACT_TOGGLE_TOOL, "ctrl+o"},      {ACT_TOGGLE_THOUGHT, "ctrl+r"}, {ACT_THINKING, "<leader> t"},
    {ACT_DETAILS, "<leader> d"},      {ACT_TODO, "ctrl+t"},           {ACT_SIDEBAR, "<leader> s"},
    {ACT_SCROLL_UP, "pgup"},          {ACT_SCROLL_DOWN, "pgdn"},      {ACT_LINE_UP, "alt+up"},
    {ACT_LINE_DOWN, "alt+down"},      {ACT_TOP, "ctrl+home"},         {ACT_BOTTOM, "ctrl+end"},
    {ACT_NEW_SESSION, "<leader> n"},  {ACT_SESSIONS, "<leader> l"},   {ACT_UNDO, "<leader> u"},
    {ACT_RETRY, "<leader> r"},        {ACT_COMPACT, "<leader> c"},    {ACT_COPY, "<leader> y"},
    {ACT_EXPORT, "<leader> x"},       {ACT_PASTE_IMAGE, "ctrl+v"},    {ACT_MODEL, "<leader> m"},
    {ACT_PROVIDER, "<leader> p"},     {ACT_EFFORT, "<leader> e"},     {ACT_AGENTS, "<leader> a"},
    {ACT_SKILLS, "<leader> k"},       {ACT_PLUGINS, "<leader> g"},
};

struct NamedKey {
    const char *name;
    int code;
};

// Several spellings may share a code. Names match without regard to case, and keys_name picks its
// own spelling for display, so "return" comes back as "enter".
const NamedKey NAMED[] = {
    {"tab", 9},
    {"enter", 13},
    {"return", 13},
    {"esc", 27},
    {"escape", 27},
    {"space", 32},
    {"backspace", 127},
    {"up", KEYS_UP},
    {"down", KEYS_DOWN},
    {"left", KEYS_LEFT},
    {"right", KEYS_RIGHT},
    {"home", KEYS_HOME},
    {"end", KEYS_END},
    {"pgup", KEYS_PGUP},
    {"pageup", KEYS_PGUP},
    {"pgdn", KEYS_PGDN},
    {"pagedown", KEYS_PGDN},
    {"delete", KEYS_DELETE},
    {"del", KEYS_DELETE},
    {"insert", KEYS_INSERT},
};

// Indexed by code - KEYS_SPECIAL_BASE in keys_name, so the order must be that of the key codes
// from KEYS_SPECIAL_BASE to KEYS_ALT_DOWN. A new special key needs its name at the matching place.
const char *const SPECIAL_NAMES[17] = {
    "up",        "down",      "left",     "right",   "home",      "end",     "pgup",   "pgdn",   "shift+tab",
    "delete",    "insert",    "ctrl+home", "ctrl+end", "ctrl+up", "ctrl+down", "alt+up", "alt+down",
};

// s is a slice without a terminator, so the length is compared first; this also keeps a mere
// prefix such as "ct" from matching "ctrl".
bool word_is(const char *s, size_t len, const char *word)
{
    return strlen(word) == len && strncasecmp(s, word, len) == 0;
}

bool is_letter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

int lower(int c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// For letters only: the control byte is the letter's place in the alphabet, whatever its case.
// Ctrl+P is 112 - 97 + 1 = 16.
int ctrl_code(int letter) { return lower(letter) - 'a' + 1; }

enum Mods { MOD_CTRL = 1, MOD_ALT = 2, MOD_SHIFT = 4 };

// The modifier words of [s, s + len), split at "+".
int parse_mods(const char *s, size_t len, int *mods)
{
    *mods = 0;
    size_t i = 0;
    // Runs while i <= len, not i < len, so that an empty last word is looked at too and fails. The
    // "ctrl+" left over from "ctrl++a" is refused this way, and so is an empty string.
    while (i <= len) {
        size_t j = i;
        while (j < len && s[j] != '+')
            j++;
        const char *w = s + i;
        size_t wl = j - i;
        if (word_is(w, wl, "ctrl") || word_is(w, wl, "c"))
            *mods |= MOD_CTRL;
        else if (word_is(w, wl, "alt") || word_is(w, wl, "meta") || word_is(w, wl, "m"))
            *mods |= MOD_ALT;
        else if (word_is(w, wl, "shift") || word_is(w, wl, "s"))
            *mods |= MOD_SHIFT;
        else
            return -1;
        i = j + 1;
    }
    return 0;
}

// The key part without modifiers: a named key, F1-F12 (*is_fn set) or one
// UTF-8 character.
int parse_bare_key(const char *s, size_t len, int *is_fn)
{
    *is_fn = 0;
    if (len == 0)
        return -1;
    // Names go before single characters; a word such as "tab" would otherwise fail the
    // one-character test below.
    for (const NamedKey &nk : NAMED)
        if (word_is(s, len, nk.name))
            return nk.code;
    // A lone "f" has length 1 and stays an ordinary letter. "f0" or "f13" passes this test but not
    // the range check, then falls through and is refused below as more than one character.
    if ((s[0] == 'f' || s[0] == 'F') && (len == 2 || len == 3) && s[1] >= '0' && s[1] <= '9') {
        int n = s[1] - '0';
        bool ok = true;
        if (len == 3) {
            if (s[2] >= '0' && s[2] <= '9')
                n = n * 10 + (s[2] - '0');
            else
                ok = false;
        }
        if (ok && n >= 1 && n <= 12) {
            *is_fn = 1;
            return keys_fn(n);
        }
    }
    uint32_t cp = 0;
    int n = utf8_read_cp(s, len, &cp);
    // The character must use up the whole slice, so "ab" or a character with bytes after it is an
    // error and not read as its first character.
    if (n <= 0 || static_cast<size_t>(n) != len)
        return -1;
    return static_cast<int>(cp);
}

// Adds at the end, behind bindings that keys_lookup will find first. When the table is full the
// binding is dropped without a message. key2 is 0 for a one-key binding, so readers must go by
// count.
void bind_append(Keymap *km, int action, const int keys[2], int n, int from_file)
{
    if (km->count >= KEYS_MAX_BINDINGS)
        return;
    KeyBinding &b = km->bindings[km->count++];
    b.action = action;
    b.key1 = keys[0];
    b.key2 = n == 2 ? keys[1] : 0;
    b.count = n;
    b.from_file = from_file;
}

// Compacts the array in place and keeps the order of what remains, which matters because
// keys_lookup takes the first match.
void unbind_action(Keymap *km, int action)
{
    int w = 0;
    for (int r = 0; r < km->count; r++)
        if (km->bindings[r].action != action)
            km->bindings[w++] = km->bindings[r];
    km->count = w;
}

// Only the first problem is written to err, with at most 60 bytes of the offending text; later
// ones just leave *had set. The caller can thus go on through the file and still report failure at
// the end.
void note_error(char *err, size_t size, int *had, const char *words, const char *what)
{
    if (!*had && err && size)
        snprintf(err, size, "keybinds.json: %s \"%.60s\"", words, what ? what : "");
    *had = 1;
}

// The binding's keys as display names ("ctrl+x n").
void binding_text(const KeyBinding *b, char *buf, size_t size)
{
    char a[64], c[64];
    keys_name(b->key1, a, sizeof a);
    if (b->count == 2)
        snprintf(buf, size, "%s %s", a, keys_name(b->key2, c, sizeof c));
    else
        snprintf(buf, size, "%s", a);
}

} // namespace

// Parses one key with its modifiers and returns its code, or -1. Modifiers are folded into the
// code: Ctrl+letter becomes a control byte, Shift+letter the capital, some arrow and Home/End
// combinations have codes of their own, and Alt otherwise adds KEYS_ALT_BIT. Combinations with no
// code here, such as Ctrl+1 or Shift+Up, are refused.
int keys_parse_key(const char *text, size_t len)
{
    if (!text || len == 0)
        return -1;
    // The key is what follows the last "+"; a "+" at the very end is the key.
    const char *key;
    size_t key_len;
    size_t mod_len;   // bytes of modifier words before the separator
    bool has_mods;
    // For "alt++" the key is the last "+", mod_len starts at 4 and drops to 3 to leave out the
    // separator, so the modifiers read "alt". A lone "+" has no modifiers, while "++" leaves an
    // empty modifier word and fails.
    if (text[len - 1] == '+') {
        key = text + len - 1;
        key_len = 1;
        mod_len = len - 1;
        if (mod_len > 0 && text[mod_len - 1] == '+')
            mod_len--;
        has_mods = len > 1;
    } else {
        const char *plus = static_cast<const char *>(memrchr(text, '+', len));
        if (plus) {
            key = plus + 1;
            key_len = len - static_cast<size_t>(key - text);
            mod_len = static_cast<size_t>(plus - text);
            has_mods = true;
        } else {
            key = text;
            key_len = len;
            mod_len = 0;
            has_mods = false;
        }
    }
    int mods = 0;
    if (has_mods && parse_mods(text, mod_len, &mods) != 0)
        return -1;
    int is_fn = 0;
    int code = parse_bare_key(key, key_len, &is_fn);
    if (code < 0)
        return -1;
    bool ctrl = mods & MOD_CTRL, alt = mods & MOD_ALT, shift = mods & MOD_SHIFT;
    // Function keys are settled before the rest, which treats code as a character or named key.
    // Alt is the one modifier they accept.
    if (is_fn) {
        if (ctrl || shift)
            return -1;
        return alt ? code + KEYS_ALT_BIT : code;
    }
    if (shift) {
        if (code == 9) {
            if (ctrl)
                return -1;
            return alt ? KEYS_SHIFT_TAB + KEYS_ALT_BIT : KEYS_SHIFT_TAB;
        }
        if (!is_letter(code))
            return -1;
        // Shift+A gives 97 - 32 = 65. With Ctrl the Shift is lost, because a control byte has no
        // case: Ctrl+Shift+A and Ctrl+A are both 1.
        int r = ctrl ? ctrl_code(code) : (code >= 'a' && code <= 'z' ? code - 32 : code);
        return alt ? r + KEYS_ALT_BIT : r;
    }
    if (ctrl) {
        int r;
        if (is_letter(code))
            r = ctrl_code(code);
        else if (code == KEYS_UP)
            r = KEYS_CTRL_UP;
        else if (code == KEYS_DOWN)
            r = KEYS_CTRL_DOWN;
        else if (code == KEYS_HOME)
            r = KEYS_CTRL_HOME;
        else if (code == KEYS_END)
            r = KEYS_CTRL_END;
        else
            return -1;
        return alt ? r + KEYS_ALT_BIT : r;
    }
    // Alt+Up and Alt+Down have their own codes and must not get the Alt bit as well, or the same
    // key would have two codes.
    if (alt) {
        if (code == KEYS_UP)
            return KEYS_ALT_UP;
        if (code == KEYS_DOWN)
            return KEYS_ALT_DOWN;
        return code + KEYS_ALT_BIT;
    }
    return code;
}

// Splits at blanks and returns the number of keys, 1 or 2; 0 stands for null, empty, a bad key or
// a third key. out may already hold the first key when 0 is returned, so use it only on a positive
// result. A null km means the default leader.
int keys_parse_seq(const Keymap *km, const char *text, int out[2])
{
    if (!text)
        return 0;
    int n = 0;
    const char *p = text;
    for (;;) {
        while (*p == ' ' || *p == '\t')
            p++;
        if (!*p)
            break;
        const char *start = p;
        while (*p && *p != ' ' && *p != '\t')
            p++;
        size_t len = static_cast<size_t>(p - start);
        // Checked before the store, so a third word fails instead of writing past out[2].
        if (n == 2)
            return 0;
        int code;
        if (word_is(start, len, "<leader>"))
            code = km ? km->leader : KEYS_DEFAULT_LEADER;
        else
            code = keys_parse_key(start, len);
        if (code < 0)
            return 0;
        out[n++] = code;
    }
    return n;
}

// The reverse of keys_parse_key for display. It returns buf so that a call can be used directly as
// a printf argument, as binding_text does; a null buf or zero size writes nothing.
char *keys_name(int code, char *buf, size_t size)
{
    if (!buf || size == 0)
        return buf;
    const char *alt = "";
    // The bit is taken off first so that the rest is named like the plain key: Alt+Enter becomes
    // 13 and reads "alt+enter".
    if (code & KEYS_ALT_BIT) {
        alt = "alt+";
        code &= ~KEYS_ALT_BIT;
    }
    char rest[32];
    if (code == 127 || code == 8)
        snprintf(rest, sizeof rest, "backspace");
    else if (code == 9)
        snprintf(rest, sizeof rest, "tab");
    else if (code == 10 || code == 13)
        snprintf(rest, sizeof rest, "enter");
    else if (code == 27)
        snprintf(rest, sizeof rest, "esc");
    else if (code == 32)
        snprintf(rest, sizeof rest, "space");
    else if (code >= 1 && code <= 26)
        snprintf(rest, sizeof rest, "ctrl+%c", 'a' + code - 1);
    else if (code >= keys_fn(1) && code <= keys_fn(12))
        snprintf(rest, sizeof rest, "f%d", code - keys_fn(0));
    else if (code >= KEYS_SPECIAL_BASE && code <= KEYS_ALT_DOWN)
        snprintf(rest, sizeof rest, "%s", SPECIAL_NAMES[code - KEYS_SPECIAL_BASE]);
    else if (code >= 'A' && code <= 'Z')
        snprintf(rest, sizeof rest, "shift+%c", code + 32);
    else if (code >= 128 && code < KEYS_SPECIAL_BASE) {
        // Four bytes hold the longest UTF-8 character but no terminator, hence the explicit length
        // in the format.
        char u[4];
        int n = utf8_write_cp(static_cast<uint32_t>(code), u);
        snprintf(rest, sizeof rest, "%.*s", n > 0 ? n : 0, u);
    } else if (code >= 0 && code < 128)
        snprintf(rest, sizeof rest, "%c", code);
    else
        snprintf(rest, sizeof rest, "?");
    snprintf(buf, size, "%s%s", alt, rest);
    return buf;
}

// Empties the map first, bindings from the file included, so it must run before any file entries
// are applied. km->leader must be set beforehand, since the parsed bindings store its code and not
// a reference to it.
void keys_apply_defaults(Keymap *km)
{
    if (!km)
        return;
    km->count = 0;
    for (const DefaultBinding &d : DEFAULTS) {
        int keys[2];
        int n = keys_parse_seq(km, d.keys, keys);
        if (n > 0)
            bind_append(km, d.action, keys, n, 0);
    }
}

const KeyAction *keys_action_def(int id)
{
    if (id < 1 || id > KEYS_ACTION_COUNT)
        return nullptr;
    return &ACTIONS[id - 1];
}

// Returns the 1-based id that keys_action_def takes, or 0 for null or an unknown name. Unlike key
// names, action names are case-sensitive.
int keys_action_id(const char *name)
{
    if (!name)
        return 0;
    for (int i = 0; i < KEYS_ACTION_COUNT; i++)
        if (strcmp(ACTIONS[i].name, name) == 0)
            return i + 1;
    return 0;
}

// Applies the file on top of the bindings already in km. Bad entries do not stop it: the good ones
// still take effect, and -1 with the first message tells that something was wrong. Text that is
// not a JSON object leaves km unchanged.
int keys_parse_json(Keymap *km, const char *text, char *err, size_t err_size)
{
    if (err && err_size)
        err[0] = 0;
    JsonPtr root(text ? cJSON_Parse(text) : nullptr);
    if (!root || !cJSON_IsObject(root.get())) {
        if (err && err_size)
            snprintf(err, err_size, "keybinds.json: not a JSON object");
        return -1;
    }
    int had = 0;
    // The leader is looked up ahead of the loop, wherever it stands in the file, because setting
    // it rebuilds the defaults and would wipe entries applied earlier. A leader that is not a
    // string is ignored without a message.
    const cJSON *leader = cJSON_GetObjectItemCaseSensitive(root.get(), "leader");
    if (cJSON_IsString(leader)) {
        const char *s = leader->valuestring;
        while (*s == ' ' || *s == '\t')
            s++;
        size_t len = strlen(s);
        while (len > 0 && (s[len - 1] == ' ' || s[len - 1] == '\t'))
            len--;
        int code = keys_parse_key(s, len);
        // Refuses 0 as well as the -1 of a failed parse; the previous leader and its bindings then
        // stay.
        if (code < 1) {
            note_error(err, err_size, &had, "bad leader key", leader->valuestring);
        } else {
            km->leader = code;
            keys_apply_defaults(km);
        }
    }
    const cJSON *m;
    cJSON_ArrayForEach(m, root.get())
    {
        if (!m->string || strcmp(m->string, "leader") == 0)
            continue;
        int action = keys_action_id(m->string);
        if (!action) {
            note_error(err, err_size, &had, "unknown action", m->string);
            continue;
        }
        if (!cJSON_IsString(m) && !cJSON_IsArray(m)) {
            unbind_action(km, action);
            note_error(err, err_size, &had, "expected a string or list for", m->string);
            continue;
        }
        // An entry replaces all of the action's keys instead of adding to them. The old keys go
        // before the new ones are parsed, so an action whose only new key is bad ends up with
        // none.
        unbind_action(km, action);
        if (cJSON_IsString(m)) {
            // "none" just leaves the action without a key and is no error.
            if (strcmp(m->valuestring, "none") == 0)
                continue;
            int keys[2];
            int n = keys_parse_seq(km, m->valuestring, keys);
            if (n > 0)
                bind_append(km, action, keys, n, 1);
            else
                note_error(err, err_size, &had, "bad key", m->valuestring);
            continue;
        }
        const cJSON *e;
        // Each string in the list adds one binding, so ["f2", "ctrl+k"] gives two ways to the same
        // action. Other element types are skipped silently, and an empty list unbinds like "none".
        cJSON_ArrayForEach(e, m)
        {
            if (!cJSON_IsString(e))
                continue;
            int keys[2];
            int n = keys_parse_seq(km, e->valuestring, keys);
            if (n > 0)
                bind_append(km, action, keys, n, 1);
            else
                note_error(err, err_size, &had, "bad key", e->valuestring);
        }
    }
    return had ? -1 : 0;
}

// Builds the whole map afresh. Without a config directory or a readable file the defaults stand
// and the result is 0; -1 means a null km or a problem in the file, in which case km is still
// filled.
int keys_load(Keymap *km, char *err, size_t err_size)
{
    if (!km)
        return -1;
    memset(km, 0, sizeof *km);
    km->leader = KEYS_DEFAULT_LEADER;
    keys_apply_defaults(km);
    if (err && err_size)
        err[0] = 0;
    char dir[4096], path[4200];
    if (plat_config_dir(dir, sizeof dir) != 0)
        return 0;
    if (snprintf(path, sizeof path, "%s/keybinds.json", dir) >= static_cast<int>(sizeof path))
        return 0;
    size_t len = 0;
    char *text = config_file_read(path, 16383, &len);
    if (!text)
        return 0;
    // A UTF-8 byte order mark is stepped over with a second pointer, because config_file_free
    // needs the original one together with its length.
    const char *start = text;
    if (len >= 3 && memcmp(text, "\xef\xbb\xbf", 3) == 0)
        start += 3;
    int rc = keys_parse_json(km, start, err, err_size);
    config_file_free(text, len);
    return rc;
}

// Returns 1 with *action set on a match, 2 when the key only begins a two-key binding, and 0 for
// nothing. With the defaults, the leader alone gives 2, and the leader followed by h then gives 1
// with ACT_KEYS. *action is left untouched unless the result is 1.
int keys_lookup(const Keymap *km, const int *keys, int n, int *action)
{
    if (!km || !keys)
        return 0;
    if (n == 1) {
        bool chord = false;
        for (int i = 0; i < km->count; i++) {
            const KeyBinding &b = km->bindings[i];
            if (b.key1 != keys[0])
                continue;
            if (b.count == 1) {
                if (action)
                    *action = b.action;
                return 1;
            }
            // Only noted, not returned, because a one-key binding further down the list takes
            // precedence over waiting for a second key.
            chord = true;
        }
        return chord ? 2 : 0;
    }
    if (n == 2) {
        for (int i = 0; i < km->count; i++) {
            const KeyBinding &b = km->bindings[i];
            if (b.count == 2 && b.key1 == keys[0] && b.key2 == keys[1]) {
                if (action)
                    *action = b.action;
                return 1;
            }
        }
    }
    return 0;
}

// Joins the action's keys with ", " in list order. buf is always a terminated string if it has any
// room, and empty when the action has no keys or km is null.
void keys_action_bindings(const Keymap *km, int action, char *buf, size_t size)
{
    if (!buf || size == 0)
        return;
    buf[0] = 0;
    if (!km)
        return;
    size_t used = 0;
    for (int i = 0; i < km->count; i++) {
        const KeyBinding &b = km->bindings[i];
        if (b.action != action)
            continue;
        // Room for two names of up to 63 bytes, the blank between them and the terminator.
        char piece[140];
        binding_text(&b, piece, sizeof piece);
        const char *sep = used ? ", " : "";
        size_t need = strlen(sep) + strlen(piece);
        // A name that does not fit is left out whole instead of being cut, so no half key is
        // shown; a shorter one later may still fit.
        if (used + need + 1 > size)
            continue;
        memcpy(buf + used, sep, strlen(sep));
        memcpy(buf + used + strlen(sep), piece, strlen(piece));
        used += need;
        buf[used] = 0;
    }
}

// Returns the number of clashing pairs and lists them in buf, one to a line, as keys and two
// action names. The count covers lines that did not fit, and buf may be null when just the number
// is wanted. Bindings must hold valid action ids, since their names are read without a check.
int keys_conflicts(const Keymap *km, char *buf, size_t size)
{
    if (buf && size)
        buf[0] = 0;
    if (!km)
        return 0;
    int count = 0;
    size_t used = 0;
    for (int i = 0; i < km->count; i++) {
        // Starting after i compares each pair once and no binding with itself.
        for (int j = i + 1; j < km->count; j++) {
            const KeyBinding &a = km->bindings[i];
            const KeyBinding &b = km->bindings[j];
            if (a.key1 != b.key1 || a.action == b.action)
                continue;
            // Two chords clash only if both keys agree. A one-key binding clashes with any chord
            // that begins with its key, because keys_lookup answers at once and the chord is never
            // reached.
            if (a.count == 2 && b.count == 2 && a.key2 != b.key2)
                continue;
            // The keys shown: the one-key binding's, else the earlier one's.
            const KeyBinding *shown = (b.count == 1 && a.count == 2) ? &b : &a;
            char keys[140];
            binding_text(shown, keys, sizeof keys);
            char line[300];
            int n = snprintf(line, sizeof line, "%s%s: %s, %s", count ? "\n" : "", keys,
                             keys_action_def(a.action)->name, keys_action_def(b.action)->name);
            count++;
            if (buf && n > 0 && used + static_cast<size_t>(n) + 1 <= size) {
                memcpy(buf + used, line, static_cast<size_t>(n));
                used += static_cast<size_t>(n);
                buf[used] = 0;
            }
        }
    }
    return count;
}

// Turns a character and modifier bits (1 Shift, 2 Alt, 4 Ctrl) into what a plain terminal would
// send, with Alt as a leading 27. Returns how many values are in out, or 0 for input it does not
// cover. Shift+Tab is the exception: it gives a key code, not a byte.
int keys_from_mods(int ch, int bits, int out[2])
{
    if (!out || ch < 0 || ch > 127 || bits < 0 || bits > 7)
        return 0;
    const bool shift = bits & 1, alt = bits & 2, ctrl = bits & 4;
    if (ch == 27) {
        if (alt) {
            out[0] = 27;
            out[1] = 27;
            return 2;
        }
        out[0] = 27;
        return 1;
    }
    // Ctrl+Backspace and Alt+Backspace give the same pair; Shift makes no difference.
    if (ch == 127) {
        if (alt || ctrl) {
            out[0] = 27;
            out[1] = 127;
            return 2;
        }
        out[0] = 127;
        return 1;
    }
    // Alt wins over Shift here, so Alt+Shift+Tab gives 27, 9, and Ctrl cancels the Shift and
    // leaves a plain 9.
    if (ch == 9) {
        if (alt) {
            out[0] = 27;
            out[1] = 9;
            return 2;
        }
        out[0] = (shift && !ctrl) ? KEYS_SHIFT_TAB : 9;
        return 1;
    }
    // Any modifier gives 27, 13, so Shift+Enter and Ctrl+Enter cannot be told from Alt+Enter.
    if (ch == 13) {
        if (bits) {
            out[0] = 27;
            out[1] = 13;
            return 2;
        }
        out[0] = 13;
        return 1;
    }
    // Other control values are refused. This also keeps 0 away from strchr below, which would
    // match the string's terminator.
    if (ch < 32)
        return 0;
    int c = ch;
    // Shift comes before Ctrl because the control table works on the shifted character: Ctrl+/
    // gives 31, but with Shift the slash becomes "?" and gives 127. The two strings pair up by
    // position, in US keyboard layout, and must keep equal length.
    if (shift) {
        static const char plain[] = "`1234567890-=[]\\;',./";
        static const char shifted[] = "~!@#$%^&*()_+{}|:\"<>?";
        if (c >= 'a' && c <= 'z') {
            c -= 32;
        } else if (const char *p = strchr(plain, c)) {
            c = shifted[p - plain];
        }
    }
    // The usual control bytes for digits and punctuation, such as Ctrl+Space as 0. Characters not
    // listed pass through without their Ctrl.
    if (ctrl) {
        if (is_letter(c))
            c = ctrl_code(c);
        else if (c == ' ' || c == '2' || c == '@')
            c = 0;
        else if (c == '-' || c == '/' || c == '7' || c == '_')
            c = 31;
        else if (c == '3' || c == '[')
            c = 27;
        else if (c == '4' || c == '\\')
            c = 28;
        else if (c == '5' || c == ']')
            c = 29;
        else if (c == '6' || c == '^')
            c = 30;
        else if (c == '8' || c == '?')
            c = 127;
    }
    // Alt is applied last, to the finished byte: Ctrl+Alt+C first becomes 3 and then 27, 3.
    if (alt) {
        out[0] = 27;
        out[1] = c;
        return 2;
    }
    out[0] = c;
    return 1;
}
