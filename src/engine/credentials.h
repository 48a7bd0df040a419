// The credentials file: one "<provider>.api_key=KEY" line per provider in the
// configuration folder, private to the user. Every copy of a key this module
// makes is wiped before it is freed.
#pragma once
#include <cstddef>

// 0 with the provider's saved key, else -1.
int cred_lookup(const char *provider, char *key, size_t cap);
int cred_save(const char *provider, const char *key);
// The saved key first, then the provider's key variable. *source (when given)
// becomes "saved" or the variable's name.
int cred_resolve_key(const char *provider, char *key, size_t cap, const char **source);
// Asks on the console with echo off (restored on every path, also on a
// signal) and reads one line; 0 with the key, -1 for no input or an empty answer.
int cred_prompt_key(const char *provider, char *buf, size_t size);
// "<config>/credentials"; 0 or -1.
int cred_path(char *out, size_t cap);
