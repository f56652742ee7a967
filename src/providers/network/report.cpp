#include "providers/network/report.h"

#include <array>

#include "base/strings.h"
#include "providers/network/http.h"
#include "providers/network/url.h"

namespace pelkaris::providers::network {

namespace {

struct HintClass {
  std::vector<std::string_view> markers;
  std::string_view hint;
};

const std::array<HintClass, 4>& HintClasses() {
  static const std::array<HintClass, 4> classes = {{
      {{"Failed to connect to proxy", "Could not resolve proxy", "proxyconnect"},
       "The proxy cannot be reached: check its address in HTTPS_PROXY or the network.proxy setting, and that it "
       "is running."},
      {{"SSL certificate problem"},
       "The server's certificate is not trusted. If this network inspects TLS traffic, add its CA file to the "
       "network.ca_certs setting."},
      {{"407", "Proxy Authentication Required"},
       "The proxy asks for a login: put the user name and password into the proxy URL "
       "(http://user:password@host:port)."},
      {{"Could not resolve host", "Connection timed out"},
       "The endpoint cannot be reached from here. If this network needs a proxy, set HTTPS_PROXY or the "
       "network.proxy setting."},
  }};
  return classes;
}

}  // namespace

std::string MatchProxyError(const base::Error* err) {
  if (!err) return {};
  const auto& classes = HintClasses();
  // The transport's own code first: its messages are not worded for us.
  if (err->Is(codes::kProxy)) {
    bool login = err->message().find("407") != std::string::npos;
    return std::string(classes[login ? 2 : 0].hint);
  }
  if (err->Is(codes::kDns)) return std::string(classes[3].hint);
  const std::string& text = err->message();
  for (const auto& c : classes)
    for (auto m : c.markers)
      if (text.find(m) != std::string::npos) return std::string(c.hint);
  return {};
}

std::vector<ProbeResult> ProbeEndpoints(const base::Context& ctx, const std::map<std::string, std::string>& endpoints,
                                        std::chrono::milliseconds timeout) {
  std::vector<ProbeResult> out;
  Transport transport = DefaultTransport();
  for (const auto& [name, url] : endpoints) {  // std::map: ascending byte order
    ProbeResult r;
    r.Name = name;
    r.URL = url;
    if (auto proxy = transport.ProxyFor(url); proxy && !proxy->empty()) r.Proxy = RedactURL(*proxy);
    Request req;
    req.method = "GET";
    req.url = url;
    req.timeout = timeout;
    // Only the status counts; the body is never read.
    auto res = Stream(
        ctx, req, [&](const Response& head) {
          r.StatusCode = head.status;
          return false;
        },
        [](std::string_view) { return false; }, transport);
    if (!res && r.StatusCode == 0) r.Err = res.error();
    out.push_back(std::move(r));
  }
  return out;
}

std::string PrintNetworkReport(const NetworkInfo& info, const std::vector<ProbeResult>& results) {
  std::string out = "Network settings\n";
  if (info.Proxy.empty())
    out += "  proxy:       none (direct connections)\n";
  else
    out += "  proxy:       " + info.Proxy + " (from " + info.ProxySource + ")\n";
  if (!info.NoProxy.empty()) out += "  no proxy:    " + info.NoProxy + "\n";
  if (info.CAFiles.empty())
    out += "  CA files:    system roots only\n";
  else
    out += "  CA files:    " + base::Join(info.CAFiles, ", ") + " (and the system roots)\n";
  if (!info.ClientCert.empty()) out += "  client cert: " + info.ClientCert + "\n";
  if (!results.empty()) out += "\nModel endpoints\n";
  for (const auto& r : results) {
    std::string route = r.Proxy.empty() ? "direct" : "via proxy";
    if (r.Err) {
      out += "  " + r.Name + "  " + DisplayURL(r.URL) + "  [" + route + "]  error: " + r.Err->message() + "\n";
      std::string hint = MatchProxyError(&*r.Err);
      if (!hint.empty()) out += "    " + hint + "\n";
    } else {
      // An API answers a bare GET of its base address with 404 or 405 as a
      // rule: that proves the endpoint reachable, not broken.
      std::string status = "status " + std::to_string(r.StatusCode);
      if (r.StatusCode == 404 || r.StatusCode == 405)
        status = "reachable (HTTP " + std::to_string(r.StatusCode) + " to GET; the API answers on its own paths)";
      out += "  " + r.Name + "  " + DisplayURL(r.URL) + "  [" + route + "]  " + status + "\n";
    }
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace pelkaris::providers::network
