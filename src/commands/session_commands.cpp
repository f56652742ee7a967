/*
 * Renames, forks and exports the open conversation by working directly on the Session the context
 * points to. A rename changes the title and then saves, so a failed save only adds a sentence to
 * the answer. A fork saves the source, then stores the copy, and only then replaces the current
 * record; an error before that point leaves the chat on its source. An export renders the whole
 * text in memory before one write. Fork and export first pass HasMessages, which can fill History
 * as a side effect.
 */
#include "commands/session_commands.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "commands/settings_save.h"
#include "conversation/timestamp.h"

namespace pelkaris::commands {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoSession = "No conversation is open.";
constexpr std::string_view kNothingToFork = "Nothing to fork yet: this conversation has no messages.";
constexpr std::string_view kNothingToExport = "Nothing to export yet: this conversation has no messages.";
constexpr std::string_view kUntitled = "Untitled conversation";
constexpr std::string_view kExportPrefix = "pelkaris-chat-";

std::string NormalizedName(const std::vector<std::string>& args) {
  // Joining, splitting at white space and joining again turns the arguments "a " and "b  c" into
  // "a b c". Blank input gives an empty string, which the callers take as no name given.
  return base::Join(base::Fields(base::Join(args, " ")), " ");
}

// Seeds the transcript and says whether anything is left to work on.
bool HasMessages(conversation::Session& s) {
  s.EnsureHistory();
  return !s.History.empty() || !s.Messages.empty();
}

std::string FormatLocal(const conversation::Timestamp& t, const char* layout) {
  std::tm tm = conversation::LocalTime(t);
  char buf[64];
  // strftime returns 0 when the text does not fit, which would give an empty string here. The two
  // layouts in use need 15 and 16 characters, well within the buffer.
  size_t n = std::strftime(buf, sizeof buf, layout, &tm);
  return std::string(buf, n);
}

// Runs of white space become one blank; longer than max code points: the
// first max-1 and "…".
std::string CollapseAndTruncate(std::string_view text, size_t max) {
  std::string flat = base::Join(base::Fields(text), " ");
  // The limit counts code points, not bytes, so no character is cut in half. With a max of 120,
  // 120 code points stay whole and 121 become 119 and the ellipsis. max must be at least 1,
  // because max - 1 is unsigned.
  if (base::utf8::RuneCount(flat) <= max) return flat;
  return std::string(base::utf8::TruncateRunes(flat, max - 1)) + "…";
}

// A code span that no backtick inside the text can close.
std::string InlineCode(std::string_view text) {
  size_t longest = 0, run = 0;
  for (char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  // The fence is one backtick longer than the longest run inside: text with a run of two gets a
  // fence of three.
  std::string fence(longest + 1, '`');
  // A backtick at either end would merge with the fence and change its length. Markdown drops one
  // blank from both sides again when it renders the span.
  bool pad = !text.empty() && (text.front() == '`' || text.back() == '`');
  return fence + (pad ? " " : "") + std::string(text) + (pad ? " " : "") + fence;
}

std::string TrimDashes(std::string s) {
  size_t b = s.find_first_not_of('-');
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of('-');
  return s.substr(b, e - b + 1);
}

// The path relative to base when that stays below it; else the path.
std::string ShownPath(const fs::path& path, const std::string& base) {
  if (base.empty()) return path.string();
  fs::path rel = path.lexically_normal().lexically_relative(fs::path(base).lexically_normal());
  if (rel.empty() || *rel.begin() == "..") return path.string();
  return rel.string();
}

}  // namespace

CommandResult RenameSession(CommandContext* ctx, const std::vector<std::string>& args) {
  if (!ctx || !ctx->session) return Err(std::string(kNoSession));
  auto& s = *ctx->session;
  std::string name = NormalizedName(args);
  // Without a name the command only reports the title; nothing is changed or saved.
  if (name.empty()) {
    std::string current = s.Title.empty() ? "(untitled)" : s.Title;
    return Ok(fmt::format("This conversation is called {}. Use /rename NAME to give it a new title.", current));
  }
  s.Title = name;
  CommandResult r = Ok(fmt::format("Renamed this conversation to {}.", name));
  // Attached before the save is tried, because the title in memory has changed whatever the save
  // returns.
  r.Then(followups::Renamed{});
  // The new title stays for this run either way; say when it is not stored.
  if (auto st = SaveSessionNow(*ctx); !st) r.text += " It could not be saved: " + st.error().message();
  return r;
}

CommandResult ForkSession(CommandContext* ctx, const std::vector<std::string>& args) {
  if (!ctx || !ctx->session || !HasMessages(*ctx->session)) return Err(std::string(kNothingToFork));
  auto& cur = *ctx->session;
  // The source must be stored first: its record in memory is overwritten further down, and
  // messages not yet saved would be lost with it.
  if (auto st = SaveSessionNow(*ctx); !st) return Err(st.error().message());

  // Fields not copied below keep the values NewSession gives them. A new Session field that a fork
  // should carry has to be added to this list.
  conversation::Session fork = conversation::NewSession(cur.Cwd, cur.Model);
  fork.Title = NormalizedName(args);
  // "Plan" becomes "Plan (fork)"; an untitled source gives just "(fork)", as the trim removes the
  // leading blank.
  if (fork.Title.empty()) fork.Title = std::string(base::TrimSpace(cur.Title + " (fork)"));
  fork.RouteTier = cur.RouteTier;
  fork.History = cur.History;
  fork.Messages = cur.Messages;
  fork.HasModelContext = cur.HasModelContext;
  fork.Rewinds = cur.Rewinds;
  fork.RewindSeq = cur.RewindSeq;
  // Two ids made in one instant would name one file.
  if (fork.ID == cur.ID) fork.ID += "f";
  if (auto st = ctx->store.Save(fork); !st) return Err(st.error().message());

  // Copied now, since the move on the next line replaces cur and its ID.
  const std::string source_id = cur.ID;
  cur = std::move(fork);
  // The chat now holds the fork, and no longer the original.
  if (ctx->save_session) {
    // From here on failures are only logged: the chat already works on the fork, and the store
    // took it without an error above.
    if (auto st = ctx->save_session(); !st) base::LogError("save forked session {}: {}", cur.ID, st.error().message());
  }
  if (auto st = ctx->store.RememberLast(cur.ID); !st)
    base::LogError("remember forked session {}: {}", cur.ID, st.error().message());
  // A run that stores no sessions has no original to go back to.
  const bool stored = !ctx->store.Disabled && !base::TrimSpace(ctx->store.Dir).empty();
  CommandResult r = Ok(stored ? fmt::format("Forked into {}. The original conversation stays stored as {}.",
                                            cur.Title, source_id)
                              : fmt::format("Forked into {}. Sessions are not stored in this run, so the original "
                                            "({}) is not kept.",
                                            cur.Title, source_id));
  r.Then(followups::SessionSwitched{});
  return r;
}

CommandResult ExportSession(CommandContext* ctx, const std::vector<std::string>& args) {
  if (!ctx || !ctx->session || !HasMessages(*ctx->session)) return Err(std::string(kNothingToExport));
  auto& s = *ctx->session;
  // Only the ends are trimmed; unlike in a title, runs of blanks inside an argument stay, as they
  // can be part of a file name.
  std::string name(base::TrimSpace(base::Join(args, " ")));
  if (name.empty()) name = DefaultExportName(s);
  if (name.starts_with("~/")) {
    // Without a usable home folder the name stays as typed and is then taken as a relative path,
    // starting with a folder literally named "~".
    std::string home = base::HomeDir();
    if (!home.empty() && home != "/") name = base::JoinPath(home, name.substr(2));
  }
  std::string work = ctx->work_dir;
  if (work.empty()) {
    std::error_code ec;
    work = fs::current_path(ec).string();
  }
  fs::path path = fs::path(name).is_absolute() ? fs::path(name) : fs::path(work) / name;
  // Resolves "." and ".." by text, so the check below looks at the final folder: "out/../a.md"
  // needs only the working folder to exist.
  path = path.lexically_normal();

  // The user names the folder; a typo must not grow a tree of folders.
  struct stat st {};
  fs::path parent = path.parent_path();
  if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Err(fmt::format("export: folder {} does not exist", parent.string()));
  // Private like the session file it copies: a conversation can hold
  // pasted keys and tool output, and exports land in shared folders too.
  if (auto w = base::WriteFileAtomic(path, RenderSessionMarkdown(s), 0600); !w)
    return Err(w.error().message());
  return Ok(fmt::format("Exported this conversation to {}.", ShownPath(path, work)));
}

std::string DefaultExportName(const conversation::Session& s) {
  std::string lower = base::ToLower(s.Title);
  std::string slug;
  bool dash = false;
  // Each run of other bytes, including those of non-ASCII letters, becomes a single dash: "Fix:
  // Login Bug!" gives "fix-login-bug-", and the trim drops the last dash. A title without ASCII
  // letters or digits leaves no slug.
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      slug += c;
      dash = false;
    } else if (!dash) {
      slug += '-';
      dash = true;
    }
  }
  slug = TrimDashes(std::move(slug));
  // The cut can land just behind a dash, hence the second trim.
  if (base::utf8::RuneCount(slug) > kExportSlugMax)
    slug = TrimDashes(std::string(base::utf8::TruncateRunes(slug, kExportSlugMax)));
  std::string name = std::string(kExportPrefix) + FormatLocal(conversation::Timestamp::Now(), "%Y%m%d-%H%M%S");
  if (!slug.empty()) name += "-" + slug;
  return name + ".md";
}

std::string RenderSessionMarkdown(conversation::Session& s) {
  std::string out = fmt::format("# {}\n\n", s.Title.empty() ? kUntitled : std::string_view(s.Title));
  out += fmt::format("_Started {} · model {} · folder {}_\n\n", FormatLocal(s.CreatedAt, "%Y-%m-%d %H:%M"),
                     s.Model.empty() ? "(none)" : s.Model, s.Cwd.empty() ? "(none)" : s.Cwd);
  for (const auto& m : s.UIMessages()) {
    std::string text(base::TrimSpace(m.DisplayText()));
    if (m.Role == conversation::roles::kUser) {
      if (!text.empty()) out += fmt::format("## User\n\n{}\n\n", text);
    } else if (m.Role == conversation::roles::kAssistant) {
      // A turn with neither text nor tool calls would leave a bare heading.
      if (text.empty() && m.ToolCalls.empty()) continue;
      out += "## Assistant\n\n";
      if (!text.empty()) out += text + "\n";
      // The blank line separates the paragraph from the tool list that follows.
      if (!text.empty() && !m.ToolCalls.empty()) out += "\n";
      for (const auto& call : m.ToolCalls) {
        // Arguments may span lines; collapsed to one, they stay inside their list item.
        std::string call_args = CollapseAndTruncate(call.Function.Arguments, kExportArgumentsMax);
        out += "- Tool " + InlineCode(call.Function.Name);
        if (!call_args.empty()) out += " " + InlineCode(call_args);
        out += "\n";
      }
      out += "\n";
    }
  }
  return out;
}

}  // namespace pelkaris::commands
