// The permission check runs before every tool call; these measure the parts
// that grow with the command line: parsing, name extraction, the read-only
// judgement and a whole decision against a few dozen rules.
#include <benchmark/benchmark.h>

#include <string>

#include "permissions/command_analysis.h"
#include "permissions/policy.h"
#include "permissions/shell_syntax.h"

namespace {

using namespace pelkaris::permissions;

const std::string kLine =
    "cd src && find . -name '*.go' -print0 | xargs -0 grep -n \"TODO\" | sort | uniq -c > /dev/null 2>&1; "
    "for f in $(git ls-files); do test -f \"$f\" && wc -l \"$f\"; done";

void BM_Parse(benchmark::State& state) {
  std::string line;
  for (int i = 0; i < state.range(0); ++i) line += kLine + "\n";
  for (auto _ : state) benchmark::DoNotOptimize(sh::Parse(line));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_Parse)->Arg(1)->Arg(64);

void BM_CommandNames(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(CommandNames(kLine));
}
BENCHMARK(BM_CommandNames);

void BM_ReadOnly(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(IsReadOnlyShellCommand(kLine));
}
BENCHMARK(BM_ReadOnly);

void BM_Decide(benchmark::State& state) {
  auto policy = std::make_shared<PermissionPolicy>(pelkaris::config::ApprovalMode::kAuto);
  for (int i = 0; i < 40; ++i) {
    (void)policy->RememberAllow("Shell(tool" + std::to_string(i) + ")");
    (void)policy->RememberDeny("Read(secret" + std::to_string(i) + "/**)");
  }
  policy->SetWorkspaceRoot([] { return std::string("/ws"); });
  const std::string args = R"J({"command":")J" + std::string("git status && make test") + R"J("})J";
  for (auto _ : state) benchmark::DoNotOptimize(policy->Decide("shell", args));
}
BENCHMARK(BM_Decide);

}  // namespace

BENCHMARK_MAIN();
