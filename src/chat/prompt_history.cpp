/*
 * Keeps the prompts of earlier sessions in a file and hands them to views::PromptHistory together
 * with a callback that writes them back. Loading streams the file in chunks, cuts it into lines
 * and decodes each as a JSON string, keeping the newest views::kHistoryLimit. Saving rewrites the
 * whole file from the list it is given, so what loading dropped is gone from the file after the
 * next save. Both sides measure a line against the same limit.
 */
#include "chat/prompt_history.h"

#include <unistd.h>

#include <cerrno>
#include <deque>

#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"

namespace pelkaris::chat {

namespace {

// One decoded line, or nothing for a line that is not a JSON string or
// whose text is blank (kept untrimmed otherwise).
std::optional<std::string> DecodeLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (base::TrimSpace(line).empty()) return std::nullopt;
  auto parsed = base::ParseJson(line);
  if (!parsed || !parsed->is_string()) return std::nullopt;
  std::string text = parsed->get<std::string>();
  if (base::TrimSpace(text).empty()) return std::nullopt;
  return text;
}

}  // namespace

base::Status SavePromptHistory(const std::string& path, const std::vector<std::string>& entries) {
  std::string data;
  for (const auto& e : entries) {
    std::string line = base::DumpJson(base::Json(e));
    if (line.size() > kHistoryMaxLineBytes) continue;  // reading would skip it: kept in memory only
    data += line;
    data += '\n';
  }
  auto st = base::WriteFileAtomic(path, data, 0600, 0755);
  if (!st) return base::Fail(std::move(st.error()).Wrap("save prompt history " + path));
  return {};
}

views::PromptHistory LoadPromptHistory(std::string path) {
  if (path.empty()) return views::PromptHistory();
  auto save = [path](const std::vector<std::string>& entries) { return SavePromptHistory(path, entries); };
  auto fd = base::OpenRegularFile(path);
  // The save callback is passed even when nothing could be opened, so a first prompt can still
  // create the file.
  if (!fd) return views::PromptHistory({}, save);
  std::deque<std::string> kept;
  std::string line;
  bool overlong = false;  // inside a line past the limit: drop it whole
  char buf[65536];
  auto finish_line = [&] {
    if (!overlong) {
      if (auto text = DecodeLine(line)) {
        kept.push_back(std::move(*text));
        if (kept.size() > views::kHistoryLimit) kept.pop_front();
      }
    }
    line.clear();
    overlong = false;
  };
  for (;;) {
    ssize_t n = ::read(*fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the loop like end of file: the lines read so far are kept.
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      if (!overlong) {
        if (line.size() + piece.size() > kHistoryMaxLineBytes) {
          overlong = true;
          line.clear();
        } else {
          // A line may span reads: with chunks "ab" and "c\n" the first leaves ab here and the
          // second completes abc.
          line.append(piece);
        }
      }
      if (nl == std::string_view::npos) break;
      finish_line();
      chunk.remove_prefix(nl + 1);
    }
  }
  // A last line without a newline still counts; an overlong one has left line empty and is
  // dropped.
  if (!line.empty()) finish_line();
  ::close(*fd);
  return views::PromptHistory({std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end())}, save);
}

std::string PromptHistoryPath(const config::HomePaths& paths) {
  std::string root = paths.CliRoot();
  if (root.empty()) return "";
  return root + "/prompt_history";
}

}  // namespace pelkaris::chat
