/*
 * Downloads a build, verifies it and swaps it in for the program. InstallRelease drives the
 * sequence: it picks the asset, creates a temporary file beside the executable, lets DownloadAsset
 * fill it from the mirror or the main address, flushes it and calls ReplaceExecutable. Downloaded
 * bytes pass through Inflater when the asset is gzip and then into Sink, which hashes and writes
 * them. The digest must match before the file is renamed over the program, so the order of these
 * steps matters.
 */
#include "integrations/release_install.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "base/sha256.h"
#include "base/strings.h"
#include "providers/network/http.h"

namespace pelkaris::integrations {

namespace net = providers::network;
namespace fs = std::filesystem;

namespace {

// write may take only part of the data: if 60 of 100 bytes go out, the next round sends the
// remaining 40. A call interrupted by a signal is repeated.
base::Status WriteAllFd(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::FailErrno("write the downloaded build", errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// Unpacked bytes go to the file and the digest together, in one pass.
class Sink {
 public:
  // The descriptor is borrowed; whoever opened it closes it.
  Sink(int fd) : fd_(fd) {}
  base::Status Put(const char* p, size_t n) {
    // Counted before writing, so the piece that crosses the limit never reaches the disk. Exactly
    // kMaxInstalledSize bytes still pass.
    written_ += static_cast<int64_t>(n);
    if (written_ > kMaxInstalledSize)
      return base::Fail(fmt::format("the build is larger than {} bytes", kMaxInstalledSize), base::codes::kInvalid);
    digest_.Update(std::string_view(p, n));
    return WriteAllFd(fd_, p, n);
  }
  // Finishes the digest, so call it once, after the last Put.
  std::string Hex() { return base::HexDigest(digest_.Finish()); }

 private:
  int fd_;
  base::Sha256 digest_;
  int64_t written_ = 0;
};

// Unpacks a gzip download piece by piece. The zlib state lives across Feed calls, so a piece may
// end anywhere in the stream; Finish then tells whether the end was reached.
class Inflater {
 public:
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
  // format.
  Inflater() { ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK; }
  ~Inflater() {
    if (ok_) inflateEnd(&z_);
  }
  base::Status Feed(std::string_view in, Sink& sink) {
    if (!ok_) return base::Fail("gzip: cannot start the decompressor", base::codes::kIo);
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    while (z_.avail_in > 0) {
      // Restarted only when more input is there. A stream that ends exactly with a piece keeps
      // ended_ set, which is what Finish looks for.
      if (ended_) {
        // Another gzip member follows (what gzip itself accepts).
        if (inflateReset(&z_) != Z_OK) return base::Fail("gzip: cannot restart", base::codes::kIo);
        ended_ = false;
      }
      char out[1 << 16];
      z_.next_out = reinterpret_cast<Bytef*>(out);
      z_.avail_out = sizeof out;
      int rc = inflate(&z_, Z_NO_FLUSH);
      // Z_BUF_ERROR means only that no progress was possible for now, not that the data is bad.
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
        return base::Fail(fmt::format("gzip: {}", z_.msg ? z_.msg : "corrupt data"), "bad_gzip");
      PK_TRY(sink.Put(out, sizeof out - z_.avail_out));
      if (rc == Z_STREAM_END) ended_ = true;
      // With output space left, zlib is waiting for more input; leaving the loop lets the next
      // Feed supply it instead of spinning here.
      if (rc == Z_BUF_ERROR && z_.avail_out != 0) break;
    }
    return {};
  }
  base::Status Finish() {
    // A download cut short can unpack without an error so far; this is where it is caught. An
    // empty body fails too, as ended_ starts false.
    if (!ended_) return base::Fail("gzip: the stream ends early", "bad_gzip");
    return {};
  }

 private:
  z_stream z_{};
  bool ok_ = false;
  bool ended_ = false;
};

base::Status SyncFolder(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::FailErrno("open " + dir, errno);
  int rc = ::fsync(fd);
  // Saved at once because close may change errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return base::FailErrno("sync " + dir, err);
  return {};
}

}  // namespace

base::Result<std::string> ExecutablePath() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return base::FailErrno("find the running executable", ec.value());
  fs::path real = fs::canonical(p, ec);
  // If the path cannot be resolved fully, the link's own text is used rather than failing.
  return ec ? p.string() : real.string();
}

// The digest and the unpacker are new for each attempt, so nothing of a failed one carries over.
// The file is not rewound here: the caller must pass fd empty and at position 0.
base::Status DownloadAsset(const base::Context& ctx, const std::string& address, int fd,
                           const InstallProgress& progress, const Asset& asset) {
  if (base::TrimSpace(asset.SHA256).empty())
    return base::Fail("the release gives no SHA-256 for its build; refusing to install it", "no_checksum");
  Sink sink(fd);
  Inflater inflater;
  int status = 0;
  int64_t total = asset.Size;
  int64_t received = 0;
  std::optional<base::Error> failed;
  auto r = GetUpdateURL(
      ctx, address,
      [&](const net::Response& h) {
        status = h.status;
        // A size from the index wins; otherwise Content-Length is used. It counts only if the
        // whole text is a number of 0 or more: "1024" gives 1024, "1024x" leaves -1 for unknown.
        if (total == 0) {
          std::string cl = h.headers.Get("Content-Length");
          total = -1;
          if (!cl.empty()) {
            char* end = nullptr;
            long long v = std::strtoll(cl.c_str(), &end, 10);
            if (end && *end == '\0' && v >= 0) total = v;
          }
        }
        return h.status == 200;
      },
      [&](std::string_view d) {
        // Counts bytes as they arrive, before unpacking, to match total, which is the transfer
        // size.
        received += static_cast<int64_t>(d.size());
        if (progress) progress(received, total);
        auto st = asset.Gzip ? inflater.Feed(d, sink) : sink.Put(d.data(), d.size());
        if (!st) {
          // The handler can only return false, so the real error is kept here and reported after
          // the transfer.
          failed = st.error();
          return false;
        }
        return true;
      });
  if (!r) return base::Fail(r.error().Wrap("download " + net::DisplayURL(address)));
  if (status != 200)
    return base::Fail(fmt::format("download {}: server answered HTTP {}", net::DisplayURL(address), status),
                      "http_status");
  if (failed) return base::Fail(failed->Wrap("download " + net::DisplayURL(address)));
  if (asset.Gzip) {
    if (auto st = inflater.Finish(); !st) return base::Fail(st.error().Wrap("download " + net::DisplayURL(address)));
  }
  // Compared last, since the digest says something only about a complete body from a 200 answer.
  std::string got = sink.Hex();
  if (got != base::ToLower(asset.SHA256))
    return base::Fail(fmt::format("checksum mismatch: the download has SHA-256 {}…, the index expects {}…",
                                  got.substr(0, 12), asset.SHA256.substr(0, 12)),
                      "checksum_mismatch");
  return {};
}

base::Status ReplaceExecutable(const std::string& new_path, const std::string& exe_path) {
  // The program is never missing, not even for a moment: the backup is a
  // second name of the old file, and the new one is renamed over the
  // program in one step.
  std::string backup = exe_path + ".old";
  (void)::unlink(backup.c_str());
  // ENOENT means there is no program to keep; the rename below then simply puts the new one in
  // place.
  if (::link(exe_path.c_str(), backup.c_str()) != 0 && errno != ENOENT) {
    // A file system without hard links: the backup is a copy.
    std::error_code ec;
    fs::copy_file(exe_path, backup, fs::copy_options::overwrite_existing, ec);
    if (ec) return base::Fail(fmt::format("keep {} as {}: {}", exe_path, backup, ec.message()), base::codes::kIo);
  }
  // rename is a single step only within one file system, so new_path must be on the same one as
  // exe_path.
  if (::rename(new_path.c_str(), exe_path.c_str()) != 0)
    return base::FailErrno(fmt::format("move the new build to {}", exe_path), errno);
  (void)SyncFolder(fs::path(exe_path).parent_path().string());
  // The folder sync makes the rename last through a crash, but its failure is not reported: the
  // new program is already in place.
  return {};
}

void SweepStaleUpdateFiles(const std::string& dir, std::chrono::seconds age) {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kUpdateTempPrefix)) continue;
    std::error_code ec2;
    // symlink_status does not follow links, so a link or folder that carries the prefix is left
    // alone.
    if (!fs::is_regular_file(it->symlink_status(ec2))) continue;
    auto written = fs::last_write_time(it->path(), ec2);
    if (!ec2 && now - written > age) (void)::unlink(it->path().c_str());
  }
}

base::Status InstallRelease(const base::Context& ctx, const Release& release, const std::string& exe_path,
                            const InstallProgress& progress) {
  auto it = release.Assets.find(std::string(PlatformKey()));
  if (it == release.Assets.end())
    return base::Fail(fmt::format("release {} has no build for {}", release.Version, PlatformKey()),
                      base::codes::kNotFound);
  const Asset& asset = it->second;
  std::vector<std::string> candidates;
  // The order is the order of the attempts: the mirror first, the main address if that fails.
  for (const auto& c : {asset.Mirror, asset.URL})
    if (!c.empty()) candidates.push_back(c);
  if (candidates.empty())
    return base::Fail(fmt::format("release {} names no download for {}", release.Version, PlatformKey()),
                      base::codes::kInvalid);
  // Every address is checked before anything is created.
  for (const auto& c : candidates) PK_TRY(CheckUpdateURL(c));

  std::string dir = fs::path(exe_path).parent_path().string();
  // A bare file name has no parent path; the current folder stands for it.
  if (dir.empty()) dir = ".";
  // What a killed install left behind (an install that is still running
  // keeps writing its file, so it is never this old).
  SweepStaleUpdateFiles(dir, kStaleUpdateAge);
  std::string tmpl = (fs::path(dir) / (std::string(kUpdateTempPrefix) + "XXXXXX")).string();
  // mkostemp writes the chosen name over the X's in tmpl, so the real path is known only after
  // this call.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError(fmt::format("create a temporary file in {}", dir), errno));
  const std::string tmp = tmpl;
  // Closes and removes the temporary file on every way out. It holds fd by reference, so it sees
  // the -1 set after the close below. After a successful rename the temporary name no longer
  // exists and the unlink does nothing.
  struct Cleanup {
    const std::string& path;
    int& fd;
    ~Cleanup() {
      if (fd >= 0) ::close(fd);
      (void)::unlink(path.c_str());
    }
  } cleanup{tmp, fd};

  std::optional<base::Error> last;
  for (const auto& c : candidates) {
    // If the mirror failed after 5 MB, those bytes must go before the next attempt. Truncating
    // does not move the write position, so both calls are needed.
    if (::lseek(fd, 0, SEEK_SET) < 0 || ::ftruncate(fd, 0) != 0)
      return base::FailErrno("empty " + tmp, errno);
    auto st = DownloadAsset(ctx, c, fd, progress, asset);
    if (st) {
      last.reset();
      break;
    }
    // Only the error of the last address tried is reported.
    last = st.error();
  }
  if (last) return base::Fail(*last);
  // On disk before the swap: a crash after the rename must not leave an
  // empty program in place of the old one.
  if (::fsync(fd) != 0) return base::FailErrno("sync " + tmp, errno);
  // mkostemp creates the file readable and writable by its owner only; without this the new
  // program could not be started.
  if (::fchmod(fd, 0755) != 0) return base::FailErrno("chmod " + tmp, errno);
  int rc = ::close(fd);
  // Set before rc is looked at, so the clean-up does not close the same number again. The close
  // also has to come before the swap, because Linux refuses to run a file that is open for
  // writing.
  fd = -1;
  if (rc != 0) return base::FailErrno("close " + tmp, errno);
  return ReplaceExecutable(tmp, exe_path);
}

}  // namespace pelkaris::integrations
