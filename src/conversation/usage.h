#pragma once
// The running tally of what a session consumed: answers, tokens by class and
// cost, overall and per model. Stored in the session record under "usage".
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/json_writer.h"
#include "conversation/chat.h"

namespace pelkaris::conversation {

struct ModelUsage {
  int64_t Requests = 0;
  int64_t PromptTokens = 0;
  int64_t CachedTokens = 0;
  int64_t CompletionTokens = 0;
  double CostUSD = 0;
  bool Priced = false;  // whether the most recent answer was priced
  bool operator==(const ModelUsage&) const = default;
};

struct UsageTotals {
  int64_t Requests = 0;
  int64_t PromptTokens = 0;
  int64_t CachedTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t ReasoningTokens = 0;
  double CostUSD = 0;
  int64_t UnpricedRequests = 0;
  std::map<std::string, ModelUsage> ByModel;  // byte order of names

  // Adds one answer; priced = false when the model has no price.
  void Add(std::string_view model, const Usage& u, double cost, bool priced);
  // cached / prompt tokens as a fraction; 0 without prompt tokens.
  double CacheHitRate() const;
  bool operator==(const UsageTotals&) const = default;
};

void WriteJson(base::JsonWriter& w, const UsageTotals& u);
base::Json ToJson(const UsageTotals& u);
base::Result<UsageTotals> UsageTotalsFromJson(const base::Json& j);

}  // namespace pelkaris::conversation
