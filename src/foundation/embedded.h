// Files of data/ and src/webui/assets/ compiled into the program.
#pragma once
#include <cstddef>

// The bytes of an embedded file, named by its path from the source root
// ("data/providers.json"), NUL-terminated; NULL when there is no such file.
const char *embedded_file(const char *name, size_t *len);
