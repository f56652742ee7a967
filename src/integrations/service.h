#pragma once
// Sidecar services: auxiliary programs the agent keeps running beside itself
// in a container (the local search service). A Service is the contract each
// sidecar fulfils; the ServiceRegistry holds them by lower-cased name in the
// order they were registered. Three callers drive the same registry: the
// `service` sub-command (RunServiceCommand), the in-session /service command
// and the autostart task of the interactive start-up (SidecarAutostart).
//
// Threading: the registry's lock guards only its maps and is never held
// while a service runs; services keep no mutable state of their own, so the
// autostart task and a user command may call the same service at once.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace pelkaris::integrations {

namespace service_states {
inline constexpr std::string_view kRunning = "running";       // answers at its endpoint
inline constexpr std::string_view kStarting = "starting";     // container up, endpoint silent
inline constexpr std::string_view kStopped = "stopped";       // not set up, or neither runs nor answers
inline constexpr std::string_view kUnavailable = "unavailable";  // no working container engine
inline constexpr std::string_view kUnknown = "unknown";       // the status itself failed
}  // namespace service_states

struct ServiceStatus {
  std::string Name;
  std::string State;  // one of service_states
  bool Reachable = false;
  std::string Endpoint;
  std::string Detail;  // a hint, the reason for "unavailable" or an error text
  bool DockerAvailable = false;
};

class Service {
 public:
  virtual ~Service() = default;
  // Whether interactive start-up and `service ensure` start this service.
  virtual bool Autostart() const = 0;
  virtual std::string Description() const = 0;
  virtual base::Status Down(const base::Context& ctx) = 0;
  virtual std::string Endpoint() const = 0;
  // Prepare, start and wait until the service answers.
  virtual base::Status Ensure(const base::Context& ctx) = 0;
  virtual base::Result<std::string> Logs(const base::Context& ctx, int lines) = 0;
  virtual std::string Name() const = 0;
  virtual base::Result<ServiceStatus> Status(const base::Context& ctx) = 0;
  // Start without waiting.
  virtual base::Status Up(const base::Context& ctx) = 0;
};

struct AutostartResult {
  std::string Name;
  bool Skipped = false;  // unavailable or already running: nothing started
  std::string Detail;    // why skipped, or the error text of a failed start
  std::optional<base::Error> Err;
};

class ServiceRegistry {
 public:
  // A second service under a name already present (any case) replaces the
  // first and keeps its place.
  void Register(std::shared_ptr<Service> service);
  std::shared_ptr<Service> Get(std::string_view name) const;  // nullptr when absent
  std::vector<std::shared_ptr<Service>> List() const;         // registration order
  std::vector<std::string> Names() const;                     // sorted
  // Starts every autostart service that is neither unavailable nor already
  // running, one after another; never fails as a whole.
  std::vector<AutostartResult> EnsureAutostart(const base::Context& ctx) const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Service>> by_;
  std::vector<std::string> order_;
};

// The display form used by `service list`/`status` and /service.
std::string FormatServiceStatus(const std::vector<ServiceStatus>& statuses);

// The `service` sub-command over a registry; writes its text to out as it
// goes (the announcement of a start comes before the wait). The returned
// error is what the entry prints (exit 1).
using ServiceOutput = std::function<void(std::string_view)>;
base::Status RunServiceCommand(const base::Context& ctx, const ServiceRegistry& registry,
                               const std::vector<std::string>& args, const ServiceOutput& out);

// `pelkaris service ...`: builds the program's registry from the home folder
// and the user configuration, runs until done or interrupted (SIGINT/SIGTERM
// end a running docker command). Returns the exit code.
int ServiceCommand(const std::vector<std::string>& args, int out_fd, int err_fd);

// Where the autostart task writes its outcome. Held shared by the task, so
// the log stays valid while the task runs; calls come from the task's thread.
class AutostartLog {
 public:
  virtual ~AutostartLog() = default;
  virtual void Info(const std::string& line) = 0;
  virtual void Error(const std::string& line) = 0;
};
// The program's log (base::LogInfo / base::LogError).
std::shared_ptr<AutostartLog> ProgramAutostartLog();

// Whether a `web_search` back end uses the local sidecar: every value but
// the hosted back ends (brave, duckduckgo, firecrawl), an empty one included.
bool AutostartWanted(std::string_view web_search);
// One log line for one result.
void LogAutostartResult(AutostartLog& log, const AutostartResult& result);

// The background start of the autostart services at interactive start-up.
// Start returns at once; the task runs EnsureAutostart under a deadline of
// 180 s and logs one line per result. Stop (also run by the destructor)
// cancels the task and waits for it, so nothing is written to the log after
// the program has closed it: call Stop before closing the log.
class SidecarAutostart {
 public:
  SidecarAutostart() = default;
  ~SidecarAutostart() { Stop(); }
  SidecarAutostart(const SidecarAutostart&) = delete;
  SidecarAutostart& operator=(const SidecarAutostart&) = delete;

  void Start(std::shared_ptr<const ServiceRegistry> registry, std::shared_ptr<AutostartLog> log,
             std::chrono::milliseconds deadline = std::chrono::seconds(180));
  void Stop();
  // Waits for the task to end by itself (tests, and an orderly shutdown that
  // wants the outcome in the log).
  void Wait();

 private:
  base::Context ctx_;
  std::thread task_;
};

}  // namespace pelkaris::integrations
