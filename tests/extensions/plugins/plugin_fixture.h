#pragma once
// Plugin and marketplace folders for the plugin tests, and real git
// repositories made from them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "extensions/plugins/store.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace pelkaris::testing {

namespace fs = std::filesystem;

// Runs git in cwd; a failure fails the test. Returns standard output, trimmed.
inline std::string Git(const fs::path& cwd, std::vector<std::string> args) {
  platform::ProcessSpec spec;
  spec.argv = {"git", "-c", "user.name=Test", "-c", "user.email=test@example.invalid", "-c", "init.defaultBranch=main",
               "-c", "protocol.file.allow=always"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.cwd = cwd.string();
  auto r = platform::RunProcess(spec);
  EXPECT_TRUE(r.has_value());
  if (!r) return {};
  EXPECT_EQ(r->exit_code, 0) << base::Join(args, " ") << ": " << r->out << r->err;
  return std::string(base::TrimSpace(r->out));
}

// A plugin folder: manifest (name plus extra keys) under .pelkaris-plugin.
inline fs::path WritePlugin(const TempDir& t, const std::string& rel, const std::string& name,
                            base::Json extra = base::Json::object()) {
  base::Json m = {{"name", name}};
  for (auto& [k, v] : extra.items()) m[k] = v;
  t.Write(rel + "/.pelkaris-plugin/plugin.json", m.dump());
  return t.path() / rel;
}

// A marketplace folder: catalogue with the given entries.
inline fs::path WriteMarket(const TempDir& t, const std::string& rel, const std::string& name,
                            base::Json plugins) {
  t.Write(rel + "/.pelkaris-plugin/marketplace.json", base::Json{{"name", name}, {"plugins", plugins}}.dump());
  return t.path() / rel;
}

// Where links in fixtures point when they stand for the user's home.
inline fs::path HomeForLinks() {
  const char* h = std::getenv("HOME");
  return h && *h ? fs::path(h) : fs::path("/root");
}

// Turns a folder into a repository with one commit; returns the commit sha.
inline std::string CommitAll(const fs::path& dir, const std::string& message = "initial") {
  if (!fs::exists(dir / ".git")) Git(dir, {"init", "-q"});
  Git(dir, {"add", "-A"});
  Git(dir, {"commit", "-q", "-m", message});
  return Git(dir, {"rev-parse", "HEAD"});
}

// A bare clone of dir at bare (for file:// and git:// URLs).
inline void MakeBare(const fs::path& dir, const fs::path& bare) {
  Git(dir.parent_path(), {"clone", "-q", "--bare", dir.string(), bare.string()});
}

// A git marketplace "market" with one plugin "lint" (its catalogue
// description given), reached through a bare repository's file:// URL and
// saved as the user's one added marketplace in the plugin store at
// `store_root`. The built-in marketplace is read from a fresh, empty cache,
// so nothing reaches the network. `extra` files go into the plugin first.
inline void WriteLintMarketplace(const TempDir& t, const std::string& store_root, const std::string& description,
                                 const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  fs::path market = WriteMarket(
      t, "src/market", "market",
      base::Json::array({base::Json{{"name", "lint"}, {"source", "./plugins/lint"}, {"description", description}}}));
  WritePlugin(t, "src/market/plugins/lint", "lint");
  for (const auto& [rel, text] : extra) t.Write("src/market/plugins/lint/" + rel, text);
  CommitAll(market);
  MakeBare(market, t.path() / "market.git");
  EXPECT_TRUE(base::WriteFileAtomic((fs::path(store_root) / "cache" / "pelkaris.json").string(), "[]", 0644, 0755));
  EXPECT_TRUE(extensions::plugins::SaveUserMarketplaces(store_root,
                                                        {{"market", "file://" + (t.path() / "market.git").string()}}));
}

// Staging folders plugin fetches left in `tmp`.
inline size_t StagedPluginFolders(const fs::path& tmp) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(tmp))
    if (e.path().filename().string().starts_with("pelkaris-plugin-")) ++n;
  return n;
}

}  // namespace pelkaris::testing
