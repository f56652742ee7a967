// Version order, the release index and its download.
#include <gtest/gtest.h>

#include "integrations/release.h"
#include "integrations/service_fixture.h"

namespace pelkaris::integrations {
namespace {

using testing::LocalServer;

// Pins down how versions compare, how an index is parsed and searched, and which addresses may be
// used. The early tests work on values in memory; the last one sends FetchReleases to a local HTTP
// server, so URL check, download, size limit and parser are exercised together. Rel builds
// releases that carry nothing but a version, which is enough for lookup and notices.
Release Rel(std::string version) {
  Release r;
  r.Version = std::move(version);
  return r;
}

TEST(CompareVersions, Table) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // Parts compare as numbers, so 9 sorts below 50, and absent parts count as 0. One leading
  // lower-case v is dropped; a part that is not a plain number counts as 0, so "3-rc1" ties with 0
  // and loses to 1, and "V1.2" equals "0.2". Numbers too large for 64 bits stop at
  // 9223372036854775807.
  const Case cases[] = {
      {"1.2", "1.2.0", 0},         {"1.2.0.1", "1.2", 1},       {"v1.10", "1.9", 1},
      {"1.2.3-rc1", "1.2.0", 0},   {"1.2.3-rc1", "1.2.1", -1},  {"V1.2", "0.2", 0},
      {"", "0", 0},                {"0.1.053", "0.1.53", 0},    {"+1", "1", 0},
      {"-1", "0", -1},             {"99999999999999999999", "9223372036854775807", 0},
      {"0.1.9", "0.1.50", -1},     {"vv1", "0", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign, which a sort relies on.
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(ReleaseIndex, NormalisesUrlsSortsStablyAndDefaultsLatest) {
  // 1.0 and 1.0.0 are equal versions, so their notes tell whether sorting kept the document order.
  // With no "latest" given, the first entry after sorting supplies it.
  const char* doc = R"({"releases":[
    {"version":"0.1.50","assets":{"linux-amd64":{"url":"/files/x.gz","sha256":"AB"}}},
    {"version":"1.0","notes":"first"},
    {"version":"0.1.53","assets":{"a":{"url":"files/x.gz"},"b":{"url":"https://cdn.example/x"},"c":{"url":""},
                                  "d":{"url":"x","mirror":"rel/m"}}},
    {"version":"1.0.0","notes":"second"},
    {"version":"0.1.9"}], "unknown": true})";
  auto list = ParseReleaseIndex(doc, "https://h.example/rel");
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> order;
  for (const auto& r : list->Releases) order.push_back(r.Version + (r.Notes.empty() ? "" : ":" + r.Notes));
  EXPECT_EQ(order, (std::vector<std::string>{"1.0:first", "1.0.0:second", "0.1.53", "0.1.50", "0.1.9"}));
  EXPECT_EQ(list->Latest, "1.0");
  const auto& a = list->Find("0.1.53")->Assets;
  // The base and a relative path are joined by exactly one slash, whether or not the path begins
  // with one; an empty URL becomes the base plus a slash.
  EXPECT_EQ(a.at("a").URL, "https://h.example/rel/files/x.gz");
  EXPECT_EQ(a.at("b").URL, "https://cdn.example/x");
  EXPECT_EQ(a.at("c").URL, "https://h.example/rel/");
  EXPECT_EQ(a.at("d").Mirror, "rel/m") << "a mirror is never made absolute";
  EXPECT_EQ(list->Find("0.1.50")->Assets.at("linux-amd64").URL, "https://h.example/rel/files/x.gz");

  EXPECT_FALSE(ParseReleaseIndex("[1,2]", "https://h"));
  EXPECT_FALSE(ParseReleaseIndex("{\"releases\": [", "https://h"));
}

TEST(ReleaseList, FindAndNewer) {
  ReleaseList l;
  // "latest" is replaced by this text, which must then equal an entry as it stands. With its v it
  // matches nothing here, as 0.1.55 is listed without one.
  l.Latest = "v0.1.55";
  for (auto v : {"0.1.55", "0.1.54", "0.1.53", "v0.1.52", "0.1.52"}) l.Releases.push_back(Rel(v));
  struct Case {
    const char* ask;
    const char* found;  // nullptr: none
  };
  // Find drops a leading v from the request and then compares text, not version numbers: "0.1.053"
  // finds nothing, and "v0.1.52" passes over the entry "v0.1.52" to reach "0.1.52".
  const Case cases[] = {{"v0.1.53", "0.1.53"}, {"0.1.053", nullptr}, {"v0.1.52", "0.1.52"},
                        {"", nullptr},          {"  latest  ", nullptr}};
  for (const auto& c : cases) {
    const Release* r = l.Find(c.ask);
    if (!c.found) {
      EXPECT_EQ(r, nullptr) << c.ask;
    } else {
      ASSERT_NE(r, nullptr) << c.ask;
      EXPECT_EQ(r->Version, c.found);
    }
  }
  l.Latest = "0.1.55";
  ASSERT_NE(l.Find(" latest "), nullptr);
  EXPECT_EQ(l.Find(" latest ")->Version, "0.1.55");
  // Newer is strict: 0.1.53 itself is left out, and the list order is kept.
  auto newer = l.Newer("0.1.53");
  ASSERT_EQ(newer.size(), 2u);
  EXPECT_EQ(newer[0].Version, "0.1.55");
  EXPECT_EQ(newer[1].Version, "0.1.54");
  EXPECT_TRUE(l.Newer("9").empty());
}

TEST(ReleaseBaseURL, EnvironmentOverride) {
  {
    // Outer blanks and all trailing slashes go, so paths can be appended with a single slash.
    testing::ScopedEnv e(std::string(kReleaseURLEnv), "  https://mirror.example/r///  ");
    EXPECT_EQ(ReleaseBaseURL(), "https://mirror.example/r");
  }
  {
    // A value of blanks counts as unset and gives the default.
    testing::ScopedEnv e(std::string(kReleaseURLEnv), "   ");
    EXPECT_EQ(ReleaseBaseURL(), kDefaultReleaseURL);
  }
}

TEST(CheckUpdateURL, HttpsOrLoopbackHttpOnly) {
  for (auto ok : {"https://releases.example/x", "http://127.0.0.1:8080/x", "http://localhost/x", "http://[::1]:9/"})
    EXPECT_TRUE(CheckUpdateURL(ok)) << ok;
  // The last address begins like loopback but names another host, so the whole host must be
  // compared, not its beginning.
  for (auto bad : {"http://releases.example/x", "http://10.0.0.1/x", "ftp://h/x", "file:///etc/passwd", "nonsense",
                   "http://127.0.0.1.evil.example/x"})
    EXPECT_FALSE(CheckUpdateURL(bad)) << bad;
}

TEST(LegacyReleaseNotice, OnlyBefore0147) {
  EXPECT_EQ(LegacyReleaseNotice(Rel("0.1.47"), "https://h"), "");
  EXPECT_EQ(LegacyReleaseNotice(Rel("0.1.53"), "https://h"), "");
  std::string n = LegacyReleaseNotice(Rel("0.1.46"), "https://h.example");
  EXPECT_TRUE(n.starts_with("0.1.46"));
  EXPECT_NE(n.find("https://h.example"), std::string::npos);
}

TEST(FetchReleases, ServerAnswers) {
  LocalServer srv;
  // Ten bytes over the limit; the expected error is about size, so it must come before any
  // complaint that blanks are not JSON.
  std::string big(kMaxReleaseIndex + 10, ' ');
  srv.server().Get("/ok/releases.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"releases":[{"version":"0.1.2","assets":{"k":{"url":"a/b"}}}]})", "application/json");
  });
  srv.server().Get("/fail/releases.json", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  srv.server().Get("/big/releases.json", [&big](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/json");
  });
  srv.server().Get("/bad/releases.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"releases\": [", "application/json");
  });
  // Plain http to a host off loopback is refused in a redirect too. Names under .invalid never
  // resolve, so no real host is involved.
  srv.server().Get("/away/releases.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://example.invalid/releases.json");
  });
  srv.server().Get("/moved/releases.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/ok/releases.json");
  });
  std::string base = srv.Start();

  auto ok = FetchReleases(base::Context(), base + "/ok");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Latest, "0.1.2");
  EXPECT_EQ(ok->Releases[0].Assets.at("k").URL, base + "/ok/a/b");

  auto moved = FetchReleases(base::Context(), base + "/moved");
  EXPECT_TRUE(moved) << "a redirect within the allowed schemes is followed";

  struct Case {
    const char* path;
    const char* has;
  };
  const Case cases[] = {{"/fail", "HTTP 500"}, {"/big", "larger than"}, {"/bad", "line"}, {"/away", "refused"}};
  // Each error has to give both the cause and the base URL that was asked.
  for (const auto& c : cases) {
    auto r = FetchReleases(base::Context(), base + c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_NE(r.error().message().find(c.has), std::string::npos) << r.error().message();
    EXPECT_NE(r.error().message().find(base + c.path), std::string::npos) << "names the base URL";
  }
  auto plain = FetchReleases(base::Context(), "http://releases.example");
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().Is("insecure_url"));
}

}  // namespace
}  // namespace pelkaris::integrations
