#pragma once
// Marketplace catalogues: the file a marketplace checkout holds, its
// entries, and where each entry's plugin lives.
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "extensions/plugins/store.h"

namespace pelkaris::extensions::plugins {

struct CatalogFile {
  std::string Name;
  std::vector<base::Json> Plugins;  // raw entries
};

// The catalogue under folder (regular file inside it, at most 16 MiB).
base::Result<CatalogFile> ReadCatalogFile(const std::string& folder);
// One raw entry; an error when it is no object or has no name.
base::Result<CatalogEntry> DecodeCatalogEntry(const base::Json& raw);

struct PluginSourceSpec {
  std::string Path;  // inside the marketplace checkout
  std::string URL;
  std::string Subdir;
  std::string Ref;
  std::string SHA;
};
// A string (a folder of the checkout) or {source, url|repo, path, ref, sha}
// with source "git", "url", "github" or "repo".
base::Result<PluginSourceSpec> ParseEntrySource(const base::Json& raw, std::string_view clone_prefix);

}  // namespace pelkaris::extensions::plugins
