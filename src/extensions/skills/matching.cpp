// Scoring skills against a task by word overlap, and the stricter choice of
// the skills loaded before a turn without being asked.
#include <re2/re2.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>

#include "base/strings.h"
#include "extensions/skills/catalog.h"

namespace pelkaris::extensions::skills {

namespace {

using WordSet = std::set<std::string, std::less<>>;

const WordSet kStopWords = {"a",     "an",    "the",  "and",   "or",     "to",   "of",    "in",    "on",   "for",
                            "with",  "when",  "use",  "using", "used",   "this", "that",  "it",    "is",   "are",
                            "be",    "as",    "by",   "from",  "into",   "about", "how",  "do",    "does", "can",
                            "want",  "needs", "need", "please", "help",  "me",   "my",    "your",  "you",  "i",
                            "we",    "should", "would", "could", "just", "also", "any",   "all",   "via",  "only",
                            "not",   "if",    "then", "than",  "so",     "at",   "up",    "out",   "new",  "make"};
const WordSet kGenericSkillWords = {"skill", "skills", "create", "update", "review", "shell",
                                    "plan",  "loop",   "cursor", "agent",  "chat"};
const WordSet kGenericTaskWords = {
    "read",   "write",   "edit",   "create", "update", "change",  "make",   "add",     "run",    "open",   "show",
    "tell",   "find",    "look",   "check",  "help",   "need",    "want",   "wants",   "please", "file",   "files",
    "tool",   "tools",   "task",   "user",   "users",  "then",    "before", "after",   "first",  "any",    "time",
    "work",   "word",    "words",  "text",   "line",   "lines",   "name",   "thing",   "code",   "project", "folder",
    "data",   "content", "output", "input",  "result", "results", "answer", "secret",  "new",    "all",    "every",
    "skill",  "fix",     "bug",    "test",   "tests",  "error",   "issue",  "problem", "use",    "get",    "set"};
const std::vector<std::string> kTriggerMarkers = {"use when ", "use this when ", "when the user "};
const std::vector<std::string> kCreationVerbs = {"new ",     "add a ",    "add an ",   "add ",      "make a ",
                                                 "make an ",  "create a ", "create an ", "create ",   "write a ",
                                                 "write an ", "build a ",  "set up a ", "define a "};
const std::vector<std::string> kPlanningPhrases = {"plan mode", "make a plan", "write a plan",
                                                   "plan first", "plan it out", "planning"};
const WordSet kExplicitOnly = {"grill", "babysit", "split-to-prs"};
constexpr std::string_view kSkillCreatorName = "skill-creator";
constexpr int kMinScore = 6;
constexpr int kSuggestScore = 17;
constexpr size_t kMaxSuggestions = 2;

bool Has(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// A long task text searched for many short needles (every skill's name,
// parts and trigger clauses): the positions of each two-byte pair are
// indexed once (pairs folded into 4,096 buckets), and a search tries only
// where the needle's rarest bucket occurs, instead of at every occurrence
// of its first letter.
class SearchText {
 public:
  explicit SearchText(std::string text) : text_(std::move(text)) {
    if (text_.size() < kIndexFrom) return;
    heads_.assign(kPairs + 1, 0);
    for (size_t i = 0; i + 1 < text_.size(); ++i) ++heads_[PairAt(text_, i) + 1];
    for (size_t k = 0; k < kPairs; ++k) heads_[k + 1] += heads_[k];
    positions_.resize(text_.size() - 1);
    std::vector<uint32_t> fill(heads_.begin(), heads_.end() - 1);
    for (size_t i = 0; i + 1 < text_.size(); ++i) positions_[fill[PairAt(text_, i)]++] = static_cast<uint32_t>(i);
  }
  const std::string& str() const { return text_; }

  bool Has(std::string_view needle) const {
    if (heads_.empty() || needle.size() < 2) return skills::Has(text_, needle);
    if (needle.size() > text_.size()) return false;
    size_t best = 0;
    uint32_t fewest = UINT32_MAX;
    for (size_t j = 0; j + 1 < needle.size(); ++j) {
      size_t k = PairAt(needle, j);
      uint32_t n = heads_[k + 1] - heads_[k];
      if (n < fewest) fewest = n, best = j;
      if (n == 0) return false;
    }
    size_t k = PairAt(needle, best);
    for (uint32_t i = heads_[k]; i < heads_[k + 1]; ++i) {
      size_t at = positions_[i];
      if (at < best || at - best + needle.size() > text_.size()) continue;
      if (std::string_view(text_).substr(at - best, needle.size()) == needle) return true;
    }
    return false;
  }

 private:
  static constexpr size_t kIndexFrom = 1024;
  static constexpr size_t kPairs = 1u << 12;
  static size_t PairAt(std::string_view s, size_t i) {
    size_t a = static_cast<unsigned char>(s[i]), b = static_cast<unsigned char>(s[i + 1]);
    return ((a << 5) ^ b ^ (a >> 7) << 11) & (kPairs - 1);
  }
  std::string text_;
  std::vector<uint32_t> heads_;  // start of each pair's positions, and the end
  std::vector<uint32_t> positions_;
};

bool Has(const SearchText& hay, std::string_view needle) { return hay.Has(needle); }

std::vector<std::string> Tokens(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    std::string w(base::TrimSpace(cur));
    if (w.size() >= 3 && !kStopWords.count(w)) out.push_back(std::move(w));
    cur.clear();
  };
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    // ASCII, most of any prompt, without the table look-ups.
    if (*p < 0x80) {
      char c = static_cast<char>(*p);
      ++p;
      --left;
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        cur += c;
      } else if (c >= 'A' && c <= 'Z') {
        cur += static_cast<char>(c - 'A' + 'a');
      } else {
        flush();
      }
      continue;
    }
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      flush();
      ++p;
      --left;
      continue;
    }
    p += n;
    left -= n;
    auto cat = utf8proc_category(cp);
    bool letter = cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT ||
                  cat == UTF8PROC_CATEGORY_LM || cat == UTF8PROC_CATEGORY_LO || cat == UTF8PROC_CATEGORY_ND;
    if (!letter) {
      flush();
      continue;
    }
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t len = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    cur.append(reinterpret_cast<char*>(buf), static_cast<size_t>(len));
  }
  flush();
  return out;
}

std::vector<std::string> NameParts(std::string_view name) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : name) {
    if (c == '-' || c == '_' || c == '/' || std::isspace(static_cast<unsigned char>(c))) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string Stem(const std::string& w) {
  if (w.size() > 4 && w.back() == 's' && !w.ends_with("ss")) return w.substr(0, w.size() - 1);
  return w;
}

std::vector<std::string> Pairs(const std::vector<std::string>& t) {
  std::vector<std::string> out;
  for (size_t i = 0; i + 1 < t.size(); ++i) out.push_back(t[i] + " " + t[i + 1]);
  return out;
}

std::set<std::string> StemmedPairs(const std::vector<std::string>& t) {
  std::set<std::string> out;
  for (size_t i = 0; i + 1 < t.size(); ++i) {
    if (kGenericTaskWords.count(t[i]) && kGenericTaskWords.count(t[i + 1])) continue;
    out.insert(Stem(t[i]) + " " + Stem(t[i + 1]));
  }
  return out;
}

std::vector<std::string> TriggerClauses(std::string_view desc) {
  std::vector<std::string> out;
  for (const auto& marker : kTriggerMarkers) {
    size_t pos = 0;
    while ((pos = desc.find(marker, pos)) != std::string_view::npos) {
      size_t start = pos + marker.size();
      size_t end = desc.find_first_of(".;!?", start);
      std::string clause(base::TrimSpace(desc.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start)));
      if (!clause.empty()) out.push_back(std::move(clause));
      if (end == std::string_view::npos) break;
      pos = end;
    }
  }
  return out;
}

bool CreationIntent(const SearchText& task, std::string_view raw_noun) {
  std::string noun = base::ToLower(base::TrimSpace(raw_noun));
  if (noun.empty()) return false;
  if (Has(task, "create-" + noun) || Has(task, "create_" + noun)) return true;
  for (const auto& verb : kCreationVerbs)
    if (Has(task, verb + noun)) return true;
  static const std::vector<std::pair<std::string, std::vector<std::string>>> kNounPhrases = {
      {"skill", {"skill.md", "skill file", "skill folder"}},
      {"hook", {"hook that", "hook to", "hook for"}},
      {"subagent", {"agent file", "agent definition", "subagent file"}},
  };
  for (const auto& [n, phrases] : kNounPhrases) {
    if (n != noun) continue;
    for (const auto& ph : phrases)
      if (Has(task, ph)) return true;
  }
  return false;
}

bool PlanningIntent(const SearchText& task) {
  if (Has(task, "/plan")) return true;
  for (const auto& ph : kPlanningPhrases)
    if (Has(task, ph)) return true;
  return false;
}

bool InvokesExplicitly(const SearchText& task, const std::string& name) {
  if (Has(task, "/" + name)) return true;
  std::string spaced = base::ReplaceAll(name, "-", " ");
  if (spaced != name && Has(task, "/" + spaced)) return true;
  if (name.ends_with("-me") && Has(task, "/" + name.substr(0, name.size() - 3))) return true;
  return false;
}

// The task's side of the scoring, worked out once for all skills.
struct Query {
  SearchText text;  // lower case
  WordSet words;
  // Adjacent word pairs ("a b"), each with how often the task has it.
  std::map<std::string, int, std::less<>> pairs;
};

std::map<std::string, int, std::less<>> CountPairs(const std::vector<std::string>& toks) {
  std::map<std::string, int, std::less<>> out;
  for (auto& p : Pairs(toks)) ++out[std::move(p)];
  return out;
}

// The points for the task's word pairs found in a description: 6 for each
// time the task has a pair that the description contains (as text, so
// "tune slow" is also found in "fortune slowly"). Found from the blanks of
// the description, where a pair must straddle one, so a long task costs
// no more than a short one.
int PairPoints(std::string_view desc, const Query& query) {
  std::set<std::string_view> found;
  std::string pair;
  for (size_t k = desc.find(' '); k != std::string_view::npos; k = desc.find(' ', k + 1)) {
    size_t left = desc.rfind(' ', k == 0 ? 0 : k - 1);
    left = left == std::string_view::npos || k == 0 ? 0 : left + 1;
    size_t right = desc.find(' ', k + 1);
    if (right == std::string_view::npos) right = desc.size();
    for (size_t a = left; a + 3 <= k; ++a) {
      std::string_view first = desc.substr(a, k - a);
      if (!query.words.count(first)) continue;
      for (size_t b = k + 1 + 3; b <= right; ++b) {
        std::string_view second = desc.substr(k + 1, b - k - 1);
        if (!query.words.count(second)) continue;
        pair.assign(first).append(" ").append(second);
        if (auto it = query.pairs.find(pair); it != query.pairs.end()) found.insert(it->first);
      }
    }
  }
  int points = 0;
  for (auto p : found) points += 6 * query.pairs.find(p)->second;
  return points;
}

int Score(const Skill& skill, const Query& query) {
  const SearchText& q = query.text;
  const WordSet& task_words = query.words;
  std::string name = base::ToLower(base::TrimSpace(skill.Name));
  std::string desc = base::ToLower(base::TrimSpace(skill.Description));
  if (name.empty()) return 0;
  int score = 0;
  if (Has(q, name)) score += 14;
  std::vector<std::string> parts = NameParts(name);
  size_t matched = 0;
  bool distinctive = false;
  for (const auto& part : parts) {
    if (part.size() < 3 || kStopWords.count(part)) continue;
    if (!task_words.count(part) && !Has(q, part)) continue;
    ++matched;
    if (kGenericSkillWords.count(part)) {
      score += 2;
    } else {
      score += 5;
      distinctive = true;
    }
  }
  if (parts.size() >= 2 && matched == parts.size()) score += 6;
  if (matched > 0 && !distinctive) score -= 2;
  int desc_hits = 0;
  for (const auto& tok : Tokens(desc)) {
    if (!task_words.count(tok)) continue;
    ++desc_hits;
    score += kGenericSkillWords.count(tok) ? 2 : 3;
  }
  if (desc_hits >= 3) score += 3;
  score += PairPoints(desc, query);
  for (const auto& clause : TriggerClauses(desc)) {
    if (clause.size() < 6) continue;
    if (Has(q, clause)) {
      score += 8;
      continue;
    }
    auto toks = Tokens(clause);
    size_t hits = std::count_if(toks.begin(), toks.end(), [&](const auto& t) { return task_words.count(t) > 0; });
    if (!toks.empty() && hits >= 2 && toks.size() <= 2 * hits) score += 5;
  }
  if (Has(q, "/" + name)) score += 12;

  if (name.starts_with("create-") && parts.size() >= 2 && !CreationIntent(q, parts.back())) return 0;
  if (name == kSkillCreatorName && !CreationIntent(q, "skill")) return 0;
  if (name == "plan" && !PlanningIntent(q)) return 0;
  if (kExplicitOnly.count(name) && !InvokesExplicitly(q, name)) return 0;
  return score;
}

bool StrongEvidence(const Skill& skill, const SearchText& t) {
  std::string name = base::ToLower(base::TrimSpace(skill.Name));
  std::string desc = base::ToLower(skill.Description);
  if (!name.empty() && Has(t, name)) return true;
  if (name.starts_with("create-") || name == kSkillCreatorName) return true;
  std::vector<std::string> task_tokens = Tokens(t.str());
  WordSet task_set(task_tokens.begin(), task_tokens.end());
  for (const auto& part : NameParts(name))
    if (part.size() >= 3 && !kStopWords.count(part) && !kGenericSkillWords.count(part) && task_set.count(part))
      return true;
  std::vector<std::string> desc_tokens = Tokens(desc);
  std::set<std::string> desc_stems;
  for (const auto& d : desc_tokens) desc_stems.insert(Stem(d));
  for (const auto& tok : task_tokens)
    if (tok.size() >= 4 && !kGenericTaskWords.count(tok) && desc_stems.count(Stem(tok))) return true;
  auto desc_pairs = StemmedPairs(desc_tokens);
  for (const auto& p : StemmedPairs(task_tokens))
    if (desc_pairs.count(p)) return true;
  for (const auto& clause : TriggerClauses(desc))
    if (clause.size() >= 6 && Has(t, clause)) return true;
  return false;
}

}  // namespace

std::vector<ScoredSkill> SkillCatalog::Match(std::string_view task, int limit) const {
  if (limit <= 0) limit = 2;
  std::string q = base::ToLower(base::TrimSpace(task));
  if (q.empty()) return {};
  std::vector<std::string> toks = Tokens(q);
  Query query{SearchText(std::move(q)), WordSet(toks.begin(), toks.end()), CountPairs(toks)};
  if (query.words.empty()) return {};
  std::vector<ScoredSkill> out;
  for (auto& s : List()) {
    int score = Score(s, query);
    if (score >= kMinScore) out.push_back({std::move(s), score});
  }
  std::stable_sort(out.begin(), out.end(), [](const ScoredSkill& a, const ScoredSkill& b) {
    if (a.Score != b.Score) return a.Score > b.Score;
    return a.Meta.Name < b.Meta.Name;
  });
  if (out.size() > static_cast<size_t>(limit)) out.resize(static_cast<size_t>(limit));
  return out;
}

std::vector<ScoredSkill> SkillCatalog::SuggestForTaskCtx(std::string_view task, const std::vector<std::string>& files,
                                                         const std::string& work_dir) const {
  // Pasted code is not the task's wording.
  static const RE2 kFenced("(?s)```.*?```");
  std::string cleaned(task);
  RE2::GlobalReplace(&cleaned, kFenced, " ");
  std::optional<SearchText> lower;  // most prompts never need it
  std::vector<ScoredSkill> out;
  for (auto& m : Match(cleaned, 12)) {
    if (m.Score < kSuggestScore || m.Meta.DisableModelInvocation) continue;
    if (!lower) lower.emplace(base::ToLower(cleaned));
    if (!StrongEvidence(m.Meta, *lower) || !AllowsAutoInvoke(m.Meta, files, work_dir)) continue;
    out.push_back(std::move(m));
    if (out.size() == kMaxSuggestions) break;
  }
  return out;
}

}  // namespace pelkaris::extensions::skills
