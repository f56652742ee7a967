#pragma once
// Messages between agents: the `send_message` and `list_agents` tools and
// the resolution of a recipient name. A recipient is the team lead, a team
// member, a subagent of this session or another running session on this
// machine (a peer, reached through the peer hub). Like `task`, the tools
// keep no state: each call finds the agent it serves through the call's
// binding (SubagentHost::OfCall), so a member's message is sent as that
// member and one tool object serves every agent of the session.
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "tools/tool.h"

namespace pelkaris::teams {

class SubagentHost;

namespace target_kind {
inline constexpr std::string_view kLead = "lead";
inline constexpr std::string_view kMember = "member";
inline constexpr std::string_view kSubagent = "subagent";
inline constexpr std::string_view kPeer = "peer";
}  // namespace target_kind

struct SendTarget {
  std::string Kind;
  std::string ID;     // member's agent id, subagent id or peer session id
  std::string Label;  // display name
  std::string TeamID;
  std::string MemberName;
  std::string Folder;  // a peer's working folder
};

// The summary trimmed (else the first non-blank line of the message), runs
// of white space made one blank, cut to 200 characters (199 and "…").
std::string ShortenMessageSummary(std::string_view summary, std::string_view message);

// By "lead", then a member of the active team (name ignoring case, else
// exact agent id of any team), then a subagent record, then a live peer.
// host may be null (only "lead" resolves then).
base::Result<SendTarget> ResolveSendTarget(const SubagentHost* host, std::string_view to);
// Everyone reachable, ", "-joined, for the unknown-recipient error.
std::string KnownSendTargets(const SubagentHost* host);
// Sends to a peer session and/or asks it for an idle notice; the
// confirmations joined by " · ".
base::Result<std::string> SendPeerMessage(const SubagentHost* host, const base::Context& ctx, std::string_view to,
                                          std::string_view body, std::string_view summary, bool notify_when_idle);
// The listing of subagents and peers shown by list_agents.
std::string ListAgentsText(const SubagentHost* host);

class MessageTool : public tools::Tool {
 public:
  base::Result<tools::ToolResult> Call(const base::Context& ctx, const tools::ToolArgs& args,
                                       const tools::Caller& caller) override;
  std::string Description() const override;
  std::string Name() const override { return "send_message"; }
  base::Json Parameters() const override;
};

class ListAgentsTool : public tools::Tool {
 public:
  base::Result<tools::ToolResult> Call(const base::Context& ctx, const tools::ToolArgs& args,
                                       const tools::Caller& caller) override;
  std::string Description() const override;
  std::string Name() const override { return "list_agents"; }
  base::Json Parameters() const override;
};

}  // namespace pelkaris::teams
