#include "extensions/mcp/stdio_client.h"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/log.h"
#include "base/secrets.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace pelkaris::extensions::mcp {

using base::Json;

namespace {

// Longest line of a server's standard error that goes to the log.
constexpr size_t kMaxLoggedLine = 2048;

std::vector<std::string> ServerEnvironment(const config::McpServerConfig& entry) {
  // Secret-named variables stay out, as for every other child; a server that
  // needs one names it in its own "env" (for example "${GITHUB_TOKEN}").
  std::vector<std::string> env = base::ChildEnvironment();
  for (const auto& [name, value] : entry.Env) {
    std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
    env.push_back(prefix + ExpandEnvReferences(value));
  }
  return env;
}

std::optional<uint64_t> ResponseId(const Json& id) {
  if (id.is_number_unsigned()) return id.get<uint64_t>();
  if (id.is_number_integer()) {
    auto v = id.get<int64_t>();
    return v < 0 ? std::nullopt : std::optional<uint64_t>(static_cast<uint64_t>(v));
  }
  if (id.is_string()) {
    const auto& s = id.get_ref<const std::string&>();
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return 0;
    return v;
  }
  return std::nullopt;
}

}  // namespace

base::Result<std::unique_ptr<McpStdioClient>> McpStdioClient::Start(const base::Context& ctx, const std::string& cwd,
                                                                    const config::McpServerConfig& entry,
                                                                    const StdioOptions& opts) {
  std::string command(base::TrimSpace(entry.Command));
  if (command.empty()) return base::Fail("stdio server without a command", base::codes::kInvalid);
  platform::ProcessSpec spec;
  spec.argv.push_back(command);
  for (const auto& a : entry.Args) spec.argv.push_back(a);
  spec.env = ServerEnvironment(entry);
  spec.cwd = cwd;
  platform::Process::Options popts;
  popts.pipe_stdin = popts.pipe_stdout = popts.pipe_stderr = true;

  std::unique_ptr<McpStdioClient> c(new McpStdioClient());
  c->name_ = std::string(base::TrimSpace(base::Join(spec.argv, " ")));
  auto proc = platform::Process::Start(spec, popts);
  if (!proc) return base::Fail(proc.error().Wrap("start " + c->name_));
  c->proc_ = std::move(*proc);
  c->reader_ = std::thread([raw = c.get()] { raw->ReadLoop(); });

  auto hctx = ctx.WithTimeout(opts.handshake_timeout);
  auto init = c->Request(hctx, "initialize", rpc::InitializeParams());
  if (!init) {
    c->Close();
    return base::Fail(init.error().Wrap("handshake"));
  }
  if (auto st = c->Write(rpc::Notification("notifications/initialized", Json::object()), hctx); !st)
    base::LogDebug("mcp {}: initialized notification: {}", c->Name(), st.error().message());
  return c;
}

McpStdioClient::~McpStdioClient() { Close(); }

std::string McpStdioClient::Name() const {
  std::lock_guard lk(mu_);
  return name_;
}

void McpStdioClient::SetServerName(std::string name) {
  std::lock_guard lk(mu_);
  name_ = std::move(name);
}

void McpStdioClient::Close() {
  std::call_once(closed_, [this] {
    stop_ = true;
    if (proc_) {
      {
        std::lock_guard wl(write_mu_);
        proc_->CloseStdin();
      }
      proc_->Terminate(std::chrono::milliseconds(500));
    }
    if (reader_.joinable()) reader_.join();
  });
}

base::Status McpStdioClient::Write(const Json& message, const base::Context& ctx) {
  std::string line = base::DumpJson(message);
  line += '\n';
  std::lock_guard wl(write_mu_);
  if (stop_) return base::Fail("the server was closed", base::codes::kCancelled);
  return proc_->WriteStdin(line, ctx);
}

base::Result<Json> McpStdioClient::Request(const base::Context& ctx, std::string_view method, Json params) {
  uint64_t id = ++next_id_;
  auto slot = std::make_shared<Slot>(1);
  {
    std::lock_guard lk(mu_);
    if (!alive_) return base::Fail(fmt::format("mcp server {}: the server has exited", name_), "mcp_closed");
    pending_[id] = slot;
  }
  struct Unregister {
    McpStdioClient* c;
    uint64_t id;
    ~Unregister() {
      std::lock_guard lk(c->mu_);
      c->pending_.erase(id);
    }
  } unregister{this, id};

  if (auto st = Write(rpc::Request(id, method, std::move(params)), ctx); !st)
    return base::Fail(st.error().Wrap(fmt::format("mcp server {}: {}", Name(), method)));
  auto resp = slot->Recv(ctx);
  if (!resp) {
    if (ctx.Done()) return base::Fail(ctx.Err().Wrap(fmt::format("mcp server {}: {}", Name(), method)));
    return base::Fail(fmt::format("mcp server {}: {}: the server closed its output", Name(), method), "mcp_closed");
  }
  if (!resp->error.is_null())
    return base::Fail(rpc::ServerError(method, resp->error).Wrap(fmt::format("mcp server {}", Name())));
  return std::move(resp->result);
}

base::Result<std::vector<McpToolInfo>> McpStdioClient::ListTools(const base::Context& ctx) {
  return rpc::ListTools([&](std::string_view m, Json p) { return Request(ctx, m, std::move(p)); }, Name());
}

base::Result<ShapedCall> McpStdioClient::CallTool(const base::Context& ctx, std::string_view tool, const Json& arguments) {
  return rpc::CallTool([&](std::string_view m, Json p) { return Request(ctx, m, std::move(p)); }, tool, arguments);
}

void McpStdioClient::Dispatch(std::string_view bytes) {
  auto parsed = base::ParseJson(bytes);
  if (!parsed || !parsed->is_object()) return;
  Json& m = *parsed;
  const Json* method = base::Find(m, "method");
  const Json* id = base::Find(m, "id");
  if (method) {
    if (!id || id->is_null()) return;  // a notification
    // A request from the server. Its ids are its own and may equal ours, so
    // it is never taken for a response.
    Json reply = Json::object();
    reply["jsonrpc"] = "2.0";
    reply["id"] = *id;
    if (method->is_string() && method->get_ref<const std::string&>() == "ping") {
      reply["result"] = Json::object();
    } else {
      reply["error"] = Json{{"code", -32601}, {"message", "method not found"}};
    }
    if (auto st = Write(reply, base::Context().WithTimeout(std::chrono::seconds(5))); !st)
      base::LogDebug("mcp {}: answer to a server request: {}", Name(), st.error().message());
    return;
  }
  if (!id) return;
  auto n = ResponseId(*id);
  if (!n) return;
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lk(mu_);
    auto it = pending_.find(*n);
    if (it == pending_.end()) return;
    slot = it->second;
  }
  Response r;
  if (Json* res = &m["result"]; !res->is_null()) r.result = std::move(*res);
  if (const Json* err = base::Find(m, "error"); err && err->is_object()) r.error = *err;
  // A second answer to one id is dropped: the reader must never wait on a slot.
  (void)slot->TrySend(std::move(r));
}

void McpStdioClient::ReadLoop() {
  const int out_fd = proc_->stdout_fd();
  const int err_fd = proc_->stderr_fd();
  std::string buf, err_buf;
  std::map<std::string, std::string> headers;
  size_t want_body = 0;  // bytes of a header-framed body still to come
  size_t skip = 0;       // bytes of an oversized body to throw away
  bool discarding = false;  // inside a line longer than the frame limit
  bool out_open = out_fd >= 0, err_open = err_fd >= 0;

  auto log_stderr = [&](bool flush) {
    size_t pos;
    while ((pos = err_buf.find('\n')) != std::string::npos || (flush && !err_buf.empty())) {
      std::string_view line(err_buf.data(), pos == std::string::npos ? err_buf.size() : pos);
      std::string shown = base::StripTerminalControls(base::utf8::CutAt(line, kMaxLoggedLine));
      if (!base::TrimSpace(shown).empty()) base::LogInfo("mcp {} stderr: {}", Name(), shown);
      err_buf.erase(0, pos == std::string::npos ? err_buf.size() : pos + 1);
    }
    if (err_buf.size() > kMaxLoggedLine * 4) err_buf.clear();
  };

  auto parse = [&] {
    for (;;) {
      if (skip > 0) {
        size_t n = std::min(skip, buf.size());
        buf.erase(0, n);
        skip -= n;
        if (skip > 0) return;
        continue;
      }
      if (want_body > 0) {
        if (buf.size() < want_body) return;
        Dispatch(std::string_view(buf).substr(0, want_body));
        buf.erase(0, want_body);
        want_body = 0;
        continue;
      }
      size_t nl = buf.find('\n');
      if (nl == std::string::npos) {
        if (buf.size() > kMaxStdioFrame) {
          discarding = true;
          buf.clear();
        }
        return;
      }
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (discarding) {
        discarding = false;
        continue;
      }
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
      if (!line.empty() && line.front() == '{') {
        Dispatch(line);
        headers.clear();
        continue;
      }
      if (line.empty()) {
        auto it = headers.find("content-length");
        if (it != headers.end()) {
          uint64_t n = 0;
          auto [p, ec] = std::from_chars(it->second.data(), it->second.data() + it->second.size(), n);
          if (ec == std::errc() && p == it->second.data() + it->second.size() && n > 0) {
            if (n > kMaxStdioFrame) {
              skip = n;
              base::LogInfo("mcp {}: a message of {} bytes was dropped", Name(), n);
            } else {
              want_body = n;
            }
          }
        }
        headers.clear();
        continue;
      }
      if (auto colon = line.find(':'); colon != std::string::npos)
        headers[base::ToLower(base::TrimSpace(std::string_view(line).substr(0, colon)))] =
            std::string(base::TrimSpace(std::string_view(line).substr(colon + 1)));
    }
  };

  char chunk[4096];
  while (out_open && !stop_) {
    pollfd fds[2];
    nfds_t n = 0;
    fds[n++] = {out_fd, POLLIN, 0};
    if (err_open) fds[n++] = {err_fd, POLLIN, 0};
    int r = ::poll(fds, n, 200);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (r == 0) continue;
    if (err_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t got = ::read(err_fd, chunk, sizeof chunk);
      if (got > 0) {
        err_buf.append(chunk, static_cast<size_t>(got));
        log_stderr(false);
      } else if (got == 0 || errno != EINTR) {
        err_open = false;
        log_stderr(true);
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t got = ::read(out_fd, chunk, sizeof chunk);
      if (got > 0) {
        buf.append(chunk, static_cast<size_t>(got));
        parse();
      } else if (got == 0 || errno != EINTR) {
        out_open = false;
      }
    }
  }
  // Whoever still waits learns now that no answer will come.
  std::map<uint64_t, std::shared_ptr<Slot>> pending;
  {
    std::lock_guard lk(mu_);
    alive_ = false;
    pending.swap(pending_);
  }
  for (auto& [id, slot] : pending) slot->Close();
}

}  // namespace pelkaris::extensions::mcp
