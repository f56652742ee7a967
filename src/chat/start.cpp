// Kept apart from model.cpp, which the rest of the chat stands on, because
// starting calls up into the options, the surround and tasks.
#include "chat/start.h"

#include <fmt/format.h>

#include "chat/git_branch.h"
#include "chat/keys.h"
#include "chat/model.h"
#include "chat/options.h"
#include "chat/surround.h"
#include "chat/tasks.h"
#include "conversation/session.h"
#include "permissions/policy.h"
#include "tui/text.h"
#include "views/footer.h"
#include "views/replay.h"

namespace pelkaris::chat {

namespace {

constexpr std::string_view kInputPlaceholder = "Ask anything · / for commands";
constexpr std::string_view kUntitled = "untitled";
}  // namespace

// The transcript a stored session shows again, rebuilt the way it looked
// live (views/replay.h), then the notice.
void LoadSession(ChatModel& m, const conversation::Session& s, std::string notice) {
  m.scroll.entries = views::RebuildTranscript(s.History.empty() ? s.Messages : s.History);
  m.scroll.printed_count = 0;
  views::TranscriptEntry n;
  n.kind = "system";
  n.text = std::move(notice);
  m.scroll.entries.push_back(std::move(n));
  m.hide_header = true;
}

std::unique_ptr<ChatModel> NewChatModel(ChatLaunch launch) {
  return NewChatModel(std::move(launch), [] { return std::chrono::system_clock::now(); });
}

std::unique_ptr<ChatModel> NewChatModel(ChatLaunch launch, WallClock clock) {
  auto m = std::make_unique<ChatModel>();
  m->launch = std::move(launch);
  m->clock = std::move(clock);
  commands::CommandContext* env = m->launch.env;
  // /help lists the keys this chat answers, and the footer hints at them.
  if (env) env->key_help = KeyHelp();
  m->keys_hint = {IdleKeysHint(), BusyKeysHint()};
  SetUpSurround(*m);

  if (env && env->config) m->notifier = NewFocusNotifier(env->config->Notifications);

  m->created_at = m->clock();
  m->base_placeholder = std::string(kInputPlaceholder);
  SetInputPlaceholder(*m, m->base_placeholder);
  m->input.Focus();

  if (env && env->session) {
    conversation::Session& s = *env->session;
    s.EnsureHistory();
    if (!s.History.empty()) {
      std::string title = s.Title.empty() ? std::string(kUntitled) : s.Title;
      LoadSession(*m, s,
                  fmt::format("Resumed session {} ({}) with {} messages.", s.ID,
                              tui::SanitizeForTerminal(title), s.History.size()));
    }
  }

  if (env && env->permissions) {
    std::string notice = RiskyRulesNotice(env->permissions->DroppedRules(), env->permissions->NewRiskyRules());
    if (!notice.empty()) {
      views::TranscriptEntry e;
      e.kind = "system";
      e.text = std::move(notice);
      m->scroll.entries.push_back(std::move(e));
    }
  }

  m->branch.lookup = [](const std::string& folder) { return GitBranch(folder); };
  return m;
}

}  // namespace pelkaris::chat
