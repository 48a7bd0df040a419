// What a model request costs, and which "reasoning_effort" a request carries.
#pragma once
#include "engine/models.h"

#include <cstdint>

// 1 on weekdays 09:00-11:59 and 14:00-17:59 at UTC+8, else 0.
int models_price_is_peak(int64_t unix_time);
// The cost in the price's currency; halved off-peak when the price says so.
double models_price_cost(const ModelPrice *price, int64_t miss, int64_t hit, int64_t write, int64_t out,
                         int64_t unix_time);
// 1 for "low", "medium", "high" or "max".
int models_effort_is_valid(const char *effort);
// The value to send as "reasoning_effort", or NULL for none.
const char *models_effort_param(const char *provider, const char *model, const char *effort);
