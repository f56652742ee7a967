/*
 * Answers the team and peer commands by matching the lower-cased first word and passing the work
 * to the team registry or the peer hub held in the context. The peer listing joins two sources:
 * registrations found under a root folder, and the hub's own name, socket and held messages. It
 * therefore still works without a hub, while acting on held messages or renaming needs one.
 */
#include "commands/team_commands.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "teams/board.h"
#include "teams/peer_hub.h"
#include "tui/text.h"

namespace pelkaris::commands {

namespace {

// The raw string opens and closes with a line break to keep the source aligned; callers trim both
// off.
constexpr std::string_view kTeamHelp = R"(
/team           status of the active agent team: members and shared tasks
/team dismiss   dissolve the active team (also: stop, clear)
/team help      this help
)";
constexpr std::string_view kPeersHelp = R"(
/peers               other sessions running on this machine, and this one
/peers held          messages from other sessions waiting for your decision
/peers accept        let every held message through to the agent
/peers deny          refuse every held message
/peers rename NAME   the name other sessions see for this one
/peers help          this help
)";
constexpr std::string_view kPeersOff = "Cross-session messaging is off in this chat.";

// Registration files are written by other processes: what they hold is
// shown only after control sequences are taken out.
std::string Shown(std::string_view text) {
  // Line breaks become blanks as well, so that each registration stays on one row of the listing.
  std::string s = tui::SanitizeForTerminal(text);
  for (char& c : s)
    if (c == '\n') c = ' ';
  return s;
}

std::string PeerListing(const CommandContext& ctx) {
  const teams::PeerHub* hub = ctx.peers.get();
  // The hub keeps the id this chat registered under, whatever session it
  // has switched to since (/new, /fork, /resume): that one is this chat.
  std::string self_id = hub ? hub->Self().id : std::string();
  // Without a hub the open session's id takes its place, so the listing is still told which
  // session is this one.
  if (self_id.empty() && ctx.session) self_id = ctx.session->ID;
  std::string root = ctx.paths.Home.empty() ? std::string() : ctx.paths.CliRoot();
  // The hub's folder is only the fallback for a context without a home path. With neither, no
  // lookup is made and the listing reports no other sessions.
  if (root.empty() && hub) root = hub->Home();

  std::string out = "Sessions on this machine:\n";
  std::vector<teams::PeerRegistration> live;
  if (!root.empty()) live = teams::ListLivePeers(root, self_id);
  if (live.empty()) out += "  (no other sessions running)\n";
  for (const auto& p : live) out += fmt::format("  {}  id={}  cwd={}\n", Shown(p.name), Shown(p.id), Shown(p.cwd));
  if (ctx.peers) {
    out += fmt::format("This session: {}  id={}  socket={}\n", Shown(ctx.peers->Name()), Shown(self_id),
                       Shown(ctx.peers->SocketPath()));
    out += ctx.peers->HeldSummarize();
  } else {
    out += std::string(kPeersOff);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

CommandResult TeamCommand(CommandContext* ctx, const std::vector<std::string>& args) {
  if (!ctx || !ctx->team) return Err("Agent teams are not available in this chat.");
  // Words after the first are ignored, so "/team Stop now" dismisses the team.
  const std::string w = args.empty() ? "" : base::ToLower(base::TrimSpace(args[0]));
  if (w.empty() || w == "ls" || w == "list" || w == "status") return Ok(ctx->team->Summarize(""));
  if (w == "?" || w == "help") return Ok(std::string(base::TrimSpace(kTeamHelp)));
  if (w == "dismiss" || w == "stop" || w == "clear") {
    // Read before Dismiss, so that the notice can still name the team once it is dissolved.
    std::string id = ctx->team->ActiveID();
    if (auto d = ctx->team->Dismiss(""); !d) return Err(d.error().message());
    return Ok("Dismissed team " + (id.empty() ? std::string("(none)") : id));
  }
  return Err("usage: /team [status|dismiss|help]");
}

CommandResult PeersCommand(CommandContext* ctx, const std::vector<std::string>& args) {
  if (!ctx) return Err(std::string(kPeersOff));
  const std::string w = args.empty() ? "" : base::ToLower(base::TrimSpace(args[0]));
  if (w.empty() || w == "list" || w == "status") {
    // A chat that supplies its own text replaces the built listing entirely.
    if (ctx->info_text) return Ok(ctx->info_text());
    return Ok(PeerListing(*ctx));
  }
  if (w == "help") return Ok(std::string(base::TrimSpace(kPeersHelp)));
  // Unknown words are refused before the hub is looked at, so a mistyped word gets the usage line
  // even when messaging is off.
  const bool known = w == "held" || w == "accept" || w == "deny" || w == "rename";
  if (!known) return Err("usage: /peers [list|held|accept|deny|rename NAME|help]");
  if (!ctx->peers) return Err(std::string(kPeersOff));
  auto& hub = *ctx->peers;
  if (w == "held") return Ok(hub.HeldSummarize());
  if (w == "accept") {
    // -1 asks for every held message; the returned count goes into the notice, with 0 giving "0
    // held messages" and 1 "1 held message".
    int n = hub.AcceptHeld(-1);
    return Ok(fmt::format("Accepted {} held message{}.", n, n == 1 ? "" : "s"));
  }
  if (w == "deny") {
    int n = hub.DenyHeld(-1);
    return Ok(fmt::format("Refused {} held message{}.", n, n == 1 ? "" : "s"));
  }
  // Only "rename" is left here, which means args has a first word and begin() + 1 is valid. The
  // remaining words form one name: "rename build box" gives "build box".
  std::vector<std::string> rest(args.begin() + 1, args.end());
  std::string name(base::TrimSpace(base::Join(rest, " ")));
  if (name.empty()) return Err("usage: /peers rename NAME");
  if (auto r = hub.Rename(name); !r) return Err(r.error().message());
  // The name is read back from the hub, so the notice shows the one it now holds, not the typed
  // text.
  return Ok("This session is now called " + Shown(hub.Name()));
}

}  // namespace pelkaris::commands
