#pragma once
// The environment a test hands the pelkaris binary: this process's, less
// every PELKARIS_ setting, with its own program home and user home and no
// cross-session peers.
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace pelkaris::testing {

std::vector<std::string> ProgramEnv(const std::filesystem::path& program_home, const std::filesystem::path& user_home);

// Writes <program_home>/config.json with one default model "test" (model
// id "m1") at endpoint in the API style; `model` adds to the model's entry
// and `settings` to the file's top level ({"completion_review": false}).
void WriteTestModelConfig(const std::filesystem::path& program_home, const std::string& endpoint,
                          const std::string& api = "openai", const nlohmann::json& model = nlohmann::json::object(),
                          const nlohmann::json& settings = nlohmann::json::object());

}  // namespace pelkaris::testing
