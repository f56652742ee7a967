#pragma once
// The update and release-notes screen of `pelkaris install` on a console:
// the running version and the published releases, the notes of the
// selected one, and the installation of the chosen release with a progress
// bar. It fetches the release index itself and installs in a worker thread
// that reports through a channel (64 messages; progress that finds it full
// is dropped, the final message never is).
//
// States: Checking -> Choosing | Failed; Choosing -> Confirming | Installing;
// Confirming -> Installing | Choosing; Installing -> Installed | Failed.
// In Installing only Ctrl+C counts: it cancels the download, and the
// program is replaced only by a complete, checked download.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "integrations/install_command.h"
#include "integrations/release.h"
#include "integrations/release_install.h"
#include "tui/program.h"

namespace pelkaris::screens {

enum class UpdateState { kChecking = 0, kChoosing, kConfirming, kInstalling, kInstalled, kFailed };

struct UpdateTick {};
struct ReleasesFetched {
  integrations::ReleaseList releases;
  std::optional<base::Error> err;
};
struct InstallProgressMsg {
  int64_t received = 0;
  int64_t total = 0;
};
struct InstallFinished {
  std::string version;
  std::optional<base::Error> err;
};

// Where the screen gets its releases and installs them; tests may replace.
struct UpdateBackend {
  std::function<base::Result<integrations::ReleaseList>(const base::Context&, const std::string& base_url)> fetch =
      integrations::FetchReleases;
  std::function<base::Status(const base::Context&, const integrations::Release&, const std::string& exe,
                             const integrations::InstallProgress&)>
      install = integrations::InstallRelease;
};

class UpdateProgramModel : public tui::Model {
 public:
  UpdateProgramModel(integrations::UpdateScreenArgs args, UpdateBackend backend = {});
  ~UpdateProgramModel() override;

  tui::Cmd Init() override;
  tui::Cmd Update(const tui::Msg& msg) override;
  std::string View() const override;

  UpdateState state() const { return state_; }
  int cursor() const { return cursor_; }
  int notes_scroll() const { return notes_scroll_; }
  bool notes_open() const { return notes_open_; }
  const std::optional<base::Error>& err() const { return err_; }
  // The screen's own parts, for tests.
  std::string RenderProgress(const std::string& version) const;
  int NotesHeight() const;

 private:
  tui::Cmd HandleKey(const tui::KeyMsg& k);
  tui::Cmd StartInstall();
  tui::Cmd WaitForInstallEvent() const;
  std::string RenderHeader(int w) const;
  std::string RenderReleases() const;
  std::string RenderKeyHint() const;
  std::vector<std::string> NoteLines(int width) const;
  void ScrollNotes(int delta);
  const integrations::Release* Selected() const;
  int W() const { return std::max(40, width_); }
  int NotesWidth() const { return std::max(30, W() - 39); }

  integrations::UpdateScreenArgs args_;
  UpdateBackend backend_;
  UpdateState state_ = UpdateState::kChecking;
  integrations::ReleaseList releases_;
  int cursor_ = 0;
  int notes_scroll_ = 0;
  bool notes_open_ = false;
  int width_ = 100;
  int height_ = 30;
  std::optional<base::Error> err_;
  int64_t received_ = 0;
  int64_t total_ = 0;
  std::string installed_version_;
  std::shared_ptr<base::Channel<tui::Msg>> events_;
  base::Context install_ctx_;
  std::thread worker_;
  int frame_ = 0;
};

// A "2026-12-01T10:00:00Z" date as "01 Dec 2026"; other text unchanged.
std::string FormatReleaseDate(std::string_view date);

// Runs the screen in the alternate screen. A failed fetch or install, once
// the user has left the screen, is returned so the command ends non-zero.
base::Status RunUpdateProgram(const integrations::UpdateScreenArgs& args, tui::ProgramOptions options = {},
                              UpdateBackend backend = {});
// The screen as `pelkaris install` takes it:
//   integrations::InstallCommand(args, out_fd, err_fd, screens::UpdateScreenRunner())
integrations::UpdateScreenFn UpdateScreenRunner();

}  // namespace pelkaris::screens
