/*
 * Edits the prompt by wrapping a text area and adding paste labels, a height that follows the text
 * and history browsing. Long pastes are held in pastes_ while the text shows their labels;
 * Expanded joins the two again, and emptying the box through SetValue drops them. Each change of
 * text or width must end in Refit, or the height no longer fits the rows.
 */
#include "tui/input_box.h"

#include <algorithm>

#include "base/strings.h"
#include "tui/style.h"

namespace pelkaris::tui {
namespace {

const char* const kPlaceholder = "Ask anything · ctrl+j for a new line · ↑ for history";

}  // namespace

std::string PasteLabel(size_t number, int lines) {
  return "⟦paste " + std::to_string(number) + " · " + std::to_string(lines) + " lines⟧";
}

InputBox::InputBox(InputHistory* history) : history_(history) {
  area_.SetPlaceholder(kPlaceholder);
  area_.SetCharLimit(0);
  // The arrow marks the first row of the first line. Wrapped rows and later lines get two blanks,
  // the same width, so the text stays aligned.
  area_.SetPrompt([](int line, bool first_row) -> std::string {
    static const Style prompt = Style().Fg(Color::Hex("#3d8f3b"));
    return line == 0 && first_row ? prompt.Render("→ ") : std::string("  ");
  });
  Refit();
}

bool InputBox::Update(const KeyMsg& key) {
  bool used = true;
  if (key.paste) {
    // Line breaks plus one: seven breaks make eight lines, which is enough to collapse the paste.
    const int lines = static_cast<int>(std::count(key.text.begin(), key.text.end(), '\n')) + 1;
    if (lines < kPasteCollapseLines && key.text.size() < kPasteCollapseBytes) {
      area_.Update(key);
    } else {
      std::string label = PasteLabel(pastes_.size() + 1, lines);
      area_.InsertText(label);
      pastes_.push_back({std::move(label), key.text});
    }
  } else {
    used = area_.Update(key);
  }
  Refit();
  return used;
}

void InputBox::SetValue(std::string_view text) {
  area_.SetValue(text);
  // Replacing the text with other, non-empty text keeps the pastes, so labels in it can still be
  // expanded.
  if (text.empty()) pastes_.clear();
  Refit();
}

void InputBox::SetWidth(int columns) {
  width_ = std::max(1, columns);
  area_.SetWidth(width_);
  Refit();
}

void InputBox::Refit() {
  int wanted = 0;
  if (width_ <= 0) {
    wanted = area_.LineCount();
  } else {
    // The area's own wrap, so the rows counted are the rows drawn.
    wanted = area_.TotalRows();
  }
  // An empty box still takes one row; a text of twelve rows gets eight.
  height_ = std::clamp(wanted, 1, kInputMaxRows);
  area_.SetMaxHeight(height_);
}

bool InputBox::ContinueLine() {
  std::string text = area_.Value();
  if (text.empty() || text.back() != '\\') return false;
  text.pop_back();
  text += '\n';
  area_.SetValue(text);  // cursor at the end: the start of the new line
  Refit();
  return true;
}

// Works on a copy and leaves the box as it is. A label not found is skipped.
std::string InputBox::Expanded() const {
  std::string text = area_.Value();
  for (const auto& p : pastes_) {
    size_t at = text.find(p.label);
    if (at != std::string::npos) text.replace(at, p.label.size(), p.content);
  }
  return text;
}

std::string InputBox::Submit() {
  // Must come before SetValue(""), which forgets the pastes.
  std::string out = Expanded();
  // The history keeps what was sent: a paste's label alone would come back
  // without the paste, which is gone with the box's pastes.
  if (history_) history_->Add(out);
  SetValue("");
  return out;
}

void InputBox::ShowHistoryText(const std::string& text) {
  area_.SetValue(text);  // the pastes stay: a label typed again may still be theirs
  Refit();
}

// With three entries and position 3, the text is parked as the draft and entry 2 is shown. The
// draft is saved just on that first step, so later steps do not overwrite it. It keeps its labels
// unexpanded.
bool InputBox::HistoryPrev() {
  if (!history_ || area_.Line() != 0) return false;
  const size_t n = history_->Count();
  const size_t pos = std::min(history_->Position(), n);
  if (n == 0 || pos == 0) return false;
  if (pos == n) history_->SetDraft(area_.Value());
  history_->SetPosition(pos - 1);
  ShowHistoryText(history_->Entry(pos - 1));
  return true;
}

// Stepping past the newest entry brings the draft back and leaves the position at Count().
bool InputBox::HistoryNext() {
  if (!history_) return false;
  const size_t n = history_->Count();
  const size_t pos = history_->Position();
  if (pos >= n || area_.Line() != area_.LineCount() - 1) return false;
  history_->SetPosition(pos + 1);
  ShowHistoryText(pos + 1 == n ? history_->Draft() : history_->Entry(pos + 1));
  return true;
}

bool InputBox::BrowsingHistory() const { return history_ && history_->Position() < history_->Count(); }

std::vector<std::string> InputBox::SearchHistory(std::string_view query, int limit) const {
  if (!history_) return {};
  return history_->Search(query, limit);
}

std::string InputBox::View() const { return area_.View(); }

}  // namespace pelkaris::tui
