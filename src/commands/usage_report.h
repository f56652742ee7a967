#pragma once
// Spend and usage reports: /cost (the open chat's tally) and /usage
// (the open chat, then every stored chat in four periods, the most used
// model, active days and the current streak), with their number formatters.
// Money is written by the footer's tui::FormatCost, so both show one figure
// the same way.
//
// Periods start at local midnights (today, six and twenty-nine calendar
// days back, and the beginning of time); a stored chat counts wholly in
// every period that holds its last update. Local time is the process's
// time zone (TZ), so a daylight-saving change inside a period moves its
// start by the hour the clocks moved, never by a day.
//
// Nothing here writes a file; /usage lists the session folder on each call.
#include <cstdint>
#include <string>
#include <vector>

#include "commands/context.h"
#include "conversation/session.h"
#include "conversation/timestamp.h"
#include "conversation/usage.h"

namespace pelkaris::commands {

// Decimal digits grouped by commas; a negative value keeps its sign in
// front ("-1,234").
std::string FormatThousands(int64_t n);
// 1,000,000 and up "1.3M"; 10,000 and up "10k" (fraction dropped); below
// that FormatThousands.
std::string FormatTokenCount(int64_t n);

// The /cost text for one chat's totals; never ends with a line break.
std::string FormatCostReport(conversation::UsageTotals usage);
// The cross-chat report over stored session summaries, as of `now`.
std::string FormatUsageReport(const std::vector<conversation::Session>& sessions, const conversation::Timestamp& now);

// /cost: the open chat's report, or a fixed text without an open chat.
CommandResult CostReport(CommandContext* ctx);
// /usage and /stats. `now` is the clock the periods are built from.
CommandResult RunUsageCommand(CommandContext* ctx);
CommandResult RunUsageCommand(CommandContext* ctx, const conversation::Timestamp& now);

}  // namespace pelkaris::commands
