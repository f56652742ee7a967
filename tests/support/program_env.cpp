/*
 * Prepares what a child program starts with: an environment list copied from this process with
 * some entries replaced, and a JSON config file in its program home.
 */
#include "support/program_env.h"

#include <fstream>
#include <string_view>

#include <nlohmann/json.hpp>

extern char** environ;

namespace pelkaris::testing {

std::vector<std::string> ProgramEnv(const std::filesystem::path& program_home, const std::filesystem::path& user_home) {
  std::vector<std::string> env;
  // The homes below replace the process's own (a second HOME entry would
  // lose to the first in getenv).
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("PELKARIS_") && !std::string_view(*e).starts_with("HOME="))
      env.emplace_back(*e);
  env.push_back("PELKARIS_HOME=" + program_home.string());
  env.push_back("PELKARIS_DISABLE_CROSS_SESSION=1");
  env.push_back("HOME=" + user_home.string());
  return env;
}

// Both updates are shallow and win over the defaults: a `model` holding {"model": "m2"} replaces
// "m1", while `settings` holding "models" replaces the whole map, the "test" entry included. An
// argument that is not an object, such as null, is skipped.
void WriteTestModelConfig(const std::filesystem::path& program_home, const std::string& endpoint,
                          const std::string& api, const nlohmann::json& model, const nlohmann::json& settings) {
  nlohmann::json entry{{"endpoint", endpoint}, {"model", "m1"}, {"api", api}};
  if (model.is_object()) entry.update(model);
  nlohmann::json cfg{{"default_model", "test"}, {"models", nlohmann::json{{"test", entry}}}};
  if (settings.is_object()) cfg.update(settings);
  std::ofstream(program_home / "config.json") << cfg.dump();
}

}  // namespace pelkaris::testing
