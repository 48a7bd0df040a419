#include "tools/git_guard.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include "foundation/files.h"
#include "foundation/paths.h"
#include "foundation/proc.h"
#include "foundation/thread.h"

namespace {

// Git commands that only read: they never need a hook, a transport or a
// filter of the repository to do their work, so they get none.
constexpr std::string_view kReading[] = {
    "status", "diff", "log", "show", "branch", "blame", "annotate", "grep", "ls-files", "ls-tree",
    "rev-parse", "rev-list", "describe", "shortlog", "cat-file", "show-ref", "for-each-ref",
    "whatchanged", "reflog", "diff-files", "diff-index", "diff-tree", "range-diff", "name-rev",
    "count-objects", "show-branch", "cherry", "merge-base", "var", "check-attr", "check-ignore",
};

// Global options that change nothing git reads. Any other (-C, -c,
// --git-dir, --work-tree, --bare, --exec-path, ...) points git at a
// repository, a configuration or programs this check did not see.
constexpr std::string_view kHarmlessOptions[] = {
    "--no-pager", "-P", "-p", "--paginate", "--no-replace-objects", "--literal-pathspecs",
    "--glob-pathspecs", "--noglob-pathspecs", "--icase-pathspecs", "--no-optional-locks",
    "--version", "-v",
};

// What an external diff program from the workspace prints instead of running.
constexpr const char kDiffNote[] =
    "printf '[kiv: the diff of %s was not shown: the git configuration in the workspace names an external "
    "diff program for it]\\n' \"$1\" #";

// Keys whose value is a program, and what stands in for a value that a file
// in the workspace chose when no value from outside it is there to fall back
// on. A '*' subsection is any driver or tool name; reading_only rows are
// left alone for git commands that need those programs by design (git add
// and git checkout run the filters, git merge the merge drivers).
struct ProgramKey {
    const char *section;
    bool any_sub;
    const char *var;  // "*": any variable (aliases)
    const char *neutral;
    bool reading_only;
};

constexpr ProgramKey kProgramKeys[] = {
    {"alias", false, "*", "", false},
    {"gpg", false, "program", "gpg", false},
    {"gpg", true, "program", nullptr, false},  // openpgp, x509, ssh: their own defaults
    {"gpg", true, "defaultkeycommand", "", false},
    {"diff", false, "external", kDiffNote, false},
    {"diff", true, "command", kDiffNote, false},
    {"diff", true, "textconv", "cat", false},
    {"help", false, "format", "man", false},
    {"help", false, "browser", "", false},
    {"web", false, "browser", "", false},
    {"man", true, "cmd", "", false},
    {"man", true, "path", "", false},
    {"browser", true, "cmd", "", false},
    {"browser", true, "path", "", false},
    {"filter", true, "clean", "", true},
    {"filter", true, "smudge", "", true},
    {"filter", true, "process", "", true},
    {"merge", true, "driver", "false", true},
    {"difftool", true, "cmd", "false", false},
    {"difftool", true, "path", "", false},
    {"mergetool", true, "cmd", "false", false},
    {"mergetool", true, "path", "", false},
    {"interactive", false, "difffilter", "", false},
    {"core", false, "alternaterefscommand", "true", false},
    {"submodule", true, "update", "checkout", false},  // only a "!command" value (below)
    {"trailer", true, "cmd", "true", false},
    {"trailer", true, "command", "true", false},
    {"sendemail", false, "sendmailcmd", "", false},
    {"sendemail", false, "tocmd", "", false},
    {"sendemail", false, "cccmd", "", false},
    {"sendemail", false, "headercmd", "", false},
    {"sendemail", true, "sendmailcmd", "", false},  // sendemail.<identity>.*
    {"sendemail", true, "tocmd", "", false},
    {"sendemail", true, "cccmd", "", false},
    {"sendemail", true, "headercmd", "", false},
    {"instaweb", false, "httpd", "", false},
    {"instaweb", false, "browser", "", false},
};

const char *gpg_default(std::string_view format)
{
    if (format == "x509")
        return "gpgsm";
    if (format == "ssh")
        return "ssh-keygen";
    return "gpg";
}

template <size_t N>
bool in_list(std::string_view w, const std::string_view (&list)[N])
{
    for (std::string_view x : list)
        if (x == w)
            return true;
    return false;
}

std::string_view base_name(std::string_view w)
{
    size_t slash = w.rfind('/');
    return slash == std::string_view::npos ? w : w.substr(slash + 1);
}

bool is_assignment(std::string_view w)
{
    size_t eq = w.find('=');
    if (eq == 0 || eq == std::string_view::npos)
        return false;
    for (size_t i = 0; i < eq; i++) {
        char c = w[i];
        bool ok = c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (i > 0 && c >= '0' && c <= '9');
        if (!ok)
            return false;
    }
    return true;
}

// The simple commands of a line as words, quotes taken off, the way the
// shell reads a line without expansions (the callers' lines hold none).
std::vector<std::vector<std::string>> read_commands(std::string_view s)
{
    std::vector<std::vector<std::string>> cmds(1);
    std::string word;
    bool in_word = false;
    auto end_word = [&] {
        if (in_word)
            cmds.back().push_back(word);
        word.clear();
        in_word = false;
    };
    auto end_command = [&] {
        end_word();
        if (!cmds.back().empty())
            cmds.emplace_back();
    };
    for (size_t i = 0; i < s.size(); i++) {
        char c = s[i];
        if (c == '\'') {
            size_t close = s.find('\'', i + 1);
            if (close == std::string_view::npos)
                close = s.size();
            word.append(s.substr(i + 1, close - i - 1));
            in_word = true;
            i = close;
        } else if (c == '"') {
            in_word = true;
            for (i++; i < s.size() && s[i] != '"'; i++) {
                if (s[i] == '\\' && i + 1 < s.size() && strchr("$`\"\\\n", s[i + 1]))
                    i++;
                word.push_back(s[i]);
            }
        } else if (c == '\\') {
            if (i + 1 < s.size())
                word.push_back(s[++i]);
            in_word = true;
        } else if (c == ' ' || c == '\t') {
            end_word();
        } else if (strchr(";&|()\n\r", c)) {
            end_command();
        } else if (c == '<' || c == '>') {
            end_word();
        } else {
            word.push_back(c);
            in_word = true;
        }
    }
    end_word();
    if (cmds.back().empty())
        cmds.pop_back();
    return cmds;
}

struct GitCall {
    bool elsewhere = false;  // options or variables that point git somewhere unchecked
    bool submodules = false; // an option after the subcommand makes it run git in submodules
    bool writes = false;     // an option after it names a file to write or a program to run
    std::string sub;         // the subcommand, empty for none
};

// name (before any "=") is full or an abbreviation of it, as long options
// may be given.
bool option_is(std::string_view name, std::string_view full)
{
    return name.size() > 4 && full.substr(0, name.size()) == name;
}

// Options that make a command run git inside the submodules, where the
// repository's own configuration (drivers, filters) is not checked here:
// diffs of their content, their work trees looked into, recursion.
bool enters_submodules(std::string_view a)
{
    size_t eq = a.find('=');
    std::string_view name = a.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : a.substr(eq + 1);
    bool has_value = eq != std::string_view::npos;
    if (option_is(name, "--submodule"))
        return has_value && value != "short" && value != "log";
    if (option_is(name, "--ignore-submodules"))
        return has_value && value != "all" && value != "dirty";
    return option_is(name, "--recurse-submodules");
}

// Options of the reading commands that write a file of the caller's choice
// (--output of the diff options) or run a program (git grep's
// --open-files-in-pager, -O in a cluster of short options).
bool names_output(std::string_view sub, std::string_view a)
{
    std::string_view name = a.substr(0, a.find('='));
    if (option_is(name, "--output"))
        return true;
    if (sub != "grep")
        return false;
    if (option_is(name, "--open-files-in-pager"))
        return true;
    return a.size() >= 2 && a[0] == '-' && a[1] != '-' && a.find('O') != std::string_view::npos;
}

// The git invocations of a line.
std::vector<GitCall> git_calls(const char *cmd)
{
    std::vector<GitCall> calls;
    if (!cmd)
        return calls;
    for (const auto &words : read_commands(cmd)) {
        // Any variable set for git may change what it reads: GIT_*, but also
        // HOME and XDG_CONFIG_HOME (its "global" files) or PATH.
        size_t i = 0;
        while (i < words.size() && is_assignment(words[i]))
            i++;
        if (i >= words.size() || base_name(words[i]) != "git")
            continue;
        GitCall call;
        call.elsewhere = i > 0;
        for (i++; i < words.size(); i++) {
            const std::string &w = words[i];
            if (w.empty() || w[0] != '-') {
                call.sub = w;
                for (size_t j = i + 1; j < words.size() && words[j] != "--"; j++) {
                    call.submodules = call.submodules || enters_submodules(words[j]);
                    call.writes = call.writes || names_output(w, words[j]);
                }
                break;
            }
            if (!in_list(w, kHarmlessOptions)) {
                call.elsewhere = true;
                break;
            }
        }
        calls.push_back(call);
    }
    return calls;
}

std::string quote(const std::string &s)
{
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

bool within(const std::string &base, const std::string &path)
{
    return !base.empty() && plat_path_within(base.c_str(), path.c_str()) == 1;
}

// The folders sandboxed commands may write: the workspace and the sandbox's
// temporary folder.
struct WriteRoots {
    std::string ws, temp;

    explicit WriteRoots(const char *workspace)
    {
        char buf[4096];
        ws = plat_realpath(workspace, buf, sizeof buf) == 0 ? buf : workspace;
        char tmp[4096];
        if (plat_temp_dir(tmp, sizeof tmp) == 0) {
            std::string t = std::string(tmp) + "/kiv-agent-sandbox";
            temp = plat_realpath(t.c_str(), buf, sizeof buf) == 0 ? buf : t;
        }
    }

    bool holds(const std::string &path) const
    {
        std::string abs = !path.empty() && path[0] == '/' ? path : ws + "/" + path;
        if (within(ws, abs) || within(temp, abs))
            return true;
        char buf[4096];
        if (plat_realpath(abs.c_str(), buf, sizeof buf) != 0)
            return false;
        return within(ws, buf) || within(temp, buf);
    }
};

// The environment every unasked git command gets, also the checks below.
// GIT_PAGER beats core.pager and pager.<command>, GIT_EDITOR and
// GIT_SEQUENCE_EDITOR beat core.editor and sequence.editor (":" is git's
// "no editor"); the file-system monitor is an optimisation only.
// System-wide files (GIT_CONFIG_NOSYSTEM, GIT_ATTR_NOSYSTEM) are left in
// force: sandboxed commands cannot write them.
struct EnvBuilder {
    std::vector<std::string> vars;
    std::vector<std::pair<std::string, std::string>> config;

    void basic()
    {
        vars = {"GIT_PAGER=cat", "GIT_EDITOR=:", "GIT_SEQUENCE_EDITOR=:"};
        config = {{"core.fsmonitor", "false"}};
    }

    // Readers also lose hooks (core.hooksPath is never a folder), every
    // transport (a lazy fetch would run ssh, credential helpers or a
    // remote's upload-pack as the repository names them), and the
    // recursion into submodules, whose own configuration is not checked
    // here: "dirty" still reports new commits, without running git in them.
    void reading()
    {
        vars.push_back("GIT_ALLOW_PROTOCOL=");
        config.insert(config.end(), {{"core.hooksPath", "/dev/null"},
                                     {"diff.ignoreSubmodules", "dirty"},
                                     {"diff.submodule", "short"},
                                     {"status.submoduleSummary", "false"},
                                     {"submodule.recurse", "false"}});
    }

    // GIT_CONFIG_COUNT entries beat every file; they follow any the user's
    // own environment holds.
    std::vector<std::string> finish() const
    {
        std::vector<std::string> out = vars;
        long base = 0;
        if (const char *c = getenv("GIT_CONFIG_COUNT")) {
            char *end = nullptr;
            long v = strtol(c, &end, 10);
            if (end != c && *end == '\0' && v >= 0 && v < 100000)
                base = v;
        }
        for (size_t i = 0; i < config.size(); i++) {
            long n = base + static_cast<long>(i);
            out.push_back("GIT_CONFIG_KEY_" + std::to_string(n) + "=" + config[i].first);
            out.push_back("GIT_CONFIG_VALUE_" + std::to_string(n) + "=" + config[i].second);
        }
        out.push_back("GIT_CONFIG_COUNT=" + std::to_string(base + static_cast<long>(config.size())));
        return out;
    }
};

struct Env {
    std::vector<std::string> store;
    std::vector<const char *> ptrs;

    explicit Env(std::vector<std::string> v) : store(std::move(v))
    {
        for (const std::string &s : store)
            ptrs.push_back(s.c_str());
        ptrs.push_back(nullptr);
    }
};

constexpr size_t kConfigCap = 8u << 20;
constexpr int kCheckSeconds = 10;

// Runs a git command of this check (stderr dropped); its output when it
// exited 0 and fitted, else nothing. *code gets the exit code.
bool run_git(const char *ws, const std::string &args, const Env &env, std::string *out, int *code)
{
    ProcOutput po{};
    std::string line = "git " + args + " 2>/dev/null";
    int saved = shell_get_timeout();
    int limit = shell_timeout_seconds();
    shell_set_timeout(limit > 0 && limit < kCheckSeconds ? limit : kCheckSeconds);
    int rc = shell_run_as(ws, line.c_str(), kConfigCap, &po, nullptr, env.ptrs.data());
    shell_set_timeout(saved);
    bool ok = rc == 0 && po.len <= kConfigCap;
    *code = rc == 0 ? po.exit_code : -1;
    if (ok)
        out->assign(po.data ? po.data : "", static_cast<size_t>(po.len));
    proc_output_free(&po);
    return ok && *code == 0;
}

struct Entry {
    std::string scope, origin, key, value;
    bool has_value;
};

// "scope NUL origin NUL key [LF value] NUL", repeated.
bool parse_listing(const std::string &text, std::vector<Entry> *out)
{
    std::vector<std::string_view> parts;
    std::string_view s(text);
    while (!s.empty()) {
        size_t nul = s.find('\0');
        if (nul == std::string_view::npos)
            return false;
        parts.push_back(s.substr(0, nul));
        s.remove_prefix(nul + 1);
    }
    if (parts.size() % 3 != 0)
        return false;
    for (size_t i = 0; i < parts.size(); i += 3) {
        Entry e;
        e.scope = parts[i];
        e.origin = parts[i + 1];
        std::string_view kv = parts[i + 2];
        size_t nl = kv.find('\n');
        e.key = kv.substr(0, nl);
        e.has_value = nl != std::string_view::npos;
        if (e.has_value)
            e.value = kv.substr(nl + 1);
        if (e.key.empty())
            return false;
        out->push_back(std::move(e));
    }
    return true;
}

struct KeyParts {
    std::string_view section, sub, var;
    bool has_sub;
};

KeyParts split_key(std::string_view key)
{
    KeyParts k{};
    size_t first = key.find('.');
    size_t last = key.rfind('.');
    if (first == std::string_view::npos)
        return k;
    k.section = key.substr(0, first);
    k.var = key.substr(last + 1);
    k.has_sub = last > first;
    if (k.has_sub)
        k.sub = key.substr(first + 1, last - first - 1);
    return k;
}

// The stand-in for a program key, or nullptr when the key names no program
// (for this kind of command).
const char *neutral_for(const KeyParts &k, bool reading)
{
    for (const ProgramKey &p : kProgramKeys) {
        if (k.section != p.section || k.has_sub != p.any_sub)
            continue;
        if (strcmp(p.var, "*") != 0 && k.var != p.var)
            continue;
        if (p.reading_only && !reading)
            return nullptr;
        return p.neutral ? p.neutral : gpg_default(k.sub);
    }
    return nullptr;
}

bool names_submodules_in(const std::string &listing, std::set<std::string> *names)
{
    std::string_view s(listing);
    while (!s.empty()) {
        size_t nul = s.find('\0');
        std::string_view key = s.substr(0, nul);
        KeyParts k = split_key(key);
        if (k.section == "submodule" && k.has_sub)
            names->insert(std::string(k.sub));
        if (nul == std::string_view::npos)
            break;
        s.remove_prefix(nul + 1);
    }
    return names->size() <= 4096;
}

// The submodule names that git maps paths through: the worktree's
// .gitmodules when it is there, else the index's, else HEAD's.
bool gitmodules_names(const char *ws, const Env &env, std::set<std::string> *names)
{
    std::string top;
    int code = 0;
    if (!run_git(ws, "rev-parse --show-toplevel", env, &top, &code))
        return true;  // no work tree: nothing to recurse into
    while (!top.empty() && top.back() == '\n')
        top.pop_back();
    std::string file = top + "/.gitmodules";
    struct stat st;
    std::string listing;
    if (stat(file.c_str(), &st) == 0)
        return run_git(ws, "config -z --name-only --list --file " + quote(file), env, &listing, &code) &&
               names_submodules_in(listing, names);
    for (const char *blob : {":.gitmodules", "HEAD:.gitmodules"})
        if (run_git(ws, std::string("config -z --name-only --list --blob=") + blob, env, &listing, &code))
            return names_submodules_in(listing, names);
    return true;
}

void set_why(char *why, size_t cap, const char *text)
{
    if (why && cap)
        snprintf(why, cap, "%s", text);
}

std::mutex g_taint_mu;
std::set<std::string> g_tainted;

std::string real_or_given(const char *ws)
{
    char buf[4096];
    return plat_realpath(ws, buf, sizeof buf) == 0 ? std::string(buf) : std::string(ws);
}

} // namespace

int git_guard_line_runs_git(const char *cmd)
{
    return git_calls(cmd).empty() ? 0 : 1;
}

int git_guard_line_runs_repo_programs(const char *cmd)
{
    for (const GitCall &c : git_calls(cmd))
        if (c.elsewhere || c.submodules || c.writes || !in_list(c.sub, kReading))
            return 1;
    return 0;
}

int git_guard_prepare(const char *ws, const char *cmd, GitGuardEnv *out, char *why, size_t why_cap)
{
    if (!out)
        return -1;
    out->vars = nullptr;
    out->count = 0;
    set_why(why, why_cap, "");
    std::vector<GitCall> calls = git_calls(cmd);
    if (calls.empty() || !ws || !*ws)
        return 0;
    bool reading = false;
    std::set<std::string> subs;
    for (const GitCall &c : calls) {
        if (c.elsewhere) {
            set_why(why, why_cap, "the command points git at a repository, configuration or programs of its own");
            return -1;
        }
        if (in_list(c.sub, kReading)) {
            if (c.submodules) {
                set_why(why, why_cap, "the command runs git inside the submodules, under their own configuration");
                return -1;
            }
            if (c.writes) {
                set_why(why, why_cap, "the command names a file for git to write or a program for it to run");
                return -1;
            }
            reading = true;
        } else if (!c.sub.empty()) {
            std::string lower = c.sub;
            for (char &ch : lower)
                ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
            subs.insert(lower);  // alias names are read case-blind
        }
    }

    EnvBuilder b;
    b.basic();
    b.reading();
    Env check_env(b.finish());
    std::string listing;
    int code = 0;
    bool listed = run_git(ws, "config --list --show-origin --show-scope -z", check_env, &listing, &code);
    std::vector<Entry> entries;
    if (code == 127)
        listed = true;  // no git: nothing git could run
    else if (!listed || !parse_listing(listing, &entries)) {
        set_why(why, why_cap, "git config --list failed");
        return -1;
    }
    (void)listed;

    // Per key: whether a file sandboxed commands may write set it, and the
    // last value from anywhere else, which stands in for it when there is one.
    WriteRoots roots(ws);
    struct Seen {
        bool writable = false;
        bool has_trusted = false;
        std::string trusted;
    };
    std::map<std::string, Seen> seen;
    std::set<std::string> names;
    for (const Entry &e : entries) {
        KeyParts k = split_key(e.key);
        if (k.section == "submodule" && k.has_sub)
            names.insert(std::string(k.sub));
        if (!neutral_for(k, reading))
            continue;
        // The other update modes are git's own.
        if (k.section == "submodule" && k.var == "update" && !(e.has_value && e.value.compare(0, 1, "!") == 0))
            continue;
        bool writable = e.scope == "local" || e.scope == "worktree";
        if (!writable && e.origin.compare(0, 5, "file:") == 0)
            writable = roots.holds(e.origin.substr(5));
        Seen &s = seen[e.key];
        if (writable) {
            s.writable = true;
        } else {
            s.has_trusted = true;
            s.trusted = e.has_value ? e.value : "true";
        }
    }

    EnvBuilder env;
    env.basic();
    if (reading)
        env.reading();
    std::set<std::string> blanked_filters;
    for (const auto &[key, s] : seen) {
        if (!s.writable)
            continue;
        KeyParts k = split_key(key);
        // Builtins win over aliases, so only another name runs the alias.
        if (k.section == "alias" && subs.count(std::string(k.var))) {
            set_why(why, why_cap, "the command runs a git alias that a file in the workspace defines");
            return -1;
        }
        env.config.emplace_back(key, s.has_trusted ? s.trusted : neutral_for(k, reading));
        if (k.section == "filter" && !s.has_trusted)
            blanked_filters.insert(std::string(k.sub));
    }
    // A blanked filter must not be one git insists on.
    for (const std::string &d : blanked_filters)
        env.config.emplace_back("filter." + d + ".required", "false");
    if (reading) {
        if (!gitmodules_names(ws, check_env, &names)) {
            set_why(why, why_cap, "the submodules could not be listed");
            return -1;
        }
        for (const std::string &n : names)
            env.config.emplace_back("submodule." + n + ".ignore", "dirty");
    }

    std::vector<std::string> vars = env.finish();
    out->vars = static_cast<char **>(calloc(vars.size() + 1, sizeof(char *)));
    if (!out->vars) {
        set_why(why, why_cap, "out of memory");
        return -1;
    }
    for (const std::string &v : vars) {
        out->vars[out->count] = strdup(v.c_str());
        if (!out->vars[out->count]) {
            git_guard_env_free(out);
            set_why(why, why_cap, "out of memory");
            return -1;
        }
        out->count++;
    }
    return 0;
}

void git_guard_env_free(GitGuardEnv *env)
{
    if (!env)
        return;
    for (size_t i = 0; env->vars && i < env->count; i++)
        free(env->vars[i]);
    free(env->vars);
    env->vars = nullptr;
    env->count = 0;
}

void git_guard_taint(const char *ws)
{
    if (!ws || !*ws)
        return;
    std::lock_guard<std::mutex> lk(g_taint_mu);
    g_tainted.insert(real_or_given(ws));
}

int git_guard_tainted(const char *ws)
{
    if (!ws || !*ws)
        return 0;
    std::string key = real_or_given(ws);
    std::lock_guard<std::mutex> lk(g_taint_mu);
    return g_tainted.count(key) ? 1 : 0;
}

int git_guard_may_remember(const char *ws, const char *prefix)
{
    return git_guard_tainted(ws) && git_guard_line_runs_repo_programs(prefix) ? 0 : 1;
}
