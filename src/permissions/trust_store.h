#pragma once
// The project folders whose settings the user has accepted. A folder is
// trusted when it, or a folder above it, is in the store; the home folder
// and "/" trust only themselves (a clone anywhere below the home is a
// project of its own), whatever an older version stored.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelkaris::permissions {

// Trimmed, absolute, symbolic links resolved when possible, cleaned.
// Fails for an empty text.
base::Result<std::string> NormalizeTrustFolder(std::string_view folder);

class TrustStore {
 public:
  // A store that is not saved when path is empty.
  explicit TrustStore(std::string path, std::vector<std::string> folders = {});

  bool IsTrusted(std::string_view folder) const;
  // A stored home folder or "/" above folder, which used to trust it and
  // no longer does; nullopt when there is none.
  std::optional<std::string> WideEntryCovering(std::string_view folder) const;
  // Adds the folder (once) and rewrites the file. A failed write is
  // returned; the folder stays trusted for the rest of the run.
  base::Status Trust(std::string_view folder);
  std::vector<std::string> Folders() const;

 private:
  base::Status SaveLocked() const;

  mutable std::mutex mu_;
  std::string path_;
  std::vector<std::string> folders_;
};

// A missing file is an empty store; a file that cannot be read or decoded
// is an error and is left untouched.
base::Result<std::shared_ptr<TrustStore>> LoadTrustStore(const std::string& path);

}  // namespace pelkaris::permissions
