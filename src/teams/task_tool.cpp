/*
 * Turns a model's tool call into a SubagentRequest and the launch outcome back into a tool result.
 * Call decodes the arguments, finds the host through the call's context, trims the texts, and only
 * then checks that there is something to do. The host does the launching; refusals and launch
 * failures come back as error results the model can read. The tool object keeps no state between
 * calls.
 */
#include "teams/task_tool.h"

#include <fmt/format.h>

#include "agent/runtime.h"
#include "base/strings.h"
#include "teams/subagents.h"

namespace pelkaris::teams {

std::string TaskTool::Description() const {
  return "Hand a self-contained piece of work to a subagent: a separate agent with its own context that gets your "
         "prompt, works on it with its own tools and returns a short report. Use it for broad searches, research "
         "or independent changes that would fill your context. The subagent sees nothing of this conversation, so "
         "the prompt must say everything it needs. With run_in_background the call returns at once and the report "
         "arrives later as a message; several background subagents can work at the same time. Continue an earlier "
         "subagent with resume (its id or name); an empty prompt then returns its last report.";
}

// Only prompt is required by the schema, yet it may be an empty string: together with resume, Call
// lets that through.
base::Json TaskTool::Parameters() const {
  return tools::ObjectSchema(
      {{"description", tools::StringParam("A short label for the work (3 to 6 words).")},
       {"prompt", tools::StringParam("The complete instructions for the subagent.")},
       {"subagent_type", tools::StringParam("The agent type to run as (for example explore); empty for the general agent.")},
       {"model", tools::StringParam("A configured model name to run on; empty or \"inherit\" for yours.")},
       {"resume", tools::StringParam("The id or name of an earlier subagent to continue.")},
       {"readonly", tools::BooleanParam("Restrict the subagent to tools that change nothing.")},
       {"run_in_background", tools::BooleanParam("Return at once; the report arrives later as a message.")}},
      {"prompt"});
}

base::Result<tools::ToolResult> TaskTool::Call(const base::Context& ctx, const tools::ToolArgs& args,
                                               const tools::Caller& caller) {
  SubagentRequest req;
  PK_TRY(args.Decode({{"description", &req.Description},
                      {"prompt", &req.Prompt},
                      {"subagent_type", &req.SubagentType},
                      {"model", &req.Model},
                      {"resume", &req.Resume},
                      {"readonly", &req.ReadOnly},
                      {"run_in_background", &req.RunInBackground}}));
  auto host = SubagentHost::OfCall(ctx);
  if (!host) return tools::ToolResult::Error("Subagents are not available in this session.");
  // Trimming comes before the emptiness test, so a prompt of three spaces counts as missing and a
  // blank resume names nobody.
  for (std::string* s : {&req.Description, &req.Prompt, &req.SubagentType, &req.Model, &req.Resume})
    *s = std::string(base::TrimSpace(*s));
  if (req.Prompt.empty() && req.Resume.empty())
    return tools::ToolResult::Error("Give the subagent a prompt, or name an earlier subagent in resume.");

  const agent::CallBinding* b = agent::CallBindingOf(ctx);
  // Without a binding in the context the launch gets an empty event sink; the call id is passed on
  // either way.
  LaunchCaller who{b ? b->Emit : agent::EventSink(), caller.call_id};
  auto outcome = host->LaunchSubagent(ctx, req, who);
  if (!outcome) return tools::ToolResult::Error(outcome.error().message());
  tools::ToolResult r;
  // An outcome without text still gets a readable line: label "explore", status "running" and id
  // "a1" give "Subagent explore: running (id a1)".
  r.Text = !outcome->Text.empty() ? outcome->Text
                                  : fmt::format("Subagent {}: {} (id {})", outcome->Label, outcome->Status, outcome->ID);
  r.IsError = outcome->IsError;
  // An empty Kind means the launch supplied no card, so a plain one is built from the text chosen
  // above.
  if (!outcome->Display.Kind.empty()) {
    r.Display = outcome->Display;
  } else {
    r.Display.Kind = "other";
    r.Display.Summary = "Subagent " + outcome->Label;
    r.Display.Body = r.Text;
  }
  return r;
}

}  // namespace pelkaris::teams
