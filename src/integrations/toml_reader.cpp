#include "integrations/toml_reader.h"

#include <unistd.h>

#include <cstdio>

#include "base/fs.h"
#include "base/strings.h"
#include "integrations/import_files.h"

namespace pelkaris::integrations {

namespace {

std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Walks bytes with the quote state both the comment cut and the comma split
// use: outside quotes " or ' opens one; inside, a backslash takes the next
// byte with it and the opening character closes. `on_byte` gets each byte
// and whether it lies outside quotes (and is no quote character itself
// opening); returning false stops the walk.
template <class F>
void WalkQuoted(std::string_view s, F&& on_byte) {
  char quote = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quote == 0) {
      if (c == '"' || c == '\'') {
        quote = c;
        if (!on_byte(i, false)) return;
        continue;
      }
      if (!on_byte(i, true)) return;
      continue;
    }
    if (c == '\\') {
      if (!on_byte(i, false)) return;
      if (i + 1 < s.size()) {
        ++i;
        if (!on_byte(i, false)) return;
      }
      continue;
    }
    if (c == quote) quote = 0;
    if (!on_byte(i, false)) return;
  }
}

std::string_view StripComment(std::string_view line) {
  size_t cut = line.size();
  WalkQuoted(line, [&](size_t i, bool outside) {
    if (outside && line[i] == '#') {
      cut = i;
      return false;
    }
    return true;
  });
  return line.substr(0, cut);
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (cp >> 18)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

// One double-quoted literal spanning all of s; nullopt when it does not decode.
std::optional<std::string> DecodeDoubleQuoted(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return std::nullopt;
  std::string out;
  size_t i = 1;
  const size_t end = s.size() - 1;
  auto hex = [&](size_t n) -> std::optional<uint32_t> {
    if (i + n > end) return std::nullopt;
    uint32_t v = 0;
    for (size_t k = 0; k < n; ++k) {
      int d = base::HexValue(s[i + k]);
      if (d < 0) return std::nullopt;
      v = v * 16 + uint32_t(d);
    }
    i += n;
    return v;
  };
  while (i < end) {
    char c = s[i];
    if (c == '"' || c == '\n' || c == '\r') return std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (++i >= end) return std::nullopt;
    char e = s[i++];
    switch (e) {
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case '\\': out.push_back('\\'); break;
      case '"': out.push_back('"'); break;
      case 'x': {
        auto v = hex(2);
        if (!v) return std::nullopt;
        out.push_back(char(*v));
        break;
      }
      case 'u':
      case 'U': {
        auto v = hex(e == 'u' ? 4 : 8);
        if (!v || *v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return std::nullopt;
        AppendUtf8(out, *v);
        break;
      }
      default: {
        if (e < '0' || e > '7' || i + 2 > end) return std::nullopt;
        uint32_t v = uint32_t(e - '0');
        for (int k = 0; k < 2; ++k, ++i) {
          if (s[i] < '0' || s[i] > '7') return std::nullopt;
          v = v * 8 + uint32_t(s[i] - '0');
        }
        if (v > 255) return std::nullopt;
        out.push_back(char(v));
      }
    }
  }
  return out;
}

}  // namespace

std::string ParseTOMLString(std::string_view value) {
  std::string t = Trim(value);
  if (!t.empty() && t.front() == '"') {
    if (auto d = DecodeDoubleQuoted(t)) return *d;
  }
  if (t.size() >= 2 && t.front() == '\'' && t.back() == '\'') return t.substr(1, t.size() - 2);
  return t;
}

std::string ParseTOMLKey(std::string_view key) { return ParseTOMLString(base::TrimSpace(key)); }

std::vector<std::string> SplitTopLevel(std::string_view text) {
  std::vector<std::string> parts(1);
  WalkQuoted(text, [&](size_t i, bool outside) {
    if (outside && text[i] == ',') {
      parts.emplace_back();
    } else {
      parts.back().push_back(text[i]);
    }
    return true;
  });
  return parts;
}

std::vector<std::string> ParseTOMLArray(std::string_view value) {
  std::string_view t = base::TrimSpace(value);
  if (!t.empty() && t.front() == '[') t.remove_prefix(1);
  if (!t.empty() && t.back() == ']') t.remove_suffix(1);
  std::vector<std::string> out;
  for (const auto& part : SplitTopLevel(t)) {
    std::string p = Trim(part);
    if (!p.empty()) out.push_back(ParseTOMLString(p));
  }
  return out;
}

std::map<std::string, std::string> ParseTOMLInlineTable(std::string_view value) {
  std::string_view t = base::TrimSpace(value);
  if (!t.empty() && t.front() == '{') t.remove_prefix(1);
  if (!t.empty() && t.back() == '}') t.remove_suffix(1);
  std::map<std::string, std::string> out;
  for (const auto& part : SplitTopLevel(t)) {
    size_t eq = part.find('=');
    if (eq == std::string::npos) continue;
    out[ParseTOMLKey(std::string_view(part).substr(0, eq))] = ParseTOMLString(std::string_view(part).substr(eq + 1));
  }
  return out;
}

std::optional<config::McpServerMap> ReadCodexServers(const std::string& path) {
  auto fd = base::OpenRegularFile(path);
  if (!fd) return std::nullopt;
  FILE* f = ::fdopen(*fd, "rb");
  if (f == nullptr) {
    ::close(*fd);
    return std::nullopt;
  }
  config::McpServerMap servers;
  std::string current;
  bool in_server = false;
  bool env_table = false;

  auto handle = [&](std::string_view raw) {
    std::string line = Trim(StripComment(raw));
    if (line.empty()) return;
    if (line.front() == '[') {
      size_t b = line.find_first_not_of("[] ");
      size_t e = line.find_last_not_of("[] ");
      std::string name = b == std::string::npos ? std::string() : line.substr(b, e - b + 1);
      if (!name.starts_with(kCodexServersPrefix)) {
        in_server = false;
        env_table = false;
        current.clear();
        return;
      }
      name.erase(0, kCodexServersPrefix.size());
      env_table = name.ends_with(".env");
      if (env_table) name.resize(name.size() - 4);
      current = ParseTOMLKey(name);
      in_server = true;
      servers[current];  // an entry even for a table with nothing in it yet
      return;
    }
    if (!in_server) return;
    size_t eq = line.find('=');
    if (eq == std::string::npos) return;
    std::string key = ParseTOMLKey(std::string_view(line).substr(0, eq));
    std::string value = Trim(std::string_view(line).substr(eq + 1));
    auto& entry = servers[current];
    if (env_table) {
      entry.Env[key] = ParseTOMLString(value);
    } else if (key == "command") {
      entry.Command = ParseTOMLString(value);
    } else if (key == "url") {
      entry.URL = ParseTOMLString(value);
      entry.Type = "http";
    } else if (key == "args") {
      entry.Args = ParseTOMLArray(value);
    } else if (key == "env") {
      entry.Env = ParseTOMLInlineTable(value);
    }
  };

  std::string line;
  size_t total = 0;
  for (;;) {
    int c = std::getc(f);
    if (c == EOF) {
      if (!line.empty()) handle(line);
      break;
    }
    if (++total > kMaxImportFile) break;
    if (c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      handle(line);
      line.clear();
      continue;
    }
    line.push_back(char(c));
    if (line.size() >= kMaxTomlLine) {
      // Full: only the end of the file may follow (a line end would not fit).
      int next = std::getc(f);
      if (next == EOF) handle(line);
      break;
    }
  }
  std::fclose(f);
  for (auto it = servers.begin(); it != servers.end();) {
    if (it->second.Command.empty() && it->second.URL.empty()) {
      it = servers.erase(it);
    } else {
      ++it;
    }
  }
  return servers;
}

}  // namespace pelkaris::integrations
