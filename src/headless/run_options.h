#pragma once
// The headless run's command line: flags into RunOptions, validation, help.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/modes.h"
#include "base/error.h"
#include "base/json.h"

namespace pelkaris::headless {

enum class OutputMode { kNone, kJson, kEvents };

struct RunOptions {
  std::string home;
  std::string cwd;
  std::string resume_id;
  std::string external_id;
  bool new_session = false;
  std::optional<config::ApprovalMode> approval;
  bool approval_given = false;  // by a flag, not by an agent file
  std::string text;
  std::vector<std::string> media;
  std::string model;
  bool model_given = false;
  std::string instructions;
  bool instructions_given = false;
  std::string agent;
  std::string inbox;
  std::vector<std::string> disallowed_tools;
  std::vector<std::string> tools;
  bool stateless = false;
  std::optional<bool> sandbox;
  bool HostDriven = false;
  // An editor's sessions: where a change of work mode the agent makes
  // itself is shown (the editor's mode update).
  std::function<void(config::WorkMode)> on_mode_change;
  double max_cost = 0;
  std::optional<std::chrono::nanoseconds> timeout;
  std::vector<std::string> allow_patterns;
  base::Json mcp_servers = base::Json::object();  // host-supplied servers by name
  OutputMode output_mode = OutputMode::kNone;
  // Reserved for hosts that drive the run themselves.
  bool host_flag = false;
  base::Json host_value;
};

// The error text of a help request.
inline constexpr std::string_view kHelpRequest = "help";
bool IsHelpRequest(const base::Error& e);

base::Result<RunOptions> ParseRunFlags(const std::vector<std::string>& args);
base::Status NormalizeRunOptions(RunOptions& opts);
base::Status ApprovalFinalizer(RunOptions& opts);

// Value-list helper: every following argument that does not begin with '-',
// split at commas; returns the values and the number of arguments used.
base::Result<std::pair<std::vector<std::string>, size_t>> ReadListValues(std::string_view flag,
                                                                        const std::vector<std::string>& args,
                                                                        size_t start);
std::vector<std::string> SplitCommaList(std::string_view value);
base::Result<std::chrono::nanoseconds> ParseRunTimeout(std::string_view value);

const std::string& RunHelpText();

}  // namespace pelkaris::headless
