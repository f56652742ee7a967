// The wire records and the socket helpers the peer hub and its client share.
#include "teams/peer_wire.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/log.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace pelkaris::teams {

namespace peer_wire {

namespace fs = std::filesystem;

std::string PeersDirOf(std::string_view home) { return (fs::path(std::string(home)) / "peers").string(); }

std::string RandomToken() {
  unsigned char b[16];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(n);
  }
  std::string out;
  // The 02 width keeps the leading zero of a small byte (10 gives 0a), so 16 bytes make 32 digits
  // whatever their values.
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

std::string NowRfc3339() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

bool TokensEqual(std::string_view a, std::string_view b) {
  // Constant time over the longer length; a length mismatch still fails.
  size_t n = std::max(a.size(), b.size());
  // The length goes into diff because the loop pads the shorter text with zero bytes: "ab" and
  // "ab" followed by a NUL would otherwise compare equal. Returning at the first difference would
  // let the running time depend on where it lies.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

// Compares text only; links are not followed. For the folder /h/peers, /h/peers/a passes, while
// /h/peers/x/a and /h/peers/../a fail because their parents are /h/peers/x and /h. A dir other
// than the root must have no slash at its end, or nothing matches.
bool IsInside(const std::string& path, const std::string& dir) {
  if (dir.empty()) return false;
  fs::path p = fs::path(path).lexically_normal();
  fs::path d = fs::path(dir).lexically_normal();
  return p.parent_path() == d;
}

bool IsSocketNoFollow(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool ProcessAlive(int64_t pid) {
  // Zero and negative numbers would make kill address process groups, and a larger one would not
  // survive the cast to pid_t. Signal 0 delivers nothing and only tests; EPERM still proves that
  // the process exists.
  if (pid <= 0 || pid > INT32_MAX) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

bool IsLive(const PeerRegistration& r) {
  // Both tests are needed: a killed process can leave its socket file behind, and a pid can be
  // taken by an unrelated process. Unlike IsSocketNoFollow, stat here follows a link.
  if (!ProcessAlive(r.pid) || base::TrimSpace(r.socket).empty()) return false;
  struct stat st{};
  return ::stat(r.socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The first non-blank line, trimmed; "" when none.
std::string FirstLine(std::string_view text) {
  for (const auto& line : base::SplitLines(text)) {
    std::string_view t = base::TrimSpace(line);
    if (!t.empty()) return std::string(t);
  }
  return {};
}

base::Status FillAddress(std::string_view path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  // The >= keeps a byte for the terminating NUL, which memset has already written. With Linux's
  // 108-byte sun_path, 107 bytes are the longest path accepted.
  if (path.size() >= sizeof addr->sun_path)
    return base::Fail(fmt::format("socket path too long ({} bytes)", path.size()), base::codes::kInvalid);
  std::memcpy(addr->sun_path, path.data(), path.size());
  return {};
}

// The limit holds only when fd is already non-blocking; on a blocking one the connect call itself
// would wait. fd stays the caller's to close, on failure too.
base::Status ConnectWithin(int fd, std::string_view path, std::chrono::milliseconds limit, const base::Context& ctx) {
  sockaddr_un addr;
  PK_TRY(FillAddress(path, &addr));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return {};
  if (errno != EINPROGRESS && errno != EAGAIN) return base::Fail(std::strerror(errno));
  Conn c(fd, SteadyClock::now() + limit, &ctx);
  PK_TRY(c.Wait(POLLOUT));
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return base::Fail(std::strerror(errno));
  if (err != 0) return base::Fail(std::strerror(err));
  return {};
}

// Types whose first ok answer only says the token was accepted.
bool AwaitsOwnAck(std::string_view type) {
  return type == peer_type::kMessage || type == peer_type::kWaitIdle || type == peer_type::kIdle;
}

}  // namespace peer_wire

using namespace peer_wire;

base::Json PeerRegistration::ToJson() const {
  base::Json j = base::Json::object();
  j["id"] = id;
  j["name"] = name;
  j["cwd"] = cwd;
  j["socket"] = socket;
  j["token"] = token;
  j["pid"] = pid;
  if (!inbound.empty()) j["inbound"] = inbound;
  j["started_at"] = started_at;
  return j;
}

// Gives no error of its own: a record with pid 0 or a blank socket comes back like any other, and
// IsLive is what turns it down.
PeerRegistration PeerRegistration::FromJson(const base::Json& j) {
  PeerRegistration r;
  r.id = base::GetString(j, "id");
  r.name = base::GetString(j, "name");
  r.cwd = base::GetString(j, "cwd");
  r.socket = base::GetString(j, "socket");
  r.token = base::GetString(j, "token");
  r.pid = base::GetInt(j, "pid");
  r.inbound = base::GetString(j, "inbound");
  r.started_at = base::GetString(j, "started_at");
  return r;
}

std::string PeerEnvelope::Encode() const {
  base::Json j = base::Json::object();
  j["type"] = type;
  auto put = [&](const char* key, const std::string& v) {
    // Empty text, like ok when false, is what Decode assumes for a missing key, so leaving it out
    // loses nothing. type is written even when empty.
    if (!v.empty()) j[key] = v;
  };
  put("token", token);
  put("from_id", from_id);
  put("from_name", from_name);
  put("body", body);
  put("summary", summary);
  put("reply_socket", reply_socket);
  put("reply_token", reply_token);
  put("status", status);
  if (ok) j["ok"] = true;
  put("error", error);
  return base::DumpJson(j);
}

// Unknown keys are ignored, while a known key of the wrong kind rejects the whole envelope. A
// missing type is no error here and comes back empty, so the caller has to check it.
base::Result<PeerEnvelope> PeerEnvelope::Decode(std::string_view line) {
  PK_ASSIGN(base::Json j, base::ParseJson(line));
  if (!j.is_object()) return base::Fail("peer envelope is not an object", base::codes::kInvalid);
  PeerEnvelope e;
  for (auto [key, field] : std::initializer_list<std::pair<const char*, std::string*>>{
           {"type", &e.type},
           {"token", &e.token},
           {"from_id", &e.from_id},
           {"from_name", &e.from_name},
           {"body", &e.body},
           {"summary", &e.summary},
           {"reply_socket", &e.reply_socket},
           {"reply_token", &e.reply_token},
           {"status", &e.status},
           {"error", &e.error}}) {
    const base::Json* v = base::Find(j, key);
    if (!v || v->is_null()) continue;
    if (!v->is_string()) return base::Fail(fmt::format("peer envelope: \"{}\" is not a string", key), base::codes::kInvalid);
    *field = v->get<std::string>();
  }
  if (const base::Json* v = base::Find(j, "ok"); v && !v->is_null()) {
    if (!v->is_boolean()) return base::Fail("peer envelope: \"ok\" is not a boolean", base::codes::kInvalid);
    e.ok = v->get<bool>();
  }
  return e;
}

}  // namespace pelkaris::teams
