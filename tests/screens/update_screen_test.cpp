// The update screen as a model: messages in, state and screens out.
#include "tui/key_messages.h"
#include "screens/update_screen.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tui/golden.h"
#include "tui/style.h"
#include "tui/text.h"
#include "tui/theme.h"

namespace pelkaris::screens {
namespace {

using pelkaris::tui::testing::K;

namespace ig = integrations;

ig::Release Rel(std::string v, std::string date = {}, std::string notes = {}, std::string warning = {}) {
  ig::Release r;
  r.Version = std::move(v);
  r.Date = std::move(date);
  r.Notes = std::move(notes);
  r.Warning = std::move(warning);
  return r;
}

// Args() names 0.1.53 as the running version, so index 2 is the installed release, 0 and 1 are
// newer and 3 is older. The first has forty lines of notes, enough to scroll; the last has a date
// that does not parse, no notes and an escape code in its warning.
ig::ReleaseList Sample() {
  ig::ReleaseList l;
  l.Latest = "0.1.55";
  std::string long_notes;
  for (int i = 1; i <= 40; ++i) long_notes += "- Change number " + std::to_string(i) + "\n";
  l.Releases = {Rel("0.1.55", "2026-12-20T09:00:00Z", long_notes), Rel("0.1.54", "2026-12-01T10:00:00Z", "Faster."),
                Rel("0.1.53", "2026-11-02T10:00:00Z", "The running one."),
                Rel("0.1.50", "bad date", "", "broken \x1b[31mred")};
  return l;
}

// The render environment is shared by the whole process, so a test that changes it must put it
// back, also when an ASSERT returns early.
struct EnvGuard {
  // Member initialisers run before the constructor's body, so this captures the environment as it
  // was before the switch.
  tui::RenderEnv saved = tui::CurrentRenderEnv();
  explicit EnvGuard(tui::ColorProfile p) { tui::SetRenderEnv({p, true}); }
  ~EnvGuard() { tui::SetRenderEnv(saved); }
};


ig::UpdateScreenArgs Args(std::string requested = {}) {
  return {"0.1.53", "/opt/pelkaris/bin/pelkaris", "https://releases.example", std::move(requested)};
}

// An install that waits until cancelled (a stalled download).
struct StallingBackend {
  // Shared, because the install may still be running when the test's objects are gone, and atomic,
  // because the install sets it while the test's thread reads it.
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  UpdateBackend Make() {
    UpdateBackend b;
    // The lambda copies this pointer instead of capturing this, so it does not depend on the
    // StallingBackend staying alive.
    auto flag = cancelled;
    b.install = [flag](const base::Context& ctx, const ig::Release&, const std::string&,
                       const ig::InstallProgress&) -> base::Status {
      // The sleep ends early when the context is cancelled, and Done() is then true. If the five
      // minutes simply ran out, the flag would stay false.
      ctx.SleepFor(std::chrono::minutes(5));
      *flag = ctx.Done();
      return base::Fail(ctx.Err());
    };
    return b;
  }
};

// A requested version wins over the latest, and a leading v is ignored on either: "v0.1.54" finds
// row 1 and a latest of "v0.1.53" finds row 2. The unknown "9.9" ends on row 0, where the latest
// release is.
TEST(UpdateScreen, FetchSelectsRequestedOrLatestAndFailureShowsFailed) {
  struct Case {
    std::string requested, latest;
    int cursor;
  };
  for (const auto& c :
       {Case{"", "0.1.55", 0}, Case{"v0.1.54", "0.1.55", 1}, Case{"", "v0.1.53", 2}, Case{"9.9", "0.1.55", 0}}) {
    UpdateProgramModel m(Args(c.requested));
    auto list = Sample();
    list.Latest = c.latest;
    m.Update(ReleasesFetched{list, std::nullopt});
    EXPECT_EQ(m.state(), UpdateState::kChoosing);
    EXPECT_EQ(m.cursor(), c.cursor) << c.requested << " " << c.latest;
  }
  UpdateProgramModel failed(Args());
  failed.Update(ReleasesFetched{{}, base::Error("server answered HTTP 500")});
  EXPECT_EQ(failed.state(), UpdateState::kFailed);
  EXPECT_NE(tui::StripAnsi(failed.View()).find("✗ server answered HTTP 500"), std::string::npos);
}

TEST(UpdateScreen, EnterInstallsNewerAtOnceAndAsksForTheRest) {
  struct Case {
    int downs;
    UpdateState after_enter;
  };
  // 0.1.55 newer: install; 0.1.53 running: ask; 0.1.50 older with warning: ask.
  for (auto c :
       {Case{0, UpdateState::kInstalling}, Case{2, UpdateState::kConfirming}, Case{3, UpdateState::kConfirming}}) {
    StallingBackend stall;
    UpdateProgramModel m(Args(), stall.Make());
    m.Update(ReleasesFetched{Sample(), std::nullopt});
    for (int i = 0; i < c.downs; ++i) m.Update(K("down"));
    m.Update(K("enter"));
    EXPECT_EQ(m.state(), c.after_enter) << c.downs;
    // Backing out with q must leave the list usable, so the same row is entered again and this
    // time confirmed with y.
    if (m.state() == UpdateState::kConfirming) {
      m.Update(K("q"));
      EXPECT_EQ(m.state(), UpdateState::kChoosing) << "q in the question goes back, it does not quit";
      m.Update(K("enter"));
      m.Update(K("y"));
      EXPECT_EQ(m.state(), UpdateState::kInstalling);
    }
    m.Update(K("ctrl+c"));  // ends the stalled install of each case
  }
  UpdateProgramModel none(Args());
  none.Update(ReleasesFetched{{}, std::nullopt});
  none.Update(K("enter"));
  EXPECT_EQ(none.state(), UpdateState::kChoosing) << "an empty list: enter does nothing";
}

TEST(UpdateScreen, CtrlCCancelsAStalledInstallAndOtherKeysAreIgnored) {
  StallingBackend stall;
  UpdateProgramModel m(Args(), stall.Make());
  m.Update(ReleasesFetched{Sample(), std::nullopt});
  m.Update(K("enter"));
  ASSERT_EQ(m.state(), UpdateState::kInstalling);
  for (auto k : {"q", "esc", "enter", "up"}) {
    m.Update(K(k));
    EXPECT_EQ(m.state(), UpdateState::kInstalling) << k;
  }
  // Still false after the four ignored keys, so the cancellation seen below can only be the work
  // of ctrl+c.
  EXPECT_FALSE(*stall.cancelled);
  m.Update(K("ctrl+c"));
  // The install notices the cancellation on its own time, so the flag is polled for up to 500 × 10
  // ms, about five seconds, and the loop stops as soon as it is set.
  for (int i = 0; i < 500 && !*stall.cancelled; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(*stall.cancelled) << "the download's context is cancelled";
  // The result of the install is handed in directly; a cancelled install ends in the failed state,
  // as an ordinary error would.
  m.Update(InstallFinished{"0.1.55", base::Error("context canceled", "cancelled")});
  EXPECT_EQ(m.state(), UpdateState::kFailed);
}

TEST(UpdateScreen, ProgressBarIsAlwaysThirtyCells) {
  EnvGuard env(tui::ColorProfile::kNone);
  StallingBackend stall;
  UpdateProgramModel m(Args(), stall.Make());
  m.Update(ReleasesFetched{Sample(), std::nullopt});
  m.Update(K("enter"));
  // Feeds one progress message and counts the bar's cells in the drawn line. The glyph takes three
  // bytes; searching on from at + 1 starts inside it, where no match is possible, so each cell is
  // counted once.
  auto cells = [&](int64_t got, int64_t total) {
    m.Update(InstallProgressMsg{got, total});
    std::string line = tui::StripAnsi(m.RenderProgress("0.1.55"));
    size_t n = 0;
    for (size_t at = line.find("━"); at != std::string::npos; at = line.find("━", at + 1)) ++n;
    return std::make_pair(n, line);
  };
  EXPECT_EQ(cells(15'000'000, 30'000'000).first, 30u);
  EXPECT_NE(cells(15'000'000, 30'000'000).second.find("15.0 / 30.0 MB"), std::string::npos);
  // Ninety of thirty million bytes is 300%, which would draw 90 cells if the share were not
  // capped.
  EXPECT_EQ(cells(90'000'000, 30'000'000).first, 30u) << "more than announced stays 30 cells";
  // A total of -1 means the size is unknown. The line then ends with the received amount alone:
  // 2'500'000 bytes give "2.5 MB" with no "/ total" part.
  auto unknown = cells(2'500'000, -1);
  EXPECT_EQ(unknown.first, 30u);
  EXPECT_TRUE(unknown.second.ends_with("  2.5 MB")) << unknown.second;
  m.Update(K("ctrl+c"));
}

TEST(UpdateScreen, ProgressFillsHalfTheBarAtHalfTheBytes) {
  // Colour is needed here: without it the filled and empty cells look the same, and fifteen glyphs
  // would be found in a bar filled to any length.
  EnvGuard env(tui::ColorProfile::kTrueColor);
  StallingBackend stall;
  UpdateProgramModel m(Args(), stall.Make());
  m.Update(ReleasesFetched{Sample(), std::nullopt});
  m.Update(K("enter"));
  m.Update(InstallProgressMsg{15'000'000, 30'000'000});
  // Half of the bytes fill half of the thirty cells, so the accent-coloured run is fifteen glyphs
  // long.
  std::string accent = tui::Styles().accent.Render(std::string("━━━━━━━━━━━━━━━"));
  EXPECT_NE(m.RenderProgress("0.1.55").find(accent), std::string::npos);
  m.Update(K("ctrl+c"));
}

TEST(UpdateScreen, NotesAreDrawnAsMarkdownWithoutOutsideControls) {
  UpdateProgramModel m(Args());
  m.Update(tui::WindowSizeMsg{100, 30});
  ig::ReleaseList l;
  // The title sequence sits between "crash" and " at start.", so the sentence only reads on
  // correctly if its payload is removed together with its control bytes.
  l.Releases = {
      Rel("0.1.55", "2026-12-20T09:00:00Z", "Fixes a **crash**\x1b]0;owned\x07 at start.\n\n- first\n- second")};
  m.Update(ReleasesFetched{l, std::nullopt});
  std::string view = tui::StripAnsi(m.View());
  EXPECT_NE(view.find("Fixes a crash at start."), std::string::npos) << view;
  EXPECT_NE(view.find("• first"), std::string::npos) << view;
  EXPECT_NE(view.find("• second"), std::string::npos) << view;
  EXPECT_EQ(view.find("**"), std::string::npos) << view;
  // Searches the raw view, since StripAnsi could itself take out what is being looked for. The
  // pattern is ESC ] and not ESC alone, because the screen's own colours use ESC [.
  EXPECT_EQ(m.View().find("\x1b]"), std::string::npos) << "a title-setting sequence from the server reached the screen";
}

TEST(UpdateScreen, NotesScrollWithinBoundsAndResetOnMove) {
  UpdateProgramModel m(Args());
  m.Update(tui::WindowSizeMsg{100, 30});
  m.Update(ReleasesFetched{Sample(), std::nullopt});
  m.Update(K("right"));
  ASSERT_TRUE(m.notes_open());
  // Far more presses than the forty lines of notes need, so the scroll position has to stop at its
  // bound.
  for (int i = 0; i < 100; ++i) m.Update(K("down"));
  int h = m.NotesHeight();
  EXPECT_EQ(m.notes_scroll(), 40 - h + 2);
  EXPECT_EQ(tui::StripAnsi(m.View()).find("more lines"), std::string::npos) << "the last line is showing";
  m.Update(K("esc"));
  EXPECT_FALSE(m.notes_open());
  // With the notes closed, Down moves through the releases again, and the newly selected release
  // shows its notes from the top.
  m.Update(K("down"));
  EXPECT_EQ(m.cursor(), 1);
  EXPECT_EQ(m.notes_scroll(), 0);
}

TEST(UpdateScreen, FailedViewAndRunEndNonZero) {
  // The Failed view once left ends `install` with the error.
  tui::ProgramOptions opts;
  // A pipe serves as the keyboard: the program reads in[0] and the typist thread writes to in[1].
  int in[2];
  ASSERT_EQ(pipe(in), 0);
  opts.in_fd = in[0];
  opts.out_fd = open("/dev/null", O_WRONLY);
  UpdateBackend b;
  b.fetch = [](const base::Context&, const std::string&) -> base::Result<ig::ReleaseList> {
    return base::Fail("release index at https://releases.example: server answered HTTP 500");
  };
  // RunUpdateProgram blocks until the screen is left, so q has to come from another thread. The
  // delay gives the failed fetch time to be drawn first.
  std::thread typist([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)!write(in[1], "q", 1);
    close(in[1]);
  });
  auto st = RunUpdateProgram(Args(), opts, b);
  // The join comes before the read end is closed, because writing to a pipe with no reader raises
  // SIGPIPE. The thread also uses this function's locals by reference.
  typist.join();
  close(in[0]);
  close(opts.out_fd);
  // Leaving with q does not count as success: the fetch error is what the program returns.
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("HTTP 500"), std::string::npos);
}

// Whole screens at two widths, with the logo (tall, colour) and without.
TEST(UpdateScreen, GoldenScreens) {
  struct Case {
    const char* file;
    int width, height;
    tui::ColorProfile profile;
  };
  const Case cases[] = {
      {"update_60_plain.txt", 60, 20, tui::ColorProfile::kNone},
      {"update_90_plain.txt", 90, 30, tui::ColorProfile::kNone},
      {"update_60_logo.txt", 60, 24, tui::ColorProfile::kTrueColor},
      {"update_90_logo.txt", 90, 34, tui::ColorProfile::kTrueColor},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Set before the model is built and drawn, and restored at the end of each round, so no case
    // inherits the colours of the one before.
    EnvGuard env(c.profile);
    UpdateProgramModel m(Args());
    m.Update(tui::WindowSizeMsg{c.width, c.height});
    m.Update(ReleasesFetched{Sample(), std::nullopt});
    // Moves to 0.1.54, so the golden screens show a selection other than the one the fetch makes.
    m.Update(K("down"));
    testing::ExpectGolden(c.file, tui::testing::Visible(m.View()));
  }
}

}  // namespace
}  // namespace pelkaris::screens
