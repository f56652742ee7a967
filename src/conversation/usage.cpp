/*
 * Accumulates what answers consumed into running totals and converts those totals to and from
 * JSON. An answer passes through the same helper twice, once for the session and once for its
 * model, so requests, prompt, cached and completion tokens and cost advance together at both
 * levels. Writing leaves out certain fields when they are zero or empty, and reading starts from
 * zeroed structures, so an omitted field comes back with the value it had.
 */
#include "conversation/usage.h"

#include "conversation/json_read.h"
#include "base/json_writer.h"

namespace pelkaris::conversation {

namespace {

// The counts a session tally and each model's share have in common.
template <class Tally>
void AddAnswer(Tally& t, const Usage& u, double cost) {
  t.Requests += 1;
  t.PromptTokens += u.PromptTokens;
  t.CachedTokens += u.CachedTokens;
  t.CompletionTokens += u.CompletionTokens;
  t.CostUSD += cost;
}

// Cached tokens are written only when there are some.
template <class Tally>
void WriteTokenCounts(base::JsonWriter& w, const Tally& t) {
  w.Key("requests");
  w.Int(t.Requests);
  w.Key("prompt_tokens");
  w.Int(t.PromptTokens);
  if (t.CachedTokens != 0) {
    w.Key("cached_tokens");
    w.Int(t.CachedTokens);
  }
  w.Key("completion_tokens");
  w.Int(t.CompletionTokens);
}

}  // namespace

// The cost is added whether or not priced is set, so a caller without a price should pass 0.
// Reasoning tokens and the unpriced count are kept for the session alone.
void UsageTotals::Add(std::string_view model, const Usage& u, double cost, bool priced) {
  AddAnswer(*this, u, cost);
  ReasoningTokens += u.ReasoningTokens;
  if (!priced) UnpricedRequests += 1;
  // The first answer of a model creates a zeroed entry here.
  ModelUsage& m = ByModel[std::string(model)];
  AddAnswer(m, u, cost);
  // Overwritten rather than accumulated: a priced answer followed by an unpriced one leaves false,
  // while the earlier cost stays in CostUSD.
  m.Priced = priced;
}

double UsageTotals::CacheHitRate() const {
  // Avoids dividing zero by zero, which would give NaN.
  if (PromptTokens == 0) return 0;
  // Converting before dividing keeps the fraction: 300 of 1200 is 0.25, where integer division
  // would give 0.
  return static_cast<double>(CachedTokens) / static_cast<double>(PromptTokens);
}

void WriteJson(base::JsonWriter& w, const UsageTotals& u) {
  w.BeginObject();
  WriteTokenCounts(w, u);
  if (u.ReasoningTokens != 0) {
    w.Key("reasoning_tokens");
    w.Int(u.ReasoningTokens);
  }
  if (u.CostUSD != 0) {
    w.Key("cost_usd");
    w.Double(u.CostUSD);
  }
  if (u.UnpricedRequests != 0) {
    w.Key("unpriced_requests");
    w.Int(u.UnpricedRequests);
  }
  if (!u.ByModel.empty()) {
    w.Key("by_model");
    w.BeginObject();
    for (const auto& [name, m] : u.ByModel) {
      w.Key(name);
      w.BeginObject();
      WriteTokenCounts(w, m);
      if (m.CostUSD != 0) {
        w.Key("cost_usd");
        w.Double(m.CostUSD);
      }
      // Written even when false. As a zero cost is omitted, this flag tells a priced model that
      // cost nothing from one without a price.
      w.Key("priced");
      w.Bool(m.Priced);
      w.EndObject();
    }
    w.EndObject();
  }
  w.EndObject();
}

base::Json ToJson(const UsageTotals& u) {
  // Going through the writer's text keeps the field names and omission rules in WriteJson alone.
  base::JsonWriter w(-1);
  WriteJson(w, u);
  auto j = base::ParseJson(w.Out());
  // If that text does not parse, the caller gets an empty object instead of an error.
  return j ? std::move(*j) : base::Json::object();
}

namespace {
base::Status Double(const base::Json& v, std::string_view name, double& out) {
  // Null counts as absent and leaves out at its earlier value.
  if (v.is_null()) return {};
  if (!v.is_number()) return jsonread::TypeError(name, "a number");
  out = v.get<double>();
  return {};
}

base::Result<ModelUsage> ModelUsageFromJson(const base::Json& j) {
  using jsonread::Key;
  ModelUsage m;
  PK_TRY(jsonread::Members(j, "by_model", [&](std::string_view k, const base::Json& x) -> base::Status {
    if (Key(k, "requests")) return jsonread::Int(x, "requests", m.Requests);
    if (Key(k, "prompt_tokens")) return jsonread::Int(x, "prompt_tokens", m.PromptTokens);
    if (Key(k, "cached_tokens")) return jsonread::Int(x, "cached_tokens", m.CachedTokens);
    if (Key(k, "completion_tokens")) return jsonread::Int(x, "completion_tokens", m.CompletionTokens);
    if (Key(k, "cost_usd")) return Double(x, "cost_usd", m.CostUSD);
    if (Key(k, "priced")) return jsonread::Bool(x, "priced", m.Priced);
    // Unknown keys are skipped, so records with additional fields still load.
    return {};
  }));
  return m;
}
}  // namespace

// Stored totals are taken as they stand; they are not recomputed from or compared with the
// per-model shares.
base::Result<UsageTotals> UsageTotalsFromJson(const base::Json& j) {
  using jsonread::Key;
  UsageTotals u;
  PK_TRY(jsonread::Members(j, "usage", [&](std::string_view k, const base::Json& x) -> base::Status {
    if (Key(k, "requests")) return jsonread::Int(x, "requests", u.Requests);
    if (Key(k, "prompt_tokens")) return jsonread::Int(x, "prompt_tokens", u.PromptTokens);
    if (Key(k, "cached_tokens")) return jsonread::Int(x, "cached_tokens", u.CachedTokens);
    if (Key(k, "completion_tokens")) return jsonread::Int(x, "completion_tokens", u.CompletionTokens);
    if (Key(k, "reasoning_tokens")) return jsonread::Int(x, "reasoning_tokens", u.ReasoningTokens);
    if (Key(k, "cost_usd")) return Double(x, "cost_usd", u.CostUSD);
    if (Key(k, "unpriced_requests")) return jsonread::Int(x, "unpriced_requests", u.UnpricedRequests);
    if (Key(k, "by_model")) {
      if (x.is_null()) return {};
      if (!x.is_object()) return jsonread::TypeError("by_model", "an object");
      // Filled separately and moved into u only after each entry has decoded; a bad entry fails
      // the read.
      std::map<std::string, ModelUsage> by;
      for (auto it = x.begin(); it != x.end(); ++it) {
        auto m = ModelUsageFromJson(it.value());
        if (!m) return base::Fail(std::move(m.error()));
        by[it.key()] = *m;
      }
      u.ByModel = std::move(by);
    }
    return {};
  }));
  return u;
}

}  // namespace pelkaris::conversation
