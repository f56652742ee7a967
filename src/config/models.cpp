/*
 * Turns a model name into what a request needs (endpoint, model id, options, price and credential)
 * and parses the texts that edit a model entry. ResolveModel is the centre: it takes its default
 * from ActiveDisplayName, its "auto" candidates from AutoPoolNames and their tiers from
 * ModelTierFor. SyncLegacyModel copies its result back into the older single-model fields. On the
 * editing side ParseModelSpec sends the texts through the field parsers, which store the canonical
 * words that resolution later compares.
 */
#include "config/models.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <set>

#include "base/strings.h"

namespace pelkaris::config {

namespace {

bool ContainsAnyOf(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}

// Compares whole words and case, so callers trim and lower-case first.
bool OneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

// Host of an absolute URL without port and user information; empty when
// the text is no URL with a scheme.
std::string UrlHost(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return {};
  for (char c : url.substr(0, scheme))
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return {};
  std::string_view rest = url.substr(scheme + 3);
  // The path is cut off before the search for '@', so an '@' in a path or query is not taken for
  // user information. "u:p@host:8443/v1" shrinks to "u:p@host:8443", then "host:8443", then
  // "host".
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // A bracketed IPv6 host contains colons itself, so it must be taken out before the port is cut
  // at the first ':'.
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    return close == std::string_view::npos ? std::string() : std::string(rest.substr(1, close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

// A plain decimal number (no infinities, no hexadecimal).
std::optional<double> ParseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // from_chars refuses a leading '+', so it is dropped here.
  if (s.front() == '+') s.remove_prefix(1);
  // from_chars would also read "inf" and "nan"; the character check keeps them out.
  for (char c : s)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == 'e' || c == 'E' || c == '+'))
      return std::nullopt;
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // The whole text must be consumed: "1-2" passes the character check, but parsing stops after the
  // 1. A value too large for a double, such as 1e999, fails through r.ec.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

base::Error Invalid(std::string msg) { return base::Error(std::move(msg), std::string(base::codes::kInvalid)); }

// Returns the canonical spelling, so " Native " becomes "native". An "" in the allowed list lets a
// command clear the field with an empty text.
base::Result<std::string> Accept(std::string_view text, std::initializer_list<std::string_view> allowed,
                                 std::string_view what, std::string_view choices) {
  std::string v = base::ToLower(base::TrimSpace(text));
  if (OneOf(v, allowed)) return v;
  return std::unexpected(Invalid(fmt::format("invalid {} \"{}\" (use {})", what, text, choices)));
}

}  // namespace

// A text of slashes alone becomes empty, which ResolveModel treats as no endpoint given.
std::string TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

bool IsAutoModel(std::string_view name) { return base::EqualFold(base::TrimSpace(name), "auto"); }

TierName NormalizeModelTier(std::string_view tier) {
  std::string t = base::ToLower(base::TrimSpace(tier));
  if (OneOf(t, {"fast", "mini", "cheap", "light"})) return std::string(tiers::kLight);
  if (OneOf(t, {"heavy", "strong", "capable", "max", "high"})) return std::string(tiers::kStrong);
  if (OneOf(t, {"", "medium", "default", "normal"})) return std::string(tiers::kStandard);
  // "standard" itself arrives here, and so does an unknown word, which comes back lower-cased and
  // not refused; ValidateModelTier depends on that to reject it.
  return t;
}

TierName GuessModelTier(std::string_view name, std::string_view model_id) {
  std::string text = base::ToLower(std::string(name) + " " + std::string(model_id));
  // Light words are tested first because names often hold both kinds: "gpt-5-mini" matches "mini"
  // here and never reaches "gpt-5" below.
  if (ContainsAnyOf(text, {"mini", "nano", "haiku", "flash", "small", "lite"})) return std::string(tiers::kLight);
  if (ContainsAnyOf(text, {"gpt-5", "opus", "o3", "o1", "o4", "ultra", "large", "pro"}))
    return std::string(tiers::kStrong);
  return std::string(tiers::kStandard);
}

TierName ModelTierFor(std::string_view name, const ModelEntry& entry) {
  // An empty tier must not go through NormalizeModelTier, which maps "" to standard and would hide
  // the guess.
  if (!entry.Tier.empty()) return NormalizeModelTier(entry.Tier);
  return GuessModelTier(name, entry.Model);
}

OptimizeMode NormalizeOptimizeMode(std::string_view mode) {
  std::string m = base::ToLower(base::TrimSpace(mode));
  if (OneOf(m, {"cost", "cheap", "economy"})) return std::string(optimize_modes::kCost);
  if (OneOf(m, {"intel", "smart", "quality", "best"})) return std::string(optimize_modes::kIntelligence);
  if (OneOf(m, {"", "balance", "default", "balanced"})) return std::string(optimize_modes::kBalance);
  // "intelligence" passes through here unchanged; an unknown mode is also returned, lower-cased,
  // so callers cannot take the result for one of the three modes.
  return m;
}

APIStyle EffectiveAPIStyle(std::string_view api, std::string_view endpoint) {
  if (!base::TrimSpace(api).empty()) return base::ToLower(base::TrimSpace(api));
  // Compares the parsed host, so the same name inside a path does not count.
  if (base::EqualFold(UrlHost(base::TrimSpace(endpoint)), kResponsesHost)) return "responses";
  return "openai";
}

// Prices are per million tokens, and cached tokens are a part of input, not an addition to it.
// With Input 2, CachedInput 0.5 and Output 8, a call of 10000 input (4000 cached) and 1000 output
// costs (4000*0.5 + 6000*2 + 1000*8) / 1000000 = 0.022.
double ModelPrice::Cost(int64_t input, int64_t cached, int64_t output) const {
  if (IsZero()) return 0;
  // Has to come before the clamp, whose upper bound may not lie below its lower bound of 0.
  if (input < 0) input = 0;
  cached = std::clamp<int64_t>(cached, 0, input);
  // A cached rate of 0 means none was given, so cached tokens are charged at the full input rate.
  double cached_rate = CachedInput != 0 ? CachedInput : Input;
  double cost = static_cast<double>(cached) * cached_rate;
  cost += static_cast<double>(input - cached) * Input;
  cost += static_cast<double>(output) * Output;
  return cost / 1000000.0;
}

bool PriceIsZero(const std::optional<ModelPrice>& price) { return !price || price->IsZero(); }

// ---------------------------------------------------------------------------
// Resolution

std::string Config::ActiveDisplayName() const {
  // Without a default, configured models mean "auto"; the older Model field counts only when there
  // are none. The result can be empty, which ResolveModel reports as no model configured.
  if (!DefaultModel.empty()) return IsAutoModel(DefaultModel) ? "auto" : DefaultModel;
  if (!Models.empty()) return "auto";
  return Model;
}

std::vector<std::string> Config::AutoPoolNames() const {
  std::vector<std::string> out;
  // A configured pool keeps its written order: with models a and b, the pool [" b ", "a", "b",
  // "gone"] gives b, a. If no name survives, the result is empty and does not fall back to all
  // models.
  if (!Auto.Pool.empty()) {
    std::set<std::string> seen;
    for (const auto& raw : Auto.Pool) {
      std::string name(base::TrimSpace(raw));
      // Leaving out "auto" keeps ResolveModel from calling itself without end on its own choice.
      if (name.empty() || IsAutoModel(name) || seen.count(name) || !Models.count(name)) continue;
      seen.insert(name);
      out.push_back(name);
    }
    return out;
  }
  for (const auto& [name, entry] : Models)
    if (!IsAutoModel(name)) out.push_back(name);  // the map iterates in byte order
  return out;
}

bool Config::ShowRoutedModel() const { return Auto.ShowRouted.value_or(true); }

// Tries in order: "auto", an exact entry name, a model id that a single entry uses, and the older
// single-model fields. The "auto" test comes first, so an entry with that name cannot be selected
// by it.
base::Result<ResolvedModel> Config::ResolveModel(std::string_view requested) const {
  std::string name(base::TrimSpace(requested));
  if (name.empty()) name = ActiveDisplayName();
  if (name.empty()) return base::Fail("no model is configured", base::codes::kNotFound);

  if (IsAutoModel(name)) {
    auto pool = AutoPoolNames();
    if (pool.empty()) return base::Fail("\"auto\" has no models to choose from", base::codes::kNotFound);
    // Takes the first pool member that is not light, or the first member when all are light.
    // Models.at cannot throw, since AutoPoolNames returns only names found in Models.
    std::string chosen = pool.front();
    for (const auto& candidate : pool) {
      if (ModelTierFor(candidate, Models.at(candidate)) != tiers::kLight) {
        chosen = candidate;
        break;
      }
    }
    PK_ASSIGN(ResolvedModel rm, ResolveModel(chosen));
    // Only the label changes; endpoint, id and credential stay those of the chosen entry.
    // SyncLegacyModel stores this name, so a default of "auto" is not pinned to one model.
    rm.Name = "auto";
    return rm;
  }

  auto it = Models.find(name);
  if (it == Models.end()) {
    auto match = Models.end();
    int hits = 0;
    for (auto m = Models.begin(); m != Models.end(); ++m) {
      if (m->second.Model == name) {
        match = m;
        ++hits;
      }
    }
    // Two entries sharing one model id are ambiguous, so neither is picked and the lookup ends in
    // the error below.
    if (hits == 1) it = match;
  }
  if (it == Models.end()) {
    // The older fields apply only while no entries exist; otherwise a mistyped name would quietly
    // reach BaseURL instead of failing.
    if (Models.empty() && (!BaseURL.empty() || !Model.empty())) {
      ResolvedModel rm;
      rm.Name = name;
      rm.Model = Model.empty() ? name : Model;
      rm.Endpoint = TrimTrailingSlashes(BaseURL);
      if (rm.Endpoint.empty()) rm.Endpoint = std::string(kDefaultEndpoint);
      return rm;
    }
    std::vector<std::string> names;
    for (const auto& [n, entry] : Models) names.push_back(n);
    // Names match exactly (case too): listing them shows the one meant.
    return base::Fail(fmt::format("model \"{}\" is not configured{}", name,
                                  names.empty() ? std::string() : "; configured: " + base::Join(names, ", ")),
                      base::codes::kNotFound);
  }

  const std::string& key = it->first;
  const ModelEntry& e = it->second;
  ResolvedModel rm;
  // The entry's own name, even when the request gave its model id.
  rm.Name = key;
  rm.Endpoint = TrimTrailingSlashes(e.Endpoint);
  if (rm.Endpoint.empty()) rm.Endpoint = TrimTrailingSlashes(BaseURL);
  if (rm.Endpoint.empty()) rm.Endpoint = std::string(kDefaultEndpoint);
  // An entry without a model id uses its name as the id.
  rm.Model = e.Model.empty() ? key : e.Model;
  rm.Options = ModelOptions{EffectiveAPIStyle(e.API, e.Endpoint), e.ToolCalls, e.MaxOutputTokens, e.Temperature,
                            e.ReasoningEffort};
  rm.ContextWindow = e.ContextWindow;
  rm.Price = e.Price;
  // A named credential that is absent or does not parse fails the resolution here, instead of
  // yielding a model with no credential.
  if (!e.Credential.empty()) {
    auto c = Credentials.find(e.Credential);
    if (c == Credentials.end())
      return base::Fail(fmt::format("model \"{}\" uses credential \"{}\", which is not configured", key, e.Credential),
                        base::codes::kNotFound);
    if (auto st = ParseAuthConfig(c->second); !st)
      return std::unexpected(std::move(st.error()).Wrap(fmt::format("credential \"{}\"", e.Credential)));
    rm.Credential = c->second;
    rm.HasCredential = true;
  }
  return rm;
}

// When nothing resolves, the three fields keep their values. A default written as a model id is
// replaced by the name of its entry.
void Config::SyncLegacyModel() {
  auto rm = ResolveModel(ActiveDisplayName());
  if (!rm) return;
  DefaultModel = rm->Name;
  Model = rm->Model;
  BaseURL = rm->Endpoint;
}

// Looks up entry names only, so "auto" or a model id gets the general limit, then the built-in
// one.
int64_t Config::ContextWindowFor(std::string_view name) const {
  auto it = Models.find(std::string(name));
  if (it != Models.end() && it->second.ContextWindow > 0) return it->second.ContextWindow;
  if (ContextLimitTokens > 0) return ContextLimitTokens;
  return kDefaultContextLimit;
}

std::optional<ModelPrice> Config::PriceFor(std::string_view name) const {
  auto it = Models.find(std::string(name));
  if (it == Models.end() || PriceIsZero(it->second.Price)) return std::nullopt;
  return it->second.Price;
}

// ---------------------------------------------------------------------------
// Model specs

base::Result<std::string> ParseToolCallsMode(std::string_view text) {
  return Accept(text, {"", "auto", "text", "native"}, "tool calls mode", "auto, native or text");
}

base::Result<std::string> ParseAPIStyle(std::string_view text) {
  return Accept(text, {"", "openai", "anthropic", "responses"}, "API style", "openai, responses or anthropic");
}

// Synonyms are accepted ("cheap" gives light), and an empty text gives standard rather than
// clearing the tier.
base::Result<std::string> ValidateModelTier(std::string_view text) {
  std::string t = NormalizeModelTier(text);
  if (OneOf(t, {tiers::kLight, tiers::kStandard, tiers::kStrong})) return t;
  return std::unexpected(Invalid(fmt::format("invalid tier \"{}\" (use light, standard or strong)", text)));
}

base::Result<std::string> NormalizeModelField(std::string_view text) {
  return Accept(text, {"", "low", "medium", "high"}, "reasoning effort", "low, medium or high");
}

// An empty text returns 0, which readers such as ContextWindowFor take as not set, while a typed
// "0" is refused. "200k" is read as 200 with a multiplier of 1000.
base::Result<int64_t> ParseTokenCount(std::string_view field, std::string_view text) {
  std::string s = base::ReplaceAll(text, "_", "");
  std::string_view t = base::TrimSpace(s);
  if (t.empty()) return 0;
  int64_t mult = 1;
  char last = t.back();
  if (last == 'k' || last == 'K') mult = 1000;
  if (last == 'm' || last == 'M') mult = 1000000;
  if (mult != 1) t.remove_suffix(1);
  int64_t n = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), n);
  // A lone "k" leaves no digits and "1.5m" stops at the dot, so both are refused. Dividing the
  // maximum by mult checks the range before multiplying; with "m" the largest n is 9223372036854.
  if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size() || n <= 0 ||
      n > std::numeric_limits<int64_t>::max() / mult)
    return std::unexpected(Invalid(fmt::format("invalid {} \"{}\" (use a whole number such as 200k)", field, t)));
  return n * mult;
}

// Edits the entry in place, so a caller that needs all or nothing should pass a copy. An absent
// text differs from an empty one, which clears fields such as Endpoint or API.
base::Status ParseModelSpec(ModelEntry& e, const ModelSettings& s) {
  if (s.Endpoint) e.Endpoint = TrimTrailingSlashes(base::TrimSpace(*s.Endpoint));
  if (s.Model) e.Model = std::string(base::TrimSpace(*s.Model));
  if (s.Credential) e.Credential = std::string(base::TrimSpace(*s.Credential));
  if (s.ToolCalls) {
    PK_ASSIGN(e.ToolCalls, ParseToolCallsMode(*s.ToolCalls));
  }
  if (s.API) {
    PK_ASSIGN(e.API, ParseAPIStyle(*s.API));
  }
  if (s.Tier) {
    PK_ASSIGN(e.Tier, ValidateModelTier(*s.Tier));
  }
  if (s.ContextWindow) {
    PK_ASSIGN(e.ContextWindow, ParseTokenCount("context window", *s.ContextWindow));
  }
  if (s.MaxOutputTokens) {
    PK_ASSIGN(e.MaxOutputTokens, ParseTokenCount("max output tokens", *s.MaxOutputTokens));
  }
  if (s.Temperature) {
    std::string_view t = base::TrimSpace(*s.Temperature);
    // Clearing is separate from 0, which is a valid temperature.
    if (t.empty()) {
      e.Temperature.reset();
    } else {
      auto v = ParseDecimal(t);
      if (!v || *v < 0 || *v > 2)
        return base::Fail(fmt::format("invalid temperature \"{}\" (use a number from 0 to 2)", *s.Temperature),
                          base::codes::kInvalid);
      e.Temperature = *v;
    }
  }
  if (s.ReasoningEffort) {
    PK_ASSIGN(e.ReasoningEffort, NormalizeModelField(*s.ReasoningEffort));
  }
  // Member pointers let one loop serve the three prices; the table order decides which invalid
  // price is reported first.
  struct PriceField {
    const std::optional<std::string>* text;
    std::string_view name;
    double ModelPrice::*member;
  };
  const PriceField prices[] = {{&s.InputPrice, "input price", &ModelPrice::Input},
                               {&s.OutputPrice, "output price", &ModelPrice::Output},
                               {&s.CachedInputPrice, "cached input price", &ModelPrice::CachedInput}};
  for (const auto& p : prices) {
    if (!*p.text) continue;
    // An empty price text is refused, unlike an empty temperature; "0" is the way to take a price
    // back.
    auto v = ParseDecimal(base::TrimSpace(**p.text));
    if (!v || *v < 0)
      return base::Fail(fmt::format("invalid {} \"{}\" (use a number of dollars per million tokens)", p.name, **p.text),
                        base::codes::kInvalid);
    // Created only after the number has passed, so a refused text does not leave a new empty price
    // behind.
    if (!e.Price) e.Price.emplace();
    (*e.Price).*p.member = *v;
  }
  // Checked after the loop, so setting the last non-zero price to 0 removes the whole price
  // instead of storing zeros.
  if (e.Price && e.Price->IsZero()) e.Price.reset();
  return {};
}

}  // namespace pelkaris::config
