#include "engine/step.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "engine/agent.h"
#include "engine/llm.h"
#include "engine/models.h"
#include "engine/pricing.h"

namespace {

void add_usage(UsageTotals *u, const StepStats *st, double cost, const char *currency)
{
    if (u->calls == 0) {
        u->cost_known = 1;
        snprintf(u->currency, sizeof u->currency, "%s", currency);
    }
    u->calls += 1;
    u->prompt += st->prompt_tokens;
    u->cached += st->cached_tokens;
    u->cache_miss += st->cache_miss_tokens;
    u->cache_write += st->cache_write_tokens;
    u->completion += st->completion_tokens;
    if (cost < 0 || strcmp(u->currency, currency) != 0)
        u->cost_known = 0;
    else
        u->cost += cost;
}

} // namespace

double agent_account_usage(Agent *agent, const StepStats *stats)
{
    if (!agent || !stats || (stats->prompt_tokens == 0 && stats->completion_tokens == 0))
        return -1;
    ModelPrice price;
    bool priced = models_price(agent->config.model, &price) == 0;
    double cost = -1;
    if (priced)
        cost = models_price_cost(&price, stats->cache_miss_tokens, stats->cached_tokens, stats->cache_write_tokens,
                                 stats->completion_tokens, static_cast<int64_t>(time(nullptr)));
    const char *currency = priced ? price.currency : "";
    add_usage(&agent->usage_session, stats, cost, currency);
    add_usage(&agent->usage_turn, stats, cost, currency);
    return cost;
}
