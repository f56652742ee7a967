// Question-by-question forms of `model edit` and `credential edit`. A form
// only fills the command's option values, exactly as if they had been typed
// as options; the command then applies them as usual.
#include <fmt/format.h>

#include "base/json.h"

#include "base/json_writer.h"
#include "base/strings.h"
#include "cli/manage.h"
#include "config/codec.h"
#include "config/credentials.h"

namespace pelkaris::cli {
namespace {

// Gives an empty string for a missing member, a member that is not a string, or a value that is
// not an object, so callers can use the result directly as a default.
std::string Member(const base::Json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An empty answer leaves the key out of Values, so the command sees no option for it. Unlike in
// PromptFormFields, "-" has no special meaning here and is taken as the secret itself.
base::Status PromptSecretField(ManageIO& io, ManageArgs& args, const std::string& key, std::string_view label) {
  PK_ASSIGN(std::string answer, io.PromptSecret(std::string(label) + " (Enter keeps the stored one): "));
  if (!answer.empty()) args.Values[key] = answer;
  return {};
}

}  // namespace

// The switch forces the form even beside other options. Without it, the form opens only for a bare
// command on a terminal, so one value, one other switch or piped input is enough to skip the
// questions.
bool WantsInteractiveForm(const ManageIO& io, const ManageArgs& args) {
  if (args.HasSwitch(kInteractiveSwitch)) return true;
  if (!args.Values.empty()) return false;
  for (const auto& [name, on] : args.Switches)
    if (name != kInteractiveSwitch) return false;
  return io.InputIsTerminal();
}

base::Status PromptFormFields(ManageIO& io, const std::vector<FormField>& fields, ManageArgs& args) {
  if (!io.asker()) io.Out("Press Enter to keep a value; type - to clear one that can be cleared.\n");
  for (const auto& f : fields) {
    std::string q = f.Label;
    if (!f.Default.empty()) q += " [" + f.Default + "]";
    q += ": ";
    PK_ASSIGN(std::string answer, io.PromptLine(q));
    // An answer equal to the default is left out, so an untouched field does not count as edited.
    // With "Tier [light]: ", both Enter and "light" add nothing, while "strong" sets the tier.
    if (answer.empty() || answer == f.Default) continue;
    if (answer == "-") {
      // Clearing is an empty value under the key, which differs from an absent key. For a field
      // that cannot be cleared, "-" keeps the old value.
      if (f.Clearable) args.Values[f.Key] = "";
      continue;
    }
    args.Values[f.Key] = answer;
  }
  return {};
}

// Unset numbers become an empty default, so the question shows no brackets. Zero counts as unset
// for token limits and prices, but a temperature of 0 is shown, because that field is optional and
// has its own unset state.
std::vector<FormField> ModelFormFields(const std::vector<std::string>& credentials, const config::ModelEntry& e) {
  auto number = [](int64_t v) { return v > 0 ? std::to_string(v) : std::string(); };
  std::string cred_label = "Credential";
  if (!credentials.empty()) cred_label += " (" + base::Join(credentials, ", ") + ")";
  std::string temperature = e.Temperature ? base::FormatNumber(*e.Temperature) : "";
  std::string price_in = e.Price && e.Price->Input != 0 ? base::FormatNumber(e.Price->Input) : "";
  std::string price_out = e.Price && e.Price->Output != 0 ? base::FormatNumber(e.Price->Output) : "";
  // Each row is option key, label, default and whether "-" clears it. The keys must match the
  // command's option names, since the answers are stored under them.
  return {
      {"endpoint", "Endpoint URL", e.Endpoint, false},
      {"model", "Provider model id", e.Model, false},
      {"credential", cred_label, e.Credential, true},
      {"tier", "Tier (light, standard, strong)", e.Tier, false},
      {"context-window", "Context window (tokens)", number(e.ContextWindow), true},
      {"max-output", "Max output tokens", number(e.MaxOutputTokens), true},
      {"reasoning", "Reasoning effort (low, medium, high)", e.ReasoningEffort, true},
      {"temperature", "Temperature (0 to 2)", temperature, true},
      {"price-in", "Input price ($ per million tokens)", price_in, true},
      {"price-out", "Output price ($ per million tokens)", price_out, true},
  };
}

std::vector<std::string> CredentialNames(const config::Config& cfg) {
  std::vector<std::string> out;
  for (const auto& [name, c] : cfg.Credentials) out.push_back(name);  // byte order
  return out;
}

base::Status PromptCredentialParameters(ManageIO& io, std::string_view type_in, std::string_view parameters,
                                        ManageArgs& args) {
  std::string type = config::NormalizeAuthType(type_in);
  // Parsing without exceptions turns bad text into a discarded value. That is not an object, so
  // Member then yields empty defaults and the form still runs.
  base::Json current = base::Json::parse(parameters, nullptr, false);
  if (type == config::auth_types::kBasic) {
    PK_TRY(PromptFormFields(io, {{"username", "User name", Member(current, "username"), false}}, args));
    return PromptSecretField(io, args, "password", "Password");
  }
  if (type == config::auth_types::kBearer) return PromptSecretField(io, args, "token", "Token");
  if (type == config::auth_types::kApiKey) {
    // The option is spelled "located-in" but the stored member "located_in"; mixing them up would
    // lose the default or the answer.
    PK_TRY(PromptFormFields(io,
                            {{"key", "Key name", Member(current, "key"), false},
                             {"located-in", "Placement (header, query, cookie)", Member(current, "located_in"), false}},
                            args));
    return PromptSecretField(io, args, "value", "Value");
  }
  return base::Fail(
      "this credential type has no form; give its options instead (see pelkaris credential --help)", "usage");
}

}  // namespace pelkaris::cli
