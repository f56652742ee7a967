#pragma once
// Start-up step that puts the user's `network` settings into effect for the
// whole process: the proxy and no-proxy list (exported as the standard
// proxy variables, so child programs see them too), extra trusted CA files
// and a client certificate, installed as the process default transport.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace pelkaris::providers::network {

// The program's own variables that add to the settings.
namespace env {
inline constexpr const char* kCACerts = "PELKARIS_CA_CERTS";      // list of CA files, ":"-separated
inline constexpr const char* kCACert = "PELKARIS_CA_CERT";        // one CA file
inline constexpr const char* kClientCert = "PELKARIS_CLIENT_CERT";
inline constexpr const char* kClientKey = "PELKARIS_CLIENT_KEY";
// Tells child programs of an extra CA bundle (tested and set).
inline constexpr const char* kExtraCABundle = "NODE_EXTRA_CA_CERTS";
}  // namespace env
inline constexpr std::string_view kCABundleFileName = "extra-ca-certs.pem";
inline constexpr std::string_view kConfigSource = "config";

// What start-up put into effect, for the network report.
struct NetworkInfo {
  std::string Proxy;        // password masked; empty when no proxy applies
  std::string ProxySource;  // variable name, or "config"
  std::string NoProxy;
  std::vector<std::string> CAFiles;  // as configured, in load order
  std::string CABundlePath;          // bundle written for child programs
  std::string ClientCert;            // as configured
  bool operator==(const NetworkInfo&) const = default;
};

// The record stored by the last successful ConfigureHTTPTransport (zero
// before).
NetworkInfo CurrentNetworkInfo();

// dir: the folder of the user configuration file (the CA bundle for child
// programs is written there). On failure neither the default transport nor
// CurrentNetworkInfo change; proxy variables already exported stay set.
base::Status ConfigureHTTPTransport(const std::string& dir, const config::NetworkSettings& settings);

// The settings with the program's own environment variables applied.
config::NetworkSettings ApplyNetworkEnv(config::NetworkSettings settings);

// The whole file, after ExpandHomePrefix.
base::Result<std::string> LoadCAFile(std::string_view path);

// "~/x" becomes the home folder joined with "x"; anything else is unchanged.
std::string ExpandHomePrefix(std::string_view path);

}  // namespace pelkaris::providers::network
