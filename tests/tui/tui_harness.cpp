// Test-only driver of the terminal UI programs, so tmux can run them as a
// user would: `tui_harness trust <folder> [<path> <detail>]...`,
// `tui_harness resume <sessions folder> <current folder>` and
// `tui_harness demo`, `tui_harness input` and
// `tui_harness prompt <history file> <workspace> [<status command>]`. Not a
// product command and never installed.
#include <cstdio>
#include <string>

#include "base/strings.h"
#include "chat/git_branch.h"
#include "chat/mention_files.h"
#include "chat/prompt_history.h"
#include "chat/status_line.h"
#include "screens/session_browser.h"
#include "screens/trust_prompt.h"
#include "screens/update_screen.h"
#include "tui/input_box.h"
#include "tui/program.h"
#include "tui/text.h"
#include "tui/theme.h"
#include "views/footer.h"
#include "views/history.h"
#include "views/mentions.h"

namespace tui = pelkaris::tui;
namespace views = pelkaris::views;
namespace screens = pelkaris::screens;
namespace chat = pelkaris::chat;

namespace {

// Lines printed above a live spinner; a paste is reported as one message.
class Demo : public tui::Model {
 public:
  // Starts the tick chain. Update returns Next() again for each TickMsg, so the spinner keeps
  // moving only while that branch re-arms it.
  tui::Cmd Init() override { return Next(); }

  tui::Cmd Update(const tui::Msg& msg) override {
    if (auto* size = std::any_cast<tui::WindowSizeMsg>(&msg)) {
      width_ = size->width;
      height_ = size->height;
      ++resizes_;
      return {};
    }
    if (std::any_cast<TickMsg>(&msg)) {
      ++ticks_;
      if (ticks_ % 5 == 0) return tui::Batch({tui::Println("printed line " + std::to_string(ticks_ / 5)), Next()});
      return Next();
    }
    if (auto* key = std::any_cast<tui::KeyMsg>(&msg)) {
      // A paste is handled before the key name is read, so pasted text neither changes last_key_
      // nor reaches the ctrl+c test.
      if (key->paste) {
        ++pastes_;
        last_paste_bytes_ = key->text.size();
        last_paste_lines_ = pelkaris::base::Split(key->text, "\n").size();
        return {};
      }
      last_key_ = key->Name();
      if (last_key_ == "ctrl+c") return tui::Quit();
    }
    return {};
  }

  std::string View() const override {
    static const char* kFrames[] = {"·", "✢", "✳", "✶", "✻", "✽"};
    const auto& st = tui::Styles();
    std::string out = st.accent.Render(kFrames[ticks_ % 6]) + " working " + std::to_string(ticks_) + "\n";
    out += st.muted.Render("size " + std::to_string(width_) + "x" + std::to_string(height_) + " resizes " +
                           std::to_string(resizes_)) +
           "\n";
    out += "pastes " + std::to_string(pastes_) + " bytes " + std::to_string(last_paste_bytes_) + " lines " +
           std::to_string(last_paste_lines_) + "\n";
    out += "key " + tui::SanitizeForTerminal(last_key_);
    return out;
  }

 private:
  // Carries no data; its type alone is what the any_cast in Update recognises.
  struct TickMsg {};
  static tui::Cmd Next() {
    return tui::Tick(std::chrono::milliseconds(100), [](tui::TimePoint) -> tui::Msg { return TickMsg{}; });
  }
  int ticks_ = 0, width_ = 0, height_ = 0, resizes_ = 0, pastes_ = 0;
  size_t last_paste_bytes_ = 0, last_paste_lines_ = 0;
  std::string last_key_;
};

// The chat's prompt box alone: Enter continues a line ending in "\\" or
// sends the text, which is printed above as a summary.
class InputDemo : public tui::Model {
 public:
  tui::Cmd Update(const tui::Msg& msg) override {
    if (auto* size = std::any_cast<tui::WindowSizeMsg>(&msg)) {
      box_.SetWidth(size->width);
      return {};
    }
    auto* key = std::any_cast<tui::KeyMsg>(&msg);
    if (!key) return {};
    if (key->Name() == "ctrl+c") return tui::Quit();
    // The paste check keeps a pasted message from being taken as a press of Enter; it goes on to
    // box_.Update instead.
    if (key->Name() == "enter" && !key->paste) {
      // This has to run before Submit: true means the line was continued, so nothing is sent and
      // the text stays in the box.
      if (box_.ContinueLine()) return {};
      std::string sent = box_.Submit();
      // Lines and bytes are counted on the text as submitted. Just the copy shown is sanitized and
      // flattened, so the counts can differ from what the printed line seems to hold.
      return tui::Println("sent " + std::to_string(pelkaris::base::Split(sent, "\n").size()) + " lines " +
                          std::to_string(sent.size()) + " bytes: " +
                          tui::FlattenNewlines(tui::SanitizeForTerminal(sent), 40));
    }
    box_.Update(*key);
    return {};
  }
  // Prints the box's cursor position, height and paste count under it, so a screen capture shows
  // state that the text alone would not reveal.
  std::string View() const override {
    return box_.View() + "\nline " + std::to_string(box_.Line()) + " col " + std::to_string(box_.Column()) +
           " rows " + std::to_string(box_.Height()) + " pastes " + std::to_string(box_.Pastes().size());
  }

 private:
  tui::InputBox box_;
};

// The prompt box with what surrounds it: history (Up/Down, ctrl+r), the
// @-mention list over a workspace, and the footer with the branch and the
// user's status-line command, wired as the chat wires them.
class PromptDemo : public tui::Model {
 public:
  // box_ gets the address of history_, so history_ must stay declared before box_: members are
  // built in declaration order. The box would also point at the wrong history if this object were
  // copied or moved.
  PromptDemo(std::string history_path, std::string root, std::string status_command)
      : history_(chat::LoadPromptHistory(std::move(history_path))), box_(&history_), root_(std::move(root)) {
    footer_.footer.Command = std::move(status_command);
    // Reads the member root_ and not the parameter root, which has already been moved from.
    footer_.folder = root_;
    footer_.model = "test-model";
  }

  tui::Cmd Init() override {
    std::vector<tui::Cmd> cmds;
    // A command of blanks counts as none: no tick is sent, and the status line never runs.
    if (!pelkaris::base::TrimSpace(footer_.footer.Command).empty())
      cmds.push_back(tui::Cmd::Message(chat::StatusLineTick{}));
    // The lambda copies root_ and hands its result back as a message, so the work touches no
    // member and Update alone changes the footer.
    cmds.push_back(tui::Cmd([root = root_]() -> tui::Msg { return Branch{chat::GitBranch(root)}; }));
    // The index is built off the loop, as the chat builds it.
    cmds.push_back(tui::Cmd([root = root_]() -> tui::Msg {
      // The message holds exactly a shared_ptr to MentionIndex, and the any_cast in Update must
      // name that same type or the index is silently ignored. Sharing also avoids copying the
      // index with the message.
      return std::make_shared<views::MentionIndex>(chat::BuildMentionIndex(root));
    }));
    return tui::Batch(std::move(cmds));
  }

  tui::Cmd Update(const tui::Msg& msg) override {
    if (auto* size = std::any_cast<tui::WindowSizeMsg>(&msg)) {
      width_ = size->width;
      // The box is four columns narrower than the window while the footer takes it all: 80 columns
      // give 76 and 80.
      box_.SetWidth(size->width - 4);
      footer_.columns = size->width;
      return {};
    }
    if (std::any_cast<chat::StatusLineTick>(&msg)) {
      // The branch is whatever the footer holds at this moment, which is still empty if the Branch
      // message has not arrived yet.
      chat::StatusPayloadInput in;
      in.cwd = root_;
      in.branch = footer_.branch;
      in.model_name = footer_.model;
      return chat::RunStatusLineCommand(footer_.status_line, footer_.footer.Command, in,
                                         std::chrono::steady_clock::now());
    }
    if (auto* r = std::any_cast<chat::StatusLineResult>(&msg)) {
      chat::ApplyStatusLineResult(footer_.status_line, *r);
      return {};
    }
    if (auto* b = std::any_cast<Branch>(&msg)) {
      footer_.branch = b->name;
      return {};
    }
    if (auto* i = std::any_cast<std::shared_ptr<views::MentionIndex>>(&msg)) {
      index_ = *i;
      // Text typed before the index arrived was matched against a null index, so the mentions are
      // worked out again here and the list may open without another key.
      views::RefreshMentions(mentions_, index_.get(), box_.Value(), width_);
      if (mentions_.open) focus_ = Focus::kMentions;
      return {};
    }
    auto* key = std::any_cast<tui::KeyMsg>(&msg);
    if (!key) return {};
    // A paste gets an empty name, so none of the shortcuts below match it and it reaches the
    // focused part as text.
    const std::string name = key->paste ? std::string() : key->Name();
    // Tested before the focus branches, so ctrl+c quits from the search and the mention list too.
    if (name == "ctrl+c") return tui::Quit();
    if (focus_ == Focus::kSearch) {
      // The search takes every key while it has the focus; accepting or closing it gives the focus
      // back to the input.
      auto a = views::HistorySearchKey(search_, history_, box_, *key, width_);
      if (a.kind == views::HistorySearchAction::Kind::kAccept || a.kind == views::HistorySearchAction::Kind::kClose)
        focus_ = Focus::kInput;
      return {};
    }
    if (focus_ == Focus::kMentions) {
      views::MentionKey(mentions_, index_.get(), box_, *key, width_);
      if (!mentions_.open) focus_ = Focus::kInput;
      return {};
    }
    if (name == "ctrl+r") {
      search_ = views::OpenHistorySearch(history_, box_.Value(), width_);
      focus_ = Focus::kSearch;
      return {};
    }
    // When the box has no history step to make, the key falls through to box_.Update as an
    // ordinary Up; Down works alike.
    if (name == "up" && box_.HistoryPrev()) return {};
    if (name == "down" && box_.HistoryNext()) return {};
    if (name == "enter") {
      if (box_.ContinueLine()) return {};
      std::string sent = box_.Submit();
      return tui::Println("sent: " + tui::FlattenNewlines(tui::SanitizeForTerminal(sent), 60));
    }
    box_.Update(*key);
    // Must follow box_.Update, since the mentions are derived from the box's new text.
    views::RefreshMentions(mentions_, index_.get(), box_.Value(), width_);
    if (mentions_.open) focus_ = Focus::kMentions;
    return {};
  }

  std::string View() const override {
    std::string out = box_.View();
    // Menus are drawn by focus, so at most one of them shows between the box and the footer.
    if (focus_ == Focus::kSearch) out += "\n" + search_.menu.View();
    if (focus_ == Focus::kMentions) out += "\n" + mentions_.menu.View();
    std::string footer = views::RenderFooter(footer_);
    if (!footer.empty()) out += "\n" + footer;
    return out;
  }

 private:
  enum class Focus { kInput, kSearch, kMentions };
  views::PromptHistory history_;
  tui::InputBox box_;
  std::string root_;
  Focus focus_ = Focus::kInput;
  views::HistorySearch search_;
  views::MentionPopup mentions_;
  // A type of its own lets Update tell a branch name from other messages, which a bare string
  // would not.
  struct Branch {
    std::string name;
  };
  std::shared_ptr<views::MentionIndex> index_;
  views::FooterInput footer_;
  int width_ = 80;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tui_harness trust|resume|update|demo ...\n");
    return 64;
  }
  std::string mode = argv[1];
  if (mode == "trust" && argc >= 3) {
    pelkaris::permissions::FolderTrustReport report;
    report.dir = argv[2];
    // Reads path and detail pairs after the folder. With one pair argc is 5 and i = 3 adds it; a
    // last path without a detail fails i + 1 < argc and is dropped.
    for (int i = 3; i + 1 < argc; i += 2)
      report.findings.push_back({pelkaris::permissions::TrustSourceKind::kHook, argv[i], argv[i + 1]});
    // The user's answer becomes the exit code, so a script reads it from the process status.
    return static_cast<int>(screens::RunTrustPrompt(report, argv[2]));
  }
  if (mode == "resume" && argc >= 4) {
    pelkaris::conversation::SessionStore store;
    store.Dir = argv[2];
    auto r = screens::RunResumeProgram(store, argv[3]);
    if (!r) {
      std::printf("RESUME error=%s\n", r.error().message().c_str());
      return 3;
    }
    // A cancelled choice still exits with 0; the caller tells it apart by cancelled=1 in this
    // line.
    std::printf("RESUME id=%s cancelled=%d\n", r->id.c_str(), r->cancelled ? 1 : 0);
    return 0;
  }
  if (mode == "update" && argc >= 4) {
    // The fields are filled by position: argv[3] goes before argv[2], and the optional argv[4]
    // comes last.
    auto st = screens::RunUpdateProgram({"0.1.53", argv[3], argv[2], argc >= 5 ? argv[4] : ""});
    // The temporary string lives until printf returns, so its c_str() stays valid for the call.
    std::printf("UPDATE %s\n", st ? "ok" : ("error=" + st.error().message()).c_str());
    return st ? 0 : 1;
  }
  if (mode == "demo") {
    Demo demo;
    tui::ProgramOptions opts;
    opts.detect_background = true;
    auto st = tui::Program(demo, opts).Run();
    if (!st) {
      std::fprintf(stderr, "demo: %s\n", st.error().message().c_str());
      return 1;
    }
    std::printf("DEMO done\n");
    return 0;
  }
  if (mode == "input") {
    InputDemo input;
    auto st = tui::Program(input, {}).Run();
    return st ? 0 : 1;
  }
  if (mode == "prompt" && argc >= 4) {
    PromptDemo prompt(argv[2], argv[3], argc >= 5 ? argv[4] : "");
    auto st = tui::Program(prompt, {}).Run();
    return st ? 0 : 1;
  }
  // Also reached by a known mode given too few arguments, since the count is part of each mode's
  // test.
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 64;
}
