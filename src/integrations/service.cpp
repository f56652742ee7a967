/*
 * Holds the sidecars in a registry and drives them from the command line and from a background
 * thread. RunServiceCommand turns words into calls on a Service looked up by name and sends its
 * text to the `out` callback; SidecarAutostart runs EnsureAutostart on its own thread and logs the
 * results. Both work on shared pointers copied out of the registry, so slow Docker calls run
 * without its lock. FormatServiceStatus renders the statuses for display.
 */
#include "integrations/service.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "base/log.h"
#include "base/strings.h"

namespace pelkaris::integrations {

namespace {

constexpr int kServiceLogLines = 100;

const char kServiceHelp[] =
    "Usage: pelkaris service [list|status|up|ensure|down|logs] [NAME]\n"
    "\n"
    "  list                 show every sidecar and its state\n"
    "  status [NAME]        the state of one sidecar (or all)\n"
    "  up NAME              start a sidecar and wait until it answers (also: start)\n"
    "  ensure [NAME]        start what is marked for autostart (or one sidecar)\n"
    "  down NAME            stop a sidecar (also: stop)\n"
    "  logs NAME            the last lines of a sidecar's log\n"
    "  NAME [ACTION]        the same with the name first (default: status)\n"
    "\n"
    "Sidecars run as Docker Compose projects; the search sidecar is searxng.\n";

// Separates a missing name (kInvalid) from an unknown one (kNotFound); `sub` serves the message
// alone. The shared pointer keeps the service alive even if it is replaced in the registry
// meanwhile.
base::Result<std::shared_ptr<Service>> Named(const ServiceRegistry& reg, std::string_view sub,
                                             const std::string& name) {
  if (name.empty()) return base::Fail(fmt::format("service {}: a service name is needed (e.g. searxng)", sub),
                                      base::codes::kInvalid);
  auto svc = reg.Get(name);
  if (!svc) {
    auto names = reg.Names();
    return base::Fail(fmt::format("unknown service \"{}\" (known: {})", name,
                                  names.empty() ? std::string("none") : base::Join(names, ", ")),
                      base::codes::kNotFound);
  }
  return svc;
}

// A service whose Status fails still gets a row, with state "unknown" and the error text as
// detail, so one failure does not hide the others.
std::vector<ServiceStatus> AllStatuses(const base::Context& ctx, const ServiceRegistry& reg) {
  std::vector<ServiceStatus> out;
  for (const auto& svc : reg.List()) {
    auto st = svc->Status(ctx);
    if (st) {
      out.push_back(*st);
    } else {
      ServiceStatus failed;
      failed.Name = svc->Name();
      failed.State = std::string(service_states::kUnknown);
      failed.Detail = st.error().message();
      out.push_back(std::move(failed));
    }
  }
  return out;
}

// The first line is written before Ensure because that call can block for a long time; the ready
// line appears only if it succeeds.
base::Status Start(const base::Context& ctx, Service& svc, const ServiceOutput& out) {
  out(fmt::format("Starting {} …\n", svc.Name()));
  PK_TRY(svc.Ensure(ctx));
  out(fmt::format("{} is ready at {}\n", svc.Name(), svc.Endpoint()));
  return {};
}

}  // namespace

void ServiceRegistry::Register(std::shared_ptr<Service> service) {
  if (!service) return;
  std::string key = base::ToLower(service->Name());
  std::unique_lock lk(mu_);
  // order_ holds each key of by_ exactly once. List relies on this when it calls by_.at, which
  // throws for a missing key.
  if (!by_.contains(key)) order_.push_back(key);
  by_[key] = std::move(service);
}

std::shared_ptr<Service> ServiceRegistry::Get(std::string_view name) const {
  std::shared_lock lk(mu_);
  auto it = by_.find(base::ToLower(name));
  return it == by_.end() ? nullptr : it->second;
}

// Returns a snapshot: callers can loop over it and make slow calls while other threads register or
// look up services.
std::vector<std::shared_ptr<Service>> ServiceRegistry::List() const {
  std::shared_lock lk(mu_);
  std::vector<std::shared_ptr<Service>> out;
  out.reserve(order_.size());
  for (const auto& k : order_) out.push_back(by_.at(k));
  return out;
}

std::vector<std::string> ServiceRegistry::Names() const {
  std::vector<std::string> names;
  {
    std::shared_lock lk(mu_);
    names = order_;
  }
  // Sorts the copy after the lock is released; order_ itself must keep the registration order.
  std::sort(names.begin(), names.end());
  return names;
}

// A service that is stopped, still starting or whose Status failed goes on to Ensure. A result
// with neither Skipped nor Err set means that Ensure succeeded.
std::vector<AutostartResult> ServiceRegistry::EnsureAutostart(const base::Context& ctx) const {
  std::vector<AutostartResult> results;
  for (const auto& svc : List()) {
    if (!svc->Autostart()) continue;
    AutostartResult r;
    r.Name = svc->Name();
    auto st = svc->Status(ctx);
    if (st && st->State == service_states::kUnavailable) {
      r.Skipped = true;
      r.Detail = st->Detail;
    } else if (st && st->Reachable && st->State == service_states::kRunning) {
      r.Skipped = true;
      r.Detail = "already running";
    } else if (auto e = svc->Ensure(ctx); !e) {
      r.Detail = e.error().message();
      r.Err = e.error();
    }
    results.push_back(std::move(r));
  }
  return results;
}

std::string FormatServiceStatus(const std::vector<ServiceStatus>& statuses) {
  if (statuses.empty()) return "No sidecar services are registered.";
  std::string out;
  for (const auto& s : statuses) {
    // The name is padded to 10 columns: "searxng" gets 3 spaces, then the separating one, then the
    // state. A longer name is not cut and shifts its row.
    out += fmt::format("{:<10} {}{}", s.Name, s.State, s.Reachable ? " ✓" : "");
    if (!s.Endpoint.empty()) out += "  " + s.Endpoint;
    out += "\n";
    if (!s.Detail.empty()) out += "  " + s.Detail + "\n";
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // The text ends without a newline, so callers add their own.
  return out;
}

base::Status RunServiceCommand(const base::Context& ctx, const ServiceRegistry& registry,
                               const std::vector<std::string>& args, const ServiceOutput& out) {
  // The sub-command is lower-cased here, while the name stays as typed for error messages; the
  // registry ignores its case. Arguments after the second are not read.
  std::string sub = args.empty() ? "list" : base::ToLower(args[0]);
  std::string name = args.size() > 1 ? args[1] : "";
  // "service searxng logs" is "service logs searxng"; "service searxng" is its status.
  if (!args.empty() && registry.Get(sub)) {
    std::string action = args.size() > 1 ? base::ToLower(args[1]) : "status";
    return RunServiceCommand(ctx, registry, {action, args[0]}, out);
  }
  if (sub == "list" || sub == "ls" || (sub == "status" && name.empty())) {
    out(FormatServiceStatus(AllStatuses(ctx, registry)) + "\n");
    return {};
  }
  if (sub == "status") {
    PK_ASSIGN(auto svc, Named(registry, sub, name));
    PK_ASSIGN(auto st, svc->Status(ctx));
    out(FormatServiceStatus({st}) + "\n");
    return {};
  }
  if (sub == "up" || sub == "start") {
    PK_ASSIGN(auto svc, Named(registry, sub, name));
    return Start(ctx, *svc, out);
  }
  if (sub == "ensure") {
    // A named service is started even if its Autostart is false, and without the checks that let
    // EnsureAutostart skip it.
    if (!name.empty()) {
      PK_ASSIGN(auto svc, Named(registry, sub, name));
      return Start(ctx, *svc, out);
    }
    int failed = 0;
    for (const auto& r : registry.EnsureAutostart(ctx)) {
      if (r.Err) {
        ++failed;
        out(fmt::format("{}: failed: {}\n", r.Name, r.Err->message()));
      } else if (r.Skipped) {
        out(fmt::format("{}: skipped: {}\n", r.Name, r.Detail));
      } else {
        out(fmt::format("{}: started\n", r.Name));
      }
    }
    // The lines say which; the exit status must say that something did fail.
    if (failed > 0) return base::Fail(fmt::format("{} service(s) failed to start", failed), "service_failed");
    return {};
  }
  if (sub == "down" || sub == "stop") {
    PK_ASSIGN(auto svc, Named(registry, sub, name));
    PK_TRY(svc->Down(ctx));
    out(fmt::format("{} stopped\n", svc->Name()));
    return {};
  }
  if (sub == "logs") {
    PK_ASSIGN(auto svc, Named(registry, sub, name));
    PK_ASSIGN(auto text, svc->Logs(ctx, kServiceLogLines));
    out(text + "\n");
    return {};
  }
  if (sub == "-h" || sub == "help" || sub == "--help") {
    out(kServiceHelp);
    return {};
  }
  // The help text travels inside the error, so it goes wherever the caller prints errors and not
  // to `out`.
  return base::Fail(fmt::format("unknown service command \"{}\"\n\n{}", sub, kServiceHelp), base::codes::kInvalid);
}

namespace {

class ProgramLog : public AutostartLog {
 public:
  // The line is passed as an argument, not as the format string, because error texts may contain
  // braces.
  void Info(const std::string& line) override { base::LogInfo("{}", line); }
  void Error(const std::string& line) override { base::LogError("{}", line); }
};

}  // namespace

std::shared_ptr<AutostartLog> ProgramAutostartLog() { return std::make_shared<ProgramLog>(); }

// Case and surrounding blanks do not matter: " Brave " becomes "brave" and gives false. An
// unrecognised value gives true.
bool AutostartWanted(std::string_view web_search) {
  std::string b = base::ToLower(base::TrimSpace(web_search));
  return b != "brave" && b != "duckduckgo" && b != "firecrawl";
}

void LogAutostartResult(AutostartLog& log, const AutostartResult& r) {
  if (r.Err) {
    log.Error(fmt::format("sidecar {}: autostart failed: {}", r.Name, r.Err->message()));
  } else if (r.Skipped) {
    log.Info(fmt::format("sidecar {}: autostart skipped: {}", r.Name, r.Detail));
  } else {
    log.Info(fmt::format("sidecar {}: started", r.Name));
  }
}

void SidecarAutostart::Start(std::shared_ptr<const ServiceRegistry> registry, std::shared_ptr<AutostartLog> log,
                             std::chrono::milliseconds deadline) {
  // Assigning to a std::thread that is still joinable ends the program, so an earlier task is
  // cancelled and joined first. This happens even when the new registry or log is null.
  Stop();
  if (!registry || !log) return;
  ctx_ = base::Context().WithTimeout(deadline);
  base::Context ctx = ctx_;
  // The task captures its own context copy and shared ownership of registry and log, so it does
  // not touch this object's members.
  task_ = std::thread([ctx, registry = std::move(registry), log = std::move(log)] {
    // Results are logged after the whole round, so a slow service delays the lines of those before
    // it.
    auto results = registry->EnsureAutostart(ctx);
    for (const auto& r : results) LogAutostartResult(*log, r);
    ctx.Cancel();
  });
}

// The joinable test makes this harmless before the first Start and on repeated calls. It must not
// be called from the task itself, which cannot join its own thread.
void SidecarAutostart::Wait() {
  if (task_.joinable()) task_.join();
}

void SidecarAutostart::Stop() {
  // Cancelling comes first; joining first would wait for the task to finish or reach its deadline.
  ctx_.Cancel();
  Wait();
}

}  // namespace pelkaris::integrations
