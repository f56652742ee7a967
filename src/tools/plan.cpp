#include "tools/plan.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/random.h>

#include <chrono>
#include <cstdint>

#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "tools/workspace.h"
#include "tools/workspace.h"

namespace pelkaris::tools {
namespace {

std::string TrimChars(std::string_view s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  // Nothing but trimmed characters gives an empty string; going on would call substr with npos as
  // the start, which throws.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(chars);
  return std::string(s.substr(b, e - b + 1));
}

// A front-matter value: a double-quoted string, so any text (colons,
// newlines, "---") stays one value.
std::string Quoted(std::string_view s) { return base::DumpJson(base::Json(base::utf8::Sanitize(s))); }

base::Result<std::vector<TodoItem>> DecodeTodoItems(const base::Json& j) {
  std::vector<TodoItem> items;
  if (j.is_null()) return items;
  if (!j.is_array()) return base::Fail("todos: expected an array", base::codes::kInvalid);
  for (const auto& el : j) {
    TodoItem it;
    if (auto ok = DecodeFields(el, {{"id", &it.id}, {"content", &it.content}, {"status", &it.status}}); !ok) {
      return std::unexpected(std::move(ok.error()).Wrap("todos"));
    }
    items.push_back(std::move(it));
  }
  return items;
}

}  // namespace

std::string NewPlanID() {
  unsigned char b[4];
  // An error or a short read both fail this comparison and lead to the clock, so making an ID
  // cannot fail.
  if (getrandom(b, sizeof b, 0) == static_cast<ssize_t>(sizeof b)) {
    return fmt::format("{:02x}{:02x}{:02x}{:02x}", b[0], b[1], b[2], b[3]);
  }
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  // The cast keeps the low 32 bits of the count, the part that changes from one call to the next.
  return fmt::format("{:x}", static_cast<uint32_t>(ns.count()));
}

// Example: " Fix: login/logout! " is trimmed, its unsafe runs become dashes, giving
// "Fix-login-logout-", and the end is trimmed to "Fix-login-logout".
std::string PlanSlug(std::string_view title) {
  static const RE2 kUnsafe("[^A-Za-z0-9._-]+");
  std::string s(base::TrimSpace(title));
  RE2::GlobalReplace(&s, kUnsafe, "-");
  s = TrimChars(s, "-.");  // also no hidden file and no "." or ".." name
  // The cut can leave a dash or dot at the end, hence the second trim: 47 letters followed by "-x"
  // are cut to 48 bytes and end up as the 47 letters.
  if (s.size() > kPlanSlugMaxBytes) s = TrimChars(s.substr(0, kPlanSlugMaxBytes), "-.");
  return s.empty() ? "plan" : s;
}

std::string FormatPlanDocument(std::string_view id, std::string_view title, std::string_view body,
                               const std::vector<TodoItem>& items, bool save_to_workspace) {
  std::string out = fmt::format("<!-- plan {} -->\n", id);
  out += "---\n";
  if (!items.empty()) {
    out += "todos:\n";
    for (const TodoItem& it : items) {
      out += fmt::format("  - id: {}\n", Quoted(it.id));
      out += fmt::format("    content: {}\n", Quoted(it.content));
      // The tool's schema does not require a status, so an empty one is written as "pending".
      out += fmt::format("    status: {}\n", Quoted(it.status.empty() ? std::string_view("pending") : it.status));
    }
  }
  out += fmt::format("save_to_workspace: {}\n", save_to_workspace);
  out += "---\n";
  // A body that opens with a heading of whatever level keeps it as the document's title; otherwise
  // the plan's title becomes the first heading.
  if (!body.starts_with("#")) out += fmt::format("# {}\n\n", title);
  out.append(body);
  if (!body.ends_with("\n")) out += '\n';
  return out;
}

namespace {
base::Status InsideProject(const std::string& root, const std::string& folder) {
  // Without a project root there is nothing to stay inside, and the check succeeds.
  if (root.empty()) return {};
  PathResolver project;
  project.Root = root;
  if (auto inside = project.ResolveWrite(folder); !inside)
    return base::Fail("the plan was not saved: the project's plans folder " + folder +
                          " leads outside the project through a link",
                      base::codes::kPermission);
  return {};
}
}  // namespace

base::Result<WrittenPlan> WritePlanFile(const PlanFileRequest& req) {
  std::string title(base::TrimSpace(req.Title));
  if (title.empty()) title = "Plan";
  std::string_view body = base::TrimSpace(req.Body);
  // Checked before a folder is made, so a refused plan leaves nothing on disk.
  if (body.empty()) return base::Fail("the plan body is empty; nothing was written", base::codes::kInvalid);
  WrittenPlan w;
  w.ID = NewPlanID();
  // The same ID goes into the name and into the document's first line; it keeps two plans with one
  // title apart, as in "Fix-login-0a1b2c3d.plan.md".
  std::string name = fmt::format("{}-{}.plan.md", PlanSlug(title), w.ID);
  std::string folder(base::TrimSpace(req.PlansDir));
  // Both conditions are needed: a request to save into the project without a known project folder
  // falls back to the home plans folder.
  if (req.SaveToWorkspace && !base::TrimSpace(req.WorkspacePlansDir).empty()) {
    folder = std::string(base::TrimSpace(req.WorkspacePlansDir));
    // A cloned project can carry .pelkaris/plans as a link to anywhere
    // (the user's own settings): the folder passes the check every write
    // into the project does, before anything is made in it.
    PK_TRY(InsideProject(req.WorkspaceRoot, folder));
  }
  if (folder.empty()) return base::Fail("there is no folder to save plans in", base::codes::kNotFound);
  PK_TRY(base::EnsureDir(folder, 0755));
  // Repeated now that the folder exists, because the first check ran before EnsureDir and the path
  // may have become a link since. In the home-folder fallback, Call has left the root empty too,
  // so this passes at once.
  if (req.SaveToWorkspace) PK_TRY(InsideProject(req.WorkspaceRoot, folder));
  w.Path = JoinPath(folder, name);
  // The front matter records what was asked for, not which folder was used in the end.
  PK_TRY(base::WriteFileAtomic(w.Path, FormatPlanDocument(w.ID, title, body, req.Todos, req.SaveToWorkspace), 0644));
  return w;
}

std::string WritePlanTool::Description() const {
  return "Record the plan for the task as a Markdown document once the research is done: a title, the plan "
         "body and, optionally, its steps as todo items (they replace the session's todo list). Saved in the "
         "program's plans folder, or in the project's .pelkaris/plans with save_to_workspace. Afterwards call "
         "exit_plan_mode to ask the user to approve it.";
}

base::Json WritePlanTool::Parameters() const {
  base::Json item = ObjectSchema({{"id", StringParam("Step id.")},
                                  {"content", StringParam("What the step does.")},
                                  {"status", StringParam("pending, in_progress, completed or cancelled.")}},
                                 {"id", "content"});
  return ObjectSchema({{"title", StringParam("Short title of the plan.")},
                       {"body", StringParam("The plan in Markdown.")},
                       {"todos", ArrayParam("The plan's steps as todo items.", std::move(item))},
                       {"save_to_workspace", BooleanParam("Save into the project's plans folder instead of the "
                                                          "program's.")}},
                      {"title", "body"});
}

base::Result<ToolResult> WritePlanTool::Call(const base::Context&, const ToolArgs& args, const Caller&) {
  std::string title, body;
  base::Json todos_json;
  bool save = false;
  PK_TRY(args.Decode({{"title", &title}, {"body", &body}, {"todos", &todos_json}, {"save_to_workspace", &save}}));
  PK_ASSIGN(std::vector<TodoItem> todos, DecodeTodoItems(todos_json));
  if (!state_) return ToolResult::Error("plans cannot be saved in this session");

  PlanFileRequest req;
  req.Title = title;
  req.Body = body;
  req.Todos = todos;
  req.PlansDir = state_->PlansDir;
  // The project's folder and root are set together or not at all; WritePlanFile's second link
  // check counts on that.
  if (!state_->Root.empty()) {
    req.WorkspacePlansDir = JoinPath(JoinPath(state_->Root, kProjectProgramFolder), "plans");
    req.WorkspaceRoot = state_->Root;
  }
  req.SaveToWorkspace = save;
  auto written = WritePlanFile(req);
  if (!written) return ToolResult::Error(written.error().message());
  state_->SetLastPlanPath(written->Path);
  if (state_->Todos && !todos.empty()) state_->Todos->Replace(todos);

  std::string shown = body;
  // Shortens just the reply and the preview; the file already holds the whole body.
  if (shown.size() > kPlanShownBodyBytes) shown = std::string(base::utf8::CutAt(shown, kPlanShownBodyBytes)) + "\n…";
  ToolResult r = ToolResult::Ok(fmt::format("Plan saved to {}\n\n{}", written->Path, shown));
  r.Display.Kind = "write";
  r.Display.Subject = written->Path;
  r.Display.Summary = "Plan saved";
  r.Display.Preview = shown;
  return r;
}

}  // namespace pelkaris::tools
