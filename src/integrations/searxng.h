#pragma once
// The search sidecar: a local SearXNG metasearch service run by Docker
// Compose as a back end of the web-search tool. Its project folder (the
// services folder joined with "searxng") holds a compose file and a settings
// file, both written only when missing so the user's edits survive. The
// container is published on the loopback interface only: the service has no
// login and its rate limiter is off, so it must not be reachable from the
// network. The image is pinned; it is never "latest".
//
// State comes from three sources: whether Docker works, whether compose
// reports a running container, and whether the service answers a JSON
// search at the endpoint. The service keeps no mutable state.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "config/home_paths.h"
#include "integrations/compose.h"
#include "integrations/service.h"

namespace pelkaris::integrations {

inline constexpr std::string_view kSearxngName = "searxng";
inline constexpr std::string_view kSearxngProject = "pelkaris-searxng";
// Changed deliberately with a release, after the image has been tried.
inline constexpr std::string_view kSearxngImage = "docker.io/searxng/searxng:2025.1.20-7d9e9b8ec";
inline constexpr std::string_view kComposeFileName = "compose.yaml";
inline constexpr std::string_view kSettingsFileName = "settings.yml";
inline constexpr std::chrono::seconds kSearxngReadyTimeout{45};
inline constexpr std::chrono::seconds kProbeTimeout{5};
inline constexpr size_t kProbeMaxBody = 1 << 20;

// The two files as they are first written (secret already filled in).
std::string SearxngComposeFile();
std::string SearxngSettingsFile(std::string_view secret);

class SearxngService : public Service {
 public:
  // dir: the project folder; url: web_search_url (may be empty).
  SearxngService(std::string dir, std::string url, std::shared_ptr<ComposeRunner> compose);

  bool Autostart() const override { return true; }
  std::string Description() const override;
  base::Status Down(const base::Context& ctx) override;
  std::string Endpoint() const override;
  base::Status Ensure(const base::Context& ctx) override;
  base::Result<std::string> Logs(const base::Context& ctx, int lines) override;
  std::string Name() const override { return std::string(kSearxngName); }
  base::Result<ServiceStatus> Status(const base::Context& ctx) override;
  base::Status Up(const base::Context& ctx) override;

  // Creates the folder and the two files that are missing.
  base::Status WriteFiles() const;
  // Whether the service answers a JSON search at the endpoint.
  bool Probe(const base::Context& ctx) const;
  const std::string& dir() const { return dir_; }

  // Readiness wait of Ensure; tests shorten it.
  std::chrono::milliseconds ready_timeout{kSearxngReadyTimeout};

 private:
  std::string dir_;
  std::string url_;
  std::shared_ptr<ComposeRunner> compose_;
};

// The program's registry: the search sidecar under the home's services folder.
std::shared_ptr<ServiceRegistry> NewServiceRegistry(const config::HomePaths& paths, std::string_view web_search_url,
                                                    std::shared_ptr<ComposeRunner> compose = DefaultComposeRunner());

// Reads `docker compose ps --format json`: one object per line, or an array.
bool ComposeReportsRunning(std::string_view text);

// Polls a service every `every` until it answers (first poll at once); fails
// at once when it turns unavailable, after `timeout` with the last observation.
base::Status WaitReady(const base::Context& ctx, Service& service, std::chrono::milliseconds timeout,
                       std::chrono::milliseconds every = std::chrono::milliseconds(500));

// count bytes of the system's random source as lower-case hex.
base::Result<std::string> RandomHex(size_t count);

}  // namespace pelkaris::integrations
