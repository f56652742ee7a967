#include "tui/git_query.h"

#include <cstdlib>

#include "base/secrets.h"
#include "platform/process.h"

namespace pelkaris::tui {

namespace {

// PATH with its relative entries removed: a checked-out repository must not
// get to supply the "git" that runs inside it.
std::string AbsolutePathEntries(const std::vector<std::string>& env) {
  std::string path;
  for (const auto& e : env)
    if (e.starts_with("PATH=")) path = e.substr(5);
  std::string out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!dir.empty() && dir.front() == '/') {
      if (!out.empty()) out += ':';
      out += dir;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return out;
}

}  // namespace

std::optional<std::string> RunGitQuery(std::string_view folder, const std::vector<std::string>& args,
                                       std::chrono::milliseconds limit, size_t max_output,
                                       const base::Context& ctx) {
  if (folder.empty()) return std::nullopt;
  platform::ProcessSpec spec;
  spec.env = base::ChildEnvironment();
  // A look-up must not take locks a running git command of the user waits on.
  spec.env->push_back("GIT_OPTIONAL_LOCKS=0");
  spec.env->push_back("GIT_TERMINAL_PROMPT=0");
  std::string path = AbsolutePathEntries(*spec.env);
  auto git = platform::LookPath("git", path.c_str());
  if (!git) return std::nullopt;
  spec.argv = {*git, "-c", "core.fsmonitor=false", "-C", std::string(folder)};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.timeout = limit;
  spec.max_output = max_output;
  spec.end_group_at_exit = true;
  spec.kill_grace = std::chrono::milliseconds(200);
  auto res = platform::RunProcess(spec, ctx);
  if (!res || res->timed_out || res->cancelled || res->exit_code != 0) return std::nullopt;
  return std::move(res->out);
}

}  // namespace pelkaris::tui
