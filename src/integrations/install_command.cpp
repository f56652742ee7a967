/*
 * Parses the install command's arguments and then does one thing: print help, open the update
 * screen, list releases, show notes, check for a newer version, or install. InstallCommand
 * collects the facts about the process (executable path, server address, version, terminals) into
 * an InstallSetup and turns the resulting status into an exit code. RunInstallCommand does the
 * work from that set-up alone and writes its text through the out callback. Past the screen, each
 * mode works on a release list fetched once per run.
 */
#include "integrations/install_command.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>

#include "base/strings.h"
#include "base/fs.h"
#include "base/secrets.h"
#include "platform/signals.h"
#include "integrations/release.h"
#include "integrations/release_install.h"

namespace pelkaris::integrations {

namespace {

const char kInstallHelp[] =
    "Usage: pelkaris install [VERSION] [options]\n"
    "\n"
    "Install the latest version (or VERSION) over this program, or read release notes.\n"
    "On a terminal without options an update screen lets you choose.\n"
    "\n"
    "  -l, --list        list the published releases\n"
    "  --notes           release notes of VERSION, or of the releases newer than this one\n"
    "  --check           say whether a newer version exists\n"
    "  -y, --yes         install without the update screen\n"
    "  -h, --help        this help\n"
    "\n"
    "The previous program is kept beside the new one with the suffix .old.";

// Versions are compared as exact text here, so a running "1.2" does not mark a release named
// "1.2.0" as installed. The result is empty when no tag applies, and the caller uses that to leave
// out the separator.
std::string Tags(const ReleaseList& list, const Release& r, std::string_view running) {
  std::vector<std::string> tags;
  if (r.Version == list.Latest) tags.push_back("latest");
  if (r.Version == running) tags.push_back("installed");
  if (!r.Warning.empty()) tags.push_back("⚠ " + base::StripTerminalControls(r.Warning));
  return base::Join(tags, ", ");
}

// Text from the release server goes to a terminal: no control sequences.
std::string Clean(std::string_view s) { return base::StripTerminalControls(s); }

}  // namespace

base::Status RunInstallCommand(const base::Context& ctx, const InstallSetup& setup,
                               const std::vector<std::string>& args,
                               const std::function<void(std::string_view)>& out) {
  bool list = false, notes = false, check = false, yes = false;
  std::string version;
  // The options only set flags; which mode runs is decided by the order of the ifs below: list,
  // then notes, then check, then install. Help and an unknown option return at once, so the
  // earlier of the two wins.
  for (const auto& a : args) {
    if (a == "-h" || a == "help" || a == "--help") {
      out(std::string(kInstallHelp) + "\n");
      return {};
    }
    if (a == "-l" || a == "list" || a == "--list") {
      list = true;
    } else if (a == "--notes" || a == "notes" || a == "--release-notes" || a == "changelog") {
      notes = true;
    } else if (a == "-y" || a == "--yes") {
      yes = true;
    } else if (a == "check" || a == "--check") {
      check = true;
    } else if (a.starts_with("-")) {
      return base::Fail(fmt::format("unknown option \"{}\" (see pelkaris install --help)", a), base::codes::kInvalid);
    } else {
      // The last bare word wins, and "v1.2.0" is stored as "1.2.0". Words such as "list" or
      // "check" are matched above and never get here as a version.
      version = a.starts_with("v") ? a.substr(1) : a;
    }
  }
  const std::string& running = setup.running_version;
  // A version alone still opens the screen, which receives it as the requested one. Off a terminal
  // the command goes on and installs, even without --yes.
  if (setup.interactive && !list && !notes && !check && !yes) {
    if (setup.screen) return setup.screen({running, setup.executable_path, setup.base_url, version});
    return base::Fail("run `pelkaris install --yes` to install without the update screen", base::codes::kInvalid);
  }
  auto fetched = FetchReleases(ctx, setup.base_url);
  if (!fetched) return base::Fail(fetched.error().Wrap("could not read the releases"));
  // The pointers that Find returns below point into this list, so fetched has to stay alive until
  // the end of the function.
  const ReleaseList& rl = *fetched;

  if (list) {
    for (const auto& r : rl.Releases) {
      std::string tags = Tags(rl, r, running);
      out(fmt::format("{:<10} {:<12}{}\n", Clean(r.Version), Clean(r.Date), tags.empty() ? "" : "  " + tags));
    }
    return {};
  }
  if (notes) {
    std::vector<Release> shown;
    if (!version.empty()) {
      const Release* r = rl.Find(version);
      if (!r) return base::Fail(fmt::format("release {} not found", version), base::codes::kNotFound);
      shown.push_back(*r);
    } else {
      shown = rl.Newer(running);
      // With nothing newer, the notes of the running release are shown instead. Find maps an empty
      // text to Latest, so the equality test makes sure the entry really is the running version.
      if (shown.empty())
        if (const Release* own = rl.Find(running); own && own->Version == running) shown.push_back(*own);
    }
    bool first = true;
    for (const auto& r : shown) {
      if (!first) out("\n");
      first = false;
      out(fmt::format("{} ({})\n", Clean(r.Version), Clean(r.Date)));
      if (!r.Warning.empty()) out(fmt::format("⚠ {}\n", Clean(r.Warning)));
      out(Clean(base::TrimSpace(r.Notes)) + "\n");
    }
    return {};
  }
  if (check) {
    if (!rl.Newer(running).empty())
      out(fmt::format("A newer version is available: {} (installed: {})\n", Clean(rl.Latest), running));
    else
      out(fmt::format("Up to date: {}\n", running));
    return {};
  }
  // An empty version finds the entry for Latest; the result is null when Latest names a release
  // that the list does not hold.
  const Release* target = rl.Find(version);
  if (!target)
    return base::Fail(fmt::format("release {} not found", version.empty() ? std::string("latest") : version),
                      base::codes::kNotFound);
  // Only a version the user names goes back in time: the index's latest
  // may be older than this program (a mirror behind, a release withdrawn).
  if (version.empty() && CompareVersions(target->Version, running) <= 0) {
    out(fmt::format("Up to date: {} (the latest published release is {}; name a version to install it)\n",
                    running, Clean(target->Version)));
    return {};
  }
  if (!target->Warning.empty()) out(fmt::format("Warning for {}: {}\n", Clean(target->Version), Clean(target->Warning)));
  out(fmt::format("Installing {} to {}\n", Clean(target->Version), setup.executable_path));
  // One line per tenth, each once; a server sending more than it said
  // it would never takes the figure past 100 %.
  int last_step = -1;
  // With 37 of 100 MB done, step is 3 and the line says 30%; the next line comes at 40 MB.
  // Starting last_step at -1 lets the 0% line through. The counter lives across download attempts,
  // so a second address prints only tenths beyond those already shown.
  auto progress = [&](int64_t done, int64_t total) {
    if (total <= 0) return;
    done = std::min(done, total);
    int step = static_cast<int>(done * 10 / total);
    if (step <= last_step) return;
    last_step = step;
    out(fmt::format("  {:3d}%  {:.1f} / {:.1f} MB\n", step * 10, done / 1e6, total / 1e6));
  };
  // A failure returns from here, so "Installed" is printed only after the program has been
  // replaced.
  PK_TRY(InstallRelease(ctx, *target, setup.executable_path, progress));
  out(fmt::format("Installed {}\n", Clean(target->Version)));
  if (std::string notice = LegacyReleaseNotice(*target, setup.base_url); !notice.empty()) out(Clean(notice) + "\n");
  return {};
}

int InstallCommand(const std::vector<std::string>& args, int out_fd, int err_fd, const UpdateScreenFn& screen) {
  InstallSetup setup;
  auto exe = ExecutablePath();
  if (!exe) {
    (void)base::WriteDiagnostic(err_fd, fmt::format("pelkaris install: {}\n", exe.error().message()));
    return 1;
  }
  setup.executable_path = *exe;
  setup.base_url = ReleaseBaseURL();
  setup.running_version = std::string(RunningVersion());
  // Both ends must be terminals: the screen reads the user's choice from one and draws on the
  // other.
  setup.interactive = ::isatty(0) && ::isatty(out_fd);
  setup.screen = screen;
  base::Context ctx = base::Context().WithCancel();
  // Set up before the command runs and declared after ctx, so it is destroyed before the context
  // it refers to.
  platform::SignalCancel signals(ctx);
  auto st = RunInstallCommand(ctx, setup, args, [&](std::string_view t) { (void)base::WriteAll(out_fd, t); });
  if (!st) {
    (void)base::WriteDiagnostic(err_fd, fmt::format("pelkaris install: {}\n", st.error().message()));
    return 1;
  }
  return 0;
}

}  // namespace pelkaris::integrations
