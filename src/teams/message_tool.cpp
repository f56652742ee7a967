#include "teams/message_tool.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "agent/runtime.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "teams/board.h"
#include "teams/peer_hub.h"
#include "teams/registry.h"
#include "teams/subagents.h"

namespace pelkaris::teams {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

SendTarget MemberTarget(const TeamMember& m, std::string team_id) {
  return {std::string(target_kind::kMember), m.agent_id, m.name, std::move(team_id), m.name, {}};
}

PeerHub* HubOf(const SubagentHost* host) { return host ? host->Shared()->Peers.get() : nullptr; }

bool IsRunning(const SubagentHost& host, const std::string& id) {
  auto snap = host.Shared()->Registry->Get(id);
  return snap && snap->Status == status::kRunning;
}

}  // namespace

std::string ShortenMessageSummary(std::string_view summary, std::string_view message) {
  std::string s(base::TrimSpace(summary));
  if (s.empty()) {
    for (const auto& line : base::Split(message, "\n")) {
      std::string_view t = base::TrimSpace(line);
      if (!t.empty()) {
        s = std::string(t);
        break;
      }
    }
  }
  std::string out;
  bool gap = false;
  for (char c : s) {
    if (IsSpace(c)) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out.push_back(' ');
    gap = false;
    out.push_back(c);
  }
  if (base::utf8::RuneCount(out) > kMaxPeerSummaryRunes)
    out = std::string(base::utf8::TruncateRunes(out, kMaxPeerSummaryRunes - 1)) + "…";
  return out;
}

std::string KnownSendTargets(const SubagentHost* host) {
  std::vector<std::string> out;
  if (!host) return {};
  const auto& shared = host->Shared();
  if (shared->Board)
    if (auto team = shared->Board->Active())
      for (const auto& m : team->members) out.push_back(fmt::format("{} (member, id {})", m.name, m.agent_id));
  for (const auto& r : shared->Registry->RecordsByStart()) {
    auto [who, id] = shared->Registry->With(r, [](const SubagentRecord& rec) { return std::pair(rec.Who(), rec.ID); });
    out.push_back(fmt::format("{} (subagent, id {})", who, id));
  }
  if (PeerHub* hub = HubOf(host))
    for (const auto& p : ListLivePeers(hub->Home(), hub->Self().id))
      out.push_back(fmt::format("{} (peer session, id {}, in {})", p.name, p.id, p.cwd));
  return base::Join(out, ", ");
}

base::Result<SendTarget> ResolveSendTarget(const SubagentHost* host, std::string_view to) {
  std::string text(base::TrimSpace(to));
  if (text.empty()) return base::Fail("no recipient given", base::codes::kInvalid);
  if (base::EqualFold(text, kLeadName)) return SendTarget{std::string(target_kind::kLead), {}, "lead", {}, {}, {}};
  if (host) {
    const auto& shared = host->Shared();
    if (shared->Board) {
      if (std::string active = shared->Board->ActiveID(); !active.empty()) {
        if (auto m = shared->Board->MemberByName(active, text)) return MemberTarget(*m, active);
        if (auto hit = shared->Board->MemberByAgentID(text)) return MemberTarget(hit->second, hit->first);
      }
    }
    PK_ASSIGN(RecordPtr rec, shared->Registry->Resolve(text));
    if (rec) {
      return shared->Registry->With(rec, [](const SubagentRecord& r) {
        bool member = !r.TeamID.empty() && !r.MemberName.empty();
        return SendTarget{std::string(member ? target_kind::kMember : target_kind::kSubagent), r.ID,
                          r.MemberName.empty() ? r.AgentName : r.MemberName, r.TeamID, r.MemberName, {}};
      });
    }
    if (PeerHub* hub = HubOf(host))
      if (auto p = ResolvePeer(hub->Home(), hub->Self().id, text))
        return SendTarget{std::string(target_kind::kPeer), p->id, p->name, {}, {}, p->cwd};
  }
  std::string known = KnownSendTargets(host);
  if (known.empty()) return base::Fail(fmt::format("no agent named \"{}\"", text), base::codes::kNotFound);
  return base::Fail(fmt::format("no agent named \"{}\"; reachable: {}", text, known), base::codes::kNotFound);
}

base::Result<std::string> SendPeerMessage(const SubagentHost* host, const base::Context& ctx, std::string_view to,
                                          std::string_view body, std::string_view summary, bool notify_when_idle) {
  PeerHub* hub = HubOf(host);
  if (!hub) return base::Fail("peer sessions are not available in this session", base::codes::kInvalid);
  PeerRegistration self = hub->Self();
  PK_ASSIGN(PeerRegistration peer, ResolvePeer(hub->Home(), self.id, to));
  std::vector<std::string> parts;
  std::string text(base::TrimSpace(body));
  if (!text.empty()) {
    PK_TRY(SendPeerText(ctx, text, summary, peer, self, hub->Timeouts()));
    parts.push_back(fmt::format("Message delivered to {} ({})", peer.name, peer.id));
  }
  if (notify_when_idle) {
    PK_TRY(SendWaitForIdle(ctx, peer, self, hub->Timeouts()));
    parts.push_back(fmt::format("{} will tell you when it is idle", peer.name));
  }
  if (!std::string_view(base::TrimSpace(summary)).empty() && !text.empty())
    parts.push_back("summary: " + std::string(base::TrimSpace(summary)));
  return base::Join(parts, " · ");
}

std::string ListAgentsText(const SubagentHost* host) {
  if (!host) return "Agent listing is not available in this session.";
  std::string out = "Agents you can reach with send_message:\n";
  bool any = false;
  for (const auto& t : host->Registry().List()) {
    out += fmt::format("- subagent {} (id {}): {}, {}\n", t.AgentName, t.ID, t.Status, t.Label());
    any = true;
  }
  if (PeerHub* hub = HubOf(host)) {
    for (const auto& p : ListLivePeers(hub->Home(), hub->Self().id)) {
      out += fmt::format("- peer session {} (id {}) in {}\n", base::StripTerminalControls(p.name), p.id,
                         base::StripTerminalControls(p.cwd));
      any = true;
    }
  }
  if (!any) out += "(none)\n";
  out += "Use the name or id as `to` in send_message.\n";
  out += "Messages to peer sessions reach that session's model as a labelled message from you.\n";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// ---- send_message ----

std::string MessageTool::Description() const {
  return "Send a message to another agent: \"lead\" (the team lead), a team member by name, a subagent of this "
         "session by id or name, or another running Pelkaris session on this machine (see list_agents). Members "
         "and subagents continue with your message as their next prompt. With notify_when_idle (top-level agent, "
         "peer sessions only) the peer tells you when it finishes its current turn; the message may then be empty.";
}

base::Json MessageTool::Parameters() const {
  return tools::ObjectSchema(
      {{"to", tools::StringParam("Recipient: lead, a member name, a subagent id or name, or a peer session name or id.")},
       {"message", tools::StringParam("The message text.")},
       {"summary", tools::StringParam("A one-line summary (defaults to the first line of the message).")},
       {"notify_when_idle", tools::BooleanParam("Ask a peer session to tell you when it is idle.")}},
      {"to"});
}

base::Result<tools::ToolResult> MessageTool::Call(const base::Context& ctx, const tools::ToolArgs& args,
                                                  const tools::Caller& caller) {
  std::string to, message, summary_arg;
  bool notify = false;
  PK_TRY(args.Decode({{"to", &to}, {"message", &message}, {"summary", &summary_arg}, {"notify_when_idle", &notify}}));
  to = std::string(base::TrimSpace(to));
  message = std::string(base::TrimSpace(message));
  if (to.empty()) return tools::ToolResult::Error("Name a recipient in \"to\".");
  if (message.empty() && !notify) return tools::ToolResult::Error("The message is empty.");
  std::string summary = ShortenMessageSummary(summary_arg, message);

  auto host = SubagentHost::OfCall(ctx);
  std::string sender = "lead";
  if (std::string self(base::TrimSpace(caller.agent_name)); !self.empty()) sender = self;
  else if (caller.depth > 0) sender = "subagent";
  const int depth = std::max(host ? host->Depth() : 0, caller.depth);

  auto target = ResolveSendTarget(host.get(), to);
  if (!target) return tools::ToolResult::Error(target.error().message());
  // Waking oneself would wait inside this very call for its own turn to end.
  const bool to_self = (host && !host->SelfID().empty() && target->ID == host->SelfID()) ||
                       (target->Kind == target_kind::kMember && !caller.agent_name.empty() &&
                        base::EqualFold(target->MemberName, base::TrimSpace(caller.agent_name)));
  if (to_self) return tools::ToolResult::Error("That is you: a message to yourself is not sent.");
  if (notify) {
    if (depth > 0) return tools::ToolResult::Error("Only the top-level agent can ask to be told when a peer is idle.");
    if (sender != "lead") return tools::ToolResult::Error("Team members cannot ask to be told when a peer is idle.");
    if (target->Kind != target_kind::kPeer)
      return tools::ToolResult::Error("notify_when_idle works only for peer sessions; " + target->Label + " is not one.");
  }
  // A one-line message is its own summary: not said twice.
  std::string body = !summary.empty() && !message.empty() && summary != message
                         ? fmt::format("Message from {} ({}):\n{}", sender, summary, message)
                         : fmt::format("Message from {}:\n{}", sender, message);
  std::shared_ptr<TeamBoard> board = host ? host->Shared()->Board : nullptr;
  const agent::CallBinding* binding = agent::CallBindingOf(ctx);
  LaunchCaller who{binding ? binding->Emit : agent::EventSink(), caller.call_id};

  tools::ToolResult r;
  r.Display.Kind = "other";
  r.Display.Body = summary;
  r.Display.Summary = "Message to " + target->Label;

  if (target->Kind == target_kind::kLead) {
    if (!board || board->ActiveID().empty()) return tools::ToolResult::Error("There is no active team with a lead.");
    if (auto posted = board->PostMessage("", sender, kLeadName, message); !posted)
      return tools::ToolResult::Error(posted.error().message());
    if (binding && binding->Emit) binding->Emit(agent::StatusEvent(fmt::format("Message from {} to the lead", sender)));
    r.Text = fmt::format("Sent to the lead from {}: {}", sender, summary);
    r.Display.Summary = "Message to the lead";
    return r;
  }
  if (target->Kind == target_kind::kMember) {
    std::optional<TeamMessage> posted;
    if (board && !board->ActiveID().empty()) {
      auto p = board->PostMessage(target->TeamID, sender, target->MemberName, message);
      if (!p) return tools::ToolResult::Error(p.error().message());
      posted = *p;
    }
    if (!host) return tools::ToolResult::Error("Cannot wake " + target->Label + ": subagents are not available.");
    // A member at work reads its inbox at its next turn, which starts when
    // this one ends: the sender goes on instead of waiting for it.
    if (posted && IsRunning(*host, target->ID)) {
      r.Text = fmt::format("Queued for {} ({}), who is busy; it reads the message when its current turn ends: {}",
                           target->Label, target->ID, summary);
      return r;
    }
    // The resumed run gets the message in its prompt: taken off the board
    // first, so the run's own inbox read does not bring it a second time.
    if (posted) board->MarkDelivered(target->TeamID, *posted);
    SubagentRequest req;
    req.Prompt = body;
    req.Resume = target->ID;
    req.TeamID = target->TeamID;
    req.MemberName = target->MemberName;
    auto out = host->LaunchSubagent(ctx, req, who);
    if (!out) return tools::ToolResult::Error(out.error().message());
    r.Text = fmt::format("Sent to {} ({}): {}", target->Label, target->ID, summary);
    if (!out->Text.empty()) r.Text += "\n" + out->Text;
    return r;
  }
  if (target->Kind == target_kind::kPeer) {
    if (!host) return tools::ToolResult::Error("Peer sessions are not available in this session.");
    auto sent = SendPeerMessage(host.get(), ctx, to, message, summary, notify);
    if (!sent) return tools::ToolResult::Error(sent.error().message());
    r.Text = *sent;
    return r;
  }
  if (!host) return tools::ToolResult::Error("Subagents are not available in this session.");
  // Never waited for inside this call: a subagent at work reports when it
  // is done, and can be messaged then.
  if (IsRunning(*host, target->ID))
    return tools::ToolResult::Error(fmt::format(
        "{} ({}) is still running and cannot take a message now; its report arrives when it is done, and you can "
        "message it then.",
        target->Label, target->ID));
  SubagentRequest req;
  req.Prompt = body;
  req.Resume = target->ID;
  auto out = host->LaunchSubagent(ctx, req, who);
  if (!out) return tools::ToolResult::Error(out.error().message());
  std::string line = fmt::format("Sent to {} ({}): {}", target->Label, target->ID, summary);
  if (out->IsError) return tools::ToolResult::Error(line + "\n" + out->Text);
  r.Text = out->Text.empty() ? line : line + "\n" + out->Text;
  return r;
}

// ---- list_agents ----

std::string ListAgentsTool::Description() const {
  return "List the agents you can message with send_message: the subagents of this session and the other running "
         "Pelkaris sessions on this machine.";
}

base::Json ListAgentsTool::Parameters() const { return tools::ObjectSchema(base::Json::object()); }

base::Result<tools::ToolResult> ListAgentsTool::Call(const base::Context& ctx, const tools::ToolArgs&,
                                                     const tools::Caller&) {
  auto host = SubagentHost::OfCall(ctx);
  return tools::ToolResult::Ok(ListAgentsText(host.get()));
}

}  // namespace pelkaris::teams
