/*
 * Feeds glob_match tables of pattern, subject, flags and wanted result through run, which carries
 * on after a failing row and prints it. Together the rows fix that matching goes by UTF-8
 * characters rather than bytes, that a star crosses slashes, and that literals and ranges ignore
 * case while named classes do not. The tests share no state, except that one switches the process
 * locale and puts it back.
 */
#include "foundation/glob.h"

#include <clocale>
#include <string>

#include <gtest/gtest.h>

#include "test_support.h"

using kivtest::bytes;

namespace {

struct Case {
    std::string pattern, subject;
    int flags;
    int want;   // 0 match, 1 no match
};

void run(const Case *cases, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        const Case &c = cases[i];
        EXPECT_EQ(glob_match(c.pattern.c_str(), c.subject.c_str(), c.flags), c.want)
            << "pattern \"" << c.pattern << "\" subject \"" << c.subject << "\" flags " << c.flags;
    }
}

// Spelled as bytes so the tests do not depend on the encoding of the source. Each is one character
// of two bytes.
const std::string e_acute = bytes({0xC3, 0xA9});   // é
const std::string E_acute = bytes({0xC3, 0x89});   // É

} // namespace

TEST(Glob, StarsAndQuestionMarks)
{
    // In "*a*a" against "aaa", if the second star takes nothing, the last "a" of the pattern lands
    // on the second byte and one byte is left over; the star has to grow by one for the match to
    // end with the subject. A question mark takes one character, so a single one covers the two
    // bytes of é, and two é need two.
    const Case cases[] = {
        {"*.md", "README.MD", 0, 0},
        {"*.md", "docs/a.md", 0, 0},      // the star crosses "/"
        {"src/*", "src/a/b.c", 0, 0},
        {"*.md", "a.mdx", 0, 1},
        {"a*b*c", "axxbyyc", 0, 0},
        {"a*b*c", "axxbyy", 0, 1},
        {"*a*a", "aaa", 0, 0},            // backtracking past an early match
        {"**x", "yx", 0, 0},
        {"a*", "a", 0, 0},
        {"a*", "", 0, 1},
        {"*", "", 0, 0},
        {"***", "", 0, 0},
        {"", "", 0, 0},
        {"", "a", 0, 1},
        {"abc", "ab", 0, 1},
        {"ab", "abc", 0, 1},
        {"a?c", "a" + e_acute + "c", 0, 0},
        {"a?c", "a" + e_acute + e_acute + "c", 0, 1},
        {"a??c", "a" + e_acute + e_acute + "c", 0, 0},
        // A byte that starts no valid sequence is one character.
        {"a?c", bytes({'a', 0xFF, 'c'}), 0, 0},
        {"*c", bytes({0xE4, 0xBD, 'c'}), 0, 0},
        {"?", "", 0, 1},
    };
    run(cases, std::size(cases));
}

TEST(Glob, LeadingPeriod)
{
    // With the flag, a leading period must be matched by a literal one, escaped or not; neither a
    // star nor a question mark takes it.
    const Case cases[] = {
        {"*", ".gitignore", GLOB_FLAG_PERIOD, 1},
        {".*", ".gitignore", GLOB_FLAG_PERIOD, 0},
        {"\\.*", ".gitignore", GLOB_FLAG_PERIOD, 0},
        {"?gitignore", ".gitignore", GLOB_FLAG_PERIOD, 1},
        {"*", ".gitignore", 0, 0},
        {"*", "a/.b", GLOB_FLAG_PERIOD, 0},   // only the subject's first byte counts
    };
    run(cases, std::size(cases));
}

TEST(Glob, Sets)
{
    // A "]" directly after the "[" or the negation sign is a member and does not close the set,
    // and a "-" just before the closing "]" is a member too. An unknown class name matches nothing
    // but leaves the other members working.
    const Case cases[] = {
        {"[a-c]x", "Bx", 0, 0},
        {"[a-c]x", "dx", 0, 1},
        {"[!a-c]x", "dx", 0, 0},
        {"[!a-c]x", "Ax", 0, 1},
        {"[^a-c]x", "Ax", 0, 1},
        {"[]]", "]", 0, 0},
        {"[!]]", "]", 0, 1},
        {"[!]]", "a", 0, 0},
        {"[a-]", "-", 0, 0},
        {"[a-]", "a", 0, 0},
        {"[a-]", "b", 0, 1},
        {"[[:digit:]]", "7", 0, 0},
        {"[[:digit:]]", "x", 0, 1},
        {"[[:alpha:][:digit:]]x", "9x", 0, 0},
        {"[[:upper:]]", "q", 0, 1},   // classes do not fold
        {"[[:nosuch:]]", "n", 0, 1},
        {"[[:nosuch:]n]", "n", 0, 0},  // scanning goes on after ":]"
        {"[[:alphabeticxyz:]]", "a", 0, 1},
        {"[[:x]", "[", 0, 0},         // "[:" without ":]" is a member "["
        {"[\\]]", "]", 0, 0},
        {"[a\\-z]", "-", 0, 0},
        {"[a\\-z]", "m", 0, 1},
        {"[A-\\]]", "]", 0, 0},       // an escaped upper bound
        {"[ab", "[ab", 0, 0},         // not closed: a literal "["
        {"[ab", "a", 0, 1},
        {"x[", "x[", 0, 0},
        {"[" + e_acute + "]", E_acute, 0, 0},
        {"[[:alpha:]]", e_acute, 0, 0},
        {"[a-z]", e_acute, 0, 1},
    };
    run(cases, std::size(cases));
}

TEST(Glob, EscapesAndFolding)
{
    // C++ halves the backslashes: "\\*" reaches the matcher as two bytes, a backslash and a star.
    const Case cases[] = {
        {"\\*", "*", 0, 0},
        {"\\*", "a", 0, 1},
        {"a\\", "a\\", 0, 0},         // a trailing backslash is literal
        {"\\A", "a", 0, 0},           // escaped literals still fold
        {E_acute + "*", e_acute + "a", 0, 0},
        {e_acute, E_acute, 0, 0},
        {bytes({0xD0, 0x96}), bytes({0xD0, 0xB6}), 0, 0},   // Ж / ж
        // Above U+FFFF characters compare exactly.
        {bytes({0xF0, 0x90, 0x90, 0x80}), bytes({0xF0, 0x90, 0x90, 0xA8}), 0, 1},
        {bytes({0xF0, 0x9F, 0x98, 0x80}), bytes({0xF0, 0x9F, 0x98, 0x80}), 0, 0},
    };
    run(cases, std::size(cases));
}

// Folding must not depend on the process locale.
TEST(Glob, FoldsUnderTheCLocale)
{
    // A null locale only asks for the current one. The name is copied because the next setlocale
    // call may overwrite the string returned.
    std::string old = setlocale(LC_ALL, nullptr);
    setlocale(LC_ALL, "C");
    EXPECT_EQ(glob_match((E_acute + "*").c_str(), (e_acute + "a").c_str(), 0), 0);
    EXPECT_EQ(glob_match("[[:alpha:]]", e_acute.c_str(), 0), 0);
    setlocale(LC_ALL, old.c_str());
}

TEST(Glob, NullArguments)
{
    // A null on either side counts as no match.
    EXPECT_EQ(glob_match(nullptr, "a", 0), 1);
    EXPECT_EQ(glob_match("a", nullptr, 0), 1);
}
