// Skill discovery runs at every start, and the suggestion before every turn:
//   skills_bench --benchmark_filter=Discover   (200 skills, a 2,000-folder project; budget 15 ms warm)
//   skills_bench --benchmark_filter=Suggest    (a 10 KB prompt against 200 skills; budget 1 ms)
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "base/fs.h"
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
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Tree& Fixture() {
  static Tree t;
  return t;
}

void Discover(benchmark::State& state) {
  Tree& t = Fixture();
  for (auto _ : state) {
    extensions::skills::SkillCatalog c;
    auto st = c.DiscoverAll((t.root / "project").string(), (t.root / "home/.pelkaris/skills").string(),
                            (t.root / "home/.pelkaris/skills-pelkaris").string(), (t.root / "home").string());
    if (!st || c.List().size() != 200) state.SkipWithError("discovery failed");
  }
}
BENCHMARK(Discover)->Unit(benchmark::kMillisecond);

void Suggest(benchmark::State& state) {
  Tree& t = Fixture();
  extensions::skills::SkillCatalog c;
  (void)c.DiscoverAll("", (t.root / "home/.pelkaris/skills").string(), "", "");
  std::string prompt;
  while (prompt.size() < 10240) prompt += "please look at the parser and the failing tests in module seven ";
  prompt += "topic42";
  for (auto _ : state) benchmark::DoNotOptimize(c.SuggestForTaskCtx(prompt, {}, ""));
}
BENCHMARK(Suggest)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
