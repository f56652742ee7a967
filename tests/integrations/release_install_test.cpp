// Installing releases over a copied program: assets made by gzip -n and
// sha256sum, served by python's http.server and by httplib for the
// failures (404, stalls, redirects away from https).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <re2/re2.h>

#include "base/fs.h"
#include "base/strings.h"
#include "integrations/install_command.h"
#include "integrations/release.h"
#include "integrations/release_install.h"
#include "integrations/service_fixture.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace pelkaris::integrations {
namespace {

using testing::LocalServer;
using testing::PythonServer;
using testing::TempDir;

// Builds small release folders, serves them locally and installs from them over a throwaway
// program, then inspects the files that remain. Direct calls to InstallRelease cover mirror
// fallback, digests, refusals, progress and cancelling; RunInstallCommand is then tested through
// its text output and its hand-over to the update screen. Sh supplies digests from the system
// tools, so the expected values do not come from the code under test. A ReleaseSite must be built
// before its digest or size is read, and its program set before that.
std::string Sh(const std::string& cmd) {
  platform::ProcessSpec spec;
  spec.argv = {"/bin/sh", "-c", cmd};
  auto r = platform::RunProcess(spec);
  EXPECT_TRUE(r && r->exit_code == 0) << cmd << ": " << (r ? r->err : r.error().message());
  return r ? std::string(base::TrimSpace(r->out)) : "";
}

// Returns the whole folder in sorted order, so a comparison also catches a temporary file of any
// name; the iterator itself promises no order.
std::vector<std::string> Entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A release folder: index plus one gzip asset of a small "program".
struct ReleaseSite {
  TempDir dir;
  std::string program = "#!/bin/sh\necho pelkaris 0.1.54\n";
  std::string digest;  // of the unpacked program
  // Size of the compressed file, which the index states and the download progress is measured
  // against; the digest belongs to the unpacked program instead.
  int64_t gz_size = 0;
  // An empty index_digest puts the true digest into the index, and another value makes the index
  // disagree with the file. An empty mirror leaves the field out.
  void Build(const std::string& index_digest = {}, const std::string& mirror = {}) {
    dir.Write("src/pelkaris", program);
    // gzip -n stores neither name nor time, so the same program gives the same compressed bytes on
    // each run.
    Sh("cd '" + dir.path().string() + "' && mkdir -p files && gzip -n -c src/pelkaris > files/pelkaris.gz");
    digest = Sh("sha256sum '" + (dir.path() / "src/pelkaris").string() + "' | cut -d' ' -f1");
    gz_size = static_cast<int64_t>(std::filesystem::file_size(dir.path() / "files/pelkaris.gz"));
    std::string want = index_digest.empty() ? digest : index_digest;
    dir.Write("releases.json", R"({"latest":"0.1.54","releases":[
      {"version":"0.1.53","date":"2026-11-02T10:00:00Z","notes":"  the running one  "},
      {"version":"0.1.54","date":"2026-12-01T10:00:00Z","notes":"Faster.\n","assets":{")" +
                                   std::string(PlatformKey()) + R"(":{"url":"files/pelkaris.gz",)" +
                                   (mirror.empty() ? "" : "\"mirror\":\"" + mirror + "\",") + R"("sha256":")" + want +
                                   R"(","size":)" + std::to_string(gz_size) + R"(,"gzip":true}}},
      {"version":"0.1.40","warning":"old\u001b[31m red","assets":{}}]})");
  }
};

// The program being replaced, copied into its own folder.
struct Installed {
  TempDir dir;
  std::string exe() const { return (dir.path() / "pelkaris").string(); }
  Installed() {
    dir.Write("pelkaris", "old build\n");
    // The mode starts as 0700, so finding 0755 after an install proves that the installer set it
    // and did not inherit it.
    std::filesystem::permissions(exe(), std::filesystem::perms::owner_all);
  }
};

// Sets neither size nor mirror; a test that needs them fills them in itself.
Asset MakeAsset(std::string url, std::string sha, bool gzip = false) {
  Asset a;
  a.URL = std::move(url);
  a.SHA256 = std::move(sha);
  a.Gzip = gzip;
  return a;
}

// Files the asset under this machine's platform key, the one under which InstallRelease looks for
// it.
Release OneAsset(Asset a, std::string version = "0.1.54") {
  Release r;
  r.Version = std::move(version);
  r.Assets[std::string(PlatformKey())] = std::move(a);
  return r;
}

TEST(InstallRelease, GzipAssetFromMirrorFallbackIsCheckedSwappedAndKeepsOld) {
  ReleaseSite site;
  site.Build();
  PythonServer py(site.dir.path());
  ASSERT_FALSE(py.url().empty());
  auto list = FetchReleases(base::Context(), py.url());
  ASSERT_TRUE(list) << list.error().message();
  // Copies the release, so the mirror and digest can be changed without touching the fetched list.
  Release rel = *list->Find("0.1.54");
  // The mirror is tried before the URL. It answers 404 here, so success shows that the installer
  // moved on to the second address.
  rel.Assets[std::string(PlatformKey())].Mirror = py.url() + "/missing.gz";  // 404 first
  rel.Assets[std::string(PlatformKey())].SHA256 = base::ToUpper(site.digest);  // upper case is accepted

  Installed inst;
  std::vector<std::pair<int64_t, int64_t>> reports;
  // Records each report; the last must show the download complete, with both numbers equal to the
  // compressed size.
  auto st = InstallRelease(base::Context(), rel, inst.exe(), [&](int64_t a, int64_t b) { reports.push_back({a, b}); });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(inst.dir.Read("pelkaris"), site.program);
  EXPECT_EQ(inst.dir.Read("pelkaris.old"), "old build\n");
  EXPECT_EQ(testing::ModeOf(inst.exe()), 0755u);
  EXPECT_EQ(Entries(inst.dir.path()), (std::vector<std::string>{"pelkaris", "pelkaris.old"}));
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), (std::pair<int64_t, int64_t>{site.gz_size, site.gz_size}))
      << "progress counts compressed bytes against the index size";
  EXPECT_EQ(Sh(inst.exe()), "pelkaris 0.1.54");

  // A second installation replaces the backup with the build it displaces.
  ASSERT_TRUE(InstallRelease(base::Context(), rel, inst.exe(), nullptr));
  EXPECT_EQ(inst.dir.Read("pelkaris.old"), site.program);
  EXPECT_EQ(Entries(inst.dir.path()), (std::vector<std::string>{"pelkaris", "pelkaris.old"}));
}

TEST(InstallRelease, RefusalsLeaveTheProgramAndNoTemporaryFile) {
  LocalServer srv;
  std::string body = "plain build\n";
  std::string digest = "b3c6fb52ca1b8bdd2c9e1ccc4e5a35e1b5d26a1e4f03e2bc7d41b6e7d8b1fa11";
  srv.server().Get("/plain", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  srv.server().Get("/truncated.gz", [](const httplib::Request&, httplib::Response& res) {
    // The length 10 has to be given: built from the pointer alone, the string would end at the
    // first zero byte, after three bytes.
    res.set_content(std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10), "application/gzip");
  });
  srv.server().Get("/to-http", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://downloads.example/pelkaris");
  });
  std::string base = srv.Start();
  // Digest of the same text as body, which must change with it. Cases that should fail for another
  // reason use this value, so a mismatch cannot hide the reason being tested.
  std::string real = Sh("printf 'plain build\\n' | sha256sum | cut -d' ' -f1");

  struct Case {
    const char* name;
    Release rel;
    std::string has;
  };
  // The digest is compared as written, so one trailing blank is a mismatch although both shortened
  // digests in the message look alike. The first entry is used again after the loop and has to
  // stay first.
  const Case cases[] = {
      {"no asset for this platform", [] { Release r; r.Version = "0.1.60"; return r; }(), "0.1.60"},
      {"no checksum", OneAsset(MakeAsset(base + "/plain", "")), "SHA-256"},
      {"trailing blank in digest", OneAsset(MakeAsset(base + "/plain", real + " ")),
       "SHA-256 " + real.substr(0, 12) + "…, the index expects " + real.substr(0, 12) + "…"},
      {"wrong digest", OneAsset(MakeAsset(base + "/plain", digest)), "checksum mismatch"},
      {"broken gzip", OneAsset(MakeAsset(base + "/truncated.gz", real, true)), "gzip"},
      {"plain http off loopback", OneAsset(MakeAsset("http://downloads.example/p", real)), "https"},
      {"redirect to plain http", OneAsset(MakeAsset(base + "/to-http", real)), "https"},
      {"nothing to download", OneAsset(MakeAsset("", real)), "no download"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new program for each case, so one that wrongly replaced it could not affect the next.
    Installed inst;
    auto st = InstallRelease(base::Context(), c.rel, inst.exe(), nullptr);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find(c.has), std::string::npos) << st.error().message();
    EXPECT_EQ(inst.dir.Read("pelkaris"), "old build\n");
    EXPECT_EQ(Entries(inst.dir.path()), (std::vector<std::string>{"pelkaris"}));
  }
  {
    Installed inst;
    auto st = InstallRelease(base::Context(), cases[0].rel, inst.exe(), nullptr);
    EXPECT_NE(st.error().message().find(std::string(PlatformKey())), std::string::npos) << "names the key too";
  }

  // The good case of the same server, and a program that is gone: no backup.
  Installed gone;
  std::filesystem::remove(gone.exe());
  ASSERT_TRUE(InstallRelease(base::Context(), OneAsset(MakeAsset(base + "/plain", real)), gone.exe(), nullptr));
  EXPECT_EQ(gone.dir.Read("pelkaris"), body);
  EXPECT_EQ(Entries(gone.dir.path()), (std::vector<std::string>{"pelkaris"}));
}

TEST(InstallRelease, ProgressTotalIsContentLengthWhenSizeIsUnknown) {
  LocalServer srv;
  srv.server().Get("/p", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(5000, 'x'), "application/octet-stream");
  });
  std::string base = srv.Start();
  // Makes the served body a second time, 5000 zero bytes turned into the letter x, to get its
  // digest.
  std::string digest = Sh("head -c 5000 /dev/zero | tr '\\0' x | sha256sum | cut -d' ' -f1");
  Installed inst;
  int64_t last_total = 0;
  // The asset states no size, so the total passed to the callback must come from the response's
  // Content-Length, 5000.
  ASSERT_TRUE(InstallRelease(base::Context(), OneAsset(MakeAsset(base + "/p", digest)), inst.exe(),
                             [&](int64_t, int64_t t) { last_total = t; }));
  EXPECT_EQ(last_total, 5000);
}

TEST(InstallRelease, CancellingAStalledDownloadSwapsNothing) {
  LocalServer srv;
  std::atomic<bool> release_server{false};
  srv.server().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&](size_t, httplib::DataSink& sink) {
      // These three bytes give the client something to report, which is the signal the cancelling
      // thread waits for.
      sink.write("abc", 3);
      // Holds the response open until the test lets go, but for no more than 500 waits of 10 ms,
      // about five seconds.
      for (int i = 0; i < 500 && !release_server; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      sink.done();
      return true;
    });
  });
  std::string base = srv.Start();
  Installed inst;
  base::Context ctx = base::Context().WithCancel();
  std::atomic<bool> started{false};
  // Cancels after the first progress report, so the cancellation meets a download under way and
  // not one yet to begin.
  std::thread canceller([&] {
    while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ctx.Cancel();
  });
  // The digest is a filler of the right length; the expected error is cancellation, so it must not
  // be reported as a mismatch or a broken transfer.
  auto st = InstallRelease(ctx, OneAsset(MakeAsset(base + "/stall", std::string(64, 'a'))), inst.exe(),
                           [&](int64_t, int64_t) { started = true; });
  canceller.join();
  // Set after InstallRelease has returned, so it is not this signal that ends the download.
  release_server = true;
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::codes::kCancelled)) << st.error().message();
  EXPECT_EQ(Entries(inst.dir.path()), (std::vector<std::string>{"pelkaris"}));
}

// Leaves the interactive flag and the screen at their defaults; the console checks set both
// themselves.
InstallSetup MakeSetup(std::string exe, std::string base, std::string running) {
  InstallSetup s;
  s.executable_path = std::move(exe);
  s.base_url = std::move(base);
  s.running_version = std::move(running);
  return s;
}

struct Cmd {
  base::Status st;
  std::string out;
};

// Joins the pieces the command prints in the order they arrive, so tests can compare whole lines
// however the output was split.
Cmd RunInstall(const InstallSetup& setup, const std::vector<std::string>& args) {
  Cmd c;
  c.st = RunInstallCommand(base::Context(), setup, args, [&](std::string_view t) { c.out += t; });
  return c;
}

TEST(InstallCommand, ListNotesCheckAndInstallAgainstTheReleaseFolder) {
  ReleaseSite site;
  // Has to be set before Build, which writes and hashes it. The content is not a runnable script,
  // so this test compares bytes and does not start it.
  site.program = std::string(3'000'000, 'p');  // big enough for several progress steps
  site.Build();
  PythonServer py(site.dir.path());
  ASSERT_FALSE(py.url().empty());
  Installed inst;
  InstallSetup setup = MakeSetup(inst.exe(), py.url(), "0.1.53");

  auto list = RunInstall(setup, {"--list"});
  ASSERT_TRUE(list.st) << list.st.error().message();
  // One line per release, newest first, although the index lists 0.1.53 before 0.1.54.
  std::vector<std::string> lines = base::SplitLines(list.out);
  ASSERT_EQ(lines.size(), 3u) << list.out;
  EXPECT_TRUE(lines[0].starts_with("0.1.54") && lines[0].ends_with("latest")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("0.1.53") && lines[1].ends_with("installed")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with("⚠ old red")) << "warning shown without its escape: " << lines[2];

  // Without a version, the notes of releases newer than the running one are shown. The notes are
  // trimmed and end in one line break, and the word works with or without its dashes.
  auto notes = RunInstall(setup, {"notes"});
  ASSERT_TRUE(notes.st);
  EXPECT_EQ(notes.out, "0.1.54 (2026-12-01T10:00:00Z)\nFaster.\n");
  auto own = RunInstall(MakeSetup(inst.exe(), py.url(), "0.1.54"), {"--notes"});
  EXPECT_EQ(own.out, "0.1.54 (2026-12-01T10:00:00Z)\nFaster.\n") << "nothing newer: the running version's notes";
  auto named = RunInstall(setup, {"--notes", "v0.1.53"});
  EXPECT_EQ(named.out, "0.1.53 (2026-11-02T10:00:00Z)\nthe running one\n");
  // Asking for a version the index does not have is an error, not empty output.
  EXPECT_FALSE(RunInstall(setup, {"--notes", "9.9"}).st);

  auto check = RunInstall(setup, {"--check"});
  ASSERT_TRUE(check.st);
  EXPECT_NE(check.out.find("0.1.54"), std::string::npos);
  auto upto = RunInstall(MakeSetup(inst.exe(), py.url(), "0.1.54"), {"check"});
  ASSERT_TRUE(upto.st);
  EXPECT_NE(upto.out.find("Up to date"), std::string::npos);

  auto install = RunInstall(setup, {"0.1.54"});
  ASSERT_TRUE(install.st) << install.st.error().message();
  EXPECT_EQ(inst.dir.Read("pelkaris"), site.program);
  EXPECT_EQ(Entries(inst.dir.path()), (std::vector<std::string>{"pelkaris", "pelkaris.old"}));
  // The callback may run many times, but the printed steps are limited to ten lines.
  int progress_lines = 0;
  for (const auto& l : base::SplitLines(install.out))
    if (l.find("% ") != std::string::npos) ++progress_lines;
  EXPECT_GE(progress_lines, 1);
  EXPECT_LE(progress_lines, 10);
  EXPECT_TRUE(install.out.ends_with("Installed 0.1.54\n")) << install.out;
}

TEST(InstallCommand, WrongDigestFailsAndRefusalsNeedNoServer) {
  ReleaseSite site;
  // The index promises a digest of zeros for an intact file, so the install gets as far as the
  // comparison and fails there.
  site.Build(std::string(64, '0'));
  PythonServer py(site.dir.path());
  Installed inst;
  InstallSetup setup = MakeSetup(inst.exe(), py.url(), "0.1.53");
  // --yes without a version takes the latest release, and agreeing in advance does not skip the
  // checksum.
  auto bad = RunInstall(setup, {"--yes"});
  ASSERT_FALSE(bad.st);
  EXPECT_TRUE(bad.st.error().Is("checksum_mismatch")) << bad.st.error().message();
  EXPECT_EQ(inst.dir.Read("pelkaris"), "old build\n");

  EXPECT_FALSE(RunInstall(MakeSetup("", "http://releases.example", "0.1.53"), {"--list"}).st) << "plain http off loopback";
  // The message must name the option, so an error about reaching the server would not pass.
  auto unknown = RunInstall(MakeSetup("", "http://127.0.0.1:9", "0.1.53"), {"--frobnicate"});
  ASSERT_FALSE(unknown.st);
  EXPECT_NE(unknown.st.error().message().find("--frobnicate"), std::string::npos);

  // On a console the screen chooses; without one the command asks for --yes.
  UpdateScreenArgs seen;
  InstallSetup console = MakeSetup("/x/pelkaris", "u", "0.1.53");
  console.interactive = true;
  // Stands for the update screen and keeps its arguments, which shows what the command hands over
  // without drawing anything.
  console.screen = [&](const UpdateScreenArgs& a) {
    seen = a;
    return base::Status();
  };
  ASSERT_TRUE(RunInstall(console, {"v0.1.54"}).st);
  // The leading v is gone by the time the screen gets the version.
  EXPECT_EQ(seen.requested_version, "0.1.54");
  EXPECT_EQ(seen.executable_path, "/x/pelkaris");
  // Still interactive, but with no screen to ask on and no --yes, so the command must fail and not
  // install unasked.
  console.screen = nullptr;
  EXPECT_FALSE(RunInstall(console, {}).st);
}

}  // namespace
}  // namespace pelkaris::integrations
