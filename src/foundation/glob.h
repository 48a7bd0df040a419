// Shell-style wildcard matching on code points, case-folded; "*" crosses "/".
#pragma once

// Bit 0: a leading "." of the subject must be matched by a literal ".".
constexpr int GLOB_FLAG_PERIOD = 1;

// 0 when the subject matches the pattern, 1 when it does not.
int glob_match(const char *pattern, const char *subject, int flags);
