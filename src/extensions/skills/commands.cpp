#include "extensions/skills/commands.h"

#include <algorithm>
#include <filesystem>

#include "base/fs.h"
#include "base/strings.h"

namespace pelkaris::extensions::skills {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kArguments = "$ARGUMENTS";

std::string Unquote(std::string_view v) {
  v = base::TrimSpace(v);
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return std::string(v);
}

std::vector<std::string> FilesOf(const std::string& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec) return {};
  if (!fs::is_directory(st)) {
    if (path.ends_with(".md")) return {path};
    return {};
  }
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(path, ec)) {
    std::string name = e.path().filename().string();
    if (!name.ends_with(".md")) continue;
    std::error_code dec;
    if (e.is_directory(dec)) continue;
    files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

bool ParseCommandFile(const std::string& path, CommandTemplate& out) {
  std::string name = fs::path(path).filename().string();
  if (name.ends_with(".md")) name.resize(name.size() - 3);
  if (name.empty() || name.find_first_of(" /\\") != std::string::npos) return false;
  // Regular files only, and at most the limit: a FIFO in a command folder
  // must not hang the start-up.
  bool cut = false;
  auto raw = base::ReadRegularFileLimited(path, kMaxCommandFile, &cut);
  if (!raw || cut) return false;
  std::string text = base::ReplaceAll(*raw, "\r\n", "\n");
  CommandTemplate c;
  c.Name = name;
  std::string_view body = text;
  if (text.starts_with("---\n")) {
    std::string_view rest = std::string_view(text).substr(4);
    if (size_t close = rest.find("\n---"); close != std::string_view::npos) {
      for (const auto& line : base::Split(rest.substr(0, close), "\n")) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string key(base::TrimSpace(std::string_view(line).substr(0, colon)));
        std::string value = Unquote(std::string_view(line).substr(colon + 1));
        if (key == "description") c.Description = value;
        if (key == "argument-hint") c.ArgumentHint = value;
      }
      body = rest.substr(close + 4);
      if (body.starts_with("\n")) body.remove_prefix(1);
    }
  }
  c.Body = std::string(base::TrimSpace(body));
  if (c.Body.empty()) return false;
  if (c.Description.empty()) {
    std::string_view first = c.Body;
    first = first.substr(0, first.find('\n'));
    while (!first.empty() && (first.front() == '#' || first.front() == ' ')) first.remove_prefix(1);
    c.Description = std::string(base::TrimSpace(first));
  }
  out = std::move(c);
  return true;
}

std::string CommandTemplate::Expand(std::string_view arguments) const {
  std::string args(base::TrimSpace(arguments));
  std::vector<std::string> words = base::Fields(args);
  const bool whole = Body.find(kArguments) != std::string::npos;
  // One pass over the body, so a typed word that itself reads "$2" or
  // "$ARGUMENTS" is never expanded again.
  std::string result;
  result.reserve(Body.size() + args.size());
  for (size_t i = 0; i < Body.size(); ++i) {
    if (Body[i] == '$' && i + 1 < Body.size() && Body[i + 1] >= '1' && Body[i + 1] <= '9') {
      size_t n = static_cast<size_t>(Body[i + 1] - '0');
      if (n <= words.size()) result += words[n - 1];
      ++i;
    } else if (whole && std::string_view(Body).substr(i).starts_with(kArguments)) {
      result += args;
      i += kArguments.size() - 1;
    } else {
      result += Body[i];
    }
  }
  if (whole || args.empty() || Body.find('$') != std::string::npos) return result;
  while (!result.empty() && result.back() == '\n') result.pop_back();
  return result + "\n\n" + args;
}

const CommandTemplate* CommandRegistry::Get(std::string_view key) const {
  auto it = by_key_.find(key);
  return it == by_key_.end() ? nullptr : &it->second;
}

std::vector<CommandTemplate> CommandRegistry::List() const {
  std::vector<CommandTemplate> out;
  for (const auto& [key, c] : by_key_)
    if (key == c.Name) out.push_back(c);
  return out;  // the map's order is the names' byte order
}

void CommandRegistry::Put(CommandTemplate command) {
  if (!command.Namespace.empty()) by_key_[command.Namespace + ":" + command.Name] = command;
  std::string name = command.Name;
  by_key_[name] = std::move(command);
}

CommandRegistry LoadCommands(const std::vector<CommandSource>& sources) {
  CommandRegistry reg;
  for (const auto& src : sources) {
    for (const auto& folder : src.Folders) {
      for (const auto& file : FilesOf(folder)) {
        CommandTemplate c;
        if (!ParseCommandFile(file, c)) continue;
        c.Source = src.Source;
        c.Namespace = src.Namespace;
        reg.Put(std::move(c));
      }
    }
  }
  return reg;
}

}  // namespace pelkaris::extensions::skills
