// The registration folder: where each session's socket and registration
// live, and the live peers found there.
#include "teams/peer_hub.h"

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
#include "teams/peer_wire.h"

namespace pelkaris::teams {

namespace fs = std::filesystem;
using namespace peer_wire;

// The user id in the name gives each user a separate folder under the shared temporary one. Start
// creates it and checks it when a socket has to live there.
std::string PeerTempSocketDir() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec || tmp.empty()) tmp = "/tmp";
  return (tmp / fmt::format("{}{}", kTempDirPrefix, ::getuid())).string();
}

// A Unix socket address holds only a short path, so a deep home folder can make the usual place
// unusable. The fallback name depends only on home and session id, so the same session gets the
// same path each time.
std::string PeerSocketPath(std::string_view home, std::string_view session_id) {
  std::string in_hub = (fs::path(PeersDirOf(home)) / (std::string(session_id) + ".sock")).string();
  if (in_hub.size() <= kSocketPathLimit) return in_hub;
  std::string keyed(home);
  // The zero byte marks where home ends. Without it, home "/a" with id "bc" and home "/ab" with id
  // "c" would give the same key.
  keyed.push_back('\0');
  keyed.append(session_id);
  // Sixteen hex digits and ".sock" make 21 characters, however long the id is.
  std::string hex = base::Sha256Hex(keyed).substr(0, 16);
  return (fs::path(PeerTempSocketDir()) / (hex + ".sock")).string();
}

// lstat looks at the entry itself, so a symbolic link is refused as not a folder even when it
// points to a good one.
base::Status CheckPrivateDir(const std::string& dir) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0)
    return base::Fail(fmt::format("peer folder {}: {}", dir, std::strerror(errno)));
  if (!S_ISDIR(st.st_mode)) return base::Fail(fmt::format("peer folder {} is not a folder", dir), base::codes::kInvalid);
  if (st.st_uid != ::getuid())
    return base::Fail(fmt::format("peer folder {} belongs to another user", dir), base::codes::kInvalid);
  // Any permission bit for group or others fails: 0700 & 077 is 0 and passes, 0750 & 077 is 050
  // and does not.
  if ((st.st_mode & 077) != 0)
    return base::Fail(fmt::format("peer folder {} is open to other users (mode {:o})", dir, st.st_mode & 0777),
                      base::codes::kInvalid);
  return {};
}

// Listing also cleans up: registrations that fail IsLive are deleted on the way. Files that can't
// be read or parsed, or that lack an id, are skipped and left in place.
std::vector<PeerRegistration> ListLivePeers(std::string_view home, std::string_view exclude) {
  std::vector<PeerRegistration> out;
  const std::string dir = PeersDirOf(home);
  std::error_code ec;
  std::vector<fs::path> files;
  // A missing or unreadable folder sets ec and gives an empty list, not an error.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() != ".json") continue;
    std::error_code sec;
    if (!it->is_regular_file(sec)) continue;  // follows no link out: symlink_status below
    if (fs::is_symlink(it->symlink_status(sec))) continue;
    files.push_back(p);
  }
  // Directory order is unspecified; sorting keeps the result the same from call to call.
  std::sort(files.begin(), files.end());
  const std::string temp_dir = PeerTempSocketDir();
  for (const auto& p : files) {
    auto text = base::ReadRegularFileLimited(p, kMaxRegistrationBytes);
    if (!text) continue;
    auto j = base::ParseJson(*text);
    if (!j || !j->is_object()) continue;
    PeerRegistration r = PeerRegistration::FromJson(*j);
    if (base::TrimSpace(r.id).empty()) continue;
    // This comes before the liveness test, so the excluded session's file is neither returned nor
    // removed.
    if (!exclude.empty() && r.id == exclude) continue;
    if (IsLive(r)) {
      out.push_back(std::move(r));
      continue;
    }
    // Stale: its file goes, and its socket only when it is really a socket
    // in one of our own folders; a path named elsewhere is never touched.
    std::error_code rec;
    fs::remove(p, rec);
    if ((IsInside(r.socket, dir) || IsInside(r.socket, temp_dir)) && IsSocketNoFollow(r.socket))
      ::unlink(r.socket.c_str());
  }
  return out;
}

// Ids are tried over all peers before any name, so an exact id wins even if another session bears
// it as a name. Names ignore case and must match one peer alone.
base::Result<PeerRegistration> ResolvePeer(std::string_view home, std::string_view self_id, std::string_view target) {
  std::string want(base::TrimSpace(target));
  if (want.empty()) return base::Fail("no peer session named", base::codes::kInvalid);
  auto peers = ListLivePeers(home, self_id);
  for (const auto& p : peers)
    if (p.id == want) return p;
  std::vector<PeerRegistration> hits;
  for (const auto& p : peers)
    if (base::EqualFold(p.name, want)) hits.push_back(p);
  if (hits.empty()) return base::Fail(fmt::format("no live peer session \"{}\"", want), base::codes::kNotFound);
  if (hits.size() == 1) return hits.front();
  std::vector<std::string> names;
  // The ids in this error let the caller repeat the call without ambiguity.
  for (const auto& h : hits) names.push_back(h.id + "@" + h.cwd);
  return base::Fail(fmt::format("several peer sessions are named \"{}\": {}", want, base::Join(names, ", ")),
                    base::codes::kInvalid);
}

}  // namespace pelkaris::teams
