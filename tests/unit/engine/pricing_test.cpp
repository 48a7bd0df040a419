/*
 * Runs the pricing and effort helpers over tables of cases. Times are built as UTC seconds from a
 * known Monday, and the same instants choose between the full and the halved price. The effort
 * checks cover two stages: whether a word is accepted at all, and which word, if any, is sent for
 * a given provider and model.
 */
#include "engine/pricing.h"

#include "config_home.h"

#include <gtest/gtest.h>

namespace {

// 2024-01-01 00:00:00 UTC, a Monday.
constexpr int64_t MON = 1704067200;
constexpr int64_t H = 3600;

TEST(Pricing, PeakHoursAtUtcPlus8)
{
    // Each window's end is outside it: 11:59:59 is peak and 12:00 is not. The day is also taken at
    // +8, so Friday 16:00 UTC already counts as Saturday.
    struct {
        int64_t t;
        int peak;
        const char *what;
    } cases[] = {
        {MON + H + 30 * 60, 1, "Mon 09:30 +8"},
        {MON + 3 * H + 59 * 60 + 59, 1, "Mon 11:59:59 +8"},
        {MON + 4 * H, 0, "Mon 12:00 +8"},
        {MON + 6 * H, 1, "Mon 14:00 +8"},
        {MON + 9 * H + 59 * 60, 1, "Mon 17:59 +8"},
        {MON + 10 * H, 0, "Mon 18:00 +8"},
        {MON + H - 1, 0, "Mon 08:59:59 +8"},
        {MON - 22 * H, 0, "Sun 10:00 +8"},
        {MON + 4 * 24 * H + 16 * H, 0, "Fri 16:00 UTC = Sat 00:00 +8"},
        {MON + 4 * 24 * H + 2 * H, 1, "Fri 10:00 +8"},
        {MON + 5 * 24 * H + 2 * H, 0, "Sat 10:00 +8"},
    };
    for (auto &c : cases)
        EXPECT_EQ(models_price_is_peak(c.t), c.peak) << c.what;
}

TEST(Pricing, CostPerMillionWithOffPeakHalf)
{
    ModelPrice p{};
    p.miss = 2;
    p.hit = 0.5;
    p.write = 3;
    p.out = 8;
    // At +8 these are 10:00, inside the morning window, and 13:00, in the gap between the two
    // windows.
    const int64_t peak = MON + 2 * H, off = MON + 5 * H;
    EXPECT_DOUBLE_EQ(models_price_cost(&p, 1000000, 0, 0, 0, peak), 2);
    EXPECT_DOUBLE_EQ(models_price_cost(&p, 1000000, 0, 0, 0, off), 2);
    // The counts go with miss, hit, write and out: 0.25M at 2, 2M at 0.5, 1M at 3 and 0.5M at 8,
    // so 8.5 in all.
    EXPECT_DOUBLE_EQ(models_price_cost(&p, 250000, 2000000, 1000000, 500000, peak), 0.5 + 1 + 3 + 4);
    p.offpeak_half = 1;
    EXPECT_DOUBLE_EQ(models_price_cost(&p, 1000000, 0, 0, 0, peak), 2);
    EXPECT_DOUBLE_EQ(models_price_cost(&p, 1000000, 0, 0, 0, off), 1);
    EXPECT_DOUBLE_EQ(models_price_cost(nullptr, 1000000, 0, 0, 0, off), 0);
}

TEST(Pricing, EffortWords)
{
    for (const char *w : {"low", "medium", "high", "max"})
        EXPECT_EQ(models_effort_is_valid(w), 1) << w;
    // Matching is exact: case and a leading space both count.
    for (const char *w : {"", "Low", "extreme", "minimal", " high"})
        EXPECT_EQ(models_effort_is_valid(w), 0) << w;
    EXPECT_EQ(models_effort_is_valid(nullptr), 0);
}

TEST(Pricing, EffortParameterPerProviderMode)
{
    ConfigHome home;
    struct {
        const char *provider, *model, *effort, *sent;
    } cases[] = {
        {"deepseek", "deepseek-flash", "max", "max"},   // passthrough
        {"deepseek", "deepseek-flash", "low", "low"},
        {"openai", "o3-mini", "max", "high"},           // reasoning model
        {"openai", "o3-mini", "medium", "medium"},
        {"openai", "gpt-4.1-mini", "high", nullptr},    // not a reasoning model
        {"minimax", "MiniMax-M2.7", "high", nullptr},   // no effort mode
        {"nosuch", "x", "high", nullptr},
        {"deepseek", "deepseek-flash", "extreme", nullptr},
        {"deepseek", nullptr, "low", nullptr},
        {nullptr, "x", "low", nullptr},
    };
    for (auto &c : cases) {
        const char *got = models_effort_param(c.provider, c.model, c.effort);
        // A null result means that no effort parameter is sent.
        if (c.sent)
            EXPECT_STREQ(got, c.sent) << c.provider << " " << c.model << " " << c.effort;
        else
            EXPECT_EQ(got, nullptr) << (c.provider ? c.provider : "-") << " " << c.effort;
    }
}

} // namespace
