/*
 * Runs an MCP server as a child process and exchanges JSON-RPC messages with it over pipes. Start
 * launches the process and two threads, one reading replies and one logging standard error, and
 * returns the client once the handshake has succeeded. ListTools and CallTool go through Request,
 * which waits for its answer while the reader thread serves the connection. Close ends the
 * process, cancels reading_ and joins both threads, which use the object's members and so must be
 * gone before it is.
 */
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
    // The "=" is part of the comparison, so an entry for PATH removes "PATH=..." but leaves
    // "PATHEXT=...". Erasing first means the child sees one value, the configured one.
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
    // References are looked up in the program's own environment, not in env, which is why a
    // variable held back above can still be named here.
    env.push_back(prefix + ExpandEnvReferences(value));
  }
  return env;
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
  // Until SetServerName is called, log lines and errors identify the server by its command line.
  c->name_ = std::string(base::TrimSpace(base::Join(spec.argv, " ")));
  // Zero or a negative timeout keeps the default, and a very large one is capped.
  if (entry.Timeout > 0) c->timeout_ = std::chrono::seconds(std::min<int64_t>(entry.Timeout, config::kMaxTimeoutSeconds));
  auto proc = platform::Process::Start(spec, popts);
  if (!proc) return base::Fail(proc.error().Wrap("start " + c->name_));
  c->proc_ = std::move(*proc);
  // The threads and the fault callback keep this pointer. It stays valid when the unique_ptr is
  // moved to the caller, since the object itself does not move.
  McpStdioClient* raw = c.get();
  platform::RpcOptions ropts;
  ropts.framing = platform::RpcFraming::kLinesOrHeaders;
  ropts.max_frame = kMaxStdioFrame;
  // What a server prints that is no message is noise to skip, not a
  // request to answer.
  ropts.answer_faults = false;
  ropts.on_fault = [raw](const std::string& why) { base::LogInfo("mcp {}: {}", raw->Name(), why); };
  // proc_ and conn_ must both be set before the threads start, because the threads use them
  // without a lock.
  c->conn_ = std::make_unique<platform::RpcConnection>(c->proc_->stdin_fd(), std::move(ropts));
  c->reader_ = std::thread([raw] {
    if (auto st = raw->conn_->Serve(raw->reading_, raw->proc_->stdout_fd(), rpc::ServerRequests()); !st)
      base::LogInfo("mcp {}: {}", raw->Name(), st.error().message());
  });
  c->stderr_reader_ = std::thread([raw] { raw->LogStderr(); });

  // Request applies the entry's timeout as well, so the shorter of the two limits ends the
  // handshake.
  auto hctx = ctx.WithTimeout(opts.handshake_timeout);
  auto init = c->Request(hctx, "initialize", rpc::InitializeParams());
  if (!init) {
    c->Close();
    return base::Fail(init.error().Wrap("handshake"));
  }
  // A failure to send this is only logged; a server that is gone shows up at the next request.
  if (auto st = c->conn_->Notify("notifications/initialized", Json::object(), hctx); !st)
    base::LogDebug("mcp {}: initialized notification: {}", c->Name(), st.error().message());
  return c;
}

McpStdioClient::~McpStdioClient() { Close(); }

std::string McpStdioClient::Name() const {
  // The lock is needed because both background threads read the name for their log lines while
  // SetServerName may be changing it.
  std::lock_guard lk(mu_);
  return name_;
}

void McpStdioClient::SetServerName(std::string name) {
  std::lock_guard lk(mu_);
  name_ = std::move(name);
}

void McpStdioClient::Close() {
  // Close may be called by the owner and again by the destructor. The body runs once, and a
  // concurrent second caller waits until it has finished.
  std::call_once(closed_, [this] {
    if (conn_) conn_->StopWriting();
    if (proc_) {
      proc_->CloseStdin();
      proc_->Terminate(std::chrono::milliseconds(500));
    }
    // A child the server left behind may hold its output open.
    reading_.Cancel();
    // Joining comes after the cancel: LogStderr looks at reading_ at least every 200 ms while
    // idle, so it ends even if the pipe never closes.
    if (reader_.joinable()) reader_.join();
    if (stderr_reader_.joinable()) stderr_reader_.join();
  });
}

base::Result<Json> McpStdioClient::Request(const base::Context& ctx, std::string_view method, Json params) {
  if (conn_->Ended()) return base::Fail(fmt::format("mcp server {}: the server has exited", Name()), "mcp_closed");
  // A server that never answers holds a call no longer than an HTTP one.
  const base::Context rctx = ctx.WithTimeout(timeout_);
  auto answer = conn_->Exchange(rctx, method, std::move(params));
  const std::string where = fmt::format("mcp server {}: {}", Name(), method);
  if (!answer) {
    const base::Error& e = answer.error();
    if (e.Is(platform::rpc_codes::kRefused)) return base::Fail(where + ": " + e.message(), "mcp_reply_dropped");
    if (e.Is(platform::rpc_codes::kClosed)) return base::Fail(where + ": the server closed its output", "mcp_closed");
    // The caller's context is checked before rctx, which is derived from it and ends with it. Only
    // when ctx is still live was it the request's own limit that ran out.
    if (ctx.Done()) return base::Fail(ctx.Err().Wrap(where));
    if (rctx.Done())
      return base::Fail(fmt::format("{}: no answer within {} s", where,
                                    std::chrono::duration_cast<std::chrono::seconds>(timeout_).count()),
                        base::codes::kTimeout);
    return base::Fail(e.Wrap(where));
  }
  if (answer->error)
    return base::Fail(rpc::ServerError(method, Json{{"code", answer->error->code}, {"message", answer->error->message}})
                          .Wrap(fmt::format("mcp server {}", Name())));
  // An answer with neither error nor result becomes null: a tool listing then fails for want of a
  // "tools" array, while a call yields the text "null".
  return answer->result ? std::move(*answer->result) : Json(nullptr);
}

base::Result<std::vector<McpToolInfo>> McpStdioClient::ListTools(const base::Context& ctx) {
  return rpc::ListTools([&](std::string_view m, Json p) { return Request(ctx, m, std::move(p)); }, Name());
}

base::Result<ShapedCall> McpStdioClient::CallTool(const base::Context& ctx, std::string_view tool, const Json& arguments) {
  return rpc::CallTool([&](std::string_view m, Json p) { return Request(ctx, m, std::move(p)); }, tool, arguments);
}

// Runs on its own thread until the pipe ends or reading_ is cancelled. Reading on matters even for
// noise, since a server blocks once its standard error pipe is full.
void McpStdioClient::LogStderr() {
  const int fd = proc_->stderr_fd();
  if (fd < 0) return;
  std::string pending;
  auto log_lines = [&](bool flush) {
    size_t pos;
    // Logs each complete line and keeps the unfinished rest for the next chunk. With flush set, at
    // the end, that rest is logged too.
    while ((pos = pending.find('\n')) != std::string::npos || (flush && !pending.empty())) {
      std::string_view line(pending.data(), pos == std::string::npos ? pending.size() : pos);
      std::string shown = base::StripTerminalControls(base::utf8::CutAt(line, kMaxLoggedLine));
      if (!base::TrimSpace(shown).empty()) base::LogInfo("mcp {} stderr: {}", Name(), shown);
      pending.erase(0, pos == std::string::npos ? pending.size() : pos + 1);
    }
    // What is left here is one unfinished line. Past 4 * 2048 = 8192 bytes it is dropped unlogged,
    // so output without newlines cannot grow the buffer without end.
    if (pending.size() > kMaxLoggedLine * 4) pending.clear();
  };
  char chunk[16 * 1024];
  while (!reading_.Done()) {
    pollfd pfd{fd, POLLIN, 0};
    // The 200 ms limit is there so that the loop gets back to its check of reading_ on a silent
    // pipe.
    int r = ::poll(&pfd, 1, 200);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(chunk, static_cast<size_t>(got));
    log_lines(false);
  }
  log_lines(true);
}

}  // namespace pelkaris::extensions::mcp
