/*
 * Takes the chat back to an earlier prompt, restores files from checkpoints, or does both. A point
 * is the ID of a mark in the session's Rewinds: the marks from it onward name the turns to undo,
 * and those before it decide which files the chat still counts as changed. CutChat depends on its
 * order: outside edits are looked up, the chat is cut, files are restored, and then the session is
 * saved. The public commands pass their result through Clean, so the inner functions can build
 * replies from raw text.
 */
#include "commands/rewind_commands.h"

#include <fmt/format.h>

#include <charconv>
#include <filesystem>
#include <utility>

#include "base/strings.h"
#include "base/utf8.h"
#include "commands/settings_save.h"
#include "conversation/checkpoints.h"
#include "tui/text.h"

namespace pelkaris::commands {

namespace conv = conversation;
namespace fs = std::filesystem;

namespace {

constexpr int kQuoteLimit = 60;

std::string FileCount(size_t n) { return n == 1 ? "1 file" : fmt::format("{} files", n); }

// The number after the last "#" of a prompt id; 1 when there is none, so
// the request still reads as set.
int64_t PromptNumber(std::string_view id) {
  // "a#12" gives 12. "a#12x" stops before the end and "a#0" is not positive, so both give 1, as
  // does a number too large for the type.
  auto hash = id.rfind('#');
  int64_t n = 0;
  if (hash != std::string_view::npos) {
    std::string_view digits = id.substr(hash + 1);
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) n = 0;
  }
  return n > 0 ? n : 1;
}

// Ids of the prompt marks from the first one named `point_id` to the end.
std::vector<std::string> MarksFrom(const conv::Session& s, std::string_view point_id) {
  // An unknown point leaves the list empty, which RestoreFiles reports as a missing prompt and
  // ChangedFilesSince as no changes.
  std::vector<std::string> ids;
  bool found = false;
  for (const auto& m : s.Rewinds) {
    if (!found && m.ID == point_id) found = true;
    if (found) ids.push_back(m.ID);
  }
  return ids;
}

// The files the prompts before point_id changed (by their checkpoints).
std::vector<std::string> ChangedBefore(const CommandContext& ctx, std::string_view point_id) {
  std::vector<std::string> ids;
  if (!ctx.session) return {};
  for (const auto& m : ctx.session->Rewinds) {
    // Stops the walk while the mark still exists, as after RestoreFiles. After CutChat the mark is
    // already gone, and the loop runs through all that remain, which are the earlier ones.
    if (m.ID == point_id) break;
    ids.push_back(m.ID);
  }
  return conv::ChangedIn(ctx.checkpoints.get(), ids);
}

// Prompts, paths and store messages may come from files of earlier runs.
CommandResult Clean(CommandResult r) {
  r.text = tui::SanitizeForTerminal(r.text);
  return r;
}

// The folder paths are shown relative to: the chat's working folder.
std::string WorkFolder(const CommandContext& ctx) {
  // May be empty when there is neither a working folder nor a session; RelativePathList then shows
  // paths through ShortenHome.
  if (!ctx.work_dir.empty() || !ctx.session) return ctx.work_dir;
  return ctx.session->Cwd;
}

}  // namespace

std::string ShortenLine(std::string_view text, int limit) {
  if (limit <= 0) return {};
  // Splitting into fields and joining with one blank folds line breaks and runs of blanks, so a
  // prompt of several lines fits a one-line quote.
  std::string line = base::Join(base::Fields(base::utf8::Sanitize(text)), " ");
  if (base::utf8::RuneCount(line) <= static_cast<size_t>(limit)) return line;
  // The ellipsis counts toward the limit: with limit 5, "abcdefg" becomes "abcd…".
  return std::string(base::utf8::TruncateRunes(line, static_cast<size_t>(limit - 1))) + "…";
}

std::string RelativePathList(std::string_view cwd, const std::vector<std::string>& paths) {
  std::vector<std::string> shown;
  for (size_t i = 0; i < paths.size(); ++i) {
    // Up to four paths are all shown. From five on, the first four are followed by the number left
    // out: seven paths end in "3 more".
    if (paths.size() >= 5 && i == 4) {
      shown.push_back(fmt::format("{} more", paths.size() - 4));
      break;
    }
    const std::string& p = paths[i];
    std::string entry;
    if (!cwd.empty() && fs::path(cwd).is_absolute() && fs::path(p).is_absolute()) {
      // Works on the text of the paths alone, so a file that no longer exists can still be shown.
      // With cwd "/w", "/w/a/../b.txt" becomes "b.txt", while "/x/c" gives "../x/c" and is shown
      // through ShortenHome instead.
      std::string rel = fs::path(p).lexically_normal().lexically_relative(fs::path(cwd).lexically_normal()).string();
      if (!rel.empty() && !rel.starts_with("..")) entry = std::move(rel);
    }
    shown.push_back(entry.empty() ? tui::ShortenHome(p) : entry);
  }
  return base::Join(shown, ", ");
}

std::vector<std::string> ChangedFilesSince(CommandContext* ctx, std::string_view point_id) {
  if (!ctx || !ctx->session) return {};
  auto ids = MarksFrom(*ctx->session, point_id);
  if (ids.empty()) return {};
  return conv::ChangedIn(ctx->checkpoints.get(), ids);
}

std::vector<std::string> EditedOutsideSince(CommandContext* ctx, std::string_view point_id) {
  if (!ctx) return {};
  // Narrows the files changed since the point to those also changed outside the checkpoints; an
  // unknown point gives an empty list to narrow.
  return conv::ChangedOutside(ctx->checkpoints.get(), ChangedFilesSince(ctx, point_id));
}

namespace {

CommandResult CutChat(CommandContext* ctx, std::string_view point_id, bool undo, bool keep_edited) {
  if (!ctx || !ctx->session) return Err("There is no chat to rewind.");
  // Read before the cut: the marks from the point on go with it.
  const std::vector<std::string> edited = keep_edited ? EditedOutsideSince(ctx, point_id) : std::vector<std::string>{};
  conv::Session& s = *ctx->session;
  auto rewound = s.RewindTo(point_id);
  // Nothing has been restored or saved yet, so a refused cut leaves the files as they were.
  if (!rewound) return Err(rewound.error().message());

  bool ok = true;
  size_t restored = 0;
  std::string text = fmt::format("Rewound the chat to before “{}”.", ShortenLine(rewound->Mark.Text, kQuoteLimit));
  if (undo) {
    // Removed holds the ids of the turns just cut; the files in edited are passed along to be left
    // alone, and the list is empty unless keep_edited was set.
    conv::UndoResult undone = conv::UndoTurns(ctx->checkpoints.get(), rewound->Removed, edited);
    // Taken before the status is checked, so a restore that failed halfway still counts the files
    // it did bring back.
    restored = undone.Paths.size();
    if (!undone.Status) {
      // The chat stays cut back; the files are only partly restored.
      ok = false;
      text += " Restoring the files failed: " + undone.Status.error().message();
    } else if (!undone.Paths.empty()) {
      text += fmt::format(" Restored {}: {}.", FileCount(undone.Paths.size()),
                          RelativePathList(WorkFolder(*ctx), undone.Paths));
    }
    if (!edited.empty())
      text += fmt::format(" Kept as edited since: {}.", RelativePathList(WorkFolder(*ctx), edited));
  } else if (!conv::ChangedIn(ctx->checkpoints.get(), rewound->Removed).empty()) {
    text += " Files changed since then were left as they are.";
  }

  // A failed save turns the reply into an error but does not bring the removed turns back.
  if (std::string warning = SaveCurrentSession(*ctx); !warning.empty()) {
    ok = false;
    text = WithWarning(std::move(text), warning);
  }
  CommandResult r = ok ? Ok(std::move(text)) : Err(std::move(text));
  // Attached to error replies too, because the chat in memory has been cut by now and the removed
  // prompt's text travels only here.
  r.Then(followups::Rewound{PromptNumber(rewound->Mark.ID), rewound->Mark.Text});
  if (restored > 0) r.Then(followups::ChangedFiles{ChangedBefore(*ctx, point_id)});
  return r;
}

CommandResult RestoreFiles(CommandContext* ctx, std::string_view point_id) {
  std::vector<std::string> ids;
  if (ctx && ctx->session) ids = MarksFrom(*ctx->session, point_id);
  // Also covers a null context and a missing session, which both leave ids empty; the code below
  // relies on this when it uses ctx and its session.
  if (ids.empty()) return Err(fmt::format("This chat has no prompt {}.", point_id));

  conv::UndoResult undone = conv::UndoTurns(ctx->checkpoints.get(), ids);
  if (!undone.Status) return Err("Restoring the files failed: " + undone.Status.error().message());
  if (undone.Paths.empty()) return Ok("No file changed since that prompt.");

  std::string quote;
  for (const auto& m : ctx->session->Rewinds)
    if (m.ID == point_id) {
      quote = ShortenLine(m.Text, kQuoteLimit);
      break;
    }
  CommandResult r = Ok(fmt::format("Restored {} changed since “{}”: {}. The chat is unchanged.",
                                    FileCount(undone.Paths.size()), quote,
                                    RelativePathList(WorkFolder(*ctx), undone.Paths)));
  r.Then(followups::ChangedFiles{ChangedBefore(*ctx, point_id)});
  return r;
}

CommandResult RunRewind(CommandContext* ctx, const std::vector<std::string>& args) {
  if (args.size() >= 2 && args[0] == "to") {
    // Without a third word the files stay as they are. "code" restores files and keeps the chat,
    // "undo" cuts the chat and restores, and "mine" does the same but spares files edited outside
    // since the point.
    const std::string mode = args.size() >= 3 ? args[2] : "keep";
    if (mode == "code") return RestoreFiles(ctx, args[1]);
    return CutChat(ctx, args[1], mode == "undo" || mode == "mine", mode == "mine");
  }
  if (!ctx || !ctx->checkpoints) return Err("File checkpoints are not available in this session.");
  // Without "to", the first word or an empty id goes straight to the checkpoint store, whose
  // summary becomes the reply; the chat is not cut on this path.
  std::string id = args.empty() ? std::string() : std::string(base::TrimSpace(args[0]));
  auto summary = ctx->checkpoints->Rewind(id);
  if (!summary) return Err(summary.error().message());
  return Ok(std::move(*summary));
}

}  // namespace

CommandResult RewindConversation(CommandContext* ctx, std::string_view point_id, bool undo, bool keep_edited) {
  return Clean(CutChat(ctx, point_id, undo, keep_edited));
}

CommandResult RestoreFilesSince(CommandContext* ctx, std::string_view point_id) {
  return Clean(RestoreFiles(ctx, point_id));
}

CommandResult RewindCommand(CommandContext* ctx, const std::vector<std::string>& args) {
  return Clean(RunRewind(ctx, args));
}

}  // namespace pelkaris::commands
