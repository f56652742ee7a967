#pragma once
// The approval card: what the user sees when a tool call waits for a
// decision, and the answer each key gives. Building the card is pure (the
// requests and the terminal size in, a MenuList and the pending state out);
// the chat model keeps the card, routes keys here, and delivers the answer
// with OfferApprovalAnswer.
//
// Everything drawn from a request (tool name, summary, arguments, rules) is
// outside text and passes through SanitizeForTerminal.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/events.h"
#include "tui/keys.h"
#include "tui/menu_list.h"

namespace pelkaris::views {

// Choice ids, which are also the answer words ApplyApprovalAnswer takes.
inline constexpr std::string_view kApproveOnce = "allow";
inline constexpr std::string_view kApproveAlways = "always";    // and add the simple shell rules
inline constexpr std::string_view kApproveSession = "session";  // everything, for this session
inline constexpr std::string_view kRefuse = "deny";             // then ask for an optional reason
inline constexpr std::string_view kRefuseForGood = "never";

struct ApprovalCard {
  tui::MenuList list;
  std::vector<std::string> rules;  // suggested rules, merged without repeats
  std::string summary;
  int calls = 1;
  bool batch = false;

  // The list, then the key hint.
  std::string View() const;
};

inline constexpr std::string_view kApprovalHint =
    "y once · tab/a remember · s all this session · n/esc refuse · ↑/↓ enter";

// Card width: columns - 4, at least 20; preview width: card width - 4, at
// least 20.
int ApprovalCardWidth(int columns);
int ApprovalPreviewWidth(int columns);
// 16 while the height is unknown (<= 0), else rows - 16 within 3..16.
int ApprovalPreviewLimit(int rows);

ApprovalCard BuildApprovalCard(const agent::ApprovalRequest& request, int columns, int rows);
ApprovalCard BuildBatchApprovalCard(const std::vector<agent::ApprovalRequest>& requests, int columns, int rows);

// "Yes"; the simple shell rules (when any); everything for the session;
// refuse. Three or four rows.
std::vector<tui::MenuItem> ApprovalChoices(const std::vector<std::string>& rules);

// Keys typed within this time after the card appears only refuse: a prompt
// being typed when the card opens must not approve anything by accident.
inline constexpr int64_t kApprovalArmMs = 300;

// The choice id a key picks on the card ("" for none); up/down/ctrl+n/
// ctrl+p move the card's cursor. shift+tab: session; tab: always; enter:
// the row under the cursor; esc: refuse; "1"/"y" once, "2"/"a" always,
// "3"/"s" session, "4"/"n"/"r" refuse, "!" refuse for good; a digit moves
// the cursor to its row.
std::string ApprovalKey(ApprovalCard& card, const tui::KeyMsg& key, int64_t ms_since_open);

// What an answer word does.
struct ApprovalOutcome {
  enum class Kind {
    kNone,       // unknown word, or "always" with no simple shell rule: the card stays
    kResolve,    // send decision/scope, close the card, write the note (when any)
    kAskReason,  // refusing: switch the input to typing an optional reason
  };
  Kind kind = Kind::kNone;
  std::string decision, scope;
  std::string note;                      // already rewritten for a batch
  bool note_is_system = false;           // a refusal's note is a system entry, others "ok"
  bool switch_to_yolo = false;           // "session": approval mode becomes yolo, in memory only
  std::vector<std::string> added_rules;  // "always": the rules that now cover later calls
};
ApprovalOutcome ApplyApprovalAnswer(const ApprovalCard& card, std::string_view word);

// The note written after a refusal (with or without a reason).
std::string RefusalNote(bool with_reason);
// Placeholder of the input while a refusal reason is typed.
inline constexpr std::string_view kRefusalReasonPlaceholder = "Why not? (enter to send, esc to skip)";

// Hands the answer to the waiting call without waiting: the channel is
// taken (so a card is answered once), and an answer it cannot take at that
// moment is dropped. False when nothing was delivered.
bool OfferApprovalAnswer(std::shared_ptr<agent::ApprovalReplyChannel>& reply, std::string_view decision,
                         std::string_view scope);

}  // namespace pelkaris::views
