/*
 * Turns tool calls that wait for approval into a card, keys into answer words, and words into
 * outcomes. A builder describes the calls and sets the card's rules before FillCard makes the
 * list, because the rows offered depend on those rules. ApprovalKey returns an empty string while
 * nothing is decided; ApplyApprovalAnswer then maps a word to a decision, scope and note without
 * changing the card. OfferApprovalAnswer sends a decision and uses up the reply channel.
 */
#include "views/approval_card.h"

#include <algorithm>

#include "base/json.h"
#include "base/strings.h"
#include "permissions/command_analysis.h"
#include "permissions/describe.h"
#include "permissions/rules.h"
#include "tui/text.h"
#include "tui/theme.h"
#include "views/command_list.h"
#include "views/diff.h"

namespace pelkaris::views {
namespace {

constexpr int kBatchDetailBytes = 72;

// What the card says about one call: a title, a line or block about it,
// and the change it would make (patch text, or the content of a new file).
struct CallView {
  std::string title;
  std::string detail;
  std::string patch;
  std::string content;
};

// Text from the call goes through SanitizeForTerminal here, before it is stored for display. patch
// is filled only for the patch tool and content only for the write tool.
CallView Describe(std::string_view tool, std::string_view args_json) {
  CallView v;
  const base::Json args = permissions::DecodeArgsObject(args_json);
  std::string described = tui::SanitizeForTerminal(permissions::DescribeToolCall(tool, args_json));
  if (tool == permissions::kShellTool) {
    v.title = "Allow this command?";
    v.detail = described;
  } else if (tool == permissions::kApplyPatchTool) {
    v.title = "Allow this change?";
    v.detail = described;
    v.patch = tui::SanitizeForTerminal(base::GetString(args, "patch"));
  } else if (tool == permissions::kWriteFileTool) {
    v.title = "Allow writing this file?";
    v.detail = tui::SanitizeForTerminal(base::GetString(args, "path"));
    v.content = tui::SanitizeForTerminal(base::GetString(args, "content"));
  } else {
    // A tool without its own wording is titled by its name: "read_file" gives "Allow read file?".
    // Flattening keeps a name with newlines on one title row.
    v.title = "Allow " + tui::FlattenNewlines(tui::SanitizeForTerminal(base::ReplaceAll(tool, "_", " ")), 60) + "?";
    v.detail = described;
  }
  return v;
}

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

std::vector<std::string> RulesOf(const agent::ApprovalRequest& r) {
  std::vector<std::string> rules = r.RuleKeys;
  if (rules.empty() && !r.SuggestedRule.empty()) rules.push_back(r.SuggestedRule);
  return rules;
}

// The row that offers to remember and the answer that does so both filter through here, so the
// rules offered are the rules handed back.
std::vector<std::string> SimpleShellRules(const std::vector<std::string>& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules)
    if (permissions::IsSimpleShellRule(r)) out.push_back(r);
  return out;
}

void FillCard(ApprovalCard& card, std::string title, std::vector<std::string> preview, int columns) {
  card.list = tui::MenuList{};
  card.list.title = tui::FlattenNewlines(title, 0);
  card.list.items = ApprovalChoices(card.rules);
  card.list.width = ApprovalCardWidth(columns);
  card.list.preview = base::Join(preview, "\n");
  card.list.show_rule = false;
  card.list.rich_rows = true;
  // The card says its own keys: the list's general approval hint gives tab
  // another meaning.
  card.list.hide_footer = true;
}

}  // namespace

std::string ApprovalCard::View() const {
  return list.View() + "\n\n" + tui::Styles().dim.Render(std::string(kApprovalHint));
}

int ApprovalCardWidth(int columns) { return std::max(20, columns - 4); }
// 80 columns give a card of 76 and a preview of 72; from 28 columns down the preview stays at 20.
int ApprovalPreviewWidth(int columns) { return std::max(20, ApprovalCardWidth(columns) - 4); }
// 24 rows give 8, 18 rows give 3 and 40 rows give 16; a height of 0 or less also gives 16.
int ApprovalPreviewLimit(int rows) { return rows <= 0 ? 16 : std::clamp(rows - 16, 3, 16); }

// Each id is a word that ApprovalKey returns and matches rows against, so both have to use the
// same constants. Without a simple shell rule the "always" row is left out and three remain.
std::vector<tui::MenuItem> ApprovalChoices(const std::vector<std::string>& rules) {
  std::vector<tui::MenuItem> items;
  items.push_back({"Yes", "Run it this once", std::string(kApproveOnce), "", ""});
  std::vector<std::string> simple = SimpleShellRules(rules);
  if (!simple.empty()) {
    // The rules in words, without the list's own label and key hint.
    std::vector<std::string> parts;
    for (const auto& r : simple) parts.push_back(permissions::DescribeRule(r));
    std::string label = tui::SanitizeForTerminal(base::Join(parts, ", "));
    items.push_back({"Yes, and allow " + label, "Remember this and run such commands without asking",
                     std::string(kApproveAlways), "", ""});
  }
  items.push_back({"Yes, allow everything", "No more questions for the rest of this session",
                   std::string(kApproveSession), "", ""});
  items.push_back({"No", "Refuse, and optionally tell the agent why", std::string(kRefuse), "", ""});
  return items;
}

ApprovalCard BuildApprovalCard(const agent::ApprovalRequest& request, int columns, int rows) {
  ApprovalCard card;
  card.rules = RulesOf(request);
  card.summary = tui::SanitizeForTerminal(request.Summary.empty() ? request.SuggestedRule : request.Summary);
  const CallView v = Describe(request.Name, request.Arguments);
  const int width = ApprovalPreviewWidth(columns);
  const int limit = ApprovalPreviewLimit(rows);

  std::vector<std::string> preview;
  if (request.Name == permissions::kShellTool) {
    const std::string& text = !Blank(card.summary) ? card.summary : v.detail;
    if (!Blank(text)) preview = IndentedAccentLines(text, width);
  } else if (!v.patch.empty()) {
    preview = base::Split(RenderPatchPreview(v.patch, width, limit), "\n");
  } else if (request.Name == permissions::kWriteFileTool) {
    // Chosen by tool name and not by content, so writing an empty file still gets a file preview.
    // A patch call without patch text falls to the last branch and shows its description.
    preview = base::Split(RenderNewFilePreview(v.detail, v.content, width, limit), "\n");
  } else {
    const std::string& text = !Blank(v.detail) ? v.detail : card.summary;
    if (!Blank(text)) preview = IndentedAccentLines(text, width);
  }
  FillCard(card, v.title, std::move(preview), columns);
  return card;
}

ApprovalCard BuildBatchApprovalCard(const std::vector<agent::ApprovalRequest>& requests, int columns, int rows) {
  (void)rows;
  ApprovalCard card;
  card.batch = true;
  card.calls = static_cast<int>(requests.size());
  std::string numbered;
  for (size_t i = 0; i < requests.size(); ++i) {
    const auto& r = requests[i];
    CallView v = Describe(r.Name, r.Arguments);
    std::string title = v.title;
    if (title.ends_with('?')) title.pop_back();
    std::string detail = Blank(v.detail) ? tui::SanitizeForTerminal(r.Summary) : v.detail;
    // Keeps each call on one line of the numbered text, which is split on newlines below; a
    // newline left in the detail would look like another entry.
    detail = tui::FlattenNewlines(detail, kBatchDetailBytes);
    numbered += std::to_string(i + 1) + ". " + title + (detail.empty() ? "" : ": " + detail) + "\n";
    // Gathers the rules of the whole batch without duplicates, in the order first seen, so one
    // answer can cover them.
    for (const auto& rule : RulesOf(r))
      if (std::find(card.rules.begin(), card.rules.end(), rule) == card.rules.end()) card.rules.push_back(rule);
  }
  while (numbered.ends_with('\n')) numbered.pop_back();
  std::vector<std::string> preview;
  for (const auto& line : base::Split(numbered, "\n"))
    for (const auto& piece : tui::WrapToWidth(line, ApprovalPreviewWidth(columns)))
      preview.push_back(tui::Styles().text.Render(piece));
  FillCard(card, "Allow these " + std::to_string(card.calls) + " tool calls?", std::move(preview), columns);
  return card;
}

std::string ApprovalKey(ApprovalCard& card, const tui::KeyMsg& key, int64_t ms_since_open) {
  const std::string name = key.Name();
  if (name == "down" || name == "ctrl+n") {
    card.list.Move(1);
    return "";
  }
  if (name == "up" || name == "ctrl+p") {
    card.list.Move(-1);
    return "";
  }
  if (name == "esc") return std::string(kRefuse);
  // Tested only at the end, so moving the cursor and refusing work at once, even by enter on the
  // "No" row.
  const bool armed = ms_since_open >= kApprovalArmMs;
  std::string picked;
  if (name == "shift+tab")
    picked = kApproveSession;
  else if (name == "tab")
    picked = kApproveAlways;
  else if (name == "enter") {
    auto [item, ok] = card.list.Selected();
    if (ok) picked = item.id;
  } else if (key.key == tui::Key::kRune && !key.ctrl && !key.alt && !key.paste) {
    // Digits name fixed answers, not row positions: without the "always" row, "3" still means the
    // session. Pasted text does not get here, so a pasted "y" is no answer.
    const std::string t = base::ToLower(key.text);
    if (t == "1" || t == "y")
      picked = kApproveOnce;
    else if (t == "2" || t == "a")
      picked = kApproveAlways;
    else if (t == "3" || t == "s")
      picked = kApproveSession;
    else if (t == "4" || t == "n" || t == "r")
      picked = kRefuse;
    else if (t == "!")
      picked = kRefuseForGood;
    // The cursor follows the key even when the arming delay then holds the answer back. Refusing
    // for good has no row, so it leaves the cursor where it was.
    if (!picked.empty())
      for (size_t i = 0; i < card.list.items.size(); ++i)
        if (card.list.items[i].id == picked) card.list.cursor = static_cast<int>(i);
  }
  // Refusing is always safe; approving waits until the card has been seen.
  if (!armed && picked != kRefuse && picked != kRefuseForGood) return "";
  return picked;
}

ApprovalOutcome ApplyApprovalAnswer(const ApprovalCard& card, std::string_view word) {
  ApprovalOutcome out;
  if (word == kApproveOnce) {
    // These lists fill ApprovalOutcome by position, so a change to the order of its fields has to
    // be carried into each of them.
    out = {ApprovalOutcome::Kind::kResolve,
           std::string(agent::kAllow),
           std::string(agent::kScopeOnce),
           "",
           false,
           false,
           {}};
  } else if (word == kApproveAlways) {
    std::vector<std::string> simple = SimpleShellRules(card.rules);
    // Tab and "2" give this word even on a card without the "always" row; with no rule to
    // remember, the untouched outcome goes back.
    if (simple.empty()) return out;
    out = {ApprovalOutcome::Kind::kResolve,
           std::string(agent::kAllow),
           std::string(agent::kScopeAlways),
           "Allowed from now on: " + tui::SanitizeForTerminal(base::Join(simple, ", ")) + ".",
           false,
           false,
           simple};
  } else if (word == kApproveSession) {
    out = {ApprovalOutcome::Kind::kResolve,
           std::string(agent::kAllow),
           std::string(agent::kScopeSession),
           "Allowing every tool call for the rest of this session.",
           false,
           true,
           {}};
  } else if (word == kRefuse) {
    // No decision is set here: the kind alone tells the caller to ask for a reason first.
    out.kind = ApprovalOutcome::Kind::kAskReason;
    return out;
  } else if (word == kRefuseForGood) {
    out = {ApprovalOutcome::Kind::kResolve,
           std::string(agent::kDeny),
           std::string(agent::kScopeAlways),
           "Refused, and such calls will be refused from now on.",
           true,
           false,
           {}};
  } else {
    return out;
  }
  // The full stop is taken off and put back so it is not doubled. Allowing once has an empty note
  // and stays without one for a batch too.
  if (card.batch && card.calls > 1 && !out.note.empty()) {
    std::string note = out.note;
    if (note.ends_with('.')) note.pop_back();
    out.note = "For all " + std::to_string(card.calls) + " calls: " + note + ".";
  }
  return out;
}

std::string RefusalNote(bool with_reason) {
  return with_reason ? "Refused; your reason is queued for the agent." : "Refused.";
}

bool OfferApprovalAnswer(std::shared_ptr<agent::ApprovalReplyChannel>& reply, std::string_view decision,
                         std::string_view scope) {
  // Empties the caller's pointer before sending, so one pointer gives at most one attempt: a
  // second call finds null and returns false, even if the first TrySend failed.
  std::shared_ptr<agent::ApprovalReplyChannel> taken = std::move(reply);
  reply.reset();
  if (!taken) return false;
  return taken->TrySend({agent::ApprovalAnswer{std::string(decision), std::string(scope)}});
}

}  // namespace pelkaris::views
