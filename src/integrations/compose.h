#pragma once
// Docker Compose projects of the sidecar services. A ComposeRunner finds
// out once whether Docker can be used (the check runs `docker info` and is
// kept for the rest of the run, so a status listing or a readiness poll does
// not repeat it) and runs `docker compose ...` in a project folder, turning
// the output and failures into one text and a readable error.
//
// Threading: one runner may be used from several tasks at once (the
// autostart task and a user command); the first caller of Detect runs the
// check and the others wait for its answer.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace pelkaris::integrations {

struct DockerCheck {
  bool available = false;
  std::string docker_path;  // empty when the program was not found
  std::string reason;       // why Docker cannot be used; empty when available
};

// One line of a command's output: line breaks become spaces, and a text
// longer than max_bytes is cut at a character boundary and ends in "…".
std::string ShortenOutput(std::string_view text, size_t max_bytes);

class ComposeRunner {
 public:
  // program: "docker", looked up on PATH, or a path to the program.
  explicit ComposeRunner(std::string program = "docker",
                         std::chrono::milliseconds info_timeout = std::chrono::seconds(8));

  // The uncached check. The caller's context plays no part: the check has
  // its own bound so a user command cannot stretch it.
  DockerCheck Check() const;
  // The check, run by the first caller and kept for the life of the runner.
  DockerCheck Detect();

  // Runs the docker program with "compose" and args in folder. The output is
  // stdout trimmed (with stderr appended after a line break when a
  // successful command wrote both); a failure names the arguments and the
  // most informative text of stderr, stdout and the run's own failure.
  base::Result<std::string> Compose(const base::Context& ctx, const std::string& folder,
                                    const std::vector<std::string>& args);

  const std::string& program() const { return program_; }

 private:
  std::string program_;
  std::chrono::milliseconds info_timeout_;
  std::once_flag once_;
  DockerCheck detected_;
};

// The runner the program uses: "docker" from PATH, one check per run.
std::shared_ptr<ComposeRunner> DefaultComposeRunner();
// Replaces it (a test that runs the whole command with another docker).
void SetDefaultComposeRunner(std::shared_ptr<ComposeRunner> runner);

}  // namespace pelkaris::integrations
