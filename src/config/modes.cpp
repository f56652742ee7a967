/*
 * Keeps two constexpr tables, one for approval modes and one for work modes, and answers each
 * lookup from them. The Parse functions trim and lowercase the text and return a mode or nothing;
 * the From variants hand that result to ModeFrom, which turns nothing into an error listing the
 * accepted words. In the other direction RowOf indexes a table by the enum's value, which holds
 * only because the static_asserts keep rows and enumerators in step.
 */
#include "config/modes.h"

#include <algorithm>
#include <fmt/format.h>

#include "base/strings.h"

namespace pelkaris::config {

namespace {

// Entries must be lowercase: ParseApprovalMode lowercases the input before it compares, so a
// capital here could never match.
constexpr std::string_view kAskWords[] = {"manual"};
constexpr std::string_view kAutoWords[] = {"smart", "accept", "accept-edits", "acceptedits"};
constexpr std::string_view kAllowlistWords[] = {"allow-list", "allowed"};
constexpr std::string_view kYoloWords[] = {"force", "bypass", "dangerous", "always"};

// Rank does not follow row order: allowlist is 3, ask 2, auto 1 and yolo 0. The last field links
// the rows into a ring, with yolo leading back to ask.
constexpr ApprovalModeRow kApprovalRows[] = {
    {ApprovalMode::kAsk, "ask", kAskWords, 2, "Ask", "ask",
     "Reads run freely; every change or command asks you first.", "ask before changes", ApprovalMode::kAuto},
    {ApprovalMode::kAuto, "auto", kAutoWords, 1, "Auto", "auto (safe actions run without asking)",
     "Safe actions run without asking; a reviewer decides the rest or asks you.", "auto-approve",
     ApprovalMode::kAllowlist},
    {ApprovalMode::kAllowlist, "allowlist", kAllowlistWords, 3, "Allowlist", "allowlist",
     "Only calls your saved rules allow run; everything else is refused without asking.", "allowlist",
     ApprovalMode::kYolo},
    {ApprovalMode::kYolo, "yolo", kYoloWords, 0, "Run everything", "run everything (no approvals)",
     "Every tool call runs without asking. Use only where nothing can be harmed.", "yolo: no approvals",
     ApprovalMode::kAsk},
};

constexpr WorkModeRow kWorkRows[] = {
    {WorkMode::kAgent, "agent", "Agent", "Works on the task: edits files and runs commands", WorkMode::kPlan},
    {WorkMode::kPlan, "plan", "Plan", "Investigates and writes a plan before changing anything", WorkMode::kAsk},
    {WorkMode::kAsk, "ask", "Ask", "Answers questions without changing anything", WorkMode::kAgent},
};

// Each row sits at its value's place, so RowOf is an index.
constexpr bool RowsInOrder() {
  for (size_t i = 0; i < std::size(kApprovalRows); ++i)
    if (static_cast<size_t>(kApprovalRows[i].mode) != i) return false;
  for (size_t i = 0; i < std::size(kWorkRows); ++i)
    if (static_cast<size_t>(kWorkRows[i].mode) != i) return false;
  return true;
}
static_assert(RowsInOrder(), "mode rows follow the enum's order");
// The order check would still pass with the last row missing, and RowOf would then read past the
// array. A mode added after kYolo needs this line changed as well.
static_assert(std::size(kApprovalRows) == static_cast<size_t>(ApprovalMode::kYolo) + 1);
static_assert(std::size(kWorkRows) == static_cast<size_t>(WorkMode::kAsk) + 1);

template <typename Rows>
std::string WordList(const Rows& rows) {
  std::string out;
  for (size_t i = 0; i < std::size(rows); ++i) {
    // With three rows the second gets a comma and the third gets " or ", giving "agent, plan or
    // ask".
    if (i > 0) out += i + 1 == std::size(rows) ? " or " : ", ";
    out += rows[i].word;
  }
  return out;
}

// The mode a word read as, or the error that names the words to use.
template <typename Mode, typename Rows>
base::Result<Mode> ModeFrom(std::optional<Mode> parsed, std::string_view text, std::string_view what,
                            std::string_view kind, const Rows& rows) {
  if (parsed) return *parsed;
  // The rejected text is shown to a person, so terminal control sequences are stripped from it
  // first. Synonyms are accepted but not listed.
  return base::Fail(fmt::format("{}: unknown {} mode \"{}\": use {}", what, kind, base::StripTerminalControls(text),
                                WordList(rows)),
                    base::codes::kInvalid);
}

}  // namespace

std::span<const ApprovalModeRow> ApprovalModes() { return kApprovalRows; }
const ApprovalModeRow& RowOf(ApprovalMode mode) { return kApprovalRows[static_cast<size_t>(mode)]; }
std::string_view WordOf(ApprovalMode mode) { return RowOf(mode).word; }

std::optional<ApprovalMode> ParseApprovalMode(std::string_view text) {
  const std::string word = base::ToLower(base::TrimSpace(text));
  for (const auto& row : kApprovalRows) {
    if (word == row.word) return row.mode;
    // " Smart " arrives here as "smart", matches no row's own word, and is found among the
    // synonyms of auto.
    if (std::find(row.synonyms.begin(), row.synonyms.end(), word) != row.synonyms.end()) return row.mode;
  }
  return std::nullopt;
}

base::Result<ApprovalMode> ApprovalModeFrom(std::string_view text, std::string_view what) {
  return ModeFrom(ParseApprovalMode(text), text, what, "approval", kApprovalRows);
}

std::span<const WorkModeRow> WorkModes() { return kWorkRows; }
const WorkModeRow& RowOf(WorkMode mode) { return kWorkRows[static_cast<size_t>(mode)]; }
std::string_view WordOf(WorkMode mode) { return RowOf(mode).word; }

std::optional<WorkMode> ParseWorkMode(std::string_view text) {
  // Work modes have no synonyms, so after trimming and lowercasing only the row's own word
  // matches.
  const std::string word = base::ToLower(base::TrimSpace(text));
  for (const auto& row : kWorkRows)
    if (word == row.word) return row.mode;
  return std::nullopt;
}

base::Result<WorkMode> WorkModeFrom(std::string_view text, std::string_view what) {
  return ModeFrom(ParseWorkMode(text), text, what, "work", kWorkRows);
}

}  // namespace pelkaris::config
