// Helpers shared by the extension tests: entries that run the scripted MCP
// server of tests/fakes/mcp_server.py.
#pragma once
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace exttest {

inline std::string fake_mcp_path() { return std::string(KIV_SOURCE_DIR) + "/tests/fakes/mcp_server.py"; }

// A server entry of mcp.json running the fake with these options; extra is
// further members ("\"cwd\":...") put inside the object.
inline std::string fake_mcp_json(const std::vector<std::string> &args = {}, const std::string &extra = "")
{
    std::string j = "{\"command\":\"python3\",\"args\":[" + kivtest::json_quote(fake_mcp_path());
    for (const std::string &a : args)
        j += "," + kivtest::json_quote(a);
    j += "]";
    if (!extra.empty())
        j += "," + extra;
    return j + "}";
}

// Writes a file at an absolute path, making its folders.
inline void write_text(const std::string &path, const std::string &text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    FILE *f = fopen(path.c_str(), "wb");
    if (f) {
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
}

} // namespace exttest
