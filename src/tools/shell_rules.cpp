#include "tools/shell_rules.h"

#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/text.h"

namespace {

constexpr std::string_view kMetachars = ";&|`$<>\n\r(){}";

// First words for which no prefix is offered: remembering them would allow
// far more than the one command the user saw.
constexpr std::string_view kNoPrefixWords[] = {
    "sudo", "su", "doas", "rm", "dd", "mkfs", "shutdown", "reboot",
    "sh", "bash", "zsh", "fish", "dash", "env", "xargs", "eval",
    "exec", "nohup", "time", "nice", "timeout", "find", "chmod", "chown",
    "curl", "wget", "ssh", "scp", "node", "perl", "ruby", "busybox",
    // Shell built-ins and wrappers that run whatever follows them, like env
    // and exec.
    "command", "builtin", "source", ".", "watch", "setsid", "stdbuf", "chroot",
    "flock", "ionice", "taskset", "unshare", "nsenter", "runuser",
};

// Tools whose first word says little; their prefix takes the subcommand too.
constexpr std::string_view kTwoWordCommands[] = {
    "go", "uv", "git", "npm", "pip", "bun", "mvn", "yarn",
    "pnpm", "cargo", "docker", "python", "gradle", "dotnet", "python3", "kubectl",
};

constexpr std::string_view kReadOnlyCommands[] = {
    "ls", "cat", "head", "tail", "wc", "grep", "rg", "find", "git",
    "pwd", "echo", "which", "file", "stat", "du", "tree", "true", "false",
};

constexpr std::string_view kGitReadOnly[] = {"status", "diff", "log", "show", "branch"};

constexpr std::string_view kGitBranchOptions[] = {
    "-a", "-r", "-v", "-vv", "-l", "--list", "--all", "--remotes", "--verbose",
    "--show-current", "--merged", "--no-merged", "--contains", "--no-contains",
    "--no-color", "--color",
};

// After these a non-option argument is a pattern or a commit, not a new branch.
constexpr std::string_view kGitBranchListing[] = {
    "-l", "--list", "-a", "-r", "--all", "--remotes", "--contains", "--no-contains",
    "--merged", "--no-merged",
};

constexpr std::string_view kFindWriting[] = {
    "-exec", "-execdir", "-delete", "-ok", "-okdir", "-fprint", "-fprint0", "-fprintf", "-fls",
};

constexpr size_t kMaxWord = 255;
constexpr size_t kMaxWords = 64;

template <size_t N>
bool in_list(std::string_view w, const std::string_view (&list)[N]) {
    for (std::string_view x : list)
        if (x == w) return true;
    return false;
}

// The byte after a "$" that makes it a parameter expansion: a name, a digit,
// a special parameter or "${"/"$[".
bool starts_expansion(char n) {
    return (n >= 'a' && n <= 'z') || (n >= 'A' && n <= 'Z') || (n >= '0' && n <= '9') ||
           (n != '\0' && std::strchr("_@*#?$!-{[", n));
}

// A program named by a path is still that program.
std::string_view base_name(std::string_view w) {
    size_t slash = w.rfind('/');
    return slash == std::string_view::npos ? w : w.substr(slash + 1);
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A short-option cluster ("-xyz", not "--long") holding the letter c.
bool cluster_has(std::string_view a, char c) {
    return a.size() >= 2 && a[0] == '-' && a[1] != '-' && a.find(c) != std::string_view::npos;
}

// "--com" and the like: long options may be abbreviated while unambiguous.
bool abbreviates(std::string_view a, std::string_view full) {
    a = a.substr(0, a.find('='));
    return a.size() > 2 && starts_with(full, a);
}

// --ignore-submodules (also abbreviated, as git status takes it) with a
// value that looks into the submodules' work trees.
bool recurses_into_submodules(std::string_view a) {
    size_t eq = a.find('=');
    std::string_view name = a.substr(0, eq);
    if (name.size() < std::string_view("--ignore-").size() || !starts_with("--ignore-submodules", name))
        return false;
    if (eq == std::string_view::npos) return false;   // alone it means "all"
    std::string_view value = a.substr(eq + 1);
    return value != "all" && value != "dirty";
}

bool git_is_read_only(const std::vector<std::string> &w) {
    size_t i = 1;
    while (i < w.size() && w[i] == "--no-pager") i++;
    if (i >= w.size() || !in_list(w[i], kGitReadOnly)) return false;
    bool branch = w[i] == "branch";
    bool listing = false;
    for (size_t j = i + 1; j < w.size(); j++) {
        std::string_view a = w[j];
        if (starts_with(a, "--output") || starts_with(a, "--ext-diff") || starts_with(a, "--textconv"))
            return false;
        // These run git inside submodules, under their own configuration.
        if (starts_with(a, "--submodule=diff") || recurses_into_submodules(a)) return false;
        if (!branch) continue;
        if (!a.empty() && a[0] == '-') {
            if (!in_list(a, kGitBranchOptions) && !starts_with(a, "--sort=") && !starts_with(a, "--format="))
                return false;
            if (in_list(a, kGitBranchListing)) listing = true;
        } else if (!listing) {
            return false;   // `git branch NAME` creates a branch
        }
    }
    return true;
}

bool command_is_read_only(const std::vector<std::string> &w) {
    std::string_view cmd = w[0];
    if (!in_list(cmd, kReadOnlyCommands)) return false;
    if (cmd == "git") return git_is_read_only(w);
    for (size_t j = 1; j < w.size(); j++) {
        std::string_view a = w[j];
        if (cmd == "find" && in_list(a, kFindWriting)) return false;
        // --pre and --hostname-bin make rg run a program of the caller's choice.
        if (cmd == "rg" && (starts_with(a, "--pre") || starts_with(a, "--hostname-bin"))) return false;
        // -o writes the listing to a file; -R writes one into every folder.
        if (cmd == "tree" && (cluster_has(a, 'o') || cluster_has(a, 'R') || starts_with(a, "--o")))
            return false;
        // -C compiles a magic file into the current folder.
        if (cmd == "file" && (cluster_has(a, 'C') || abbreviates(a, "--compile"))) return false;
    }
    return true;
}

// Reads a line the way the shell does, far enough to know every simple
// command it would run; anything it cannot vouch for refuses the line.
class LineReader {
  public:
    explicit LineReader(std::string_view s) : s_(s) {}

    struct Command {
        std::vector<std::string> words;
        std::vector<bool> tilde;   // the word begins with an unquoted "~"
    };
    // The simple commands of a line read_only() accepted.
    const std::vector<Command> &commands() const { return commands_; }

    bool read_only() {
        for (std::string_view bad : {"$(", "`", "<(", ">(", "\n", "\r"})
            if (s_.find(bad) != std::string_view::npos) return false;
        while (i_ < s_.size()) {
            if (!step()) return false;
        }
        if (!end_word() || !end_command(false)) return false;
        return !need_command_ && checked_ > 0;
    }

  private:
    std::string_view s_;
    size_t i_ = 0;
    std::string word_;
    bool in_word_ = false;
    bool word_quoted_ = false;   // some byte of the word was quoted or escaped
    std::vector<std::string> words_;
    std::vector<bool> tildes_;
    bool word_tilde_ = false;
    std::vector<Command> commands_;
    bool need_command_ = false;  // after "|", "&&" or "||"
    int checked_ = 0;

    char peek(size_t ahead = 1) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }

    bool add(char c, bool quoted) {
        if (word_.size() >= kMaxWord) return false;
        if (word_.empty() && !in_word_) word_tilde_ = c == '~' && !quoted;
        word_.push_back(c);
        in_word_ = true;
        word_quoted_ = word_quoted_ || quoted;
        return true;
    }

    bool end_word() {
        if (!in_word_) return true;
        if (words_.size() >= kMaxWords) return false;
        words_.push_back(word_);
        tildes_.push_back(word_tilde_);
        word_.clear();
        in_word_ = false;
        word_quoted_ = false;
        word_tilde_ = false;
        return true;
    }

    // A word of up to nine plain digits right before a redirection names a
    // descriptor and is no argument.
    void drop_fd_number() {
        if (!in_word_ || word_quoted_ || word_.size() > 9) return;
        for (char c : word_)
            if (c < '0' || c > '9') return;
        word_.clear();
        in_word_ = false;
        word_tilde_ = false;
    }

    // op: the command ends at "|", "&&" or "||", which need a command before
    // and after them; ";" and the end of the line do not.
    bool end_command(bool op) {
        if (words_.empty()) {
            // An operator with no command on one side refuses the line; an
            // empty command between two ";" is nothing.
            return !op && !need_command_;
        }
        if (!command_is_read_only(words_)) return false;
        commands_.push_back({words_, tildes_});
        words_.clear();
        tildes_.clear();
        checked_++;
        need_command_ = op;
        return true;
    }

    // After ">": only the harmless targets; the position is left after them.
    bool redirect_target() {
        while (i_ < s_.size() && is_blank(s_[i_])) i_++;
        std::string_view rest = s_.substr(i_);
        for (std::string_view t : {"&1", "&2", "/dev/null"}) {
            if (!starts_with(rest, t)) continue;
            char after = rest.size() > t.size() ? rest[t.size()] : '\0';
            if (after == '\0' || is_blank(after) || after == ';' || after == '|' || after == '&') {
                i_ += t.size();
                return true;
            }
        }
        return false;
    }

    bool double_quoted() {
        i_++;   // the opening quote
        while (i_ < s_.size()) {
            char c = s_[i_];
            if (c == '"') {
                i_++;
                in_word_ = true;
                word_quoted_ = true;
                return true;
            }
            if (c == '\\' && i_ + 1 < s_.size() && std::strchr("$`\"\\", s_[i_ + 1])) {
                if (!add(s_[i_ + 1], true)) return false;
                i_ += 2;
                continue;
            }
            // ${...} can assign and substitute text of its own choosing, and
            // "$NAME" stays one word whose text comes from the environment, not
            // from the line ("$LESS" may well be -R), so no argument rule can
            // vouch for it.
            if (c == '$' && starts_expansion(peek())) return false;
            if (!add(c, true)) return false;
            i_++;
        }
        return false;   // not closed
    }

    bool step() {
        char c = s_[i_];
        switch (c) {
        case ' ':
        case '\t':
            i_++;
            return end_word();
        case '\'': {
            size_t close = s_.find('\'', i_ + 1);
            if (close == std::string_view::npos) return false;
            for (size_t k = i_ + 1; k < close; k++)
                if (!add(s_[k], true)) return false;
            in_word_ = true;
            word_quoted_ = true;
            i_ = close + 1;
            return true;
        }
        case '"':
            return double_quoted();
        case '\\':
            if (i_ + 1 < s_.size()) {
                i_ += 2;
                return add(s_[i_ - 1], true);
            }
            i_++;
            return add('\\', false);
        case '$': {
            // Any expansion outside quotes is split and globbed by the shell,
            // and $'...' decodes escapes into whatever text it likes.
            char n = peek();
            if (starts_expansion(n) || n == '(' || n == '\'' || n == '"') return false;
            i_++;
            return add('$', false);
        }
        case '*':
        case '?':
        case '[':
        case '{':
        case '}':
        case '(':
        case ')':
            return false;   // globs, brace words and subshells
        case '#':
            if (!in_word_) {
                i_ = s_.size();   // a comment runs to the end of the line
                return true;
            }
            i_++;
            return add('#', false);
        case '<':
            if (peek() == '<') return false;
            drop_fd_number();
            i_++;
            return end_word();   // the file name that follows is read, a word like any other
        case '>':
            drop_fd_number();
            if (!end_word()) return false;
            if (peek() == '>' || peek() == '|') return false;
            i_++;
            return redirect_target();
        case '&':
            if (peek() == '&') {
                i_ += 2;
                return end_word() && end_command(true);
            }
            if (peek() == '>') {
                if (!end_word()) return false;
                i_ += 2;
                return redirect_target();
            }
            return false;   // a command sent to the background
        case '|':
            i_ += peek() == '|' ? 2 : 1;
            return end_word() && end_command(true);
        case ';':
            i_++;
            return end_word() && end_command(false);
        default:
            i_++;
            return add(c, false);
        }
    }
};

// "~" and "~user" at the start of a word, as the shell expands them.
std::string expand_tilde(const std::string &w) {
    size_t slash = w.find('/');
    std::string user = w.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string rest = slash == std::string::npos ? std::string() : w.substr(slash);
    if (user.empty()) {
        const char *h = getenv("HOME");
        return h && *h ? std::string(h) + rest : w;
    }
    struct passwd pw, *found = nullptr;
    char buf[4096];
    if (getpwnam_r(user.c_str(), &pw, buf, sizeof buf, &found) != 0 || !found || !pw.pw_dir)
        return w;
    return std::string(pw.pw_dir) + rest;
}

// Commands that read the files beneath a folder they are given.
bool reads_beneath(const std::vector<std::string> &w) {
    if (w[0] == "rg" || w[0] == "git") return true;
    if (w[0] != "grep") return false;
    for (size_t j = 1; j < w.size(); j++) {
        std::string_view a = w[j];
        if (a == "--recursive" || a == "--dereference-recursive" ||
            (a.size() > 1 && a[0] == '-' && a[1] != '-' && (cluster_has(a, 'r') || cluster_has(a, 'R'))))
            return true;
    }
    return false;
}

// Options that make a command follow links beneath the folders it reads.
bool follows_links(const std::vector<std::string> &w) {
    for (size_t j = 1; j < w.size(); j++) {
        std::string_view a = w[j];
        bool short_opt = a.size() > 1 && a[0] == '-' && a[1] != '-';
        if (w[0] == "grep" && (a == "--dereference-recursive" || (short_opt && cluster_has(a, 'R')))) return true;
        if (w[0] == "rg" && (a == "--follow" || (short_opt && cluster_has(a, 'L')))) return true;
    }
    return false;
}

} // namespace

int perm_read_only_words(const char *cmd, int (*fn)(const char *path, int beneath, void *u), void *u) {
    if (!cmd || !fn) return 0;
    LineReader r(cmd);
    if (!r.read_only()) return 0;
    for (const auto &c : r.commands()) {
        const int beneath = reads_beneath(c.words) ? 1 : 0;
        // Links followed from anywhere beneath may lead anywhere at all.
        if (beneath && follows_links(c.words) && fn("/", 1, u)) return 1;
        for (size_t j = 1; j < c.words.size(); j++) {
            const std::string &w = c.words[j];
            if (w.empty()) continue;
            if (w[0] != '-') {
                std::string p = c.tilde[j] ? expand_tilde(w) : w;
                if (fn(p.c_str(), beneath, u)) return 1;
                continue;
            }
            // An option may carry a file name: "--file=NAME", or glued to
            // its letter ("-fNAME"); every tail of the word is tried.
            size_t k = 1;
            while (k < w.size() && w[k] == '-') k++;
            for (; k < w.size(); k++) {
                const char *tail = w.c_str() + k;
                if (fn(tail, beneath, u)) return 1;
                // Some shells expand "~" after the "=" of "--file=~/...".
                if (tail[0] == '~' && w[k - 1] == '=' && fn(expand_tilde(tail).c_str(), beneath, u)) return 1;
            }
        }
    }
    return 0;
}

int shell_has_metachar(const char *s) {
    if (!s) return 0;
    return std::string_view(s).find_first_of(kMetachars) != std::string_view::npos ? 1 : 0;
}

void perm_command_prefix(const char *cmd, char *out, size_t cap) {
    if (!out || cap == 0) return;
    out[0] = '\0';
    if (!cmd) return;
    if (cap > 128) cap = 128;
    std::string_view s(cmd);
    size_t start = 0;
    while (start < s.size() && is_blank(s[start])) start++;
    size_t end = start;
    while (end < s.size() && !is_blank(s[end])) end++;
    if (end == start) return;
    std::string_view first = base_name(s.substr(start, end - start));
    if (in_list(first, kNoPrefixWords)) return;
    if (in_list(first, kTwoWordCommands)) {
        size_t second = end;
        while (second < s.size() && is_blank(s[second])) second++;
        if (second == s.size() || s[second] == '-') return;
        end = second;
        while (end < s.size() && !is_blank(s[end])) end++;
    }
    size_t n = end - start;
    if (n > cap - 1) n = cap - 1;
    std::string_view prefix = s.substr(start, n);
    if (prefix.find_first_of(kMetachars) != std::string_view::npos) return;
    std::memcpy(out, prefix.data(), n);
    out[n] = '\0';
}

int perm_command_is_read_only(const char *cmd) {
    if (!cmd) return 0;
    return LineReader(cmd).read_only() ? 1 : 0;
}
