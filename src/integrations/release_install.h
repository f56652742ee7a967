#pragma once
// Installing a release over the program's own executable: the build for
// this platform is streamed into a temporary file beside the executable
// (unpacked on the way when it is gzip), its SHA-256 compared with the
// index, the file flushed to disk and only then swapped in, the previous
// executable kept as "<path>.old". A failure at any step leaves the
// executable as it was and no temporary file behind.
//
//   auto exe = ExecutablePath();
//   auto st = InstallRelease(ctx, *list.Find("0.1.54"), *exe, [](int64_t got, int64_t total) { ... });
//
// The progress callback runs on the downloading thread after every piece
// that arrived (compressed bytes for a gzip asset); keep it short.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "integrations/release.h"

namespace pelkaris::integrations {

using InstallProgress = std::function<void(int64_t received, int64_t total)>;

// A build larger than this once unpacked is refused (a runaway stream must
// not fill the disk).
inline constexpr int64_t kMaxInstalledSize = int64_t{1} << 30;

// The running executable, links resolved when possible.
base::Result<std::string> ExecutablePath();

// Downloads the release's asset for PlatformKey() (mirror first, then URL)
// and replaces exe_path with it.
base::Status InstallRelease(const base::Context& ctx, const Release& release, const std::string& exe_path,
                            const InstallProgress& progress);

// One download attempt of address into fd (from its current position),
// checked against the asset's digest.
base::Status DownloadAsset(const base::Context& ctx, const std::string& address, int fd,
                           const InstallProgress& progress, const Asset& asset);

// Keeps exe_path as exe_path + ".old" (a second link to it, after removing
// an older one; a copy where links cannot be made), then renames new_path
// over exe_path: at every moment a complete program stands at exe_path.
base::Status ReplaceExecutable(const std::string& new_path, const std::string& exe_path);

// The temporary files of installs, beside the executable.
inline constexpr std::string_view kUpdateTempPrefix = ".pelkaris-update-";
inline constexpr std::chrono::seconds kStaleUpdateAge{3600};
// Removes the temporary files in dir not written for longer than age.
void SweepStaleUpdateFiles(const std::string& dir, std::chrono::seconds age);

}  // namespace pelkaris::integrations
