// Patches from arbitrary bytes: splitting, header paths and hunk application
// must never crash or read out of bounds; and a diff of two texts applied to
// the first must give the second.
#include "builtins/apply_patch.h"
#include "tools/diff.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string in(reinterpret_cast<const char *>(data), size);
    // "old text \x00 patch": the part before the first NUL is the file.
    size_t cut = in.find('\0');
    std::string old = cut == std::string::npos ? std::string() : in.substr(0, cut);
    std::string patch = cut == std::string::npos ? in : in.substr(cut + 1);

    FilePatch sections[PATCH_MAX_FILES];
    int n = patch_split_files(patch.data(), patch.size(), sections);
    char err[400];
    if (n <= 0) {
        // The whole text as one section body.
        char *out = nullptr;
        size_t out_len = 0;
        int hunks = 0;
        if (patch_apply_text(old.data(), old.size(), patch.data(), patch.size(), &out, &out_len, &hunks, err,
                             sizeof err) == 0 && strlen(out) > out_len)
            abort();
        free(out);
    }
    for (int i = 0; i < n; i++) {
        char *out = nullptr;
        size_t out_len = 0;
        int hunks = 0;
        if (patch_apply_text(old.data(), old.size(), sections[i].body, sections[i].body_len, &out, &out_len, &hunks,
                             err, sizeof err) == 0) {
            if (hunks < 1)
                abort();
        }
        free(out);
    }

    // Oracle: the patch text taken as a new version of old. Diff texts end
    // at their NUL, so texts holding one are left out.
    if (patch.find('\0') != std::string::npos)
        return 0;
    char *d = diff_unified("f", old.data(), old.size(), patch.data(), patch.size());
    if (!d)
        return 0;
    std::string ds = d;
    free(d);
    if (ds.empty() || ds.find("\n--- ", 4) != std::string::npos)
        return 0;   // a removed "-- " line before an added "++ " line reads as a header
    std::string body = ds.substr(ds.find("@@"));
    char *out = nullptr;
    size_t out_len = 0;
    int hunks = 0;
    if (patch_apply_hunks(old.data(), old.size(), body.data(), body.size(), &out, &out_len, &hunks, err,
                          sizeof err) != 0)
        abort();
    if (std::string(out, out_len) != patch)
        abort();
    free(out);
    return 0;
}
