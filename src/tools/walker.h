// The one walker over the workspace tree that list_dir, glob, grep and the
// completion file list share: folders sorted by name, links never entered,
// tool and cache folders never entered, the root .gitignore applied.
#pragma once
#include <cstddef>
#include <cstdint>

struct FileStat;

// One pattern of the workspace's root .gitignore.
struct GitignoreRule {
    char text[256];      // without a leading or trailing "/"
    uint32_t dir_only;   // the line ended with "/"
    uint32_t anchored;   // the line began with "/" or the pattern holds a "/"
};

struct Walker {
    const char *root;   // resolved workspace; reported paths are relative to it
    GitignoreRule *rules;
    int32_t rule_count;
    // Called for each entry that is not ignored; nonzero stops the walk.
    int (*visit)(Walker *walker, const char *rel, const char *full, const FileStat *stat, int depth);
    void *user;
    int32_t max_depth;   // a folder at depth d is entered only when d + 1 < max_depth
    int32_t stop;
};

// Reads root/.gitignore into a heap array (free with free()) and returns the
// number of rules; 0 and NULL when there is none.
int gitignore_load(const char *root, GitignoreRule **rules_out);
// 1 when an entry (root-relative path rel, bare name) is excluded by a rule.
int gitignore_excludes(const GitignoreRule *rules, int count, const char *rel, const char *name, int is_dir);
// Walks the folder rel below the walker's root ("" for the root itself).
void walker_walk(Walker *walker, const char *rel, int depth);
// walker_walk for visitors that need only each entry's kind: the FileStat
// they get holds is_dir, is_file and is_link from the folder listing, with
// size and mtime 0, and no entry is stat'ed.
void walker_walk_kinds(Walker *walker, const char *rel, int depth);
// 1 when a folder name is one of those never entered (.git, node_modules, ...).
int walker_is_skipped_dir(const char *name);
// 1 when a "/"-separated path matches a pattern whose "**" segments span
// folders; "*" does not match a leading ".".
int glob_match_path(const char *pattern, const char *path);
// Resolves a tool's path argument inside the workspace: 0 for a folder, 1 for
// anything else, -1 with a message in err (512 bytes). rel_out (4096 bytes)
// gets the path relative to root_real ("" for the workspace itself).
int resolve_search_root(const char *workspace, const char *path, const char *root_real, char *rel_out, char *err);
// Up to n workspace-relative file paths for completion: heap texts in a heap
// array at *out (free each, then the array). The number; 0 and NULL when the
// workspace cannot be resolved.
int fs_list_files(const char *workspace, char ***out, int n);
