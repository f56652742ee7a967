#include "extensions/skills/front_matter.h"

#include <fmt/format.h>

#include <charconv>
#include <set>
#include <vector>

#include "base/strings.h"

namespace pelkaris::extensions::skills {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
// First characters that open YAML syntax of their own: such a value is left
// as written rather than quoted.
constexpr std::string_view kSpecialStart = "-?:,[]{}#&*!|>'\"%@`";

bool KeyChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'; }

// "key: rest" or "key:" at the very start of a line.
std::optional<std::pair<std::string, std::string>> KeyLine(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && KeyChar(line[i])) ++i;
  if (i == 0 || i >= line.size() || line[i] != ':') return std::nullopt;
  if (i + 1 < line.size() && line[i + 1] != ' ' && line[i + 1] != '\t') return std::nullopt;
  return std::make_pair(std::string(line.substr(0, i)), std::string(line.substr(i + 1)));
}

std::string NodeKind(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence: return "!!seq";
    case YAML::NodeType::Map: return "!!map";
    default: return "!!str";
  }
}

base::Error KindError(const YAML::Node& n, std::string_view key, std::string_view want) {
  return base::Error(fmt::format("line {}: cannot read {} of key \"{}\" as {}", n.Mark().line + 1, NodeKind(n), key,
                                 want),
                     std::string(base::codes::kInvalid));
}

// The value under key, or an undefined node. Never throws.
YAML::Node Child(const YAML::Node& root, std::string_view key) {
  if (!root.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
  for (const auto& kv : root)
    if (kv.first.IsScalar() && kv.first.Scalar() == key) return kv.second;
  return YAML::Node(YAML::NodeType::Undefined);
}

// What the YAML library reads without complaint but the front matter does
// not mean: a key given twice, and a line with no colon read as a key with
// no value (an unindented continuation of the line before, which the
// repair joins to it).
base::Status CheckTopLevel(const YAML::Node& root, std::string_view yaml, const std::set<std::string>& known) {
  if (!root.IsMap()) return {};
  std::vector<std::string_view> lines;
  for (size_t at = 0;;) {
    size_t nl = yaml.find('\n', at);
    lines.push_back(yaml.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  std::set<std::string> seen;
  for (const auto& kv : root) {
    if (!kv.first.IsScalar()) continue;
    const std::string& key = kv.first.Scalar();
    const int line = kv.first.Mark().line;
    if (!seen.insert(key).second)
      return base::Fail(fmt::format("line {}: the key \"{}\" is given twice", line + 1, key), base::codes::kInvalid);
    const bool no_value = kv.second.IsNull() || !kv.second.IsDefined();
    const bool colon = line >= 0 && size_t(line) < lines.size() && lines[size_t(line)].find(':') != std::string_view::npos;
    if (no_value && !known.count(key) && !colon)
      return base::Fail(fmt::format("line {}: \"{}\" is not a key: it has no colon", line + 1, key),
                        base::codes::kInvalid);
  }
  return {};
}

base::Status Attempt(std::string_view yaml, const std::set<std::string>& known, const FrontMatterReader& read) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& e) {
    return base::Fail(fmt::format("line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg),
                      base::codes::kInvalid);
  }
  if (!root.IsMap() && !root.IsNull())
    return base::Fail("the front matter is not a mapping of keys to values", base::codes::kInvalid);
  PK_TRY(CheckTopLevel(root, yaml, known));
  try {
    return read(root);
  } catch (const YAML::Exception& e) {
    return base::Fail(fmt::format("line {}: {}", e.mark.line + 1, e.msg), base::codes::kInvalid);
  }
}

}  // namespace

base::Result<FrontMatter> SplitFrontMatter(std::string_view input) {
  if (input.size() >= 3 && input.substr(0, 3) == kBom) input.remove_prefix(3);
  std::string text = base::ReplaceAll(input, "\r\n", "\n");
  if (!text.starts_with("---")) return base::Fail("the file does not open with front matter (---)", base::codes::kInvalid);
  std::string_view rest = std::string_view(text).substr(3);
  if (rest.starts_with("\n")) rest.remove_prefix(1);
  size_t close = rest.find("\n---");
  if (close == std::string_view::npos)
    return base::Fail("the front matter is not closed by a --- line", base::codes::kInvalid);
  FrontMatter out;
  out.Yaml = std::string(rest.substr(0, close));
  std::string_view body = rest.substr(close + 4);
  if (body.starts_with("\n")) body.remove_prefix(1);
  out.Body = std::string(body);
  return out;
}

std::string RepairFrontMatter(std::string_view yaml, const std::set<std::string>& known) {
  struct Entry {
    std::string key;
    bool raw = false;
    std::vector<std::string> lines;  // raw lines or value lines
  };
  std::vector<Entry> entries;
  std::string text = base::ReplaceAll(yaml, "\r", "");
  for (const auto& line : base::Split(text, "\n")) {
    if (auto kv = KeyLine(line); kv && (known.empty() || known.count(kv->first))) {
      Entry e;
      e.key = kv->first;
      std::string value(base::TrimSpace(kv->second));
      if (value.empty() || kSpecialStart.find(value.front()) != std::string_view::npos) {
        e.raw = true;
        e.lines.push_back(line);
      } else {
        e.lines.push_back(std::move(value));
      }
      entries.push_back(std::move(e));
      continue;
    }
    if (entries.empty()) continue;
    Entry& cur = entries.back();
    if (cur.raw || line.empty() || (line.front() != ' ' && line.front() != '\t'))
      cur.lines.push_back(line);
    else
      cur.lines.emplace_back(base::TrimSpace(line));
  }
  std::string out;
  for (auto& e : entries) {
    if (e.raw) {
      out += base::Join(e.lines, "\n") + "\n";
      continue;
    }
    if (e.lines.size() == 1) {
      out += e.key + ": '" + base::ReplaceAll(e.lines[0], "'", "''") + "'\n";
      continue;
    }
    while (!e.lines.empty() && base::TrimSpace(e.lines.back()).empty()) e.lines.pop_back();
    out += e.key + ": |-\n";
    for (const auto& l : e.lines) out += "  " + l + "\n";
  }
  return out;
}

base::Status DecodeFrontMatter(std::string_view yaml, const std::set<std::string>& known,
                               const FrontMatterReader& read) {
  auto first = Attempt(yaml, known, read);
  if (first) return first;
  std::string repaired = RepairFrontMatter(yaml, known);
  if (repaired == yaml) return first;
  if (auto second = Attempt(repaired, known, read); second) return second;
  return first;
}

base::Status ReadString(const YAML::Node& root, std::string_view key, std::string& out) {
  YAML::Node n = Child(root, key);
  if (!n.IsDefined() || n.IsNull()) return {};
  if (!n.IsScalar()) return base::Fail(KindError(n, key, "text"));
  out = n.Scalar();
  return {};
}

base::Status ReadBool(const YAML::Node& root, std::string_view key, bool& out) {
  YAML::Node n = Child(root, key);
  if (!n.IsDefined() || n.IsNull()) return {};
  if (!n.IsScalar()) return base::Fail(KindError(n, key, "a boolean"));
  std::string v = base::ToLower(base::TrimSpace(n.Scalar()));
  if (v == "true" || v == "yes" || v == "on") {
    out = true;
  } else if (v == "false" || v == "no" || v == "off") {
    out = false;
  } else {
    return base::Fail(fmt::format("line {}: key \"{}\" needs true or false, not \"{}\"", n.Mark().line + 1, key,
                                  n.Scalar()),
                      base::codes::kInvalid);
  }
  return {};
}

base::Status ReadInt(const YAML::Node& root, std::string_view key, int64_t& out) {
  YAML::Node n = Child(root, key);
  if (!n.IsDefined() || n.IsNull()) return {};
  if (!n.IsScalar()) return base::Fail(KindError(n, key, "a number"));
  std::string_view v = base::TrimSpace(n.Scalar());
  int64_t value = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
  if (ec != std::errc() || p != v.data() + v.size() || v.empty())
    return base::Fail(fmt::format("line {}: key \"{}\" needs a whole number, not \"{}\"", n.Mark().line + 1, key,
                                  n.Scalar()),
                      base::codes::kInvalid);
  out = value;
  return {};
}

base::Status ReadStringList(const YAML::Node& root, std::string_view key, std::vector<std::string>& out) {
  YAML::Node n = Child(root, key);
  if (!n.IsDefined() || n.IsNull()) return {};
  if (n.IsScalar()) {
    out = {n.Scalar()};
    return {};
  }
  if (!n.IsSequence()) return base::Fail(KindError(n, key, "a list of texts"));
  std::vector<std::string> items;
  for (const auto& item : n) {
    if (item.IsNull()) continue;
    if (!item.IsScalar()) return base::Fail(KindError(item, key, "text"));
    items.push_back(item.Scalar());
  }
  out = std::move(items);
  return {};
}

}  // namespace pelkaris::extensions::skills
