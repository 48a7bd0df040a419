// Shared helpers for the unit tests: temporary folders, files and
// environment variables that are restored when the test ends.
#pragma once
#include <string>
#include <vector>
#include <optional>
#include <functional>

namespace kivtest {

// A fresh folder under the temporary folder, removed with its content on destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    // path() + "/" + rel
    std::string at(const std::string &rel) const;
    // Writes a file (creating parent folders) and returns its path.
    std::string write(const std::string &rel, const std::string &content) const;
  private:
    std::string path_;
};

// Sets (or with nullopt unsets) an environment variable until destruction.
class ScopedEnv {
  public:
    ScopedEnv(const char *name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;
  private:
    std::string name_;
    std::optional<std::string> old_;
};

std::string read_file(const std::string &path);
bool file_exists(const std::string &path);
// Runs fn in a forked child (for process-wide state: the locale, seccomp
// filters, namespaces) and returns the text it returned; "child failed" when
// the child did not end normally.
std::string in_child(const std::function<std::string()> &fn);
// Bytes written as a C++ string from a list of byte values.
std::string bytes(std::initializer_list<int> b);

} // namespace kivtest
