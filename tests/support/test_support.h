// Shared helpers for the unit tests: temporary folders, files and
// environment variables that are restored when the test ends.
#pragma once
#include <map>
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
// Every entry below root by its relative path: a file's bytes, "-> target"
// for a link, "<dir>" for a folder and "<other>" for anything else; links
// are not entered. For showing that nothing in a folder changed.
std::map<std::string, std::string> tree_of(const std::string &root);
// Runs fn in a forked child (for process-wide state: the locale, seccomp
// filters, namespaces) and returns the text it returned; "child failed" when
// the child did not end normally.
std::string in_child(const std::function<std::string()> &fn);
// From now on this process (and what it starts) cannot make namespaces, as on
// a machine where user namespaces are disabled: unshare, setns and a clone
// into new namespaces fail with EPERM.
// False when the filter cannot be installed.
bool deny_namespaces();
// Writes text into an existing file (a /proc or /sys setting) in one write.
bool write_existing(const char *path, const std::string &text);
// How many live (not zombie) processes started from this test's folder have
// marker in their command line.
int live_processes_with(const std::string &marker);
// A descriptor of this process opened without close-on-exec, and fake
// helper programs that record which descriptors they were given.
class FdLeakProbe {
  public:
    FdLeakProbe();
    ~FdLeakProbe();
    FdLeakProbe(const FdLeakProbe &) = delete;
    FdLeakProbe &operator=(const FdLeakProbe &) = delete;
    // Writes bin_dir()/name: lists its descriptors, then runs the shell text tail.
    void helper(const std::string &name, const std::string &tail) const;
    std::string bin_dir() const { return dir_.at("bin"); }
    // What the helpers saw ("ls -l" of their descriptors).
    std::string listing() const;
    bool leaked() const;
  private:
    TempDir dir_;
    int fd_ = -1;
};
// Bytes written as a C++ string from a list of byte values.
std::string bytes(std::initializer_list<int> b);
// Bytes shown on one line: "\n", "\r", "\\" and "\xNN" for other control and
// non-ASCII bytes, for comparing event texts in tables.
std::string escaped(const char *s, size_t n);
// s as a JSON string literal, quotes included (for building scripts of the model server).
std::string json_quote(const std::string &s);

// The scripted model server of tests/fakes/model_server.py on 127.0.0.1,
// port 0; stopped on destruction. See that file for the script format.
class ModelServer {
  public:
    explicit ModelServer(const std::string &script_json = "{}");
    // With tls set it serves HTTPS with a fresh self-signed certificate for
    // 127.0.0.1 (made by openssl), whose file cert_file() names.
    ModelServer(const std::string &script_json, bool tls);
    ~ModelServer();
    ModelServer(const ModelServer &) = delete;
    ModelServer &operator=(const ModelServer &) = delete;
    int port() const { return port_; }
    // "http://127.0.0.1:PORT" (https with tls) followed by path.
    std::string url(const std::string &path = "") const;
    std::string cert_file() const { return dir_.at("cert.pem"); }
    // Replaces the script; the server reads it again on its next request.
    void set_script(const std::string &script_json);
    // The logged requests, one JSON text per request, oldest first.
    std::vector<std::string> requests() const;
  private:
    TempDir dir_;
    int pid_ = -1;
    int port_ = 0;
    bool tls_ = false;
};

// Runs fn in a forked child that has a user and mount namespace of its own
// (so it works as any user) with a tmpfs of kib KiB mounted on a fresh
// folder, which fn gets; the child's TMPDIR points there. Returns fn's text,
// or text beginning "no namespaces:" when they cannot be made here.
std::string in_small_tmpfs(size_t kib, const std::function<std::string(const std::string &dir)> &fn);
// Fills the file system holding dir until a write fails, with a file named
// name there; the number of bytes written.
size_t fill_file_system(const std::string &dir, const char *name = ".filler");

} // namespace kivtest

namespace kivtest {

// How much longer run(2n) takes than run(n): the median ratio of seven pairs
// of timings of the calling thread's CPU time (run does its work in this
// thread), so a busy machine does not pass for a slow algorithm. Linear work
// gives about 2; a test asserts at most about 2.5.
double growth_ratio(const std::function<void(size_t n)> &run, size_t n);

} // namespace kivtest
