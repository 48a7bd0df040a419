// An owned cJSON tree, deleted with its handle.
#pragma once
#include <cjson/cJSON.h>
#include <memory>

struct JsonDeleter {
    void operator()(cJSON *j) const { cJSON_Delete(j); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;
