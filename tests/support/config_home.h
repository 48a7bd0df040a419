// A private configuration folder for one test: XDG_CONFIG_HOME points into a
// fresh temporary folder, the variables that steer the registry are unset,
// and the registry is loaded again from there.
#pragma once
#include "engine/models.h"
#include "test_support.h"

#include <cstring>
#include <functional>
#include <sys/wait.h>
#include <memory>
#include <unistd.h>
#include <string>
#include <vector>

struct ConfigHome {
    kivtest::TempDir tmp;
    std::vector<std::unique_ptr<kivtest::ScopedEnv>> env;

    ConfigHome()
    {
        set("XDG_CONFIG_HOME", tmp.path());
        set("APPDATA", std::nullopt);
        set("LOCALAPPDATA", std::nullopt);
        // Nothing from the caller's environment steers the program under test.
        std::vector<std::string> names;
        for (char **e = environ; *e; e++) {
            std::string name(*e, strcspn(*e, "="));
            if (name.rfind("KIV_", 0) == 0 || name.rfind("OPENAI_", 0) == 0 ||
                (name.size() > 8 && name.compare(name.size() - 8, 8, "_API_KEY") == 0))
                names.push_back(name);
        }
        for (auto &n : names)
            set(n.c_str(), std::nullopt);
        models_load();
    }
    ~ConfigHome()
    {
        // Newest first, so a variable set twice gets its first saved value back.
        while (!env.empty())
            env.pop_back();
        models_load();
    }

    void set(const char *name, std::optional<std::string> value)
    {
        env.push_back(std::make_unique<kivtest::ScopedEnv>(name, value));
    }
    // The configuration folder itself.
    std::string dir() const { return tmp.path() + "/kiv-agent"; }
    std::string at(const std::string &rel) const { return dir() + "/" + rel; }
    std::string write(const std::string &rel, const std::string &text) const
    {
        return tmp.write("kiv-agent/" + rel, text);
    }
};

// Runs body(i) in n child processes at once; true when every child returned 0.
inline bool run_in_processes(int n, const std::function<int(int)> &body)
{
    std::vector<pid_t> kids;
    for (int i = 0; i < n; i++) {
        pid_t pid = fork();
        if (pid == 0)
            _exit(body(i));
        if (pid < 0)
            return false;
        kids.push_back(pid);
    }
    bool ok = true;
    for (pid_t k : kids) {
        int st = 0;
        waitpid(k, &st, 0);
        ok &= WIFEXITED(st) && WEXITSTATUS(st) == 0;
    }
    return ok;
}
