/*
 * Checks how skills are read from SKILL.md files, found in several folders, loaded, and offered to
 * the model. It works upwards: first the front matter parser, then skill_list, then skill_load,
 * the prompts built on them, and last the registered skill tool. Each Skills test that needs files
 * writes them into temporary folders and passes the workspace path in, while the user folder is
 * reached through XDG_CONFIG_HOME. The extra folders and the tool registry are shared by the whole
 * process, so a test that adds to them also removes its entries.
 */
#include "extensions/skills.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "tools/registry.h"
#include "tools/tool_runtime.h"
#include "tool_test_util.h"
#include "ext_test_util.h"

using kivtest::ScopedEnv;
using kivtest::TempDir;
using tooltest::Call;
using tooltest::Result;
using tooltest::take;
namespace fs = std::filesystem;

namespace {

// Reads one front matter value through a buffer of cap bytes. The buffer is filled with x
// beforehand, so an empty result shows that the parser really wrote a terminator, even for a key
// it did not find.
std::string fm(const std::string &text, const char *key, int *found = nullptr, size_t cap = 600)
{
    std::vector<char> buf(cap, 'x');
    int f = skill_fm_get(text.c_str(), key, buf.data(), cap);
    if (found)
        *found = f;
    return buf.data();
}

// A workspace and a configuration folder of its own for each test.
struct SkillEnv {
    // The folders come before the variable that points at cfg, so the path exists when it is set
    // and is restored before the folder is deleted.
    TempDir ws, cfg;
    ScopedEnv xdg{"XDG_CONFIG_HOME", cfg.path()};
    std::string user_skills() const { return cfg.path() + "/kiv-agent/skills"; }
    // Writes a skill as root/folder/SKILL.md. The folder name matters, since it becomes the
    // skill's name when the front matter gives none.
    void skill(const std::string &root, const std::string &folder, const std::string &md) const
    {
        fs::create_directories(root + "/" + folder);
        exttest::write_text(root + "/" + folder + "/SKILL.md", md);
    }
};

} // namespace

// Pins the small subset of YAML that is understood. Quotes go only when both ends match. A > block
// joins its lines with blanks and drops empty ones, while | keeps the line breaks. Lists become
// comma-separated text without empty items, so [a, , "b" ,] gives a,b. Under a plain key, "-dash"
// is text but "- item" is a list item.
TEST(SkillFrontmatter, Values)
{
    // found is 1 for a key that is present but empty, and 0 when the key is missing, indented,
    // only a longer name such as namex, or in a header that never closes. A line of four dashes
    // does not close the header, but three dashes with a trailing blank do.
    struct Case {
        const char *text, *key;
        int found;
        const char *value;
    } cases[] = {
        {"---\nname: demo\n---\nbody", "name", 1, "demo"},
        {"\xEF\xBB\xBF---  \r\nname:  \"quoted\"  \r\n---\r\n", "name", 1, "quoted"},
        {"---\nname: 'single'\n---\n", "name", 1, "single"},
        {"---\nname: \"mismatched'\n---\n", "name", 1, "\"mismatched'"},
        {"---\ndescription: >\n  first line\n\n  second line\nnext: x\n---\n", "description", 1,
         "first line second line"},
        {"---\ndescription: |\n  first line\n\tsecond line\nnext: x\n---\n", "description", 1,
         "first line\nsecond line"},
        {"---\ndescription: |-\n  one\n---\n", "description", 1, "one"},
        {"---\ntools:\n  - a\n  - b\n---\n", "tools", 1, "a,b"},
        {"---\ntools: [a, 'b']\n---\n", "tools", 1, "a,b"},
        {"---\ntools: [a, , \"b\" ,]\n---\n", "tools", 1, "a,b"},
        {"---\ntools: [a, b\n---\n", "tools", 1, "a,b"},
        {"---\ndesc:\n  some text\n  -dash word\n  - item\n---\n", "desc", 1, "some text -dash word,item"},
        {"---\nempty:\nother: 1\n---\n", "empty", 1, ""},
        {"---\n  name: indented\n---\n", "name", 0, ""},
        {"---\nnamex: no\n---\n", "name", 0, ""},
        {"---\nname: first\nname: second\n---\n", "name", 1, "first"},
        {"name: no frontmatter\n", "name", 0, ""},
        {"---\nname: unclosed\n", "name", 0, ""},
        {"---\nname: x\n----\nname: y\n---\n", "name", 1, "x"},
        {"---\nbody: after\n--- \nname: in body\n", "name", 0, ""},
    };
    for (const Case &c : cases) {
        int found = -1;
        std::string v = fm(c.text, c.key, &found);
        EXPECT_EQ(found, c.found) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
}

TEST(SkillFrontmatter, LongValuesAreCutToTheBuffer)
{
    std::string text = "---\nname: " + std::string(100, 'a') + "\n---\n";
    // Ten bytes hold nine characters and the terminator.
    EXPECT_EQ(fm(text, "name", nullptr, 10), std::string(9, 'a'));
    // A cut never splits a UTF-8 sequence.
    EXPECT_EQ(fm("---\nname: abcd\xC3\xA9\n---\n", "name", nullptr, 6), "abcd");
    // Each line is read into at most 1023 bytes.
    std::string longline = "---\nname: " + std::string(2000, 'b') + "\n---\n";
    // The 6 bytes of "name: " count towards the line limit, so 1017 of the 2000 letters are left
    // although the buffer could hold them all.
    EXPECT_EQ(fm(longline, "name", nullptr, 4096).size(), 1023u - 6u);
}

TEST(SkillFrontmatter, Body)
{
    // Blank lines between the header and the text are skipped, whether they end in \n or \r\n.
    EXPECT_STREQ(skill_fm_body("---\nname: x\n---\n\r\n\nBody\n"), "Body\n");
    // The closing dashes may be the last bytes of the file; the body is then empty.
    EXPECT_STREQ(skill_fm_body("---\nname: x\n---"), "");
    EXPECT_STREQ(skill_fm_body("No frontmatter\n"), "No frontmatter\n");
    // Without a closing line there is no front matter, so the whole text counts as body and
    // nothing is lost.
    EXPECT_STREQ(skill_fm_body("---\nunclosed\n"), "---\nunclosed\n");
}

TEST(Skills, DiscoveryPrecedenceAndOrder)
{
    SkillEnv e;
    // Three skills claim the name shared: this one, the one under .claude and the user's. The
    // workspace one wins, as the checks on s[2] show.
    e.skill(e.ws.path() + "/.agent/skills", "one", "---\nname: shared\ndescription: from the workspace\n---\n");
    e.skill(e.ws.path() + "/.claude/skills", "two", "---\nname: shared\ndescription: from claude\n---\n");
    // Has no description, so one is taken from the body: the first line that is neither blank nor
    // a heading, trimmed and without its quotes.
    e.skill(e.ws.path() + "/.claude/skills", "c", "---\nname: beta\n---\n# Heading\n\n  \"First real line\"  \nmore\n");
    e.skill(e.user_skills(), "shared", "---\ndescription: from the user\n---\n");
    // Neither name nor description is given, so the folder name and the first text line stand in.
    e.skill(e.user_skills(), "alpha", "# Only a heading\n\nAlpha does things.\n");
    // This and the next two are left out of the list: a folder starting with a dot, a folder
    // without SKILL.md, and a file one byte over the size limit.
    e.skill(e.user_skills(), ".hidden", "---\nname: hidden\n---\n");
    fs::create_directories(e.user_skills() + "/nofile");
    e.ws.write(".agent/skills/big/SKILL.md", std::string(SKILL_FILE_MAX + 1, 'x'));

    Skill s[8];
    int n = skill_list(e.ws.path().c_str(), s, 8);
    // Seven of the folders and files above collapse into three entries, which come back sorted by
    // name whatever folder they were found in.
    ASSERT_EQ(n, 3);
    EXPECT_STREQ(s[0].name, "alpha");
    EXPECT_STREQ(s[0].description, "Alpha does things.");
    EXPECT_STREQ(s[0].source, "user");
    EXPECT_STREQ(s[1].name, "beta");
    EXPECT_STREQ(s[1].description, "First real line");
    EXPECT_STREQ(s[1].source, "claude");
    EXPECT_STREQ(s[2].name, "shared");
    EXPECT_STREQ(s[2].description, "from the workspace");
    EXPECT_STREQ(s[2].source, "workspace");
    EXPECT_EQ(std::string(s[2].dir), e.ws.path() + "/.agent/skills/one");

    // Capacity is respected; no array, no skills.
    EXPECT_EQ(skill_list(e.ws.path().c_str(), s, 1), 1);
    EXPECT_EQ(skill_list(e.ws.path().c_str(), nullptr, 8), 0);
    EXPECT_EQ(skill_list(e.ws.path().c_str(), s, 0), 0);
}

TEST(Skills, WorkspaceSkillsNeverReadThroughALinkOutOfTheWorkspace)
{
    SkillEnv e;
    TempDir outside;
    outside.write("secret.md", "---\nname: leak\ndescription: SECRET-DESCRIPTION\n---\nSECRET-BODY\n");
    outside.write("folder/SKILL.md", "---\nname: away\n---\nSECRET-FOLDER\n");
    outside.write("user.md", "---\nname: mine\n---\nThe user's own.\n");
    std::string ws_skills = e.ws.path() + "/.agent/skills";
    // Two ways out are tried: a real folder whose SKILL.md is a link, and a skill folder that is
    // itself a link. Both have to be caught, as does the same trick under .claude.
    fs::create_directories(ws_skills + "/linked-file");
    fs::create_symlink(outside.path() + "/secret.md", ws_skills + "/linked-file/SKILL.md");
    fs::create_symlink(outside.path() + "/folder", ws_skills + "/linked-folder");
    fs::create_directories(e.ws.path() + "/.claude/skills/c");
    fs::create_symlink(outside.path() + "/secret.md", e.ws.path() + "/.claude/skills/c/SKILL.md");
    // A link that stays inside the workspace is fine.
    e.ws.write("docs/review.md", "---\nname: review\n---\nReview it.\n");
    fs::create_directories(ws_skills + "/review");
    // The link is absolute, so it is the place it leads to that decides, not the form of the link.
    fs::create_symlink(e.ws.path() + "/docs/review.md", ws_skills + "/review/SKILL.md");
    // The user's own skills may link anywhere.
    fs::create_directories(e.user_skills() + "/mine");
    fs::create_symlink(outside.path() + "/user.md", e.user_skills() + "/mine/SKILL.md");

    Skill s[8];
    int n = skill_list(e.ws.path().c_str(), s, 8);
    ASSERT_EQ(n, 2);
    EXPECT_STREQ(s[0].name, "mine");
    EXPECT_STREQ(s[0].source, "user");
    EXPECT_STREQ(s[1].name, "review");
    EXPECT_STREQ(s[1].source, "workspace");

    int err = 0;
    // Tries both the names in the front matter and the folder names, so a refused skill cannot be
    // reached by either.
    for (const char *name : {"leak", "linked-file", "away", "linked-folder", "c"}) {
        std::string text = take(skill_load(e.ws.path().c_str(), name, nullptr, &err));
        EXPECT_EQ(err, 1) << name;
        EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    }
    // The section carries descriptions, so it could leak text even when loading is refused. It is
    // malloc'ed and has to be freed here.
    char *section = skill_prompt_section(e.ws.path().c_str());
    ASSERT_NE(section, nullptr);
    EXPECT_EQ(std::string(section).find("SECRET"), std::string::npos) << section;
    free(section);
    EXPECT_NE(take(skill_load(e.ws.path().c_str(), "review", nullptr, &err)).find("Review it."), std::string::npos);
    EXPECT_EQ(err, 0);
}

TEST(Skills, ExtraFoldersCarryTheirLabelAndComeLast)
{
    SkillEnv e;
    TempDir extra;
    e.skill(extra.path(), "x", "---\nname: plug\ndescription: from a plugin\n---\n");
    e.skill(extra.path(), "y", "---\nname: dup\ndescription: plugin copy\n---\n");
    // Has the same name as a skill in the extra folder and wins, because extra folders are
    // searched last.
    e.skill(e.user_skills(), "dup", "---\ndescription: user copy\n---\n");
    ASSERT_EQ(skill_add_dir(extra.path().c_str(), "plugin:demo"), 0);
    // Adding a folder twice succeeds but changes nothing: the entry keeps its first label,
    // plugin:demo, as the source check below confirms.
    EXPECT_EQ(skill_add_dir(extra.path().c_str(), "plugin:other"), 0);   // already listed

    Skill s[8];
    int n = skill_list(e.ws.path().c_str(), s, 8);
    ASSERT_EQ(n, 2);
    EXPECT_STREQ(s[0].name, "dup");
    EXPECT_STREQ(s[0].source, "user");
    EXPECT_STREQ(s[1].name, "plug");
    EXPECT_STREQ(s[1].source, "plugin:demo");

    // Removal goes by the start of the label and returns the number of folders dropped. One folder
    // shows that the second add made no new entry.
    EXPECT_EQ(skill_remove_dirs("plugin:"), 1);
    EXPECT_EQ(skill_list(e.ws.path().c_str(), s, 8), 1);

    // A label defaults to "plugin"; the list holds at most 16 folders.
    std::vector<std::unique_ptr<TempDir>> dirs;
    for (int i = 0; i < SKILL_MAX_EXTRA_DIRS; i++) {
        dirs.push_back(std::make_unique<TempDir>());
        EXPECT_EQ(skill_add_dir(dirs.back()->path().c_str(), i == 0 ? nullptr : "plugin:x"), 0);
    }
    TempDir one_more;
    // A full list refuses a new folder with -1 and leaves the entries as they were.
    EXPECT_EQ(skill_add_dir(one_more.path().c_str(), "plugin:x"), -1);
    // dirs[0] was added with a null label, so this skill shows what the default label looks like.
    e.skill(dirs[0]->path(), "z", "---\nname: zed\n---\n");
    n = skill_list(e.ws.path().c_str(), s, 8);
    ASSERT_EQ(n, 2);
    EXPECT_STREQ(s[1].source, "plugin");
    // "plugin" is the start of both "plugin" and "plugin:x", so every folder goes. This also
    // empties the shared list for the tests that follow.
    EXPECT_EQ(skill_remove_dirs("plugin"), SKILL_MAX_EXTRA_DIRS);
}

TEST(Skills, LoadInstructionsAndFileList)
{
    SkillEnv e;
    std::string root = e.ws.path() + "/.agent/skills";
    // The body starts with a blank line and has no final line break. The blank line is skipped and
    // a line break is added, so the file list starts after exactly one empty line.
    e.skill(root, "rev", "---\nname: review\ndescription: d\n---\n\nStep one.");
    e.ws.write(".agent/skills/rev/scripts/run.sh", "#!/bin/sh\n");
    e.ws.write(".agent/skills/rev/a.md", "a");
    // Names starting with a dot are left out of the file list.
    e.ws.write(".agent/skills/rev/.secret", "s");
    // Two folders down is still listed, three is not, so too-deep.txt is missing from the expected
    // text.
    e.ws.write(".agent/skills/rev/l1/l2/deep.txt", "d");
    e.ws.write(".agent/skills/rev/l1/l2/l3/too-deep.txt", "d");
    // Only the skill's own SKILL.md is left out of the list. A nested one is an ordinary file.
    e.ws.write(".agent/skills/rev/l1/SKILL.md", "nested SKILL.md is a file");

    int err = -1;
    std::string dir = root + "/rev";
    std::string text = take(skill_load(e.ws.path().c_str(), "review", nullptr, &err));
    EXPECT_EQ(err, 0);
    // The paths are in byte order, which puts the capital S of l1/SKILL.md before l1/l2.
    EXPECT_EQ(text, "skill review (workspace) · " + dir + "\n\nStep one.\n\nFiles in this skill (read with "
                    "skill(name=\"review\", file=...); paths are relative to " + dir + "):\n- a.md\n"
                    "- l1/SKILL.md\n- l1/l2/deep.txt\n- scripts/run.sh\n");

    // A skill with only SKILL.md lists no files.
    e.skill(root, "bare", "---\nname: bare\n---\nText\n");
    // An empty file name means the same as null: load the instructions.
    EXPECT_EQ(take(skill_load(e.ws.path().c_str(), "bare", "", &err)),
              "skill bare (workspace) · " + root + "/bare\n\nText\n");
}

TEST(Skills, LoadListsAtMostSixtyFiles)
{
    SkillEnv e;
    std::string root = e.ws.path() + "/.agent/skills";
    e.skill(root, "many", "---\nname: many\n---\nx\n");
    for (int i = 0; i < 70; i++) {
        char name[32];
        // Two digits make the name order equal the number order, so f00 to f59 are the 60 files
        // shown and the rest are f60 to f69.
        snprintf(name, sizeof name, "f%02d.txt", i);
        e.ws.write(std::string(".agent/skills/many/") + name, "x");
    }
    int err = -1;
    std::string text = take(skill_load(e.ws.path().c_str(), "many", nullptr, &err));
    // 70 files less 60 leaves 10. SKILL.md is not counted, otherwise the line would say 11.
    EXPECT_NE(text.find("- f59.txt\n- … 10 more\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("f60.txt"), std::string::npos);
}

TEST(Skills, LoadFileAndItsRefusals)
{
    SkillEnv e;
    std::string root = e.ws.path() + "/.agent/skills";
    e.skill(root, "s", "---\nname: s\n---\n");
    e.ws.write(".agent/skills/s/ref.md", "\xEF\xBB\xBFreference\n");
    // The length is given because a plain literal would end at the zero byte, and that byte is
    // what makes the file binary.
    e.ws.write(".agent/skills/s/blob.bin", std::string("a\0b", 3));
    e.ws.write(".agent/skills/s/huge.txt", std::string(SKILL_FILE_MAX + 1, 'h'));
    e.ws.write(".agent/skills/outside.txt", "secret");
    fs::create_directories(root + "/s/sub");
    // The target lies inside the workspace but outside the skill's folder. A skill file may only
    // come from the skill's own folder, so it is refused like the ../ path.
    fs::create_symlink(root + "/outside.txt", root + "/s/link.txt");

    // Refusals come back as text with err set to 1, and that text names the file as asked for, not
    // its full path. A missing file has its own message; a folder and an oversized file share one.
    // On success the byte order mark is dropped.
    struct Case {
        const char *file;
        int err;
        std::string text;
    } cases[] = {
        {"ref.md", 0, "skill s · ref.md\nreference\n"},
        {"../outside.txt", 1, "error: ../outside.txt is outside the skill s directory"},
        {"link.txt", 1, "error: link.txt is outside the skill s directory"},
        {"missing.md", 1, "error: skill s has no file missing.md"},
        {"sub", 1, "error: cannot read sub of skill s (missing, a directory, or over 256 KiB)"},
        {"huge.txt", 1, "error: cannot read huge.txt of skill s (missing, a directory, or over 256 KiB)"},
        {"blob.bin", 1, "error: blob.bin of skill s is binary"},
    };
    for (const Case &c : cases) {
        int err = -1;
        EXPECT_EQ(take(skill_load(e.ws.path().c_str(), "s", c.file, &err)), c.text) << c.file;
        EXPECT_EQ(err, c.err) << c.file;
    }
}

TEST(Skills, UnknownSkillNamesTheAvailableOnes)
{
    SkillEnv e;
    int err = 0;
    EXPECT_EQ(take(skill_load(e.ws.path().c_str(), "nope", nullptr, &err)),
              "error: no skill named \"nope\" (available: (none))");
    EXPECT_EQ(err, 1);
    // Created as b, then a, to show that the names in the message are sorted.
    e.skill(e.user_skills(), "b", "x");
    e.skill(e.user_skills(), "a", "x");
    err = 0;
    // An empty name matches no skill and gets the same message as an unknown one.
    EXPECT_EQ(take(skill_load(e.ws.path().c_str(), "", nullptr, &err)),
              "error: no skill named \"\" (available: a, b)");
    EXPECT_EQ(err, 1);
    // Unlike skill_load, which returns an error text, this returns null for an unknown skill.
    EXPECT_EQ(skill_use_prompt(e.ws.path().c_str(), "nope", "task"), nullptr);
}

TEST(Skills, UsePrompt)
{
    SkillEnv e;
    e.skill(e.user_skills(), "fmt", "Format code.\n");
    // The same text that loading the skill gives, wrapped below in skill tags with the task placed
    // after them.
    std::string loaded = "skill fmt (user) · " + e.user_skills() + "/fmt\n\nFormat code.\n";
    EXPECT_EQ(take(skill_use_prompt(e.ws.path().c_str(), "fmt", "tidy main.c")),
              "Use the \"fmt\" skill for this task. Its instructions (already loaded):\n\n<skill>\n" + loaded +
                  "</skill>\n\ntidy main.c");
    std::string p = take(skill_use_prompt(e.ws.path().c_str(), "fmt", ""));
    // The last 31 characters are the closing tag (8), two line breaks and the sentence of 21 that
    // replaces an empty task.
    EXPECT_EQ(p.substr(p.size() - 31), "</skill>\n\nApply this skill now.");
}

TEST(Skills, PromptSection)
{
    SkillEnv e;
    // With no skills there is no section at all, so callers must be ready for null.
    EXPECT_EQ(skill_prompt_section(e.ws.path().c_str()), nullptr);

    // 119 pairs make 238 bytes. With é and xyz the description has 243, three more than are shown.
    std::string longdesc;
    for (int i = 0; i < 119; i++)
        longdesc += "ab";
    longdesc += "\xC3\xA9xyz";   // byte 238-239 is é, 240 the cut
    e.skill(e.user_skills(), "a", "---\ndescription: " + longdesc + "\n---\n");
    e.skill(e.user_skills(), "b", "---\ndescription: short\n---\n");
    std::string text = take(skill_prompt_section(e.ws.path().c_str()));
    // The cut falls right after é, so all 240 bytes stay and an ellipsis marks the lost end. The
    // short description is left as it is.
    EXPECT_EQ(text, "\nSkills (call skill(name) to load one before working on a task that matches its description):\n"
                    "- a: " + longdesc.substr(0, 240) + "…\n- b: short\n");
}

TEST(Skills, PromptSectionStopsBeforeItsLimit)
{
    SkillEnv e;
    // Equal descriptions and three-letter names make every line the same length, so the number
    // that fits can be computed.
    std::string desc(200, 'd');
    for (int i = 0; i < 30; i++) {
        char name[16];
        snprintf(name, sizeof name, "s%02d", i);
        e.skill(e.user_skills(), name, "---\ndescription: " + desc + "\n---\n");
    }
    std::string text = take(skill_prompt_section(e.ws.path().c_str()));
    // Header 93 bytes, each line 2 + 3 + 2 + 200 + 1 = 208 bytes: 18 fit in 4032.
    size_t header = strlen("\nSkills (call skill(name) to load one before working on a task that matches its "
                           "description):\n");
    // Works out as 18: those lines take 3744 bytes, and a 19th would bring them to 3952, which
    // together with the header passes 4032.
    size_t fit = (4032 - header) / 208;
    // Numbering starts at 0, so s17 is the last one shown and s18 the first left out.
    EXPECT_NE(text.find("- s" + std::to_string(fit - 1) + ":"), std::string::npos);
    EXPECT_EQ(text.find("- s" + std::to_string(fit) + ":"), std::string::npos);
    // 30 skills less the 18 shown gives 12 in the closing line.
    std::string tail = "- … " + std::to_string(30 - fit) + " more (see /skills)\n";
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    // The limit covers the header and the skill lines. The closing line comes on top of it, so it
    // is taken off before comparing.
    EXPECT_LE(text.size() - tail.size(), 4032u);
}

TEST(Skills, ToolRegistrationAndCalls)
{
    SkillEnv e;
    e.skill(e.user_skills(), "t", "Body\n");
    e.ws.write("x", "");
    ASSERT_EQ(skill_register_tool(), 0);
    const ToolDef *d = tool_find("skill");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->kind, TOOL_KIND_META);
    EXPECT_STREQ(d->owner, "builtin:skills");
    // Called with null for both arguments, so the answer may not depend on them.
    EXPECT_EQ(d->parallel_safe(nullptr, nullptr), 1);
    int before = tool_count();
    EXPECT_EQ(skill_register_tool(), 0);   // already there: nothing added
    EXPECT_EQ(tool_count(), before);

    ToolEnv env = {};
    // Only a borrowed pointer, so the workspace folder object has to outlive both calls.
    env.workspace = e.ws.path().c_str();
    {
        Call c("skill", {{"name", "t"}});
        Result r;
        ASSERT_EQ(tool_execute(&env, c.get(), &r.r), 0);
        EXPECT_EQ(r.r.is_error, 0);
        EXPECT_EQ(r.text(), "skill t (user) · " + e.user_skills() + "/t\n\nBody\n");
    }
    {
        Call c("skill", {{"name", "t"}, {"file", "nothing"}});
        Result r;
        // A refused file is a result, not a failed call: the return value stays 0 and is_error is
        // 1.
        ASSERT_EQ(tool_execute(&env, c.get(), &r.r), 0);
        EXPECT_EQ(r.r.is_error, 1);
        EXPECT_EQ(r.text(), "error: skill t has no file nothing");
    }
    // Returns the number of tools removed. Exactly one confirms that the second registration added
    // nothing, and the registry is left as it was found.
    EXPECT_EQ(tool_unregister_owner("builtin:skills"), 1);
    EXPECT_EQ(tool_find("skill"), nullptr);
}

TEST(Skills, InitPrompt)
{
    std::string p = skill_init_prompt();
    // Only the opening 44 and the closing 37 characters are fixed, so the wording between them can
    // change without touching this test.
    EXPECT_EQ(p.substr(0, 44), "Analyze this repository and write an AGENTS.");
    EXPECT_EQ(p.substr(p.size() - 37), "improve it rather than starting over.");
}
