#include "shell/sandbox.h"

#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include "base/strings.h"
#include "shell/shell_select.h"
#if __has_include("config/home_paths.h")
#include "config/home_paths.h"
#define PELKARIS_SHELL_HAS_CONFIG 1
#endif

extern char** environ;

namespace pelkaris::shell {

namespace fs = std::filesystem;

namespace {

void SortUnique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

std::string DefaultProgramHome(const std::string& home) {
#if PELKARIS_SHELL_HAS_CONFIG
  if (auto h = config::HomeDir()) return *h;
#endif
  if (const char* v = std::getenv("PELKARIS_HOME"); v && *v) return v;
  if (home.empty()) return {};
  return (fs::path(home) / ".pelkaris").string();
}

}  // namespace

// ---- policy ----------------------------------------------------------------

base::Json SandboxPolicy::ToJson() const {
  base::Json j = base::Json::object();
  j["writable"] = writable;
  j["hidden"] = hidden;
  j["network"] = network;
  return j;
}

base::Result<SandboxPolicy> SandboxPolicy::FromJson(std::string_view text) {
  PK_ASSIGN(auto j, base::ParseJson(text));
  if (!j.is_object()) return base::Fail("sandbox policy is not a JSON object", base::codes::kInvalid);
  SandboxPolicy p;
  auto list = [&](const char* key, std::vector<std::string>& out) -> base::Status {
    const base::Json* v = base::Find(j, key);
    if (!v || v->is_null()) return {};
    if (!v->is_array()) return base::Fail(std::string("sandbox policy: \"") + key + "\" is not a list", base::codes::kInvalid);
    for (const auto& e : *v) {
      if (!e.is_string()) return base::Fail(std::string("sandbox policy: \"") + key + "\" holds a non-text entry", base::codes::kInvalid);
      out.push_back(e.get<std::string>());
    }
    return {};
  };
  PK_TRY(list("writable", p.writable));
  PK_TRY(list("hidden", p.hidden));
  if (const base::Json* v = base::Find(j, "network"); v && !v->is_null()) {
    if (!v->is_boolean()) return base::Fail("sandbox policy: \"network\" is not a flag", base::codes::kInvalid);
    p.network = v->get<bool>();
  }
  return p;
}

base::Result<std::string> ResolvePolicyPath(const std::string& path) {
  if (base::TrimSpace(path).empty()) return base::Fail("empty path", base::codes::kInvalid);
  std::error_code ec;
  auto abs = fs::absolute(path, ec);
  if (ec) return base::Fail(path + ": " + ec.message());
  auto real = fs::canonical(abs, ec);
  if (ec) return base::Fail(path + ": " + ec.message(), base::codes::kNotFound);
  return real.string();
}

SandboxPolicy BuildSandboxPolicy(const std::string& project_root, const std::string& home,
                                 const std::vector<std::string>& allow_write, bool network,
                                 const std::string& program_home) {
  SandboxPolicy p;
  p.network = network;
  auto add = [](std::vector<std::string>& to, const std::string& path) {
    if (auto r = ResolvePolicyPath(path)) to.push_back(std::move(*r));
  };
  add(p.writable, project_root);
  {
    std::error_code ec;
    auto tmp = fs::temp_directory_path(ec);
    if (!ec) add(p.writable, tmp.string());
  }
  for (const char* dir : {"/tmp", "/var/tmp", "/dev/shm"}) add(p.writable, dir);
  for (const auto& dir : allow_write) add(p.writable, dir);
  if (!home.empty()) {
    static constexpr const char* kHomeCaches[] = {
        ".cache", "go/pkg", ".npm", ".yarn", ".pnpm-store", ".cargo/registry",
        ".cargo/git", ".gradle", ".m2", ".nuget/packages", ".bun/install/cache", ".deno",
    };
    for (const char* rel : kHomeCaches) add(p.writable, (fs::path(home) / rel).string());
    static constexpr const char* kHomeSecrets[] = {
        ".ssh", ".aws", ".gnupg", ".kube", ".azure", ".config/gcloud", ".docker",
        ".netrc", ".git-credentials", ".pypirc", ".npmrc", ".config/gh", ".password-store",
    };
    for (const char* rel : kHomeSecrets) add(p.hidden, (fs::path(home) / rel).string());
  }
  if (!project_root.empty()) add(p.hidden, (fs::path(project_root) / ".pelkaris" / "credentials.json").string());
  std::string own = program_home.empty() ? DefaultProgramHome(home) : program_home;
  if (!own.empty()) add(p.hidden, own);
  SortUnique(p.writable);
  SortUnique(p.hidden);
  return p;
}

const std::vector<std::string>& ProtectedRelativePaths() {
  static const std::vector<std::string> kPaths = {
      ".pelkaris/config.json", ".pelkaris/agents", ".pelkaris/plugins",
      ".pelkaris/commands",    ".git/hooks",       ".git/config",
  };
  return kPaths;
}

std::vector<std::string> ProtectedPaths(const std::string& project_root) {
  std::vector<std::string> out;
  for (const auto& rel : ProtectedRelativePaths()) out.push_back((fs::path(project_root) / rel).string());
  return out;
}

// ---- back-ends -------------------------------------------------------------

platform::ProcessSpec HostBackend::Command(std::string_view command_line) const {
  return LoginShellCommand(command_line);
}

BackendPtr Host() {
  static const BackendPtr kHost = std::make_shared<HostBackend>();
  return kHost;
}

ConfinedBackend::ConfinedBackend(SandboxPolicy policy, std::string confiner, std::string self_path,
                                 std::vector<std::string> protected_paths)
    : policy_(std::move(policy)),
      confiner_(std::move(confiner)),
      self_path_(std::move(self_path)),
      protected_(std::move(protected_paths)) {}

platform::ProcessSpec ConfinedBackend::Command(std::string_view command_line) const {
  platform::ProcessSpec inner = LoginShellCommand(command_line);
  platform::ProcessSpec spec;
  spec.argv = {self_path_, std::string(kSandboxChildFlag), base::DumpJson(policy_.ToJson())};
  spec.argv.insert(spec.argv.end(), inner.argv.begin(), inner.argv.end());
  return spec;
}

FileRestorePoint ConfinedBackend::Guard() const { return NewRestorePoint(protected_, policy_.writable); }

SandboxSelector::SandboxSelector(BackendPtr backend, SandboxStatus status, bool enabled)
    : backend_(std::move(backend)), status_(std::move(status)), enabled_(enabled) {}

bool SandboxSelector::Enabled() const {
  return enabled_.load() && backend_ && backend_->Name() != kHostBackendName;
}

base::Status SandboxSelector::SetEnabled(bool on) {
  if (on && (!backend_ || backend_->Name() == kHostBackendName))
    return base::Fail("sandbox unavailable: " + status_.note);
  enabled_.store(on);
  return {};
}

BackendPtr SandboxSelector::Current() const { return Enabled() ? backend_ : Host(); }

BackendPtr ResolveBackend(const BackendPtr& backend) {
  if (!backend) return Host();
  if (auto sel = std::dynamic_pointer_cast<const SandboxSelector>(backend)) return sel->Current();
  return backend;
}

SandboxStatus ProbeConfiner() {
  auto bwrap = platform::LookPath("bwrap");
  if (!bwrap) return {"", "bubblewrap (bwrap) is not installed"};
  auto truth = platform::LookPath("true");
  platform::ProcessSpec spec;
  spec.argv = {*bwrap, "--die-with-parent", "--unshare-pid", "--unshare-net", "--ro-bind", "/", "/",
               "--dev", "/dev", "--proc", "/proc", "--", truth ? *truth : "/bin/true"};
  spec.timeout = std::chrono::seconds(10);
  auto r = platform::RunProcess(spec);
  if (!r) return {"", "bwrap cannot start: " + r.error().message()};
  if (r->exit_code != 0 || r->timed_out) {
    std::string why(base::TrimSpace(r->err));
    if (why.empty()) why = r->timed_out ? "timed out" : "exit status " + std::to_string(r->exit_code);
    return {"", "bwrap cannot start a confined command: " + why};
  }
  return {"bwrap", ""};
}

std::pair<BackendPtr, SandboxStatus> SelectSandboxBackend(const SandboxPolicy& policy,
                                                          const std::vector<std::string>& protected_paths,
                                                          const std::string& self_path) {
  SandboxStatus status = ProbeConfiner();
  if (!status.Available()) return {Host(), status};
  std::string self = self_path;
  if (self.empty()) {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {Host(), SandboxStatus{"", "cannot find this program's executable: " + ec.message()}};
    self = p.string();
  }
  return {std::make_shared<ConfinedBackend>(policy, status.confiner, self, protected_paths), status};
}

std::shared_ptr<SandboxSelector> NewSandboxSelector(const SandboxOptions& opts) {
  SandboxPolicy policy =
      BuildSandboxPolicy(opts.project_root, opts.home, opts.allow_write, opts.network, opts.program_home);
  auto protected_paths = ProtectedPaths(opts.project_root);
  auto [backend, status] = SelectSandboxBackend(policy, protected_paths, opts.self_path);
  return std::make_shared<SandboxSelector>(std::move(backend), std::move(status), opts.enabled);
}

bool HostOnlyPattern(std::string_view command) {
  static const RE2 kPattern(
      R"((?:^|[;&|(`]|\$\()\s*(?:sudo|su|doas|pkexec|docker|podman|ssh|scp|sftp|git\s+(?:push|pull|fetch|clone))(?:\s|$|[;&|)]))");
  return RE2::PartialMatch(re2::StringPiece(command.data(), command.size()), kPattern);
}

// ---- sandbox child ---------------------------------------------------------

bool SandboxChildRequested(const std::vector<std::string>& args) {
  return args.size() > 1 && args[1] == kSandboxChildFlag;
}

std::vector<std::string> BuildBwrapArgs(const std::string& bwrap, const SandboxPolicy& policy,
                                        const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> out = {bwrap, "--die-with-parent", "--unshare-pid"};
  if (!policy.network) out.push_back("--unshare-net");
  out.insert(out.end(), {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc"});
  auto kind = [](const std::string& p) -> mode_t {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
  };
  for (const auto& w : policy.writable)
    if (kind(w) == S_IFDIR) out.insert(out.end(), {"--bind", w, w});
  for (const auto& h : policy.hidden) {
    // Hiding a folder that holds a writable root would hide the root too.
    bool holds_writable = std::any_of(policy.writable.begin(), policy.writable.end(),
                                      [&](const std::string& w) { return IsWithin(h, w); });
    if (holds_writable) continue;
    mode_t k = kind(h);
    if (k == S_IFDIR)
      out.insert(out.end(), {"--tmpfs", h});
    else if (k != 0)
      out.insert(out.end(), {"--ro-bind", "/dev/null", h});
  }
  for (const auto& w : policy.writable) {
    for (const auto& rel : ProtectedRelativePaths()) {
      std::string p = (fs::path(w) / rel).string();
      mode_t k = kind(p);
      if (k == S_IFDIR || k == S_IFREG) out.insert(out.end(), {"--ro-bind", p, p});
    }
  }
  out.push_back("--");
  out.push_back(program);
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

namespace {

struct SnapMeta {
  std::string confinement;
  std::vector<std::string> commands;
};

SnapMeta ReadSnapMetadata(const fs::path& file) {
  SnapMeta m;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::string_view t = base::TrimSpace(line);
    if (t.starts_with("confinement:")) {
      m.confinement = std::string(base::TrimSpace(t.substr(12)));
    } else if (t.starts_with("command:")) {
      auto fields = base::Fields(t.substr(8));
      if (!fields.empty() && !fields[0].starts_with("$")) m.commands.push_back(fields[0]);
    }
  }
  return m;
}

std::vector<std::string> SnapCommandDirs(const std::string& snap_root) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  std::error_code ec;
  std::vector<fs::path> packages;
  for (fs::directory_iterator it(snap_root, ec), end; !ec && it != end; it.increment(ec)) packages.push_back(it->path());
  std::sort(packages.begin(), packages.end());
  for (const auto& pkg : packages) {
    fs::path current = pkg / "current";
    fs::path meta = current / "meta" / "snap.yaml";
    if (!fs::is_regular_file(meta, ec)) continue;
    SnapMeta m = ReadSnapMetadata(meta);
    if (m.confinement != "classic") continue;
    for (const auto& cmd : m.commands) {
      fs::path dir = (current / cmd).parent_path().lexically_normal();
      std::string d = dir.string();
      if (seen.insert(d).second) out.push_back(d);
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> ExpandSnapPath(const std::vector<std::string>& env, const std::string& snap_root) {
  std::vector<std::string> out;
  out.reserve(env.size());
  std::string launcher = (fs::path(snap_root) / "bin").string();
  std::optional<std::vector<std::string>> dirs;
  for (const auto& entry : env) {
    if (!entry.starts_with("PATH=")) {
      out.push_back(entry);
      continue;
    }
    std::vector<std::string> parts;
    for (auto& el : base::Split(std::string_view(entry).substr(5), ":")) {
      if (el == launcher) {
        if (!dirs) dirs = SnapCommandDirs(snap_root);
        for (const auto& d : *dirs)
          if (std::find(parts.begin(), parts.end(), d) == parts.end()) parts.push_back(d);
      }
      parts.push_back(std::move(el));
    }
    out.push_back("PATH=" + base::Join(parts, ":"));
  }
  return out;
}

base::Status RunSandboxChild(const std::vector<std::string>& args) {
  if (args.size() < 4) return base::Fail("sandbox child: expected a policy and a command", base::codes::kInvalid);
  auto policy = SandboxPolicy::FromJson(args[2]);
  if (!policy) return base::Fail("sandbox child: bad policy: " + policy.error().message(), base::codes::kInvalid);
  auto program = platform::LookPath(args[3]);
  if (!program) return base::Fail(program.error());
  auto bwrap = platform::LookPath("bwrap");
  if (!bwrap) return base::Fail(bwrap.error().Wrap("sandbox child"));

  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  env = ExpandSnapPath(env);

  std::vector<std::string> rest(args.begin() + 4, args.end());
  std::vector<std::string> argv = BuildBwrapArgs(*bwrap, *policy, *program, rest);
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  ::execve(bwrap->c_str(), cargv.data(), cenv.data());
  return base::FailErrno("sandbox child: start " + *bwrap, errno);
}

int SandboxChildMain(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto st = RunSandboxChild(args);
  std::fprintf(stderr, "pelkaris sandbox: %s\n", st ? "command returned" : st.error().message().c_str());
  return 126;
}

}  // namespace pelkaris::shell
