// /cost and /usage: the formatters' boundaries, the cost report's optional
// lines, and the cross-chat report over a real sessions folder with an
// injected "now", in UTC and in Europe/Berlin across the spring change.
#include "commands/usage_report.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "conversation/session_json.h"
#include "conversation/store.h"
#include "support/temp_dir.h"
#include "views/footer.h"

namespace pelkaris::commands {
namespace {

namespace conv = conversation;
using pelkaris::testing::ScopedEnv;
using pelkaris::testing::TempDir;

// The process's time zone for one test; tzset makes localtime_r see it.
class Zone {
 public:
  // The member initialiser sets TZ before the body runs, so tzset reads the new value.
  explicit Zone(const char* tz) : env_(std::make_unique<ScopedEnv>("TZ", tz)) { tzset(); }
  ~Zone() {
    env_.reset();
    tzset();
  }

 private:
  // Held by pointer so that the destructor can end the override before it calls tzset. A plain
  // member would be destroyed after the destructor's body, and the C library would keep the test's
  // zone for the tests that follow.
  std::unique_ptr<ScopedEnv> env_;
};

// The parse result is used unchecked, so the argument must be a valid RFC 3339 time.
conv::Timestamp At(const char* rfc3339) { return *conv::ParseRFC3339(rfc3339); }
// Shifts by elapsed seconds, not by calendar days, and leaves any fraction of a second alone.
conv::Timestamp Plus(conv::Timestamp t, int64_t seconds) {
  t.Seconds += seconds;
  return t;
}
// Equals a calendar day just where the clocks do not change; the tests that count back with it run
// in UTC.
constexpr int64_t kDay = 86400;

// One stored chat as a test describes it. The defaults let a row name only what it is about: two
// times alone give one priced request that cost nothing. Token counts are not given here but
// follow from the requests in StoreAndList.
struct Stored {
  conv::Timestamp created;
  conv::Timestamp updated;
  int64_t requests = 1;
  double cost = 0;
  int64_t unpriced = 0;
  std::string model = "gpt-4.1";
};

// Writes the sessions as files of a store folder (the store's own Save
// would stamp them with the real clock) and lists them the product's way.
std::vector<conv::Session> StoreAndList(const TempDir& dir, const std::vector<Stored>& stored) {
  // IDs start again at s0 on each call, so a second call on the same folder would write to the
  // same file names. Tests that need several sets use a fresh folder for each.
  int n = 0;
  for (const auto& st : stored) {
    conv::Session s = conv::NewSession("/work/p", st.model);
    s.ID = "s" + std::to_string(n++);
    s.CreatedAt = st.created;
    s.UpdatedAt = st.updated;
    s.Usage.Requests = st.requests;
    // Tokens follow the requests at 1000 prompt and 100 completion each, so expected figures can
    // be worked out by hand: 2 requests are 2,200 tokens, 16 are 17,600.
    s.Usage.PromptTokens = 1000 * st.requests;
    s.Usage.CompletionTokens = 100 * st.requests;
    s.Usage.CostUSD = st.cost;
    s.Usage.UnpricedRequests = st.unpriced;
    // Repeats the totals under the chat's single model, which the most used model is counted from.
    // The last flag turns false as soon as one request has no price.
    s.Usage.ByModel[st.model] = conv::ModelUsage{st.requests, 1000 * st.requests, 0, 100 * st.requests, st.cost,
                                                 st.unpriced == 0};
    s.AppendUser("hello");
    dir.Write("sessions/" + s.ID + ".json", conv::EncodeSession(s));
  }
  // Reading the files back through List gives the report what a real folder would give it. The
  // result is used unchecked, so a listing that fails is not something these tests can express
  // here.
  conv::SessionStore store;
  store.Dir = (dir.path() / "sessions").string();
  return *store.List();
}

// The report line that starts with the label (after the indent).
std::string LineOf(const std::string& report, const std::string& label) {
  for (const auto& line : base::SplitLines(report))
    if (line.starts_with("  " + label)) return line;
  // A missing line yields a text without any of the figures looked for, so the caller's check
  // fails rather than this helper.
  return "<no line " + label + ">";
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(UsageFormatters, Boundaries) {
  struct Case {
    double usd;
    const char* want;
  };
  // Amounts above zero but under one cent get four decimals, so 0.004 does not shrink to $0.00.
  // Zero itself, one cent and more, and negative amounts have two; -0.005 therefore rounds to
  // $-0.01.
  for (const auto& c : std::vector<Case>{{0, "$0.00"}, {0.004, "$0.0040"}, {0.009, "$0.0090"}, {0.01, "$0.01"},
                                         {1.5, "$1.50"}, {-0.005, "$-0.01"}, {-2, "$-2.00"}}) {
    SCOPED_TRACE(c.usd);
    EXPECT_EQ(views::FormatCost(c.usd), c.want);
  }
  struct IntCase {
    int64_t n;
    const char* thousands;
    const char* tokens;
  };
  // Token counts are written out up to 9,999, then cut, not rounded, to whole thousands: 10,999 is
  // 10k and 999,999 is 999k. From a million on they are rounded to one decimal, so 1,260,000 is
  // 1.3M. Negative numbers are never shortened, and the sign must not count as a digit when commas
  // are placed: -123 has none.
  for (const auto& c : std::vector<IntCase>{{0, "0", "0"},
                                            {100, "100", "100"},
                                            {999, "999", "999"},
                                            {1000, "1,000", "1,000"},
                                            {9999, "9,999", "9,999"},
                                            {10000, "10,000", "10k"},
                                            {10999, "10,999", "10k"},
                                            {100000, "100,000", "100k"},
                                            {999999, "999,999", "999k"},
                                            {1000000, "1,000,000", "1.0M"},
                                            {1260000, "1,260,000", "1.3M"},
                                            {15500000, "15,500,000", "15.5M"},
                                            {-123, "-123", "-123"},
                                            {-1234, "-1,234", "-1,234"},
                                            {-1234567, "-1,234,567", "-1,234,567"}}) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(FormatThousands(c.n), c.thousands);
    EXPECT_EQ(FormatTokenCount(c.n), c.tokens);
  }
}

TEST(CostReport, OptionalLinesFollowTheTotals) {
  // Without any request there is still a text, but no amount in it, not even $0.00.
  conv::UsageTotals none;
  EXPECT_FALSE(FormatCostReport(none).empty());
  EXPECT_FALSE(Has(FormatCostReport(none), "$"));

  conv::UsageTotals all_unpriced;
  // Both calls name the same model, so the totals add up (1200 + 800 prompt, 300 + 100 completion)
  // while there is still one model to list. The final false marks the requests as unpriced.
  all_unpriced.Add("local-model", conv::Usage{1200, 300, 1500, 0, 0}, 0, false);
  all_unpriced.Add("local-model", conv::Usage{800, 100, 900, 0, 0}, 0, false);
  std::string t = FormatCostReport(all_unpriced);
  EXPECT_FALSE(Has(t, "$")) << t;          // no amount at all
  EXPECT_TRUE(Has(t, "2,000")) << t;       // prompt tokens
  EXPECT_TRUE(Has(t, "400")) << t;         // completion tokens
  EXPECT_FALSE(Has(t, "Cached")) << t;     // no cached tokens: no cache line
  EXPECT_FALSE(Has(t, "By model")) << t;   // one model: no section
  EXPECT_TRUE(Has(t, "not in the amount")) << t;
  EXPECT_FALSE(t.ends_with("\n"));

  conv::UsageTotals mixed;
  // Set by hand so that each figure can be recognised in the text: 1000 cached of 4000 prompt
  // tokens is 25.0%, and the 3 unpriced requests are those of the model without a price.
  mixed.Requests = 10;
  mixed.UnpricedRequests = 3;
  mixed.CostUSD = 0.25;
  mixed.PromptTokens = 4000;
  mixed.CachedTokens = 1000;
  mixed.CompletionTokens = 12345;
  // Entered in the reverse of the expected order, so a report that kept the order of entry would
  // fail below.
  mixed.ByModel["zeta"] = conv::ModelUsage{7, 0, 0, 0, 0.25, true};
  mixed.ByModel["Alpha"] = conv::ModelUsage{3, 0, 0, 0, 0, false};
  t = FormatCostReport(mixed);
  EXPECT_TRUE(Has(t, "$0.25 (3 of 10")) << t;
  EXPECT_TRUE(Has(t, "25.0%")) << t;
  EXPECT_TRUE(Has(t, "12,345")) << t;
  size_t alpha = t.find("  Alpha  3 requests  no price"), zeta = t.find("  zeta  7 requests  $0.25");
  ASSERT_NE(alpha, std::string::npos) << t;
  ASSERT_NE(zeta, std::string::npos) << t;
  EXPECT_LT(alpha, zeta);  // byte order: capitals first
  EXPECT_TRUE(Has(t, "not in the amount")) << t;
  EXPECT_FALSE(t.ends_with("\n"));

  // Cached tokens with no prompt tokens: the share would divide by zero, and must read 0.0%
  // instead of a value that is not a number.
  conv::UsageTotals cached_only;
  cached_only.Requests = 1;
  cached_only.CachedTokens = 50;
  EXPECT_TRUE(Has(FormatCostReport(cached_only), "0.0%"));
  EXPECT_FALSE(Has(FormatCostReport(cached_only), "not in the amount"));
}

TEST(UsageReport, PeriodsCountEachChatByItsLastUpdate) {
  Zone utc("UTC");
  TempDir dir;
  const conv::Timestamp now = At("2026-06-15T15:00:00Z");
  // The week holds 2 + 3 + 11 = 16 requests, or 17,600 tokens, and $0.50 + $0.25. Thirty days add
  // 5 and 13 to make 34 and $1.75. All time adds 7 to make 41, and its $0.004 disappears in
  // rounding $1.754.
  auto list = StoreAndList(dir, {
                                    {Plus(now, -400 * kDay), now, 2, 0.50},
                                    {Plus(now, -3 * kDay), Plus(now, -3 * kDay), 3, 0.25},
                                    {Plus(now, -20 * kDay), Plus(now, -20 * kDay), 5, 1.00},
                                    {Plus(now, -365 * kDay), Plus(now, -365 * kDay), 7, 0.004},
                                    // Exactly at local midnight six days back: in the week.
                                    {At("2026-06-09T00:00:00Z"), At("2026-06-09T00:00:00Z"), 11, 0},
                                    // A moment earlier: not in it.
                                    {At("2026-06-08T23:59:59Z"), At("2026-06-08T23:59:59Z"), 13, 0},
                                });
  // Checked first, because a chat lost in storing or listing would make the sums below misleading.
  ASSERT_EQ(list.size(), 6u);
  std::string r = FormatUsageReport(list, now);
  // The blank before the count keeps 1 from matching the end of a longer number such as 11; a
  // single chat is also written in the singular.
  EXPECT_TRUE(Has(LineOf(r, "Today"), " 1 chat · 2 requests · 2,200 tokens · $0.50")) << r;
  EXPECT_TRUE(Has(LineOf(r, "Last 7 days"), " 3 chats · 16 requests · 17k tokens · $0.75")) << r;
  EXPECT_TRUE(Has(LineOf(r, "Last 30 days"), " 5 chats · 34 requests · 37k tokens · $1.75")) << r;
  EXPECT_TRUE(Has(LineOf(r, "All time"), " 6 chats · 41 requests · 45k tokens · $1.75")) << r;
  EXPECT_TRUE(Has(r, "Most used model: gpt-4.1 (41 requests)")) << r;
  // The chat created 400 days ago marks only the day of its last update.
  EXPECT_TRUE(Has(r, "Active days in the last 30: 5\n")) << r;
  // The five active days are 15, 12, 9 and 8 June and 26 May. A streak has to reach back from
  // today without a gap, and 14 June is missing.
  EXPECT_FALSE(Has(r, "streak")) << r;  // yesterday was not active
  // Two chats cost nothing but have no unpriced requests; a known zero is not an unknown cost.
  EXPECT_FALSE(Has(r, "n/a")) << r;
  EXPECT_FALSE(r.ends_with("\n\n"));
  // The order of the periods.
  EXPECT_LT(r.find("  Today"), r.find("  Last 7 days"));
  EXPECT_LT(r.find("  Last 7 days"), r.find("  Last 30 days"));
  EXPECT_LT(r.find("  Last 30 days"), r.find("  All time"));
}

TEST(UsageReport, UnpricedRequestsMarkTheCostAndAddOneNote) {
  Zone utc("UTC");
  TempDir dir;
  const conv::Timestamp now = At("2026-06-15T15:00:00Z");
  // Today all 4 requests lack a price, so no amount can be given. The week adds 6 requests of
  // which 1 lacks a price, so its $0.50 is a lower bound and gets the ≥ sign.
  auto list = StoreAndList(dir, {
                                    {now, now, 4, 0, 4, "local"},
                                    {Plus(now, -2 * kDay), Plus(now, -2 * kDay), 6, 0.5, 1, "cloud"},
                                });
  std::string r = FormatUsageReport(list, now);
  EXPECT_TRUE(Has(LineOf(r, "Today"), "· n/a")) << r;
  EXPECT_TRUE(Has(LineOf(r, "Last 7 days"), "· ≥ $0.50")) << r;
  EXPECT_TRUE(Has(r, "Most used model: cloud (6 requests)")) << r;
  // Searching again from one byte past the first hit shows that the note appears once, although
  // several periods carry a mark.
  size_t note = r.find("n/a and ≥");
  ASSERT_NE(note, std::string::npos) << r;
  EXPECT_EQ(r.find("n/a and ≥", note + 1), std::string::npos);
}

TEST(UsageReport, EqualModelTalliesNameTheFirstInByteOrder) {
  Zone utc("UTC");
  TempDir dir;
  const conv::Timestamp now = At("2026-06-15T15:00:00Z");
  // The chat with mini is stored first, so naming large shows that the tie is settled by name and
  // not by the order of the files.
  auto list = StoreAndList(dir, {{now, now, 5, 0, 0, "mini"}, {now, now, 5, 0, 0, "large"}});
  EXPECT_TRUE(Has(FormatUsageReport(list, now), "Most used model: large (5 requests)"));
}

TEST(UsageReport, ActiveDaysAndStreak) {
  Zone utc("UTC");
  const conv::Timestamp now = At("2026-06-15T15:00:00Z");
  struct Case {
    const char* name;
    std::vector<int> days_ago;  // one chat created and updated that day
    int active;
    int streak;  // 0: no streak line
  };
  // Today counts as the first of the thirty days, so a chat 29 days old would be the last inside
  // and those of 30 and 31 days are out. In the gap case days 0, 1 and 2 make a streak of 3 that
  // day 3 breaks, while 4 and 5 still count as active. A lone day, or a run that ended yesterday,
  // gives no streak line.
  for (const auto& c : std::vector<Case>{{"today and yesterday", {0, 1}, 2, 2},
                                         {"not today", {1, 2}, 2, 0},
                                         {"only today", {0}, 1, 0},
                                         {"gap", {0, 1, 2, 4, 5}, 5, 3},
                                         {"older than thirty days", {0, 1, 30, 31}, 2, 2}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<Stored> stored;
    for (int d : c.days_ago) stored.push_back({Plus(now, -d * kDay), Plus(now, -d * kDay)});
    std::string r = FormatUsageReport(StoreAndList(dir, stored), now);
    EXPECT_TRUE(Has(r, "Active days in the last 30: " + std::to_string(c.active) + "\n")) << r;
    if (c.streak > 1) {
      EXPECT_TRUE(Has(r, "Current streak: " + std::to_string(c.streak) + " days")) << r;
    } else {
      EXPECT_FALSE(Has(r, "streak")) << r;
    }
  }
}

// Berlin moved its clocks from 02:00 to 03:00 on 2026-03-29. Local midnight
// six days before 2026-04-02 is 2026-03-27 00:00 CET, which is 23:00 UTC
// the day before; counting back 6 × 24 hours from today's midnight (CEST)
// would land an hour early.
TEST(UsageReport, PeriodStartsAreLocalMidnightsAcrossADaylightSavingChange) {
  Zone berlin("Europe/Berlin");
  TempDir dir;
  const conv::Timestamp now = At("2026-04-02T08:00:00Z");  // 10:00 CEST
  // The request counts 1, 2, 4 and 8 make each sum tell which chats were counted: 9 can only be
  // the first and the last, and 15 is all four.
  auto list = StoreAndList(dir, {
                                    {At("2026-03-26T23:00:00Z"), At("2026-03-26T23:00:00Z"), 1},
                                    {At("2026-03-26T22:30:00Z"), At("2026-03-26T22:30:00Z"), 2},
                                    // 00:30 on 2026-03-04 in Berlin: the first day of the thirty.
                                    {At("2026-03-03T23:30:00Z"), At("2026-03-03T23:30:00Z"), 4},
                                    // 23:30 on 2026-04-01 in Berlin, already "today" in UTC.
                                    {At("2026-04-01T21:30:00Z"), At("2026-04-01T21:30:00Z"), 8},
                                });
  std::string r = FormatUsageReport(list, now);
  // A period without chats keeps its line, with zeros, the plural and $0.00 rather than n/a.
  EXPECT_TRUE(Has(LineOf(r, "Today"), " 0 chats · 0 requests · 0 tokens · $0.00")) << r;
  EXPECT_TRUE(Has(LineOf(r, "Last 7 days"), " 2 chats · 9 requests")) << r;
  EXPECT_TRUE(Has(LineOf(r, "Last 30 days"), " 4 chats · 15 requests")) << r;
}

TEST(UsageReport, ActiveDaysUseTheLocalDateOnTheDayOfTheChange) {
  Zone berlin("Europe/Berlin");
  TempDir dir;
  const conv::Timestamp now = At("2026-03-30T10:00:00Z");
  // 00:30 CET on the 29th is still the 28th in UTC; the streak runs
  // 30th, 29th in Berlin (and would break in UTC).
  auto list = StoreAndList(dir, {{At("2026-03-30T09:00:00Z"), At("2026-03-30T09:00:00Z")},
                                 {At("2026-03-28T23:30:00Z"), At("2026-03-28T23:30:00Z")}});
  std::string r = FormatUsageReport(list, now);
  // By UTC dates the days would be the 30th and the 28th, which are also two, so this line alone
  // does not show which zone was used. The streak below does.
  EXPECT_TRUE(Has(r, "Active days in the last 30: 2\n")) << r;
  EXPECT_TRUE(Has(r, "Current streak: 2 days")) << r;
}

TEST(UsageCommand, JoinsTheOpenChatAndTheStoredChats) {
  Zone utc("UTC");
  TempDir dir;
  const conv::Timestamp now = At("2026-06-15T15:00:00Z");
  // The returned list is not needed; the command reads the folder itself.
  StoreAndList(dir, {{now, now, 3, 0.02}});

  CommandContext ctx;
  // With no open chat the text begins at once with the stored chats, without a cost part in front.
  ctx.store.Dir = (dir.path() / "sessions").string();
  CommandResult r = RunUsageCommand(&ctx, now);
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.handled);
  EXPECT_TRUE(r.text.starts_with("Across all stored chats\n")) << r.text;

  ctx.session = std::make_shared<conv::Session>(conv::NewSession("/work/p", "gpt-4.1"));
  ctx.session->Usage.Add("gpt-4.1", conv::Usage{100, 10, 110, 0, 0}, 0.5, true);
  r = RunUsageCommand(&ctx, now);
  EXPECT_TRUE(r.ok);
  const std::string cost = FormatCostReport(ctx.session->Usage);
  // The cost report ends without a line break, so the two added here leave exactly one blank line
  // between the parts.
  EXPECT_TRUE(r.text.starts_with(cost + "\n\nAcross all stored chats\n")) << r.text;
  EXPECT_EQ(CostReport(&ctx).text, cost);
  EXPECT_TRUE(CostReport(&ctx).ok);

  // A folder that is not there holds no chats; one that cannot be read is
  // an error with the store's message alone.
  ctx.store.Dir = (dir.path() / "missing").string();
  r = RunUsageCommand(&ctx, now);
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.text.ends_with("\n\n" + FormatUsageReport({}, now))) << r.text;
  // A plain file where the folder should be makes the listing fail for a reason other than
  // absence. The message has to name the path so the user can find it.
  ctx.store.Dir = dir.Write("plain-file", "x").string();
  r = RunUsageCommand(&ctx, now);
  EXPECT_TRUE(r.handled);
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(Has(r.text, "Spend")) << r.text;
  EXPECT_TRUE(Has(r.text, "plain-file")) << r.text;

  // Asking for the cost without an open chat is not an error; it gets a text of its own.
  CommandContext empty;
  EXPECT_TRUE(CostReport(&empty).ok);
  EXPECT_FALSE(CostReport(&empty).text.empty());
}

}  // namespace
}  // namespace pelkaris::commands
