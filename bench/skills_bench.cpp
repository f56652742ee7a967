// Skill and agent discovery run at every start, and the suggestion before every turn:
//   skills_bench --benchmark_filter=Discover   (200 skills, a 2,000-folder project;
//                                               NestedWalk and SkillFiles are its two halves)
//   skills_bench --benchmark_filter=Agents     (50 agent files in the user and project folders)
//   skills_bench --benchmark_filter=Start      (both together, as a start does; budget 15 ms warm)
//   skills_bench --benchmark_filter=Suggest    (a 10 KB prompt against 200 skills; budget 1 ms)
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "extensions/agents/registry.h"
#include "extensions/skills/catalog.h"

namespace {

using namespace pelkaris;
namespace fs = std::filesystem;

struct Tree {
  fs::path root;
  Tree() {
    root = *base::MakeTempDir("pelkaris-skills-bench");
    for (int i = 0; i < 200; ++i) {
      fs::path d = root / "home/.pelkaris/skills" / ("skill-" + std::to_string(i));
      fs::create_directories(d);
      std::ofstream(d / "SKILL.md") << "---\nname: skill-" << i << "\ndescription: Handle task number " << i
                                    << " with care: use when the user mentions topic" << i << ".\n---\nBody " << i
                                    << "\n";
    }
    // A project of 2,000 folders, 40 wide and 50 deep in all.
    for (int a = 0; a < 40; ++a)
      for (int b = 0; b < 50; ++b) fs::create_directories(root / "project" / ("p" + std::to_string(a)) / ("m" + std::to_string(b)));
    // 50 agents in the form other coding agents write them, half the user's,
    // half the project's.
    for (int i = 0; i < 50; ++i) {
      fs::path d = i % 2 ? root / "home/.pelkaris/agents" : root / "project/.pelkaris/agents";
      fs::create_directories(d);
      std::ofstream(d / ("agent-" + std::to_string(i) + ".md"))
          << "---\nname: agent-" << i << "\ndescription: Reviews part " << i
          << " of the code: use it when asked\ntools: Read, Grep, Glob, Bash\nmodel: inherit\nskills: skill-" << i
          << "\nhooks:\n  PreToolUse:\n    - matcher: Bash|Read\n      hooks:\n        - type: command\n"
             "          command: ./check.sh\n---\nYou review part "
          << i << " of the code base and report what you find.\n";
    }
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::string project() const { return (root / "project").string(); }
  std::string home() const { return (root / "home").string(); }
  std::string skills() const { return (root / "home/.pelkaris/skills").string(); }
  std::string builtin() const { return (root / "home/.pelkaris/skills-pelkaris").string(); }
  std::string agents() const { return (root / "home/.pelkaris/agents").string(); }
};

Tree& Fixture() {
  static Tree t;
  return t;
}

bool DiscoverSkills(const Tree& t) {
  extensions::skills::SkillCatalog c;
  return c.DiscoverAll(t.project(), t.skills(), t.builtin(), t.home()) && c.List().size() == 200;
}

bool DiscoverAgents(const Tree& t) {
  extensions::agents::AgentDefinitions reg;
  return reg.Discover(extensions::agents::AgentDefinitionDirs(t.project(), t.agents())) && reg.List().size() == 53;
}

void Discover(benchmark::State& state) {
  Tree& t = Fixture();
  for (auto _ : state)
    if (!DiscoverSkills(t)) state.SkipWithError("skill discovery failed");
}
BENCHMARK(Discover)->Unit(benchmark::kMillisecond);

// The two halves of skill discovery: the project walk and the skill files.
void NestedWalk(benchmark::State& state) {
  Tree& t = Fixture();
  for (auto _ : state) benchmark::DoNotOptimize(extensions::skills::FindNestedAgentSkillFolders(t.project()));
}
BENCHMARK(NestedWalk)->Unit(benchmark::kMillisecond);

void SkillFiles(benchmark::State& state) {
  Tree& t = Fixture();
  for (auto _ : state) {
    extensions::skills::SkillCatalog c;
    if (!c.Discover({{t.skills(), "user"}}) || c.List().size() != 200) state.SkipWithError("skill discovery failed");
  }
}
BENCHMARK(SkillFiles)->Unit(benchmark::kMillisecond);

void Agents(benchmark::State& state) {
  Tree& t = Fixture();
  for (auto _ : state)
    if (!DiscoverAgents(t)) state.SkipWithError("agent discovery failed");
}
BENCHMARK(Agents)->Unit(benchmark::kMillisecond);

void Start(benchmark::State& state) {
  Tree& t = Fixture();
  for (auto _ : state)
    if (!DiscoverSkills(t) || !DiscoverAgents(t)) state.SkipWithError("discovery failed");
}
BENCHMARK(Start)->Unit(benchmark::kMillisecond);

void Suggest(benchmark::State& state) {
  Tree& t = Fixture();
  extensions::skills::SkillCatalog c;
  (void)c.DiscoverAll("", t.skills(), "", "");
  std::string prompt;
  while (prompt.size() < 10240) prompt += "please look at the parser and the failing tests in module seven ";
  prompt += "topic42";
  for (auto _ : state) benchmark::DoNotOptimize(c.SuggestForTaskCtx(prompt, {}, ""));
}
BENCHMARK(Suggest)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
