#pragma once
// Fetching marketplace and plugin sources with the git program. What a
// source, a catalogue or a checkout says is outside content, so git only
// ever sees it as data: arguments go in an argument vector (never through a
// shell), a URL, ref or sha that could read as an option is refused, the
// positional arguments follow --end-of-options, only the https, ssh, git and
// file transports are allowed, and git never asks for a password.
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace pelkaris::extensions::plugins {

// owner/repository of a hosted repository.
bool IsShorthand(std::string_view text);
// A sha of 7 to 64 hex digits.
bool ShaOk(std::string_view sha);
// A ref git would take (the rules of `git check-ref-format --allow-onelevel`)
// that cannot read as an option.
bool RefOk(std::string_view ref);
// A URL git may clone: not starting with "-", naming an allowed transport
// ("scheme://" with https, ssh, git or file, or "user@host:path").
base::Status CheckGitUrl(std::string_view url);

struct Checkout {
  std::string Folder;
  std::string TempDir;  // to remove afterwards; empty for a local folder used in place
};

// A local folder (used in place), owner/repository (cloned from
// clone_prefix) or a git URL, shallow-cloned into a fresh temporary folder.
base::Result<Checkout> MaterializeSource(const base::Context& ctx, std::string_view source,
                                         std::string_view clone_prefix);
// One revision of url (sha, else ref, else HEAD) in a fresh temporary folder.
base::Result<Checkout> CloneAtRevision(const base::Context& ctx, std::string_view url, std::string_view ref,
                                       std::string_view sha);
// Removes a temporary folder made above (nothing for an empty path).
void RemoveTempDir(const std::string& dir);

}  // namespace pelkaris::extensions::plugins
