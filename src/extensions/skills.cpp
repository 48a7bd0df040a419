/*
 * Finds folders that hold a SKILL.md, reads their name and description, and turns them into a
 * prompt section, a tool result or the prompt of a turn. Nothing is cached: skill_list scans the
 * disk on each call, and SkillArray runs it anew for the prompt section and for skill_load. The
 * shared state is the table of extra folders, guarded by skills_mu and copied out before scanning,
 * so that disk work happens outside the lock. The order of the sources decides which of two skills
 * with one name wins: workspace, claude, user, then the extra folders as registered.
 */
#include "extensions/skills.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/fixed_text.h"
#include "foundation/files.h"
#include "foundation/paths.h"
#include "foundation/strbuf.h"
#include "foundation/text.h"
#include "foundation/utf8.h"
#include "tools/registry.h"
#include "tools/tool_runtime.h"

namespace {

constexpr int kListCap = 64;
constexpr size_t kLineMax = 1023;
// Tested before each skill line is added; the closing "more" line may go past it.
constexpr size_t kSectionMax = 4032;
constexpr size_t kDescInPrompt = 240;
constexpr int kFilesShown = 60;
constexpr int kEntriesPerFolder = 256;
// Levels 0, 1 and 2 are listed: a/b/c.txt shows up, a/b/c/d.txt does not.
constexpr int kFolderDepth = 3;

// One registered folder. The label becomes the source of the skills found there and is what
// skill_remove_dirs matches.
struct ExtraDir {
    char dir[4096];
    char label[48];
};

// Guards extra_dirs and extra_count. Entries 0 to extra_count - 1 are in use, without gaps and in
// the order they were added.
std::mutex skills_mu;
ExtraDir extra_dirs[SKILL_MAX_EXTRA_DIRS];
int extra_count = 0;

// One pair of matching double or single quotes around the text goes.
std::string_view unquote(std::string_view s)
{
    // Two bytes are required, so that a lone quote is not taken as both its own opening and
    // closing.
    if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front())
        return s.substr(1, s.size() - 2);
    return s;
}

// Copies s into buf cut to fit without splitting a UTF-8 sequence.
void put_cut(char *buf, size_t cap, std::string_view s)
{
    // A missing buffer is allowed: skill_fm_get can then be called just to learn whether a key
    // exists.
    if (!buf || cap == 0)
        return;
    size_t n = s.size();
    // One byte stays free for the terminator, so a text of exactly cap - 1 bytes still goes in
    // whole.
    if (n > cap - 1)
        n = utf8_complete_len(s.data(), cap - 1);
    memcpy(buf, s.data(), n);
    buf[n] = '\0';
}

// "---" followed only by blanks, tabs or carriage returns up to the line end.
bool is_fence(std::string_view line)
{
    // A line under three bytes gives a shorter view that compares unequal, so no length test is
    // needed.
    if (line.substr(0, 3) != "---")
        return false;
    for (char c : line.substr(3))
        if (c != ' ' && c != '\t' && c != '\r')
            return false;
    return true;
}

// Both members point into the text given to find_frontmatter, which must stay allocated while they
// are used.
struct FrontMatter {
    std::string_view lines;   // the lines between the fences
    const char *body;
};

// Finds the frontmatter; false when the text has none (then body is the text).
bool find_frontmatter(const char *text, FrontMatter *fm)
{
    // Set before any test, so that each return of false leaves the whole text as the body, or NULL
    // for a NULL text.
    fm->lines = {};
    fm->body = text;
    if (!text)
        return false;
    std::string_view all(text);
    size_t p = text_bom_len(all.data(), all.size());
    size_t eol = all.find('\n', p);
    // The first line must be a fence and end in a newline; a text that is just "---" has no
    // frontmatter.
    if (eol == std::string_view::npos || !is_fence(all.substr(p, eol - p)))
        return false;
    size_t start = eol + 1;
    size_t q = start;
    while (q < all.size()) {
        size_t e = all.find('\n', q);
        size_t end = e == std::string_view::npos ? all.size() : e;
        // Here q is the start of a line. In "---\nname: x\n---\nBody" the closing fence is found
        // at q = 12, so lines becomes "name: x\n" (8 bytes from 4) and body points at "Body".
        if (is_fence(all.substr(q, end - q))) {
            size_t b = e == std::string_view::npos ? all.size() : e + 1;
            while (b < all.size() && (all[b] == '\n' || all[b] == '\r'))
                b++;
            fm->lines = all.substr(start, q - start);
            fm->body = text + b;
            return true;
        }
        if (e == std::string_view::npos)
            break;
        q = e + 1;
    }
    // Without a closing fence nothing counts as frontmatter, and the body stays the whole text.
    return false;
}

// The frontmatter's lines one at a time, each cut at 1023 bytes.
struct LineReader {
    // What has not been read yet; it begins at the start of a line.
    std::string_view rest;
    bool next(std::string_view *line)
    {
        if (rest.empty())
            return false;
        size_t e = rest.find('\n');
        std::string_view l = rest.substr(0, e);
        rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 1);
        // Only the returned line is shortened. rest has already moved past the whole line, so the
        // cut tail is not read as a line of its own.
        if (l.size() > kLineMax)
            l = l.substr(0, kLineMax);
        *line = l;
        return true;
    }
    // Looks at the next line without taking it, so the line of a following key stays there for a
    // later read.
    bool peek_indented() const { return !rest.empty() && is_blank(rest.front()); }
};

// The separator goes in only when out already holds something, so callers need not track which
// piece is the first.
void join(std::string &out, std::string_view piece, const char *sep)
{
    if (!out.empty())
        out += sep;
    out += piece;
}

// Turns "[a, 'b', ]" into "a,b". The first byte is dropped unseen, so v must not be empty;
// fm_value calls this only when v begins with a bracket. A missing closing bracket is accepted,
// and empty items vanish.
std::string flow_list(std::string_view v)
{
    v.remove_prefix(1);
    if (!v.empty() && v.back() == ']')
        v.remove_suffix(1);
    std::string out;
    while (true) {
        size_t c = v.find(',');
        // At the last item c is npos, and substr then takes all that remains.
        std::string_view item = unquote(trim(v.substr(0, c)));
        if (item.size() > 255)
            item = item.substr(0, utf8_complete_len(item.data(), 255));
        if (!item.empty())
            join(out, item, ",");
        if (c == std::string_view::npos)
            break;
        v.remove_prefix(c + 1);
    }
    return out;
}

// Works out the value whose key line left v after the colon. Depending on v, it takes further
// lines from r, so the reader stands after the value when this returns.
std::string fm_value(LineReader &r, std::string_view v)
{
    std::string out;
    std::string_view line;
    if (v == "|" || v == "|-" || v == ">" || v == ">-") {
        // "|" keeps the line breaks and ">" folds the lines with spaces. In both, indentation is
        // trimmed and blank lines are dropped.
        const char *sep = v[0] == '|' ? "\n" : " ";
        // Blank lines do not end the block; the first line that is neither blank nor indented
        // does, and it stays unread.
        while (r.peek_indented() || (!r.rest.empty() && (r.rest.front() == '\n' || r.rest.front() == '\r'))) {
            r.next(&line);
            std::string_view t = trim(line);
            if (!t.empty())
                join(out, t, sep);
        }
        return out;
    }
    if (!v.empty() && v.front() == '[')
        return flow_list(v);
    // A value that begins on the key's line ends there; indented lines below it are not joined on.
    if (!v.empty())
        return std::string(v);
    // Nothing followed the colon, so the value is made of the indented lines below, as list items
    // or as running text.
    while (r.peek_indented() || (!r.rest.empty() && (r.rest.front() == '\n' || r.rest.front() == '\r'))) {
        r.next(&line);
        std::string_view t = trim(line);
        if (t.empty())
            continue;
        // The dash must stand alone or before a blank, so "-x" is text. Items "- read" and "-
        // 'grep'" give "read,grep", the same shape flow_list makes.
        if (t.front() == '-' && (t.size() == 1 || is_blank(t[1]))) {
            std::string_view item = unquote(trim(t.substr(1)));
            if (!item.empty())
                join(out, item, ",");
        } else {
            join(out, t, " ");
        }
    }
    return out;
}

// The text read whole (at most 256 KiB) without its byte order mark.
char *read_skill_file(const char *path, size_t *len)
{
    size_t n = 0;
    char *data = fs_read_all(path, &n, SKILL_FILE_MAX);
    if (!data)
        return nullptr;
    // The mark is removed before the length is handed out, so *len counts what data holds
    // afterwards. The caller frees data.
    text_strip_bom(data, &n);
    if (len)
        *len = n;
    return data;
}

// Takes the first line that is neither blank nor begins with "#". "# Title\n\nDoes x.\nMore" gives
// "Does x."; a body with nothing but headings gives an empty text.
std::string description_from_body(const char *body)
{
    const char *p = body;
    for (;;) {
        while (*p && is_space(*p))
            p++;
        if (*p != '#')
            break;
        const char *e = strchr(p, '\n');
        if (!e)
            return "";
        p = e + 1;
    }
    const char *e = strchr(p, '\n');
    std::string_view line(p, e ? static_cast<size_t>(e - p) : strlen(p));
    return std::string(unquote(trim(line)));
}

// Skills of the workspace come from a folder that anyone who writes the
// workspace controls: their folders and files are taken only where they
// resolve inside the workspace, so that no link planted there hands the model
// a file from elsewhere (a key, the environment) that read_file would refuse.
bool confined_source(const char *source)
{
    return strcmp(source, "workspace") == 0 || strcmp(source, "claude") == 0;
}

// The path to read for path: itself, or for a confined skill its real path
// when that lies inside the workspace; false when it lies outside.
bool allowed_path(const char *workspace, const char *source, const char *path, char *out, size_t cap)
{
    // The user's and the registered folders are taken as they are, links included, and out gets a
    // plain copy.
    if (!confined_source(source)) {
        ftext_copy(out, cap, path);
        return true;
    }
    // Without a workspace there is nothing to be inside of, so a confined skill is refused. On
    // success out holds the resolved path, and scan_dir and load_main open that one instead of
    // path.
    return workspace && *workspace && plat_resolve_in_workspace(workspace, path, out, cap) == 0;
}

// Appends the skills of one source folder after the *count already in out. Entries found by
// earlier calls are never replaced, which is how the order of the sources in skill_list becomes
// precedence.
void scan_dir(const char *dir, const char *source, const char *workspace, Skill *out, int cap, int *count)
{
    DirIter *it = plat_dir_open(dir);
    if (!it)
        return;
    std::vector<std::string> names;
    while (const DirEntry *e = plat_dir_next(it))
        if (e->name[0] != '.')
            names.emplace_back(e->name);
    plat_dir_close(it);
    // Directory order varies between systems. Sorting makes the same folder win each time two of
    // them declare one name, and the same ones fit under cap.
    std::sort(names.begin(), names.end());
    for (const std::string &sub : names) {
        if (*count >= cap)
            return;
        char folder[4096], file[4096], real[4096];
        // Folder and file are both checked, since either can be a link on its own. The second call
        // overwrites real, which leaves the file's path there for reading.
        if (plat_path_join(folder, sizeof folder, dir, sub.c_str()) != 0 ||
            plat_path_join(file, sizeof file, folder, "SKILL.md") != 0 ||
            !allowed_path(workspace, source, folder, real, sizeof real) ||
            !allowed_path(workspace, source, file, real, sizeof real))
            continue;
        char *text = read_skill_file(real, nullptr);
        if (!text)
            continue;
        Skill s = {};
        // The folder's name stands in when the key is missing or empty.
        if (!skill_fm_get(text, "name", s.name, sizeof s.name) || !s.name[0])
            snprintf(s.name, sizeof s.name, "%.63s", sub.c_str());
        if (!skill_fm_get(text, "description", s.description, sizeof s.description) || !s.description[0])
            put_cut(s.description, sizeof s.description, description_from_body(skill_fm_body(text)));
        free(text);
        bool seen = false;
        // Names are compared as stored, after the cut to 63 bytes, so long names that differ only
        // past the cut count as one.
        for (int i = 0; i < *count && !seen; i++)
            seen = strcmp(out[i].name, s.name) == 0;
        if (seen)
            continue;
        // The joined path is stored, not the resolved one, so load_file and load_main have to call
        // allowed_path again.
        ftext_copy(s.dir, sizeof s.dir, folder);
        ftext_copy(s.source, sizeof s.source, source);
        out[(*count)++] = s;
    }
}

// The skills of one scan, held on the heap: a full array takes 64 * 4808 = 307712 bytes. What find
// returns points into items and lasts as long as this object.
struct SkillArray {
    std::unique_ptr<Skill[]> items;
    int count = 0;
    bool load(const char *workspace)
    {
        items.reset(new (std::nothrow) Skill[kListCap]);
        if (!items)
            return false;
        count = skill_list(workspace, items.get(), kListCap);
        return true;
    }
    const Skill *find(const char *name) const
    {
        if (!name || !*name)
            return nullptr;
        for (int i = 0; i < count; i++)
            if (strcmp(items[i].name, name) == 0)
                return &items[i];
        return nullptr;
    }
};

// Walks depth first and writes paths relative to root. *total keeps counting past kFilesShown, so
// that load_main can say how many were left out.
void list_files(const std::string &root, const std::string &rel, int level, StrBuf *sb, int *total)
{
    std::string here = rel.empty() ? root : root + "/" + rel;
    DirIter *it = plat_dir_open(here.c_str());
    if (!it)
        return;
    struct Entry {
        std::string name;
        bool dir;
    };
    std::vector<Entry> entries;
    while (const DirEntry *e = plat_dir_next(it))
        if (e->name[0] != '.')
            entries.push_back({std::string(e->name, strnlen(e->name, 255)), e->is_dir != 0});
    plat_dir_close(it);
    std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) { return a.name < b.name; });
    // Cut after sorting, so which 256 entries stay does not depend on directory order. The dropped
    // ones are not counted in *total.
    if (entries.size() > static_cast<size_t>(kEntriesPerFolder))
        entries.resize(kEntriesPerFolder);
    for (const Entry &e : entries) {
        std::string path = rel.empty() ? e.name : rel + "/" + e.name;
        if (e.dir) {
            if (level + 1 < kFolderDepth)
                list_files(root, path, level + 1, sb, total);
            continue;
        }
        // load_main already prints this file's body. A SKILL.md in a subfolder is listed like any
        // other file.
        if (level == 0 && e.name == "SKILL.md")
            continue;
        if (*total < kFilesShown)
            sb_appendf(sb, "- %s\n", path.c_str());
        (*total)++;
    }
}

char *error_text(int *is_error, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Sets the flag even when the text cannot be built; a NULL result then means that memory ran out.
char *error_text(int *is_error, const char *fmt, ...)
{
    if (is_error)
        *is_error = 1;
    va_list ap;
    va_start(ap, fmt);
    char *out = nullptr;
    // A failed vasprintf leaves out undefined, so it is set back to NULL.
    if (vasprintf(&out, fmt, ap) < 0)
        out = nullptr;
    va_end(ap);
    return out;
}

// Compares real paths, so "../x" or a link is judged by where it leads, not by how it is written.
char *load_file(const char *workspace, const Skill &s, const char *file, int *is_error)
{
    char real_dir[4096], joined[4096], real_file[4096];
    // allowed_path only copies the folder of an unconfined skill, so plat_realpath resolves it
    // again for the comparison below. A joined path that would be cut is refused rather than
    // opened under a shorter name.
    if (!allowed_path(workspace, s.source, s.dir, real_dir, sizeof real_dir) ||
        plat_realpath(s.dir, real_dir, sizeof real_dir) != 0 ||
        snprintf(joined, sizeof joined, "%s/%s", s.dir, file) >= static_cast<int>(sizeof joined) ||
        plat_realpath(joined, real_file, sizeof real_file) != 0)
        return error_text(is_error, "error: skill %s has no file %.300s", s.name, file);
    if (!plat_path_within(real_dir, real_file))
        return error_text(is_error, "error: %.300s is outside the skill %s directory", file, s.name);
    size_t len = 0;
    char *data = read_skill_file(real_file, &len);
    if (!data)
        return error_text(is_error, "error: cannot read %.300s of skill %s (missing, a directory, or over 256 KiB)",
                          file, s.name);
    // The result is handed on as a C string, which would end at the first zero byte.
    if (memchr(data, 0, len)) {
        free(data);
        return error_text(is_error, "error: %.300s of skill %s is binary", file, s.name);
    }
    StrBuf sb = {};
    int rc = sb_appendf(&sb, "skill %s · %s\n", s.name, file);
    rc |= sb_append(&sb, data, len);
    free(data);
    if (rc != 0) {
        sb_free(&sb);
        return nullptr;
    }
    return sb_detach(&sb);
}

// Builds a header line, the body without its frontmatter and, when the folder holds other files,
// their list.
char *load_main(const char *workspace, const Skill &s, int *is_error)
{
    char path[4096], real[4096];
    char *text = nullptr;
    if (plat_path_join(path, sizeof path, s.dir, "SKILL.md") == 0) {
        // The scan's check is repeated, since the disk may have changed in between.
        if (allowed_path(workspace, s.source, path, real, sizeof real))
            text = read_skill_file(real, nullptr);
    } else {
        // The path did not fit; this shortened form serves only the error message, as text is
        // still NULL.
        snprintf(path, sizeof path, "%.4000s/SKILL.md", s.dir);
    }
    if (!text)
        return error_text(is_error, "error: cannot read %.300s%.1s", path, "");
    const char *body = skill_fm_body(text);
    StrBuf sb = {};
    int rc = sb_appendf(&sb, "skill %s (%s) · %s\n\n", s.name, s.source, s.dir);
    rc |= sb_append_str(&sb, body);
    // Ends the body with a newline, so that the file list, or the closing tag of skill_use_prompt,
    // begins on its own line.
    size_t blen = strlen(body);
    if (blen == 0 || body[blen - 1] != '\n')
        rc |= sb_append_str(&sb, "\n");
    // body points into text, so text has to last until the body has been appended.
    free(text);
    StrBuf files = {};
    int total = 0;
    list_files(s.dir, "", 0, &files, &total);
    if (total > 0) {
        rc |= sb_appendf(&sb,
                         "\nFiles in this skill (read with skill(name=\"%s\", file=...); paths are relative to %s):\n",
                         s.name, s.dir);
        if (files.data)
            rc |= sb_append(&sb, files.data, files.len);
        // With 75 files, 60 are listed and this line says "15 more".
        if (total > kFilesShown)
            rc |= sb_appendf(&sb, "- … %d more\n", total - kFilesShown);
    }
    sb_free(&files);
    if (rc != 0) {
        sb_free(&sb);
        return nullptr;
    }
    return sb_detach(&sb);
}

const char kToolDescription[] =
    "Load a skill from the Skills list: its instructions (SKILL.md) and the list of its files. Load the matching "
    "skill before starting such a task; pass file to read one of its files.";
const char kToolSchema[] =
    "{\"type\":\"object\",\"properties\":{\"name\":{\"type\":\"string\",\"description\":\"skill name\"},\"file\":{"
    "\"type\":\"string\",\"description\":\"a file inside the skill directory (optional)\"}},\"required\":[\"name\"]}";

} // namespace

int skill_fm_get(const char *text, const char *key, char *buf, size_t cap)
{
    // Emptied first, so a return of 0 leaves an empty string and not the buffer's old content.
    if (buf && cap)
        buf[0] = '\0';
    FrontMatter fm;
    if (!key || !*key || !find_frontmatter(text, &fm))
        return 0;
    std::string_view k(key);
    LineReader r{fm.lines};
    std::string_view line;
    while (r.next(&line)) {
        // The key must begin the line and be followed directly by the colon: "name" matches
        // neither "names:" nor an indented "name:". The length test comes first because
        // line[k.size()] is read last.
        if (line.size() <= k.size() || line.substr(0, k.size()) != k || line[k.size()] != ':')
            continue;
        std::string_view v = unquote(trim(line.substr(k.size() + 1)));
        put_cut(buf, cap, fm_value(r, v));
        return 1;
    }
    return 0;
}

const char *skill_fm_body(const char *text)
{
    FrontMatter fm;
    // The result does not matter here, since body is set either way. The returned pointer lies in
    // text, except for the constant "" given for a NULL text.
    find_frontmatter(text, &fm);
    return fm.body ? fm.body : "";
}

int skill_list(const char *workspace, Skill *out, int cap)
{
    if (!out || cap <= 0)
        return 0;
    struct Source {
        std::string dir;
        std::string label;
    };
    std::vector<Source> sources;
    if (workspace && *workspace) {
        // These two labels are the ones confined_source looks for, so they must change together
        // with it.
        sources.push_back({std::string(workspace) + "/.agent/skills", "workspace"});
        sources.push_back({std::string(workspace) + "/.claude/skills", "claude"});
    }
    char cfg[4096];
    if (plat_config_dir(cfg, sizeof cfg) == 0) {
        char dir[4096];
        snprintf(dir, sizeof dir, "%.4000s/skills", cfg);
        sources.push_back({dir, "user"});
    }
    {
        std::lock_guard<std::mutex> lock(skills_mu);
        for (int i = 0; i < extra_count; i++)
            sources.push_back({extra_dirs[i].dir, extra_dirs[i].label});
    }
    int count = 0;
    for (const Source &s : sources)
        scan_dir(s.dir.c_str(), s.label.c_str(), workspace, out, cap, &count);
    // Sorted only after all sources are in: until then the order carries precedence and decides
    // what fits under cap.
    std::sort(out, out + count, [](const Skill &a, const Skill &b) { return strcmp(a.name, b.name) < 0; });
    return count;
}

int skill_add_dir(const char *dir, const char *label)
{
    // The longest folder accepted has 4095 bytes, so the copy below never cuts it.
    if (!dir || !*dir || strlen(dir) >= sizeof extra_dirs[0].dir)
        return -1;
    std::lock_guard<std::mutex> lock(skills_mu);
    // Looked up before the test for a full table, so adding a known folder again still gives 0.
    // Its first label stays.
    for (int i = 0; i < extra_count; i++)
        if (strcmp(extra_dirs[i].dir, dir) == 0)
            return 0;
    if (extra_count >= SKILL_MAX_EXTRA_DIRS)
        return -1;
    ExtraDir &e = extra_dirs[extra_count++];
    ftext_copy(e.dir, sizeof e.dir, dir);
    ftext_copy(e.label, sizeof e.label, label && *label ? label : "plugin");
    return 0;
}

int skill_remove_dirs(const char *prefix)
{
    // A NULL or empty prefix has length 0, which matches every label and so empties the table.
    size_t n = prefix ? strlen(prefix) : 0;
    std::lock_guard<std::mutex> lock(skills_mu);
    int kept = 0, removed = 0;
    for (int i = 0; i < extra_count; i++) {
        if (strncmp(extra_dirs[i].label, prefix ? prefix : "", n) == 0) {
            removed++;
            continue;
        }
        // Closes the gaps in place and keeps the order: with the second of three removed, the
        // third moves to slot 1 and the count becomes 2.
        if (kept != i)
            extra_dirs[kept] = extra_dirs[i];
        kept++;
    }
    extra_count = kept;
    return removed;
}

char *skill_prompt_section(const char *workspace)
{
    SkillArray skills;
    // NULL stands for a failed allocation here as well as for no skills.
    if (!skills.load(workspace) || skills.count == 0)
        return nullptr;
    StrBuf sb = {};
    int rc = sb_append_str(&sb, "\nSkills (call skill(name) to load one before working on a task that matches its "
                                "description):\n");
    for (int i = 0; i < skills.count; i++) {
        const Skill &s = skills.items[i];
        size_t dlen = strlen(s.description);
        size_t keep = dlen > kDescInPrompt ? utf8_complete_len(s.description, kDescInPrompt) : dlen;
        // The longest line has 2 + 63 + 2 + 240 + 3 + 1 = 311 bytes (the ellipsis takes 3), so it
        // fits whole.
        char line[1024];
        snprintf(line, sizeof line, "- %s: %.*s%s\n", s.name, static_cast<int>(keep), s.description,
                 keep < dlen ? "…" : "");
        if (sb.len + strlen(line) > kSectionMax) {
            // i lines are written so far, so the rest includes the current skill: stopping at i =
            // 30 of 40 says "10 more".
            rc |= sb_appendf(&sb, "- … %d more (see /skills)\n", skills.count - i);
            break;
        }
        rc |= sb_append_str(&sb, line);
    }
    if (rc != 0) {
        sb_free(&sb);
        return nullptr;
    }
    return sb_detach(&sb);
}

char *skill_load(const char *workspace, const char *name, const char *file, int *is_error)
{
    if (is_error)
        *is_error = 0;
    SkillArray skills;
    if (!skills.load(workspace))
        return nullptr;
    const Skill *s = skills.find(name);
    // The error lists the names that do exist, so that the caller can choose one of them.
    if (!s) {
        std::string names;
        for (int i = 0; i < skills.count; i++) {
            if (i)
                names += ", ";
            names += skills.items[i].name;
        }
        return error_text(is_error, "error: no skill named \"%.100s\" (available: %.900s)", name ? name : "",
                          names.empty() ? "(none)" : names.c_str());
    }
    if (file && *file)
        return load_file(workspace, *s, file, is_error);
    return load_main(workspace, *s, is_error);
}

char *skill_use_prompt(const char *workspace, const char *name, const char *task)
{
    int is_error = 0;
    char *loaded = skill_load(workspace, name, nullptr, &is_error);
    // An error text must not end up as instructions in a prompt, so it is dropped. Past this point
    // name is not NULL, since a NULL name finds no skill.
    if (!loaded || is_error) {
        free(loaded);
        return nullptr;
    }
    StrBuf sb = {};
    int rc = sb_appendf(&sb, "Use the \"%s\" skill for this task. Its instructions (already loaded):\n\n<skill>\n", name);
    rc |= sb_append_str(&sb, loaded);
    rc |= sb_append_str(&sb, "</skill>\n\n");
    rc |= sb_append_str(&sb, task && *task ? task : "Apply this skill now.");
    free(loaded);
    if (rc != 0) {
        sb_free(&sb);
        return nullptr;
    }
    return sb_detach(&sb);
}

const char *skill_init_prompt(void)
{
    return "Analyze this repository and write an AGENTS.md file at the workspace root for future coding agents. "
           "Cover: what the project is, how to build, test and run it (exact commands), the directory layout, coding "
           "conventions you can infer from the code, and anything surprising. Explore with "
           "list_dir/glob/grep/read_file before writing. Keep it under 150 lines. If AGENTS.md already exists, "
           "improve it rather than starting over.";
}

int skill_tool(const ToolEnv *env, const ToolCall *call, ToolResult *result)
{
    if (!result)
        return -1;
    int is_error = 0;
    char *text = skill_load(env ? env->workspace : nullptr, tool_call_arg(call, "name"), tool_call_arg(call, "file"),
                            &is_error);
    // Other failures arrive as a text with is_error set; NULL is left for lack of memory.
    if (!text)
        return tool_result_set(result, "error: out of memory", 1);
    int rc = tool_result_set(result, text, is_error ? 1 : 0);
    free(text);
    return rc;
}

int skill_op_always(const ToolCall *, void *) { return 1; }

int skill_register_tool(void)
{
    if (tool_find("skill"))
        return 0;
    ToolDef def = {};
    def.name = "skill";
    def.description = kToolDescription;
    def.kind = TOOL_KIND_META;
    def.schema_json = kToolSchema;
    def.handler = skill_tool;
    def.owner = "builtin:skills";
    def.parallel_safe = skill_op_always;
    return tool_register(&def);
}
