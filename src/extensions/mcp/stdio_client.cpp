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
  if (entry.Timeout > 0) c->timeout_ = std::chrono::seconds(std::min<int64_t>(entry.Timeout, config::kMaxTimeoutSeconds));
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

  // A server that never answers holds a call no longer than an HTTP one.
  const base::Context rctx = ctx.WithTimeout(timeout_);
  if (auto st = Write(rpc::Request(id, method, std::move(params)), rctx); !st)
    return base::Fail(st.error().Wrap(fmt::format("mcp server {}: {}", Name(), method)));
  auto resp = slot->Recv(rctx);
  if (!resp) {
    if (ctx.Done()) return base::Fail(ctx.Err().Wrap(fmt::format("mcp server {}: {}", Name(), method)));
    if (rctx.Done())
      return base::Fail(fmt::format("mcp server {}: {}: no answer within {} s", Name(), method,
                                    std::chrono::duration_cast<std::chrono::seconds>(timeout_).count()),
                        base::codes::kTimeout);
    return base::Fail(fmt::format("mcp server {}: {}: the server closed its output", Name(), method), "mcp_closed");
  }
  if (!resp->dropped.empty())
    return base::Fail(fmt::format("mcp server {}: {}: {}", Name(), method, resp->dropped), "mcp_reply_dropped");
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
  if (!parsed) {
    // As for an oversized frame: it answers the request its start names
    // (or, naming none, every pending one), which fails now rather than
    // waiting out its time limit.
    base::LogInfo("mcp {}: a frame that is not valid JSON was received", Name());
    FailFrame(bytes.substr(0, 256), "the server's reply is not valid JSON: " + parsed.error().message());
    return;
  }
  if (!parsed->is_object()) return;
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

void McpStdioClient::Dropped(std::string_view head, uint64_t size) {
  std::string why = fmt::format("reply larger than {} MiB ({} bytes) refused", kMaxStdioFrame >> 20, size);
  base::LogInfo("mcp {}: a frame of {} bytes was dropped", Name(), size);
  FailFrame(head, why);
}

void McpStdioClient::FailFrame(std::string_view head, const std::string& why) {
  // The id, when the frame opens with it (as most servers write their
  // answers): {"jsonrpc":"2.0","id":N ... or {"id":N ... A frame that does
  // not open as a JSON object with a member is no message at all (noise a
  // server printed): it answers nothing.
  std::optional<uint64_t> id;
  std::string compact;
  for (char c : base::TrimSpace(head).substr(0, 64))
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') compact += c;
  if (!compact.starts_with("{\"")) return;
  for (std::string_view lead : {std::string_view(R"({"jsonrpc":"2.0","id":)"), std::string_view(R"({"id":)")}) {
    if (!compact.starts_with(lead)) continue;
    std::string_view rest = std::string_view(compact).substr(lead.size());
    if (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
    if (ec == std::errc() && p != rest.data()) id = v;
    break;
  }
  std::vector<std::shared_ptr<Slot>> failed;
  {
    std::lock_guard lk(mu_);
    for (auto& [n, slot] : pending_)
      if (!id || n == *id) failed.push_back(slot);
  }
  for (auto& slot : failed) {
    Response r;
    r.dropped = why;
    (void)slot->TrySend(std::move(r));
  }
}

void McpStdioClient::ReadLoop() {
  const int out_fd = proc_->stdout_fd();
  const int err_fd = proc_->stderr_fd();
  std::string buf, err_buf;
  // buf[start, ...) is unread; a newline was looked for up to scan.
  size_t start = 0, scan = 0;
  std::map<std::string, std::string> headers;
  size_t want_body = 0;  // bytes of a header-framed body still to come
  uint64_t skip = 0;     // bytes of an oversized body to throw away
  bool discarding = false;  // inside a line longer than the frame limit
  std::string dropped_head;  // the start of the frame being thrown away
  uint64_t dropped_size = 0;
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

  // Each byte is looked at once: consumed input is dropped from the front
  // only when it is most of the buffer.
  auto compact = [&] {
    if (start > 0 && start * 2 >= buf.size()) {
      buf.erase(0, start);
      scan -= start;
      start = 0;
    }
  };
  auto parse = [&] {
    for (;;) {
      if (skip > 0) {
        uint64_t n = std::min<uint64_t>(skip, buf.size() - start);
        start += n;
        skip -= n;
        if (skip > 0) break;
        scan = start;
        Dropped(dropped_head, dropped_size);
        continue;
      }
      if (want_body > 0) {
        if (buf.size() - start < want_body) break;
        Dispatch(std::string_view(buf).substr(start, want_body));
        start += want_body;
        scan = start;
        want_body = 0;
        continue;
      }
      size_t nl = buf.find('\n', std::max(scan, start));
      if (nl == std::string::npos) {
        scan = buf.size();
        if (buf.size() - start > kMaxStdioFrame) {
          if (!discarding) {
            dropped_head = buf.substr(start, 256);
            dropped_size = 0;
          }
          discarding = true;
          dropped_size += buf.size() - start;
          start = scan = buf.size();
        }
        break;
      }
      std::string_view line(buf.data() + start, nl - start);
      size_t next = nl + 1;
      if (discarding) {
        discarding = false;
        dropped_size += line.size();
        start = scan = next;
        Dropped(dropped_head, dropped_size);
        continue;
      }
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
      if (!line.empty() && line.front() == '{') {
        Dispatch(line);
        headers.clear();
        start = scan = next;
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
              dropped_size = n;
              dropped_head = buf.substr(next, 256);
            } else {
              want_body = n;
            }
          }
        }
        headers.clear();
        start = scan = next;
        continue;
      }
      if (auto colon = line.find(':'); colon != std::string_view::npos)
        headers[base::ToLower(base::TrimSpace(line.substr(0, colon)))] =
            std::string(base::TrimSpace(line.substr(colon + 1)));
      start = scan = next;
    }
    compact();
  };

  char chunk[64 * 1024];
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
