/*
 * Picks one CA file per process and sets its path on the curl handles passed in; the search runs
 * inside the first call, and later calls reuse the stored result.
 */
#include "foundation/ca_bundle.h"

#include "foundation/paths.h"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>
#include <unistd.h>

namespace {

std::once_flag g_once;
char g_path[4096];

void find_bundle()
{
    const char *env = getenv("KIV_CA_BUNDLE");
    if (env && *env && access(env, R_OK) == 0) {
        size_t n = 0;
        while (env[n] && n + 1 < sizeof g_path) {
            g_path[n] = env[n];
            n++;
        }
        g_path[n] = 0;
        // A cut path would name another file, so it is dropped, and the folder search is still
        // skipped.
        if (env[n]) // too long to keep
            g_path[0] = 0;
        return;
    }
    char dir[4096], path[4096];
    if (plat_exe_dir(dir, sizeof dir) == 0 && plat_path_join(path, sizeof path, dir, "ca-bundle.crt") == 0 &&
        access(path, R_OK) == 0) {
        size_t n = 0;
        while (path[n]) {
            g_path[n] = path[n];
            n++;
        }
        g_path[n] = 0;
    }
}

} // namespace

void llm_set_ca_bundle(CURL *handle)
{
    std::call_once(g_once, find_bundle);
    if (handle && g_path[0])
        curl_easy_setopt(handle, CURLOPT_CAINFO, g_path);
}
