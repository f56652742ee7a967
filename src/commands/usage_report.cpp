/*
 * Turns request, token and cost totals into report text. One chat's totals are formatted directly;
 * the cross-chat report sums the stored sessions once per period, walks them again for model
 * tallies and active days, then steps back from today to count the streak. Responses without a
 * price are counted beside the cost all the way through, so that a partial amount is marked as
 * such. Calendar arithmetic goes through mktime in local time, and one value of now serves the
 * whole report.
 */
#include "commands/usage_report.h"

#include <fmt/format.h>

#include <ctime>
#include <map>
#include <set>
#include <string_view>

#include "tui/text.h"
#include "views/footer.h"

namespace pelkaris::commands {

namespace conv = conversation;
using views::FormatCost;

namespace {

// A local calendar day as the key of the active-day set.
std::string DayKey(const std::tm& tm) {
  // tm_year counts from 1900 and tm_mon from 0, so 124, 0, 5 gives "2024-01-05".
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string DayKey(const conv::Timestamp& t) { return DayKey(conv::LocalTime(t)); }

// Local midnight `days_back` calendar days before the local date of `now`.
// mktime works out the offset of that day itself, so a daylight-saving
// change in between shifts the instant by the hour, not the date.
conv::Timestamp LocalMidnight(const conv::Timestamp& now, int days_back) {
  std::tm tm = conv::LocalTime(now);
  // The day may drop to zero or below; mktime carries it into the month before. Six days back from
  // 3 March is day -3, which becomes 25 February in a 28-day February.
  tm.tm_mday -= days_back;
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  // The flag copied from now may be wrong for the earlier day; -1 lets mktime decide, else the
  // result could be an hour away from midnight.
  tm.tm_isdst = -1;
  conv::Timestamp t;
  t.Seconds = static_cast<int64_t>(std::mktime(&tm));
  t.Nanos = 0;
  return t;
}

// One row of the cross-chat report. start is inclusive: a chat last updated exactly then still
// counts.
struct Period {
  std::string_view label;
  conv::Timestamp start;
  int64_t sessions = 0;
  int64_t requests = 0;
  int64_t tokens = 0;
  double cost = 0;
  int64_t unpriced = 0;
};

}  // namespace

std::string FormatThousands(int64_t n) {
  std::string digits = fmt::format("{}", n);
  size_t first = digits.starts_with('-') ? 1 : 0;
  // Insert from the right every three digits; the sign is not a digit, so
  // -123 stays "-123" rather than "-,123".
  for (size_t pos = digits.size(); pos > first + 3;) {
    // Working from the right keeps the positions still to come valid after each insertion: 1234567
    // gets a comma at 4, then at 1, and ends as "1,234,567".
    pos -= 3;
    digits.insert(pos, ",");
  }
  return digits;
}

std::string FormatTokenCount(int64_t n) {
  // Millions are rounded and thousands cut: 1,960,000 gives "2.0M" but 12,999 gives "12k". Cutting
  // also keeps 999,999 at "999k" instead of "1000k".
  if (n >= 1'000'000) return fmt::format("{:.1f}M", static_cast<double>(n) / 1e6);
  if (n >= 10'000) return fmt::format("{}k", n / 1000);
  return FormatThousands(n);
}

std::string FormatCostReport(conv::UsageTotals u) {
  if (u.Requests == 0) return "No model responses in this chat yet.";
  std::string out = "Spend for this chat\n";
  // Requests is above zero here, so equality means that no response had a price, and a zero amount
  // would mislead.
  if (u.UnpricedRequests == u.Requests) {
    out += "  Cost:        unknown (no price is known for the models used)\n";
  } else if (u.UnpricedRequests > 0) {
    out += fmt::format("  Cost:        {} ({} of {} responses without a price)\n", FormatCost(u.CostUSD),
                       u.UnpricedRequests, u.Requests);
  } else {
    out += fmt::format("  Cost:        {}\n", FormatCost(u.CostUSD));
  }
  out += fmt::format("  Prompt:      {} tokens\n", FormatThousands(u.PromptTokens));
  if (u.CachedTokens > 0) {
    // Guards the division when cached tokens are recorded without prompt tokens; normally 1,500 of
    // 6,000 gives 25.0%.
    double share = u.PromptTokens > 0
                       ? static_cast<double>(u.CachedTokens) / static_cast<double>(u.PromptTokens) * 100.0
                       : 0.0;
    out += fmt::format("  Cached:      {:.1f}% of prompt tokens\n", share);
  }
  out += fmt::format("  Completion:  {} tokens\n", FormatThousands(u.CompletionTokens));
  // A single model's row would only repeat the totals above.
  if (u.ByModel.size() >= 2) {
    out += "By model\n";
    // std::map keeps the names in byte order already.
    for (const auto& [name, m] : u.ByModel) {
      out += fmt::format("  {}  {} {}  {}\n", tui::SanitizeForTerminal(name), m.Requests, m.Requests == 1 ? "request" : "requests",
                         m.Priced ? FormatCost(m.CostUSD) : std::string("no price"));
    }
  }
  if (u.UnpricedRequests > 0) out += "Responses of models without a price are not in the amount.\n";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string FormatUsageReport(const std::vector<conv::Session>& sessions, const conv::Timestamp& now) {
  if (sessions.empty()) return "No stored chats yet.\n";
  Period periods[4];
  periods[0].label = "Today";
  periods[0].start = LocalMidnight(now, 0);
  periods[1].label = "Last 7 days";
  // Today is part of the period, so six days back makes seven calendar days and 29 makes thirty.
  periods[1].start = LocalMidnight(now, 6);
  periods[2].label = "Last 30 days";
  periods[2].start = LocalMidnight(now, 29);
  periods[3].label = "All time";  // from the zero time, before anything stored
  const conv::Timestamp month_start = periods[2].start;

  std::string out = "Across all stored chats\n";
  bool unpriced_shown = false;
  for (auto& p : periods) {
    for (const auto& s : sessions) {
      // The periods overlap: a chat updated today adds its whole usage to all four rows, including
      // what it spent on earlier days.
      if (s.UpdatedAt < p.start) continue;
      ++p.sessions;
      p.requests += s.Usage.Requests;
      p.tokens += s.Usage.PromptTokens + s.Usage.CompletionTokens;
      p.cost += s.Usage.CostUSD;
      p.unpriced += s.Usage.UnpricedRequests;
    }
    std::string cost = FormatCost(p.cost);
    if (p.unpriced > 0) {
      // With some responses unpriced the sum is a lower bound, hence "≥"; a sum of zero says
      // nothing and becomes "n/a".
      cost = p.cost == 0 ? std::string("n/a") : "≥ " + cost;
      unpriced_shown = true;
    }
    out += fmt::format("  {:<13}{} {} · {} requests · {} tokens · {}\n", p.label, p.sessions,
                       p.sessions == 1 ? "chat" : "chats", FormatThousands(p.requests), FormatTokenCount(p.tokens),
                       cost);
  }

  std::map<std::string, int64_t> tally;
  std::set<std::string> active;
  for (const auto& s : sessions) {
    // The model tally covers every stored chat, not just the last 30 days.
    for (const auto& [name, m] : s.Usage.ByModel) tally[name] += m.Requests;
    // Only the days of creation and last update are known. A chat created on the 1st and updated
    // on the 5th marks those two days, none in between.
    if (!(s.CreatedAt < month_start)) active.insert(DayKey(s.CreatedAt));
    if (!(s.UpdatedAt < month_start)) active.insert(DayKey(s.UpdatedAt));
  }
  if (!tally.empty()) {
    // The map walks names in byte order, so keeping only a strictly larger
    // tally leaves the first name among equals.
    auto top = tally.begin();
    for (auto it = tally.begin(); it != tally.end(); ++it)
      if (it->second > top->second) top = it;
    out += fmt::format("  Most used model: {} ({} requests)\n", tui::SanitizeForTerminal(top->first),
                       FormatThousands(top->second));
  }

  int streak = 0;
  std::tm day = conv::LocalTime(now);
  // Starts at today, so a day without activity yet gives a streak of zero at once. The set holds
  // no day before month_start, which ends the loop after 30 days at the latest.
  for (;;) {
    // Noon keeps the step of one calendar day clear of daylight-saving hours.
    day.tm_hour = 12;
    day.tm_min = 0;
    day.tm_sec = 0;
    day.tm_isdst = -1;
    std::time_t t = std::mktime(&day);
    std::tm norm{};
    localtime_r(&t, &norm);
    if (!active.contains(DayKey(norm))) break;
    ++streak;
    // Continues from the normalized date, so the next subtraction starts from a real day of the
    // month.
    day = norm;
    day.tm_mday -= 1;
  }
  out += fmt::format("  Active days in the last 30: {}\n", active.size());
  if (streak > 1) out += fmt::format("  Current streak: {} days in a row\n", streak);
  out += "Stored chats count as last saved; the open chat's unsaved turns are not included.\n";
  if (unpriced_shown) out += "n/a and ≥ mark periods with responses of models without a price.\n";
  return out;
}

CommandResult CostReport(CommandContext* ctx) {
  // Having no open chat is an ordinary answer here, not an error.
  if (!ctx || !ctx->session) return Ok("No chat is open, so nothing has been spent yet.");
  return Ok(FormatCostReport(ctx->session->Usage));
}

// The clock is read once, so periods, active days and streak agree even when midnight passes
// during the report.
CommandResult RunUsageCommand(CommandContext* ctx) { return RunUsageCommand(ctx, conv::Timestamp::Now()); }

CommandResult RunUsageCommand(CommandContext* ctx, const conv::Timestamp& now) {
  if (!ctx) return Err("Usage figures are not available here.");
  std::string text;
  if (ctx->session) text = FormatCostReport(ctx->session->Usage) + "\n\n";
  auto list = ctx->store.List();
  // A failed listing returns the error alone; the open chat's text built above is dropped with it.
  if (!list) return Err(tui::SanitizeForTerminal(list.error().message()));
  text += FormatUsageReport(*list, now);
  return Ok(std::move(text));
}

}  // namespace pelkaris::commands
