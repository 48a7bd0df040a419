/*
 * Checks how key texts become codes, how codes get display names, and how a keymap resolves one
 * key or a chord of two. A key is a plain int: a control code, a character's code point or a
 * special KEYS_ value, with KEYS_ALT_BIT added for alt. Most keymap tests start from defaults(),
 * lay a JSON text over it and look at the result through lookups, binding lists and conflict
 * reports. The loading test does the same through a file in a temporary configuration directory.
 */
#include "tui/keys.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using kivtest::ScopedEnv;
using kivtest::TempDir;

int parse(const char *s) { return keys_parse_key(s, strlen(s)); }

std::string name(int code)
{
    char buf[64];
    return keys_name(code, buf, sizeof buf);
}

// The leader goes in first because keys_parse_seq puts km.leader in place of "<leader>" while it
// parses; a chord parsed before that would begin with 0.
Keymap defaults()
{
    Keymap km{};
    km.leader = KEYS_DEFAULT_LEADER;
    keys_apply_defaults(&km);
    return km;
}

// The result is 1 for a bound key, with the action stored, 2 for a key that only begins chords,
// and 0 for no match.
int lookup1(const Keymap &km, int key, int *action)
{
    int k[1] = {key};
    return keys_lookup(&km, k, 1, action);
}

// Anything but a full match becomes 0, so the tests can compare the result directly with an action
// or with 0 for unbound.
int lookup2(const Keymap &km, int a, int b)
{
    int k[2] = {a, b};
    int action = 0;
    return keys_lookup(&km, k, 2, &action) == 1 ? action : 0;
}

TEST(KeysParse, NamesAndModifiers)
{
    // Ctrl with a letter gives its place in the alphabet, whatever the case or shift: "C+Z" is 26.
    // Combinations without a code of their own, such as ctrl+1 or shift+1, give -1. In "alt++" the
    // text left after the modifier is "+", which is a key itself, while "ctrl+" leaves nothing and
    // fails. Alt+up has its own code, but ctrl+alt+up is KEYS_CTRL_UP with the alt bit added.
    struct Case {
        const char *text;
        int code;
    } cases[] = {
        {"Ctrl+Shift+A", 1},
        {"ctrl+a", 1},
        {"C+Z", 26},
        {"shift+a", 'A'},
        {"a", 'a'},
        {"A", 'A'},
        {"shift+1", -1},
        {"ctrl+1", -1},
        {"ctrl+f1", -1},
        {"shift+space", -1},
        {"f13", -1},
        {"f0", -1},
        {"f1", keys_fn(1)},
        {"F12", keys_fn(12)},
        {"alt+f1", keys_fn(1) + KEYS_ALT_BIT},
        {"m+x", 'x' + KEYS_ALT_BIT},
        {"meta+x", 'x' + KEYS_ALT_BIT},
        {"alt++", '+' + KEYS_ALT_BIT},
        {"+", '+'},
        {"ctrl+", -1},
        {"alt+enter", 13 + KEYS_ALT_BIT},
        {"ctrl+enter", -1},
        {"ctrl+space", -1},
        {"tab", 9},
        {"shift+tab", KEYS_SHIFT_TAB},
        {"alt+shift+tab", KEYS_SHIFT_TAB + KEYS_ALT_BIT},
        {"ctrl+shift+tab", -1},
        {"alt+up", KEYS_ALT_UP},
        {"alt+down", KEYS_ALT_DOWN},
        {"ctrl+home", KEYS_CTRL_HOME},
        {"ctrl+alt+up", KEYS_CTRL_UP + KEYS_ALT_BIT},
        {"ctrl+left", -1},
        {"PageUp", KEYS_PGUP},
        {"del", KEYS_DELETE},
        {"Escape", 27},
        {"backspace", 127},
        {"é", 0xE9},
        {"alt+中", 0x4E2D + KEYS_ALT_BIT},
        {"ab", -1},
        {"hyper+a", -1},
        {"ctrl++a", -1},
        {"", -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(parse(c.text), c.code) << c.text;
}

TEST(KeysParse, SequencesUseTheLeader)
{
    Keymap km{};
    km.leader = 1;
    int k[2];
    // Spaces around the keys and the case of "<Leader>" do not matter; the leader is replaced by
    // its code, here 1.
    EXPECT_EQ(keys_parse_seq(&km, "  <Leader>  n ", k), 2);
    EXPECT_EQ(k[0], 1);
    EXPECT_EQ(k[1], 'n');
    EXPECT_EQ(keys_parse_seq(&km, "ctrl+p", k), 1);
    EXPECT_EQ(k[0], 16);
    // A sequence of three keys, of none, or with one bad key is refused as a whole with 0.
    EXPECT_EQ(keys_parse_seq(&km, "a b c", k), 0);
    EXPECT_EQ(keys_parse_seq(&km, "   ", k), 0);
    EXPECT_EQ(keys_parse_seq(&km, "a bogus", k), 0);
}

TEST(KeysName, DisplayNames)
{
    // Some control codes are named as keys: 9 is "tab", not "ctrl+i". Two codes can share a name,
    // so parsing a name need not return the code it came from: 8 displays as "backspace", which
    // parses to 127.
    struct Case {
        int code;
        const char *text;
    } cases[] = {
        {127, "backspace"},        {8, "backspace"},          {9, "tab"},
        {10, "enter"},             {13, "enter"},             {27, "esc"},
        {32, "space"},             {24, "ctrl+x"},            {keys_fn(7), "f7"},
        {KEYS_PGDN, "pgdn"},       {KEYS_ALT_DOWN, "alt+down"}, {'B', "shift+b"},
        {'z', "z"},                {0x4E2D, "中"},            {13 + KEYS_ALT_BIT, "alt+enter"},
        {'b' + KEYS_ALT_BIT, "alt+b"}, {KEYS_SHIFT_TAB, "shift+tab"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(name(c.code), c.text) << c.code;
}

TEST(KeysLookup, OneKeyWinsOverChordAndChordsBegin)
{
    Keymap km = defaults();
    int action = 0;
    EXPECT_EQ(lookup1(km, 16, &action), 1);   // ctrl+p
    EXPECT_EQ(action, ACT_PALETTE);
    EXPECT_EQ(lookup1(km, 24, &action), 2);   // the leader begins chords
    EXPECT_EQ(lookup1(km, 'z', &action), 0);
    EXPECT_EQ(lookup2(km, 24, 'n'), ACT_NEW_SESSION);
    EXPECT_EQ(lookup2(km, 24, 'z'), 0);
    EXPECT_EQ(lookup1(km, keys_fn(1), &action), 1);
    EXPECT_EQ(action, ACT_KEYS);

    char buf[128];
    keys_action_bindings(&km, ACT_KEYS, buf, sizeof buf);
    // All bindings of the action are joined, chords written with the real leader key.
    EXPECT_STREQ(buf, "ctrl+x h, f1");
    keys_action_bindings(&km, ACT_NEWLINE, buf, sizeof buf);
    EXPECT_STREQ(buf, "ctrl+n, alt+enter");
    // A buffer too small for the second piece keeps the first only.
    keys_action_bindings(&km, ACT_KEYS, buf, 9);
    // The eight characters and the closing NUL fill the 9 bytes, so ", f1" is left out whole and
    // not cut in the middle.
    EXPECT_STREQ(buf, "ctrl+x h");
    EXPECT_EQ(keys_conflicts(&km, buf, sizeof buf), 0);
}

TEST(KeysJson, LeaderAppliesToEveryDefaultChordWhereverItStands)
{
    Keymap km = defaults();
    char err[256];
    // The quit chord stands before the leader in the text and must still use the new one, so the
    // result cannot depend on member order.
    EXPECT_EQ(keys_parse_json(&km, R"({"quit": "<leader> z", "leader": "ctrl+a"})", err, sizeof err), 0);
    EXPECT_STREQ(err, "");
    EXPECT_EQ(km.leader, 1);
    EXPECT_EQ(lookup2(km, 1, 'n'), ACT_NEW_SESSION);
    EXPECT_EQ(lookup2(km, 1, 'z'), ACT_QUIT);
    // Naming an action in the file replaces its default bindings; they are not kept beside the new
    // one.
    EXPECT_EQ(lookup2(km, 1, 'q'), 0);
    EXPECT_EQ(lookup2(km, 24, 'n'), 0);
}

TEST(KeysJson, ErrorsReportTheFirstAndKeepWhatIsValid)
{
    // The third case holds two faults, an unknown action and a bad key, and only the first is
    // reported.
    struct Case {
        const char *json;
        const char *error;
    } cases[] = {
        {"[1,2]", "keybinds.json: not a JSON object"},
        {"{\"leader\": \"hyper+x\"}", "keybinds.json: bad leader key \"hyper+x\""},
        {"{\"frobnicate\": \"f2\", \"quit\": \"bogus key\"}", "keybinds.json: unknown action \"frobnicate\""},
        {"{\"quit\": 5}", "keybinds.json: expected a string or list for \"quit\""},
        {"{\"palette\": \"ctrl+\"}", "keybinds.json: bad key \"ctrl+\""},
    };
    for (const Case &c : cases) {
        Keymap km = defaults();
        char err[256];
        EXPECT_EQ(keys_parse_json(&km, c.json, err, sizeof err), -1) << c.json;
        EXPECT_STREQ(err, c.error) << c.json;
    }

    // An invalid key removes the defaults; valid array elements still apply.
    Keymap km = defaults();
    char err[256];
    EXPECT_EQ(keys_parse_json(&km, R"({"palette": "nope", "model": ["f5", 7, "bad bad bad", "ctrl+g"]})", err,
                              sizeof err),
              -1);
    EXPECT_STREQ(err, "keybinds.json: bad key \"nope\"");
    int action = 0;
    EXPECT_EQ(lookup1(km, 16, &action), 0);
    EXPECT_EQ(lookup1(km, keys_fn(5), &action), 1);
    EXPECT_EQ(action, ACT_MODEL);
    // This 7 is the code of ctrl+g. The number 7 in the list is not a string and was skipped, as
    // was the entry of three keys.
    EXPECT_EQ(lookup1(km, 7, &action), 1);
    EXPECT_EQ(lookup2(km, 24, 'm'), 0);
    char buf[64];
    keys_action_bindings(&km, ACT_MODEL, buf, sizeof buf);
    EXPECT_STREQ(buf, "f5, ctrl+g");
    // Bindings read from the file are marked as such; the last one here is ctrl+g for the model
    // action.
    EXPECT_TRUE(km.bindings[km.count - 1].from_file);
}

TEST(KeysJson, NoneUnbindsWithoutError)
{
    Keymap km = defaults();
    char err[64];
    // Unlike "nope" above, "none" is a valid value: the action loses its bindings and the call
    // still returns 0.
    EXPECT_EQ(keys_parse_json(&km, R"({"copy": "none"})", err, sizeof err), 0);
    char buf[64];
    keys_action_bindings(&km, ACT_COPY, buf, sizeof buf);
    EXPECT_STREQ(buf, "");
}

TEST(KeysJson, LeaderAloneHidesEveryChord)
{
    Keymap km = defaults();
    char err[64];
    ASSERT_EQ(keys_parse_json(&km, R"({"redraw": "ctrl+x"})", err, sizeof err), 0);
    // Counted from the keymap itself, so the check holds when default chords are added or removed.
    // A lone ctrl+x wins over every chord that begins with it, and each of them is reported as one
    // conflict.
    int chords = 0;
    for (int i = 0; i < km.count; i++)
        chords += km.bindings[i].count == 2;
    char buf[4096];
    EXPECT_EQ(keys_conflicts(&km, buf, sizeof buf), chords);
    EXPECT_EQ(std::string(buf).substr(0, std::string(buf).find('\n')), "ctrl+x: keys, redraw");
    // The count includes lines that did not fit.
    EXPECT_EQ(keys_conflicts(&km, buf, 30), chords);
    // The first line takes 20 characters, and the next does not fit into 30 bytes, so it is
    // dropped whole.
    EXPECT_STREQ(buf, "ctrl+x: keys, redraw");
    int action = 0;
    EXPECT_EQ(lookup1(km, 24, &action), 1);
    EXPECT_EQ(action, ACT_REDRAW);
}

TEST(KeysJson, TwoChordsOnOneSecondKeyConflictOnlyWhenBothKeysMatch)
{
    Keymap km = defaults();
    char err[64];
    ASSERT_EQ(keys_parse_json(&km, R"({"redraw": ["<leader> n", "<leader> w"]})", err, sizeof err), 0);
    char buf[256];
    // All these chords share the leader, which is no conflict in itself. Only "<leader> n" is
    // already taken, while "<leader> w" is free.
    EXPECT_EQ(keys_conflicts(&km, buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "ctrl+x n: new_session, redraw");
}

TEST(KeysLoad, FileIsCutAtTheLimitAndMissingFileIsNoError)
{
    TempDir dir;
    ScopedEnv xdg("XDG_CONFIG_HOME", dir.path());
    Keymap km{};
    char err[256];
    EXPECT_EQ(keys_load(&km, err, sizeof err), 0);
    EXPECT_EQ(km.leader, KEYS_DEFAULT_LEADER);
    // The number of default bindings; it has to change together with them.
    EXPECT_EQ(km.count, 35);

    dir.write("kiv-agent/keybinds.json", "\xef\xbb\xbf{\"palette\": \"f2\"}");
    EXPECT_EQ(keys_load(&km, err, sizeof err), 0);
    int action = 0;
    EXPECT_EQ(lookup1(km, keys_fn(2), &action), 1);

    std::string big = "{\"palette\": \"f2\", \"pad\": \"" + std::string(20000, 'x') + "\"}";
    dir.write("kiv-agent/keybinds.json", big);
    // The file is valid JSON, but the cut removes its closing quote and brace, so what remains no
    // longer parses.
    EXPECT_EQ(keys_load(&km, err, sizeof err), -1);
    EXPECT_STREQ(err, "keybinds.json: not a JSON object");
    // Each load starts again from the defaults: ctrl+p is back although the load before had moved
    // the palette to f2.
    EXPECT_EQ(lookup1(km, 16, &action), 1);
    EXPECT_EQ(action, ACT_PALETTE);
}

TEST(KeysFromMods, CsiUReports)
{
    // The bits are 1 for shift, 2 for alt and 4 for ctrl; with bit 8 the key yields nothing. Alt
    // comes out as 27 followed by the key, as {'x', 2} shows. Enter with shift or ctrl gives the
    // same pair as alt+enter, which the defaults bind to a new line. Ctrl with a digit or sign
    // gives its control code: 28 for the backslash, and 0 for '2', which is a real result because
    // n is 1.
    struct Case {
        int ch, bits;
        int n, a, b;
    } cases[] = {
        {27, 0, 1, 27, 0},
        {27, 2, 2, 27, 27},
        {127, 4, 2, 27, 127},
        {127, 0, 1, 127, 0},
        {9, 1, 1, KEYS_SHIFT_TAB, 0},
        {9, 5, 1, 9, 0},
        {9, 2, 2, 27, 9},
        {13, 1, 2, 27, 13},
        {13, 4, 2, 27, 13},
        {13, 0, 1, 13, 0},
        {5, 0, 0, 0, 0},
        {'a', 1, 1, 'A', 0},
        {'a', 5, 1, 1, 0},
        {'A', 4, 1, 1, 0},
        {'1', 1, 1, '!', 0},
        {'/', 1, 1, '?', 0},
        {'2', 4, 1, 0, 0},
        {'2', 5, 1, 0, 0},
        {'[', 4, 1, 27, 0},
        {'8', 4, 1, 127, 0},
        {'\\', 4, 1, 28, 0},
        {'x', 2, 2, 27, 'x'},
        {'x', 8, 0, 0, 0},
    };
    for (const Case &c : cases) {
        int out[2] = {0, 0};
        int n = keys_from_mods(c.ch, c.bits, out);
        EXPECT_EQ(n, c.n) << c.ch << "/" << c.bits;
        // Only the first n entries of out carry a result, so the rest are not compared.
        if (n >= 1) {
            EXPECT_EQ(out[0], c.a) << c.ch << "/" << c.bits;
        }
        if (n == 2) {
            EXPECT_EQ(out[1], c.b) << c.ch << "/" << c.bits;
        }
    }
}

} // namespace
