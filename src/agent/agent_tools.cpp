/*
 * Tools the model calls to question the user, switch plan mode, load a skill and move in and out
 * of git worktrees. Each Call decodes its arguments, checks that the service it depends on is
 * present, and reports refusals as ToolResult::Error text that the model can read. Questions go
 * through the caller's ask_question, and typed replies about a plan are sorted by
 * ReadPlanExitAnswer. The worktree tools share the workspace object: entering checks the name and
 * folder, runs git and only then switches the workspace, while leaving switches back first and may
 * then delete the folder.
 */
#include "agent/agent_tools.h"

#include <fmt/format.h>

#include <filesystem>

#include "base/strings.h"
#include "base/utf8.h"
#include "conversation/message.h"
#include "platform/git.h"

namespace pelkaris::agent {

using tools::ToolResult;

namespace {

// These three labels are both shown to the user and compared with the answer in
// ReadPlanExitAnswer, so a picked option is recognised whatever its wording.
constexpr std::string_view kProceedOption = "Yes, carry out the plan";
constexpr std::string_view kReviseOption = "Revise the plan";
constexpr std::string_view kStayOption = "No, stay in plan mode";
// Applies to each git run, not to a whole tool call, which may run git several times.
constexpr std::chrono::seconds kGitTimeout{60};

// Lower-cased words of letters and digits.
std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up belong to multi-byte UTF-8 characters; counting them as letters keeps a
    // word such as "naïve" in one piece. "No, stay!" gives "no" and "stay".
    if (std::isalnum(u) || u >= 0x80) {
      cur.push_back(static_cast<char>(std::tolower(u)));
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      // A moved-from string has no promised content, so it is cleared before the next word starts.
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// An empty result can mean that there is nobody to ask or that no answer came. Callers test
// ask_question themselves beforehand, so that they can report the two cases differently.
std::optional<std::string> Ask(const base::Context& ctx, const tools::Caller& caller, std::string_view question,
                               const std::vector<std::string>& options, bool freeform) {
  if (!caller.ask_question) return std::nullopt;
  return caller.ask_question(ctx, question, options, freeform);
}

// A failed Result and a git that ran but exited non-zero are separate outcomes, and callers that
// need success must check both. Standard error is merged into the output because that is where git
// explains a failure, and GitFailure quotes it.
base::Result<platform::ProcessResult> Git(const base::Context& ctx, const std::string& dir,
                                          std::vector<std::string> args) {
  platform::GitCommand cmd;
  cmd.folder = dir;
  cmd.args = std::move(args);
  cmd.timeout = kGitTimeout;
  cmd.merge_stderr = true;
  cmd.max_output = 16 * 1024;
  return platform::RunGit(cmd, ctx);
}

std::string GitFailure(std::string_view what, const platform::ProcessResult& r) {
  std::string out(base::TrimSpace(base::utf8::Sanitize(r.out)));
  // Tested before the exit code, so a run that was cut short is reported as a timeout.
  if (r.timed_out) return std::string(what) + ": git did not finish in time";
  // With what = "enter_worktree", exit code 128 and output "fatal: x" this gives "enter_worktree:
  // git exited with 128: fatal: x"; with no output the text ends after the code.
  return fmt::format("{}: git exited with {}{}{}", what, r.exit_code, out.empty() ? "" : ": ", out);
}

}  // namespace

// ---- ask_user ----

std::string AskUserTool::Description() const {
  return "Ask the user a question with a few answer options when a decision is theirs to make (choice of approach, "
         "missing information). Give 2 to 8 short options. Waits for the answer.";
}

base::Json AskUserTool::Parameters() const {
  return tools::ObjectSchema(
      {{"question", tools::StringParam("The question, in one or two sentences.")},
       {"options", tools::StringArrayParam("2 to 8 answer options.")},
       {"allow_freeform", tools::BooleanParam("Whether the user may type an answer of their own (default true).")}},
      {"question", "options"});
}

base::Result<ToolResult> AskUserTool::Call(const base::Context& ctx, const tools::ToolArgs& args,
                                           const tools::Caller& caller) {
  std::string question;
  std::vector<std::string> raw_options;
  // Optional, so that a missing argument, which means true, can be told from an explicit false.
  std::optional<bool> freeform;
  PK_TRY(args.Decode({{"question", &question}, {"options", &raw_options}, {"allow_freeform", &freeform}}));
  question = std::string(base::TrimSpace(question));
  if (question.empty()) return ToolResult::Error("ask_user needs a question.");
  std::vector<std::string> options;
  // Blank options are dropped before the count is checked: "A", " " and "" leave one option, and
  // the call is refused.
  for (const auto& o : raw_options) {
    std::string t(base::TrimSpace(o));
    if (!t.empty()) options.push_back(std::move(t));
  }
  if (options.size() < 2) return ToolResult::Error("ask_user needs at least 2 non-empty options.");
  // A list that is too long is cut to its first entries instead of being refused, so later options
  // never reach the user.
  if (options.size() > kAskUserMaxOptions) options.resize(kAskUserMaxOptions);
  if (!caller.ask_question) return ToolResult::Error("No user is available to answer questions here.");
  auto answer = Ask(ctx, caller, question, options, freeform.value_or(true));
  if (!answer) {
    // A cancelled call also comes back without an answer; the context tells it apart from a user
    // who gave none.
    if (ctx.Done()) return ToolResult::Error(ctx.Err().message());
    return ToolResult::Error("The user did not answer the question.");
  }
  return ToolResult::Ok(*answer);
}

// ---- plan mode ----

std::string EnterPlanModeTool::Description() const {
  return "Switch to plan mode: research read-only and write a plan for the user to approve before changing files. "
         "Use it for large or risky changes.";
}

base::Json EnterPlanModeTool::Parameters() const {
  return tools::ObjectSchema({{"reason", tools::StringParam("Why planning first helps here.")}});
}

base::Result<ToolResult> EnterPlanModeTool::Call(const base::Context&, const tools::ToolArgs& args,
                                                 const tools::Caller&) {
  std::string reason;
  PK_TRY(args.Decode({{"reason", &reason}}));
  if (!set_mode_) return ToolResult::Error("Plan mode is not available here.");
  set_mode_(config::WorkMode::kPlan);
  return ToolResult::Ok(
      "Plan mode is on. Research without changing files, write the plan, then call exit_plan_mode with a short "
      "summary so the user can approve it.");
}

// Exact option labels are tried first, then single words of a typed reply. Surrounding space is
// ignored, but the labels themselves must match in case.
PlanExitChoice ReadPlanExitAnswer(std::string_view answer) {
  std::string_view a = base::TrimSpace(answer);
  if (a == kProceedOption) return PlanExitChoice::kProceed;
  if (a == kReviseOption) return PlanExitChoice::kRevise;
  if (a == kStayOption) return PlanExitChoice::kStay;
  auto words = Words(a);
  // Compares whole words, so "know" or "note" does not count as "no".
  auto has = [&](std::string_view w) { return std::find(words.begin(), words.end(), w) != words.end(); };
  // Staying is tested before revising: "No, revise step 2" holds both words and gives kStay.
  if (has("no") || has("stay")) return PlanExitChoice::kStay;
  if (has("revise")) return PlanExitChoice::kRevise;
  return PlanExitChoice::kProceed;
}

std::string ExitPlanModeTool::Description() const {
  return "Present the finished plan and ask the user to approve it; on approval plan mode ends and the work "
         "starts.";
}

base::Json ExitPlanModeTool::Parameters() const {
  return tools::ObjectSchema(
      {{"plan_summary", tools::StringParam("A short summary of the plan for the user.")},
       {"force", tools::BooleanParam("Leave plan mode without asking (only when the user already approved).")}},
      {"plan_summary"});
}

// The mode changes only at the end. Each earlier return, whether for an error, no answer, a wish
// to stay or a request to revise, leaves plan mode as it was.
base::Result<ToolResult> ExitPlanModeTool::Call(const base::Context& ctx, const tools::ToolArgs& args,
                                                const tools::Caller& caller) {
  std::string summary;
  bool force = false;
  PK_TRY(args.Decode({{"plan_summary", &summary}, {"force", &force}}));
  if (!set_mode_) return ToolResult::Error("Plan mode is not available here.");
  if (!force) {
    if (!caller.ask_question) return ToolResult::Error("No user is available to approve the plan.");
    std::string question = "Carry out this plan?";
    if (!base::TrimSpace(summary).empty()) question += "\n\n" + std::string(base::TrimSpace(summary));
    // The last argument allows a typed reply, which is why the answer may be something other than
    // the three labels.
    auto answer = Ask(ctx, caller, question,
                      {std::string(kProceedOption), std::string(kReviseOption), std::string(kStayOption)}, true);
    if (!answer) {
      if (ctx.Done()) return ToolResult::Error(ctx.Err().message());
      return ToolResult::Error("The user did not answer; plan mode stays on.");
    }
    switch (ReadPlanExitAnswer(*answer)) {
      case PlanExitChoice::kStay:
        // The user's own words are passed on, so remarks typed with the choice reach the model.
        return ToolResult::Ok("The user wants to stay in plan mode: " + *answer +
                              "\nKeep planning and do not change files.");
      case PlanExitChoice::kRevise:
        return ToolResult::Ok("The user asks for a revised plan: " + *answer +
                              "\nRevise the plan, then call exit_plan_mode again.");
      case PlanExitChoice::kProceed:
        break;
    }
  }
  set_mode_(config::WorkMode::kAgent);
  return ToolResult::Ok("The plan is approved and plan mode is off. Carry out the plan now, step by step.");
}

// ---- activate_skill ----

std::string ActivateSkillTool::Description() const {
  return "Load a skill's instructions by name when its description in the skill catalog fits the task.";
}

base::Json ActivateSkillTool::Parameters() const {
  return tools::ObjectSchema({{"name", tools::StringParam("The skill's name from the catalog.")}}, {"name"});
}

base::Result<ToolResult> ActivateSkillTool::Call(const base::Context&, const tools::ToolArgs& args,
                                                 const tools::Caller&) {
  std::string name;
  PK_TRY(args.Decode({{"name", &name}}));
  name = std::string(base::TrimSpace(name));
  if (!catalog_) return ToolResult::Error("Skills are not available in this session.");
  // Asked before Activate, so a skill the model may not use is never loaded by this call.
  if (auto st = catalog_->ModelMayActivate(name); !st) return ToolResult::Error(st.error().message());
  auto body = catalog_->Activate(name);
  if (!body) return ToolResult::Error(body.error().message());
  return ToolResult::Ok(conversation::FormatLabelledNote(name, base::TrimSpace(*body)));
}

// ---- worktrees ----

bool IsValidWorktreeName(std::string_view name) {
  // The name becomes both a branch and a single folder. A leading '-' could be read by git as an
  // option, and git refuses branch names that contain ".." or end in ".lock". "v1.2_fix" passes;
  // "feature/x", "a..b" and "fix.lock" do not.
  if (name.empty() || name.size() > 100 || name[0] == '-' || name[0] == '.') return false;
  if (name.find("..") != std::string_view::npos) return false;
  for (char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-')) return false;
  }
  return !name.ends_with(".lock");
}

// Accepts dir only strictly inside the project's worktrees folder or the scratch folder. Paths are
// compared after links and ".." are resolved, so the text of dir alone cannot decide the result.
base::Status CheckWorktreeFolder(const std::string& base, const std::string& dir, const std::string& scratch) {
  namespace fs = std::filesystem;
  std::error_code ec;
  auto real = [&](const fs::path& p) {
    std::error_code e;
    // The new folder does not exist yet, so a full canonical lookup would fail. The weak form
    // resolves the part that exists and normalises the rest; if even that fails, the path is only
    // tidied as text.
    fs::path r = fs::weakly_canonical(p, e);
    return (e ? p.lexically_normal() : r).string();
  };
  const std::string root = real(base);
  // Joined as text to the resolved root and deliberately not resolved again, so that the check
  // below can notice when this folder is itself a link.
  const std::string worktrees = (fs::path(root) / kWorktreesFolder).string();
  const std::string where = real(dir);
  auto within = [](const std::string& outer, const std::string& path) {
    // The separator test keeps a sibling out: with outer "/p/wt", "/p/wt/a" is inside, while
    // "/p/wt-old" and "/p/wt" itself are not.
    return path.size() > outer.size() && path.starts_with(outer) && path[outer.size()] == '/';
  };
  const std::string refusal = "Worktrees go in " + std::string(kWorktreesFolder) +
                              "/NAME inside the project (the default) or in the session's scratch folder; " + dir +
                              " is not one of those.";
  if (within(worktrees, where)) {
    // The folder itself, not a link to it: a project could carry a link
    // that sends the checkout into its settings or the user's home.
    if (real(fs::path(base) / kWorktreesFolder) != worktrees) return base::Fail(refusal, base::codes::kInvalid);
    return {};
  }
  // The empty check matters: with an empty outer path, within would accept every absolute path.
  if (!scratch.empty() && within(real(scratch), where)) return {};
  return base::Fail(refusal, base::codes::kInvalid);
}

std::string EnterWorktreeTool::Description() const {
  return "Create a git worktree of the project on a new branch and work there: later tool calls read and write "
         "in the worktree until exit_worktree.";
}

base::Json EnterWorktreeTool::Parameters() const {
  return tools::ObjectSchema(
      {{"name", tools::StringParam("Name of the worktree and its branch (default wt-N).")},
       {"path", tools::StringParam("Folder for the worktree: under .pelkaris/worktrees/ in the project (the default is "
                                   ".pelkaris/worktrees/NAME).")}});
}

base::Result<ToolResult> EnterWorktreeTool::Call(const base::Context& ctx, const tools::ToolArgs& args,
                                                 const tools::Caller&) {
  std::string name, path;
  PK_TRY(args.Decode({{"name", &name}, {"path", &path}}));
  if (!workspace_) return ToolResult::Error("Worktrees are not available in this session.");
  const std::string base = workspace_->Base();
  name = std::string(base::TrimSpace(name));
  namespace fs = std::filesystem;
  auto default_dir = [&](const std::string& n) {
    return tools::JoinPath(base, std::string(kWorktreesFolder) + "/" + n);
  };
  // Takes the first wt-N with neither a branch nor a folder. Both are checked because
  // exit_worktree keeps the branch: after wt-1 is removed, its branch still exists and the next
  // default is wt-2. If all 999 are taken, the name stays empty and the validity check below
  // refuses it.
  if (name.empty()) {
    for (int i = 1; i < 1000; ++i) {
      std::string candidate = fmt::format("wt-{}", i);
      std::error_code ec;
      auto branch = Git(ctx, base, {"rev-parse", "--verify", "--quiet", "refs/heads/" + candidate});
      bool branch_taken = branch && branch->exit_code == 0;
      if (!branch_taken && !fs::exists(default_dir(candidate), ec)) {
        name = candidate;
        break;
      }
    }
  }
  if (!IsValidWorktreeName(name)) {
    return ToolResult::Error("Invalid worktree name \"" + name +
                             "\": use letters, digits, '.', '_' and '-', not starting with '-' or '.'.");
  }
  std::string dir;
  path = std::string(base::TrimSpace(path));
  if (path.empty()) {
    dir = default_dir(name);
  } else {
    // The folder must be writable for the tools: inside the project root.
    tools::PathResolver in_base = paths_;
    // Changes only this copy of the resolver; paths_ keeps its own workspace and root.
    in_base.Workspace = nullptr;
    in_base.Root = base;
    auto resolved = in_base.ResolveWrite(path);
    if (!resolved) return ToolResult::Error(resolved.error().message());
    dir = *resolved;
  }
  // The default folder is checked as well as a given one, since a link in the project could
  // redirect either.
  if (auto st = CheckWorktreeFolder(base, dir, paths_.ToolDir); !st) return ToolResult::Error(st.error().message());
  std::error_code ec;
  // Stricter than git, which would accept an existing empty folder.
  if (fs::exists(dir, ec)) return ToolResult::Error("The worktree folder already exists: " + dir);
  // -b creates the branch and fails if it already exists, so a chosen name that is in use ends in
  // git's own message. The "--" stops dir from being read as an option.
  auto r = Git(ctx, base, {"worktree", "add", "-b", name, "--", dir});
  if (!r) return ToolResult::Error("enter_worktree: " + r.error().message());
  // Comes before the exit code test, so a cancelled run reports the cancellation and not a git
  // failure.
  if (r->cancelled) return ToolResult::Error(ctx.Err().message());
  if (r->exit_code != 0) return ToolResult::Error(GitFailure("enter_worktree", *r));
  // Made by us: host git may keep working in it once commands are confined.
  platform::PinOwnGitRepository(dir);
  // Reached only after git has succeeded, so a failed attempt leaves the session working where it
  // was.
  workspace_->Enter(name, dir);
  return ToolResult::Ok(fmt::format("Working in worktree {} at {} (branch {}). Relative paths now resolve there; "
                                    "call exit_worktree to go back.",
                                    name, dir, name));
}

std::string ExitWorktreeTool::Description() const {
  return "Leave the current git worktree and work in the main project again; remove deletes the worktree.";
}

base::Json ExitWorktreeTool::Parameters() const {
  return tools::ObjectSchema(
      {{"remove", tools::BooleanParam("Also remove the worktree folder (its branch stays).")}});
}

base::Result<ToolResult> ExitWorktreeTool::Call(const base::Context& ctx, const tools::ToolArgs& args,
                                                const tools::Caller&) {
  bool remove = false;
  PK_TRY(args.Decode({{"remove", &remove}}));
  if (!workspace_) return ToolResult::Error("Worktrees are not available in this session.");
  // Path and name are read while the worktree is still entered; the removal and its message need
  // them after Exit.
  std::string entered = workspace_->WorktreePath();
  std::string name = workspace_->WorktreeName();
  // The session leaves before the folder is deleted. If the removal then fails, it is already back
  // in the main project, which is why those errors begin with the same text as a success.
  auto [base, was_active] = workspace_->Exit();
  if (!was_active) return ToolResult::Error("No worktree is active.");
  std::string text = "Back in the main workspace at " + base + ".";
  if (remove) {
    // Without --force, git refuses to remove a worktree that has modified or untracked files, so
    // unfinished work stays on disk and the refusal is passed to the model.
    auto r = Git(ctx, base, {"worktree", "remove", "--", entered});
    if (!r) return ToolResult::Error(text + " Removing the worktree failed: " + r.error().message());
    if (r->exit_code != 0) return ToolResult::Error(text + " " + GitFailure("Removing the worktree failed", *r));
    text += " Worktree " + name + " was removed; its branch " + name + " stays.";
  }
  return ToolResult::Ok(text);
}

}  // namespace pelkaris::agent
