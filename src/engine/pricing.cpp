/*
 * Turns token counts into a cost and picks the effort value for a request. The cost checks the
 * time only for prices that halve off-peak; the effort choice depends on the provider's mode in
 * the registry.
 */
#include "engine/pricing.h"

#include <cstring>
#include <ctime>

int models_price_is_peak(int64_t unix_time)
{
    // Adding eight hours makes the UTC breakdown yield UTC+8 fields, weekday included: Friday
    // 16:00 UTC already counts as Saturday.
    time_t t = static_cast<time_t>(unix_time + 28800);
    struct tm tm;
    if (!gmtime_r(&t, &tm))
        return 0;
    if (tm.tm_wday == 0 || tm.tm_wday == 6)
        return 0;
    return (tm.tm_hour >= 9 && tm.tm_hour <= 11) || (tm.tm_hour >= 14 && tm.tm_hour <= 17);
}

double models_price_cost(const ModelPrice *price, int64_t miss, int64_t hit, int64_t write, int64_t out,
                         int64_t unix_time)
{
    if (!price)
        return 0;
    // The four counts must not overlap, or a token is charged twice.
    double cost = (static_cast<double>(miss) * price->miss + static_cast<double>(hit) * price->hit +
                   static_cast<double>(write) * price->write + static_cast<double>(out) * price->out) /
                  1000000.0;
    if (price->offpeak_half && !models_price_is_peak(unix_time))
        cost /= 2;
    return cost;
}

int models_effort_is_valid(const char *effort)
{
    if (!effort)
        return 0;
    return strcmp(effort, "low") == 0 || strcmp(effort, "medium") == 0 || strcmp(effort, "high") == 0 ||
           strcmp(effort, "max") == 0;
}

const char *models_effort_param(const char *provider, const char *model, const char *effort)
{
    if (!models_effort_is_valid(effort) || !provider || !model)
        return nullptr;
    // provider_find takes the registry mutex; the record is stable afterwards.
    const ProviderInfo *p = provider_find(provider);
    // An unknown provider gets the empty mode, which matches neither case and ends in nullptr.
    const char *mode = p ? p->effort_mode : "";
    if (strcmp(mode, "passthrough") == 0)
        return effort;
    if (strcmp(mode, "openai") == 0) {
        ModelInfo info;
        models_info(provider, model, &info);
        if (!info.reasoning)
            return nullptr;
        // This mode lowers "max" to "high"; passthrough sends it unchanged, without checking the
        // model's reasoning flag.
        return strcmp(effort, "max") == 0 ? "high" : effort;
    }
    return nullptr;
}
