#pragma once
// The `network` command's pieces: one plain GET to each configured model
// endpoint (no credentials sent, bodies never read), the report text, and
// the hints for failures that look like proxy or network problems (shared
// with the provider set-up test and the chat view).
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "providers/network/settings.h"

namespace pelkaris::providers::network {

struct ProbeResult {
  std::string Name;
  std::string URL;
  int StatusCode = 0;             // 0 when no answer came
  std::optional<base::Error> Err; // why no answer came
  std::string Proxy;              // masked; empty when direct
};

inline constexpr std::chrono::seconds kProbeTimeout{15};

// One result per entry, in ascending byte order of the names, probed one
// after another. timeout: per request (the default is for the command).
std::vector<ProbeResult> ProbeEndpoints(const base::Context& ctx, const std::map<std::string, std::string>& endpoints,
                                        std::chrono::milliseconds timeout = kProbeTimeout);

// The report, without a trailing newline.
std::string PrintNetworkReport(const NetworkInfo& info, const std::vector<ProbeResult>& results);

// A hint for an error that looks like a proxy or network problem; empty
// for none (or no error).
std::string MatchProxyError(const base::Error* err);

}  // namespace pelkaris::providers::network
