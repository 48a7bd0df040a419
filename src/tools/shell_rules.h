// Rules over shell command lines: the prefix offered for "always allow this
// command", and whether a line only reads.
#pragma once
#include <cstddef>

// 1 when s holds one of the bytes ;&|`$<>\n\r(){} (which let a line run more
// than the command it starts with), else 0 (also for NULL).
int shell_has_metachar(const char *s);

// Writes into out (cap bytes, at most 128 are used) the prefix to offer for
// remembering the command: its first word, or its first two words for tools
// like git and npm; the empty text when none is offered (dangerous first
// words, a second word that is an option, metacharacters).
void perm_command_prefix(const char *cmd, char *out, size_t cap);

// 1 when every simple command of the line is one of the known read-only
// commands used in a read-only way, read the way `busybox sh` reads the line
// (quotes, escapes, redirections, expansions, globs); else 0.
int perm_command_is_read_only(const char *cmd);

// For a line perm_command_is_read_only accepts: calls fn with every text of
// it that may name a file, as the command gets it (quotes removed, a leading
// unquoted "~" expanded; for an option every tail of the word, so a name
// glued to its letter or after "=" is among them). beneath is 1 for the
// words of commands that read what lies beneath a folder (grep -r, rg, git);
// such a command that follows links is reported as naming "/". Returns 1 as
// soon as fn returns 1, else 0 (also for a line that is not read-only).
int perm_read_only_words(const char *cmd, int (*fn)(const char *path, int beneath, void *u), void *u);
