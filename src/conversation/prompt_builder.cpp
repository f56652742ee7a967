/*
 * Assembles the system message from compiled-in templates, files on disk and the fields of
 * PromptBuilder, and puts it in front of the conversation. SystemMessage writes the core text, the
 * optional addendum and the stable sections, records the length reached, then writes the volatile
 * sections, so text that changes often cannot shift the bytes before that mark. Blank bodies are
 * dropped on writing, which lets a section be pushed without a test. Templates are loaded once and
 * shared, while sections are made afresh for each message.
 */
#include "conversation/prompt_builder.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <ctime>
#include <filesystem>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "conversation/prompt_templates.h"

namespace pelkaris::conversation {

using base::TrimSpace;
namespace fs = std::filesystem;

namespace {

// Model families that work a task through without the execution addendum.
constexpr std::string_view kNoAddendumFamilies[] = {"claude", "codex"};

struct Templates {
  std::string core, execution, agent, ask, plan;
};

// Concurrent first callers wait for one load. The object is never deleted, so the returned
// reference stays valid until the process ends.
const Templates& LoadPromptTemplates() {
  static std::once_flag once;
  static Templates* t = nullptr;
  std::call_once(once, [] {
    t = new Templates{ReadPromptTemplate(kCoreTemplate), ReadPromptTemplate(kExecutionTemplate),
                      ReadPromptTemplate(kModeAgentTemplate), ReadPromptTemplate(kModeAskTemplate),
                      ReadPromptTemplate(kModePlanTemplate)};
  });
  return *t;
}

// Case and outer blanks are ignored, and an unknown or blank mode means agent: " PLAN " gives
// "plan", "review" gives "agent".
std::string ModeName(std::string_view mode) {
  std::string m = base::ToLower(TrimSpace(mode));
  if (m == "ask" || m == "plan") return m;
  return "agent";
}

// Regular files only (ReadRegularFileLimited): a FIFO or device under an
// instruction name must not stall every request.
// An instruction file read to at most `cap` bytes (cut at a character's
// end), trimmed, with a line saying where it was cut when it was; "" for
// a missing or empty file, or one that is not regular.
std::string ReadInstructionFile(const std::string& path, std::string_view label, size_t cap) {
  if (path.empty()) return "";
  bool cut = false;
  struct stat st {};
  auto text = base::ReadRegularFileLimited(path, cap, &cut, &st);
  if (!text) return "";
  if (!cut) return std::string(TrimSpace(*text));
  std::string kept(TrimSpace(base::utf8::CutAt(*text, cap)));
  return kept + fmt::format("\n\n[{} is cut here: only its first {} of {} bytes are included. Read the file for "
                            "the rest when it matters.]",
                            label, kept.size(), static_cast<uint64_t>(st.st_size));
}

// The text so far ends in one newline, so the one before the heading makes a blank line. Stripping
// keeps it to one: a body "x\n\n" is written as "x\n".
void WriteSections(std::string& out, const std::vector<PromptSection>& sections) {
  for (const auto& s : sections) {
    if (TrimSpace(s.Body).empty()) continue;
    std::string_view body = s.Body;
    while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
    out += "\n## ";
    out += s.Title;
    out += '\n';
    out += body;
    out += '\n';
  }
}

std::string EnvironmentBody(const PromptBuilder& b) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char date[64];
  // Only the day is given, not the time, so this part of the stable text keeps the same bytes
  // until the date changes.
  std::strftime(date, sizeof date, "%A, %Y-%m-%d", &tm);
  std::string body = fmt::format(
      "- Operating system: {}\n- Architecture: {}\n- Working folder: {}\n- Today's date: {}\n", HostOS(), HostArch(),
      b.WorkDir, date);
  if (!TrimSpace(b.ScratchDir).empty()) {
    body += "Session scratch folder for intermediate files: " + b.ScratchDir +
            " (it is removed with the session; keep deliverables out of it).\n";
  }
  return body;
}

std::string AttributionBody(const PromptBuilder& b) {
  std::string c(TrimSpace(b.CommitAttribution));
  std::string p(TrimSpace(b.PullRequestAttribution));
  std::string body;
  if (!c.empty()) {
    body += "End every commit message you write with this line:\n" + c +
            "\nFor example: git commit -m \"<summary>\n\n" + base::ReplaceAll(c, "\"", "\\\"") + "\"\n\n";
  }
  if (!p.empty()) body += "End every pull request description you write with this line:\n" + p + "\n\n";
  if (!body.empty()) body += "Add no other attribution lines.";
  return body;
}

}  // namespace

std::string HostOS() {
  struct utsname u {};
  if (::uname(&u) != 0) return "unknown";
  std::string os = base::ToLower(u.sysname);
  return os.empty() ? "unknown" : os;
}

std::string HostArch() {
  struct utsname u {};
  if (::uname(&u) != 0) return "unknown";
  std::string m = u.machine;
  if (m == "x86_64" || m == "amd64") return "amd64";
  if (m == "aarch64" || m == "arm64") return "arm64";
  if (m == "i386" || m == "i486" || m == "i586" || m == "i686") return "386";
  return m.empty() ? "unknown" : m;
}

std::string ReadPromptTemplate(std::string_view name) {
  auto text = EmbeddedPromptFile(name);
  if (!text) return fmt::format("(prompt file {} could not be read: not found)\n", name);
  return std::string(TrimSpace(*text)) + "\n";
}

std::string ModePrompt(std::string_view mode) {
  const Templates& t = LoadPromptTemplates();
  std::string m = ModeName(mode);
  if (m == "ask") return t.ask;
  if (m == "plan") return t.plan;
  return t.agent;
}

std::string ExecutionAddendum(std::string_view model) {
  // The family may stand anywhere in the name: "My-Codex-2" contains "codex" once lowered and gets
  // no addendum.
  std::string m = base::ToLower(model);
  for (auto family : kNoAddendumFamilies) {
    if (m.find(family) != std::string::npos) return "";
  }
  return LoadPromptTemplates().execution;
}

std::string ProjectInstructions(std::string_view work_dir, std::string_view user_file) {
  // The user instructions file has its own section; under the home folder
  // it also stands where a project file is looked for.
  struct stat user {};
  bool have_user = !user_file.empty() && ::stat(std::string(user_file).c_str(), &user) == 0;
  // Comparing device and inode recognises the user file through a symbolic or hard link too;
  // comparing path texts could put its content in both sections.
  auto is_user_file = [&](const std::string& path) {
    struct stat st {};
    return have_user && ::stat(path.c_str(), &st) == 0 && st.st_dev == user.st_dev && st.st_ino == user.st_ino;
  };
  std::string start(TrimSpace(work_dir));
  if (start.empty()) start = ".";
  std::error_code ec;
  fs::path abs = fs::absolute(start, ec);
  fs::path dir = ec ? fs::path(start) : abs.lexically_normal();
  // A normalised path can keep a trailing slash, and the parent of "/w/p/" is "/w/p", the same
  // folder. Without this step the walk would spend one of its visits on that repeat.
  if (dir.has_filename() == false && dir.has_parent_path() && dir != dir.root_path()) dir = dir.parent_path();
  const fs::path origin = dir;

  std::set<std::string> taken;
  std::string out;
  size_t left = kInstructionsTotalBytes;
  for (int visited = 0; visited < kInstructionSearchDepth; ++visited) {
    for (auto name : kInstructionFiles) {
      fs::path p = dir / std::string(name);
      std::string key = p.lexically_normal().string();
      // One file can be reached from two folders: when working in /p/.pelkaris, its PELKARIS.md is
      // also the .pelkaris/PELKARIS.md of /p.
      if (taken.contains(key) || is_user_file(key)) continue;
      fs::path rel = p.lexically_relative(origin);
      std::string label = rel.empty() ? p.string() : rel.string();
      // Nearest first: what is farther gets what the nearer files left.
      if (left == 0) {
        // A file is reported as left out only if it exists, is regular and has content. The
        // separator needs no test, since left reaches 0 only after some text was added.
        struct stat st {};
        if (::stat(key.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) continue;
        taken.insert(key);
        out += fmt::format("\n\n### {}\n\n[{} is left out: the instruction files above fill their bound of {} "
                           "bytes. Read the file when it matters.]",
                           label, label, kInstructionsTotalBytes);
        continue;
      }
      std::string text = ReadInstructionFile(key, label, std::min(kInstructionFileBytes, left));
      if (text.empty()) continue;
      taken.insert(key);
      // The text includes its cut note and can be longer than left, so the subtraction is clamped;
      // size_t would otherwise wrap to a huge budget. With two oversized files, the first uses
      // about 32 KiB plus its note, the second is capped at the slightly smaller rest, and its
      // note takes left to 0.
      left -= std::min(left, text.size());
      if (!out.empty()) out += "\n\n";
      out += fmt::format("### {}\n\n{}", label, text);
    }
    fs::path parent = dir.parent_path();
    if (parent == dir || parent.empty()) break;
    dir = parent;
  }
  return out;
}

std::vector<PromptSection> PromptBuilder::StableSections() const {
  std::vector<PromptSection> s;
  s.push_back({std::string(prompt_titles::kEnvironment), EnvironmentBody(*this)});
  // The path doubles as the label, so a cut note names the file the model can open. This file has
  // its own cap and takes nothing from the project files' total.
  s.push_back({std::string(prompt_titles::kUserInstructions),
               ReadInstructionFile(UserInstructionsFile, UserInstructionsFile, kInstructionFileBytes)});
  std::string docs(TrimSpace(ProjectDocs));
  if (docs.empty()) docs = ProjectInstructions(WorkDir, UserInstructionsFile);
  s.push_back({std::string(prompt_titles::kProjectInstructions), docs});
  if (Skills) {
    std::string catalog = Skills->Catalog();
    // The lead sentence would make the body non-blank, so WriteSections could not drop the
    // section; an empty catalog has to be caught here.
    if (!catalog.empty()) {
      s.push_back({std::string(prompt_titles::kSkills),
                   "Skills you can load with activate_skill (load the one that matches the task before you start):\n" +
                       catalog});
    }
  }
  s.push_back({std::string(prompt_titles::kAttribution), AttributionBody(*this)});
  if (Agents) {
    s.push_back({std::string(prompt_titles::kAgents),
                 "Agent definitions you can start with the task tool (pass the name as the subagent type):\n" +
                     Agents->CatalogXML()});
  }
  return s;
}

std::vector<PromptSection> PromptBuilder::VolatileSections() const {
  std::vector<PromptSection> s;
  // A set callback wins even when it returns an empty text; there is no fallback to MemoryIndex.
  std::string memory = MemoryIndexFunc ? MemoryIndexFunc() : MemoryIndex;
  memory = std::string(TrimSpace(memory));
  s.push_back({std::string(prompt_titles::kMemory),
               memory.empty() ? std::string()
                              : "Notes kept in memory from earlier sessions (index):\n" + memory});
  s.push_back({std::string(prompt_titles::kAgentNote), AgentNote});
  s.push_back({std::string(prompt_titles::kImages), ImageNote});
  s.push_back({std::string(prompt_titles::kTeam), TeamOverlay});
  s.push_back({std::string(prompt_titles::kExtraContext), ExtraContext});
  auto goal = TrimSpace(GoalCondition);
  s.push_back({std::string(prompt_titles::kGoal),
               goal.empty() ? std::string()
                            : "Keep working until this condition holds, and check it before you stop:\n" +
                                  std::string(goal) + "\nIt is checked after every turn."});
  // The mode comes last, so its rules follow the general ones they narrow, and switching mode
  // leaves the stable prefix unchanged.
  s.push_back({std::string(prompt_titles::kModePrefix) + ModeName(Mode), ModePrompt(Mode)});
  return s;
}

Message PromptBuilder::SystemMessage() const {
  const Templates& t = LoadPromptTemplates();
  std::string out;
  out.reserve(16384);
  out += t.core;
  std::string addendum = ExecutionAddendum(Model);
  if (!addendum.empty()) {
    out += '\n';
    out += addendum;
  }
  WriteSections(out, StableSections());
  // Counts bytes and must be taken between the two writes. Text inserted ahead of this point
  // afterwards would make the mark wrong, and a changing value moved into the stable sections
  // would alter the prefix between requests.
  int64_t prefix = static_cast<int64_t>(out.size());
  WriteSections(out, VolatileSections());
  Message m = NewTextMessage(roles::kSystem, out);
  m.CachePrefixLen = prefix;
  return m;
}

std::vector<Message> PromptBuilder::Build(const std::vector<Message>& context) const {
  std::vector<Message> out;
  out.reserve(context.size() + 1);
  out.push_back(SystemMessage());
  for (const auto& m : context) {
    // System messages in the context are dropped, so the fresh one at the front is the only one
    // with exactly that role.
    if (m.Role != roles::kSystem) out.push_back(m);
  }
  return out;
}

// Builds the sections anew, so it reads instruction files and runs the memory callback as
// SystemMessage does. Sizes are the bytes of the bodies; the headings WriteSections adds are not
// counted.
std::vector<SectionSize> PromptBuilder::SectionSizes() const {
  const Templates& t = LoadPromptTemplates();
  std::vector<SectionSize> out;
  out.push_back({std::string(prompt_titles::kCore), static_cast<int64_t>(t.core.size())});
  std::string addendum = ExecutionAddendum(Model);
  if (!addendum.empty()) out.push_back({std::string(prompt_titles::kExecution), static_cast<int64_t>(addendum.size())});
  for (const auto& list : {StableSections(), VolatileSections()}) {
    for (const auto& s : list) {
      if (TrimSpace(s.Body).empty()) continue;
      out.push_back({s.Title, static_cast<int64_t>(s.Body.size())});
    }
  }
  return out;
}

}  // namespace pelkaris::conversation
