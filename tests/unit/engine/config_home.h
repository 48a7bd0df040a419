// A private configuration folder for one test: XDG_CONFIG_HOME points into a
// fresh temporary folder, the variables that steer the registry are unset,
// and the registry is loaded again from there.
#pragma once
#include "engine/models.h"
#include "test_support.h"

#include <memory>
#include <string>
#include <vector>

struct ConfigHome {
    kivtest::TempDir tmp;
    std::vector<std::unique_ptr<kivtest::ScopedEnv>> env;

    ConfigHome()
    {
        set("XDG_CONFIG_HOME", tmp.path());
        for (const char *v : {"APPDATA", "LOCALAPPDATA", "KIV_PROVIDER", "KIV_MODELS", "KIV_CTX_TOKENS", "KIV_PRICE",
                              "KIV_NO_CACHE_HINTS", "KIV_API_KEY", "MINIMAX_API_KEY", "DEEPSEEK_API_KEY",
                              "OPENAI_API_KEY", "LUMACONNECT_API_KEY", "KIV_CA_BUNDLE"})
            set(v, std::nullopt);
        models_load();
    }
    ~ConfigHome()
    {
        env.clear();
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
