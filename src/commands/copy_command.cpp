/*
 * Collects the session's non-empty assistant replies, picks one counting back from the end, and
 * passes it to the supplied writer. The count is checked before the session is read, and the
 * writer is needed only once a reply is found.
 */
#include "commands/copy_command.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/strings.h"
#include "base/utf8.h"
#include "conversation/message.h"

namespace pelkaris::commands {

namespace {

// A signed decimal integer in 64 bits with an optional "+" or "-" sign;
// nothing else may follow ("1.5" and "2x" do not parse).
std::optional<int64_t> ParseCount(std::string_view word) {
  if (word.starts_with('+')) {
    word.remove_prefix(1);
    // from_chars reads "-" itself but not "+", which is why the plus is removed by hand; without
    // this check "+-3" would parse as -3.
    if (word.starts_with('-') || word.starts_with('+')) return std::nullopt;
  }
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), n);
  // A number too large for 64 bits sets ec and is refused like any other malformed word.
  if (word.empty() || ec != std::errc() || ptr != word.data() + word.size()) return std::nullopt;
  return n;
}

}  // namespace

CommandResult RunCopyCommand(CommandContext* ctx, const std::vector<std::string>& args,
                             const ClipboardWriter& write) {
  int64_t n = 1;
  if (!args.empty()) {
    auto parsed = ParseCount(args[0]);
    if (!parsed || *parsed < 1) return Err("Usage: /copy [N], where N = 1 is the latest reply, 2 the one before");
    n = *parsed;
  }

  std::vector<std::string> replies;
  if (ctx && ctx->session) {
    for (const auto& m : ctx->session->UIMessages()) {
      if (m.Role != conversation::roles::kAssistant) continue;
      // Replies holding only white space are not counted, so N refers to replies with text.
      std::string_view text = base::TrimSpace(m.Content);
      if (!text.empty()) replies.emplace_back(text);
    }
  }
  // With three replies, N = 1 picks index 2 and N = 3 index 0; N = 4 stops here, before the
  // subtraction could wrap around.
  if (static_cast<uint64_t>(n) > replies.size()) return Err("There is no such reply to copy.");
  const std::string& text = replies[replies.size() - static_cast<size_t>(n)];

  if (!write) return Err("Copy failed: no clipboard writer in this session.");
  if (auto st = write(text); !st) return Err("Copy failed: " + st.error().message());
  std::string label = n == 1 ? std::string("the latest reply") : fmt::format("reply {} from the end", n);
  return Ok(fmt::format("Copied {} ({} characters) to the clipboard.", label, base::utf8::RuneCount(text)));
}

}  // namespace pelkaris::commands
