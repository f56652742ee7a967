/*
 * Runs one Docker Compose project and judges its health. Start-up goes from WriteFiles through Up
 * to WaitReady, which repeats Status until Probe gets a JSON search reply from the endpoint.
 * Status combines the runner's Docker check, the `ps` output read by ComposeReportsRunning and
 * that probe. The Compose calls use dir_ as their folder and take their arguments from
 * ProjectArgs, so the compose file has to be in place before `up`.
 */
#include "integrations/searxng.h"

#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/fs.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "config/config.h"
#include "providers/network/http.h"

namespace pelkaris::integrations {

namespace net = providers::network;

namespace {

constexpr std::string_view kSecretPlaceholder = "pelkaris-replace-this-secret";
constexpr std::string_view kProbePath = "/search?q=pelkaris&format=json";

// Puts the project name ahead of the sub-command: {"down"} becomes `-p pelkaris-searxng down`.
// Without `-p`, Compose would derive the name itself, for example from the folder.
std::vector<std::string> ProjectArgs(std::initializer_list<std::string_view> rest) {
  std::vector<std::string> a{"-p", std::string(kSearxngProject)};
  for (auto r : rest) a.emplace_back(r);
  return a;
}

// Anything at the path (a link included) counts as present: the user's file
// or link is theirs and is never written over or through.
bool Present(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling link also counts as present; stat would report it
  // as missing and WriteFiles would then write at that path.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string SearxngComposeFile() {
  // The text is a format string, so a literal brace added to it must be doubled. The host port is
  // fixed here: another web_search_url changes where Probe looks, not what this file publishes.
  return fmt::format(
      "# Managed by Pelkaris — do not run by hand unless debugging.\n"
      "# Project: {project}\n"
      "# Backend for web_search (other backends: brave, duckduckgo — no Docker).\n"
      "services:\n"
      "  searxng:\n"
      "    image: {image}\n"
      "    container_name: {project}\n"
      "    ports:\n"
      "      # Loopback only: the service has no login and no rate limiter.\n"
      "      - \"127.0.0.1:8888:8080\"\n"
      "    volumes:\n"
      "      - ./settings.yml:/etc/searxng/settings.yml:ro\n"
      "    environment:\n"
      "      - SEARXNG_BASE_URL=http://127.0.0.1:8888/\n"
      "    restart: unless-stopped\n"
      "    healthcheck:\n"
      "      test: [\"CMD-SHELL\", \"wget -qO- http://127.0.0.1:8080/healthz >/dev/null 2>&1 || exit 1\"]\n"
      "      interval: 10s\n"
      "      timeout: 5s\n"
      "      retries: 6\n"
      "      start_period: 15s\n",
      fmt::arg("project", kSearxngProject), fmt::arg("image", kSearxngImage));
}

// The secret lands inside a double-quoted YAML string without escaping. WriteFiles passes hex
// digits, which need none; a quote or backslash would change or break the file.
std::string SearxngSettingsFile(std::string_view secret) {
  std::string t = fmt::format(
      "# Pelkaris searxng service — one backend for the web_search tool (JSON API enabled).\n"
      "# Managed by: pelkaris service searxng …\n"
      "\n"
      "use_default_settings: true\n"
      "\n"
      "server:\n"
      "  # Replaced at install time if still the placeholder.\n"
      "  secret_key: \"{}\"\n"
      "  limiter: false\n"
      "  image_proxy: false\n"
      "  # Bind inside the container; host maps via compose ports.\n"
      "  bind_address: \"0.0.0.0\"\n"
      "  port: 8080\n"
      "\n"
      "search:\n"
      "  safe_search: 0\n"
      "  autocomplete: \"\"\n"
      "  default_lang: \"auto\"\n"
      "  formats:\n"
      "    - html\n"
      "    - json\n"
      "\n"
      "ui:\n"
      "  static_use_hash: true\n",
      kSecretPlaceholder);
  auto at = t.find(kSecretPlaceholder);
  if (at != std::string::npos) t.replace(at, kSecretPlaceholder.size(), secret);
  return t;
}

// A null runner is replaced by the default one, because the methods use compose_ without checking
// it.
SearxngService::SearxngService(std::string dir, std::string url, std::shared_ptr<ComposeRunner> compose)
    : dir_(std::move(dir)), url_(std::move(url)), compose_(compose ? std::move(compose) : DefaultComposeRunner()) {}

std::string SearxngService::Description() const {
  return "Local SearXNG metasearch (Docker) for the web_search tool";
}

// A blank URL falls back to the configured default. Trailing slashes are dropped because Probe
// appends a path that begins with one.
std::string SearxngService::Endpoint() const {
  std::string u(base::TrimSpace(url_));
  if (u.empty()) return std::string(config::kDefaultWebSearchURL);
  while (!u.empty() && u.back() == '/') u.pop_back();
  return u;
}

// Each file is checked on its own, so a call that failed after writing the first file can be
// repeated and adds just the second.
base::Status SearxngService::WriteFiles() const {
  if (dir_.empty()) return base::Fail("searxng: no folder for the service files", base::codes::kInvalid);
  PK_TRY(base::EnsureDir(dir_, 0755));
  std::string compose = base::JoinPath(dir_, kComposeFileName);
  if (!Present(compose)) {
    if (auto st = base::WriteFileAtomic(compose, SearxngComposeFile(), 0644); !st)
      return base::Fail(st.error().Wrap("searxng: write " + compose));
  }
  std::string settings = base::JoinPath(dir_, kSettingsFileName);
  if (!Present(settings)) {
    // Drawn only when the settings file is missing, so repeated starts keep the existing key. 32
    // bytes become 64 hex digits.
    PK_ASSIGN(std::string secret, RandomHex(32));
    // The container reads the file as its own user, so it cannot be private
    // to ours; the secret only signs the local service's cookies.
    if (auto st = base::WriteFileAtomic(settings, SearxngSettingsFile(secret), 0644); !st)
      return base::Fail(st.error().Wrap("searxng: write " + settings));
  }
  return {};
}

base::Status SearxngService::Up(const base::Context& ctx) {
  PK_TRY(WriteFiles());
  // `-d` returns without waiting for the service to answer, and `--pull missing` downloads the
  // image only if it is not there locally.
  PK_TRY(compose_->Compose(ctx, dir_, ProjectArgs({"up", "-d", "--pull", "missing"})));
  return {};
}

base::Status SearxngService::Down(const base::Context& ctx) {
  // Without a compose file there is no project to stop, so this succeeds without calling Docker.
  // The two files stay in place after a `down`.
  if (!Present(base::JoinPath(dir_, kComposeFileName))) return {};
  PK_TRY(compose_->Compose(ctx, dir_, ProjectArgs({"down"})));
  return {};
}

base::Result<std::string> SearxngService::Logs(const base::Context& ctx, int lines) {
  if (lines <= 0) lines = 80;
  std::string n = std::to_string(lines);
  return compose_->Compose(ctx, dir_, ProjectArgs({"logs", "--no-color", "--tail", n}));
}

// A timeout in WaitReady is returned as an error but does not stop the container; it may still
// come up later.
base::Status SearxngService::Ensure(const base::Context& ctx) {
  PK_TRY(WriteFiles());
  PK_TRY(Up(ctx));
  return WaitReady(ctx, *this, ready_timeout);
}

// Failures are reported through State and Detail rather than as an error. The Docker check and the
// compose file come first, so a machine without Docker or an unused service costs no network
// request.
base::Result<ServiceStatus> SearxngService::Status(const base::Context& ctx) {
  ServiceStatus s;
  s.Name = Name();
  s.State = std::string(service_states::kUnknown);
  s.Endpoint = Endpoint();
  DockerCheck d = compose_->Detect();
  if (!d.available) {
    s.State = std::string(service_states::kUnavailable);
    s.Detail = d.reason;
    return s;
  }
  s.DockerAvailable = true;
  if (!Present(base::JoinPath(dir_, kComposeFileName))) {
    s.State = std::string(service_states::kStopped);
    s.Detail = "not set up yet: run `pelkaris service up searxng`";
    return s;
  }
  auto ps = compose_->Compose(ctx, dir_, ProjectArgs({"ps", "--format", "json"}));
  // A failed `ps` counts as no running container and is not passed on; the probe below can still
  // find the service.
  bool container = ps && !base::TrimSpace(*ps).empty() && ComposeReportsRunning(*ps);
  // Probed even when no container was reported: an answer at the endpoint outranks what Compose
  // says and gives "running".
  s.Reachable = Probe(ctx);
  if (s.Reachable) {
    s.State = std::string(service_states::kRunning);
    s.Detail = "answering JSON searches";
  } else if (container) {
    s.State = std::string(service_states::kStarting);
    s.Detail = "the container runs; the search service does not answer yet";
  } else {
    s.State = std::string(service_states::kStopped);
    s.Detail = "not running: start it with `pelkaris service up searxng`";
  }
  return s;
}

bool SearxngService::Probe(const base::Context& ctx) const {
  net::Request req;
  req.url = Endpoint() + std::string(kProbePath);
  req.headers.Set("Accept", "application/json");
  req.timeout = kProbeTimeout;
  std::string body;
  bool ok = false;
  auto r = net::Stream(
      ctx, req, [&](const net::Response& head) { return ok = head.status == 200; },
      [&](std::string_view data) {
        // body never grows past kProbeMaxBody (1 MiB), so this subtraction cannot wrap. The excess
        // of a chunk is cut off.
        size_t room = kProbeMaxBody - body.size();
        body.append(data.substr(0, room));
        return body.size() < kProbeMaxBody;
      });
  if (!r || !ok) return false;
  auto j = base::ParseJson(body);
  // A 200 status is not enough: another program on the port could send one, so the reply must be a
  // JSON object with "results".
  return j && j->is_object() && j->contains("results");
}

std::shared_ptr<ServiceRegistry> NewServiceRegistry(const config::HomePaths& paths, std::string_view web_search_url,
                                                    std::shared_ptr<ComposeRunner> compose) {
  auto reg = std::make_shared<ServiceRegistry>();
  reg->Register(std::make_shared<SearxngService>(base::JoinPath(paths.ServicesDir, kSearxngName),
                                                 std::string(web_search_url), std::move(compose)));
  return reg;
}

// Lines that are objects with text in both State and Status are judged one by one; one running
// container is enough. For {"State":"exited","Status":"Exited (0)"} neither test matches and the
// next line is read.
bool ComposeReportsRunning(std::string_view text) {
  for (const auto& raw : base::Split(text, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty()) continue;
    if (auto j = base::ParseJson(line); j && j->is_object()) {
      const base::Json* state = base::Find(*j, "State");
      const base::Json* status = base::Find(*j, "Status");
      if (state && status && state->is_string() && status->is_string()) {
        if (base::EqualFold(state->get<std::string>(), "running")) return true;
        if (base::ToLower(status->get<std::string>()).find("up") != std::string::npos) return true;
        continue;
      }
    }
    // Reached when a line is not such an object, for example the "[" that opens an array spread
    // over several lines. The whole text is then parsed, not just the line.
    if (auto arr = base::ParseJson(text); arr && arr->is_array()) {
      for (const auto& el : *arr) {
        const base::Json* state = el.is_object() ? base::Find(el, "State") : nullptr;
        if (state && state->is_string() && base::EqualFold(state->get<std::string>(), "running")) return true;
      }
    }
  }
  return false;
}

// A failed Status is remembered and retried; "stopped" and "starting" also keep the loop going,
// since a fresh container passes through them.
base::Status WaitReady(const base::Context& ctx, Service& service, std::chrono::milliseconds timeout,
                       std::chrono::milliseconds every) {
  auto deadline = base::Clock::now() + timeout;
  std::string last;
  for (;;) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    auto st = service.Status(ctx);
    if (!st) {
      last = st.error().message();
    } else {
      if (st->Reachable) return {};
      if (st->State == service_states::kUnavailable)
        return base::Fail(fmt::format("{} is unavailable: {}", service.Name(), st->Detail), "docker_unavailable");
      last = st->State;
    }
    // Tested after the poll, so even a zero timeout gets one look at the service. A poll in
    // progress is not cut short by this deadline, so the wait can overrun it.
    if (base::Clock::now() > deadline)
      return base::Fail(fmt::format("{} did not answer within {} s (last seen: {})", service.Name(),
                                    std::chrono::duration_cast<std::chrono::seconds>(timeout).count(), last),
                        base::codes::kTimeout);
    if (!ctx.SleepFor(every)) return base::Fail(ctx.Err());
  }
}

base::Result<std::string> RandomHex(size_t count) {
  std::string bytes(count, '\0');
  size_t got = 0;
  while (got < count) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from `got` until the buffer is full.
    ssize_t n = ::getrandom(bytes.data() + got, count - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::FailErrno("read the random source", errno);
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(count * 2);
  // unsigned char keeps the index from going negative for bytes above 127. Byte 167 (0xa7) gives
  // 167 >> 4 = 10, 'a', and 167 & 15 = 7, '7'.
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace pelkaris::integrations
