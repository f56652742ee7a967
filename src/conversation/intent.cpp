/*
 * Sorts short user texts by matching fixed word lists, without a model. IsApprovalReply tells
 * whether a reply gives the go-ahead, and ClassifyPromptIntent whether a prompt asks for work
 * rather than an explanation. Both compare trimmed, lower-case text, so the list entries must be
 * lower case too.
 */
#include "conversation/intent.h"

#include <array>
#include <string>

#include "base/strings.h"

namespace pelkaris::conversation {

namespace {

constexpr std::array<std::string_view, 13> kExactApprovals = {
    "go", "yes", "y", "ok", "okay", "execute", "approve", "lgtm", "ship", "ship it", "do it", "proceed", "sure"};

constexpr std::array<std::string_view, 11> kApprovalPhrases = {
    "go ahead", "yes please", "sounds good", "looks good", "let's go", "lets go",
    "approved", "go for it", "make it so", "ship it",   "do it"};

constexpr std::array<std::string_view, 4> kApprovalFirstWords = {"execute", "implement", "approve", "proceed"};

constexpr std::array<std::string_view, 13> kQuestionMarkers = {
    "what is",  "how does", "how to ",   "explain",  "what's ",  "whats ",  "why does",
    "why is",   "what does", "where is", "can you explain", "how do i", "what are"};

// The space in "add " keeps "address" from matching. Each entry here is also in kActionKeywords.
constexpr std::array<std::string_view, 8> kActionWords = {"fix",     "implement", "build",  "create",
                                                          "enhance", "refactor",  "polish", "add "};

// A declared size larger than the list would leave empty entries, and an empty needle is found in
// every text.
constexpr std::array<std::string_view, 40> kActionKeywords = {
    "enhance", "improve", "polish",  "fix",     "implement", "create",  "build",   "add ",    "update",  "refactor",
    "rewrite", "migrate", "remove",  "delete",  "make ",     "ship",    "change",  "finish",  "wire",    "rename",
    "replace", "restyle", "redesign", "cleanup", "analyze",  "analyse", "review",  "correct", "align",   "match",
    "run it",  "run the", "deploy",  "setup",   "set up",    "install", "convert", "generate", "do it",  "write "};

std::string Normalise(std::string_view text) { return base::ToLower(base::TrimSpace(text)); }

}  // namespace

bool ContainsAny(std::string_view text, std::span<const std::string_view> needles) {
  for (auto n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

bool IsApprovalReply(std::string_view text) {
  std::string s = Normalise(text);
  if (s.empty()) return false;
  for (auto r : kExactApprovals) {
    if (s == r) return true;
  }
  for (auto p : kApprovalPhrases) {
    if (s == p) return true;
    // The character after the phrase must end the word: "go ahead, run it" passes, "go aheads"
    // does not. The size test keeps the index in range.
    if (s.size() > p.size() && s.compare(0, p.size(), p) == 0) {
      char next = s[p.size()];
      if (next == ' ' || next == '.' || next == ',') return true;
    }
  }
  auto words = base::Fields(s);
  // "implement the parser" passes with three words; "implement the new parser" has four and counts
  // as a prompt of its own, not an approval.
  if (words.size() > 3 || words.empty()) return false;
  for (auto w : kApprovalFirstWords) {
    if (words[0] == w) return true;
  }
  return false;
}

bool ClassifyPromptIntent(std::string_view text) {
  std::string s = Normalise(text);
  if (s.empty()) return false;
  for (auto q : kQuestionMarkers) {
    // A question marker decides only when no action word is present: "explain the update" is false
    // although "update" is a keyword, while "how do i fix this" goes on and is true.
    if (s.find(q) != std::string::npos && !ContainsAny(s, kActionWords)) return false;
  }
  return ContainsAny(s, kActionKeywords);
}

}  // namespace pelkaris::conversation
