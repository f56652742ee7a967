/*
 * Builds a chat model whose wall clock moves only when a test advances it. The constructor sends
 * the window size first; Key, Send and Type then go through Update as real input would, while Add
 * writes straight into the transcript. The free functions build the key messages to pass in.
 */
#pragma once
// A chat model on a hand-moved wall clock, sized like a terminal, for
// driving Update, keys and View directly on the test's thread.
#include <chrono>
#include <memory>
#include <string>

#include "chat/model.h"
#include "chat/start.h"
#include "tui/keys.h"

namespace pelkaris::chat::testing {

struct ManualClock {
  WallTime now = WallTime{} + std::chrono::hours(24 * 365 * 50);
  void Advance(std::chrono::milliseconds d) { now += d; }
};

struct ChatFixture {
  explicit ChatFixture(ChatLaunch launch = {}, int width = 80, int height = 24)
      : clock(std::make_shared<ManualClock>()),
        model(NewChatModel(std::move(launch), [c = clock] { return c->now; })) {
    model->Update(tui::WindowSizeMsg{width, height});
  }
  ChatModel& m() { return *model; }
  tui::Cmd Key(const tui::KeyMsg& k) { return model->Update(tui::Msg(k)); }
  tui::Cmd Send(tui::Msg msg) { return model->Update(msg); }
  void Type(std::string_view text) {
    // Goes byte by byte, so it suits ASCII text; commands returned by Update are dropped.
    for (char c : text) {
      tui::KeyMsg k;
      k.key = c == ' ' ? tui::Key::kSpace : tui::Key::kRune;
      k.text = std::string(1, c);
      Key(k);
    }
  }
  views::TranscriptEntry& Add(std::string kind, std::string text) {
    views::TranscriptEntry e;
    e.kind = std::move(kind);
    e.text = std::move(text);
    model->scroll.entries.push_back(std::move(e));
    // The reference is valid only until entries next grows, for example through another Add.
    return model->scroll.entries.back();
  }

  // Must stay declared before model, whose initialiser copies this pointer.
  std::shared_ptr<ManualClock> clock;
  std::unique_ptr<ChatModel> model;
};

inline tui::KeyMsg Named(tui::Key key, bool alt = false) {
  tui::KeyMsg k;
  k.key = key;
  k.alt = alt;
  return k;
}
inline tui::KeyMsg Ctrl(char c) {
  tui::KeyMsg k;
  k.key = tui::Key::kRune;
  k.text = std::string(1, c);
  k.ctrl = true;
  return k;
}
inline tui::KeyMsg Rune(std::string text) {
  tui::KeyMsg k;
  k.key = tui::Key::kRune;
  k.text = std::move(text);
  return k;
}

}  // namespace pelkaris::chat::testing
