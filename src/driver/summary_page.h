// The summary of a run as one self-contained HTML page: no script, no font or style sheet
// from elsewhere; the charts are bars drawn with CSS. From top to bottom: the totals, the
// bytes before and after of the largest mailboxes (the rest folded into one bar), the
// messages taken out by reason, the repairs by rule, and the table of every changed mailbox.
// One column on a phone's width, the table scrolling sideways within its box.
//
// Every text that comes from the journal (paths, rules, the run's start) is escaped: a
// journal is read as the hostile input it may be.
#pragma once

#include <string>
#include <string_view>

#include "driver/run_summary.h"

namespace boxmend::driver {

// Bars of the byte chart; the mailboxes after them are summed into one.
inline constexpr std::size_t kChartedMailboxes = 15;

// The page; note, when not empty, is shown under the totals.
std::string SummaryPage(const RunSummary& summary, const std::string& note);

// text with & < > " ' as character references.
std::string HtmlEscaped(std::string_view text);

}  // namespace boxmend::driver
