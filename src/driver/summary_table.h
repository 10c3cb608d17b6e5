// The summary of a run as plain text: a heading, one aligned row per mailbox that changed,
// the totals, the repairs by rule and what belongs to no mailbox.
//
//   * Summary of the run of 2027-01-04T17:58:07+00:00
//     Mailbox           Aged Retrieved Deleted Bytes before Bytes after Repairs Changes
//     C:\MAVO\POP\JOHN     1         -       -          524         211       - unlocked
//     ...
//     Total, 7 mailboxes   2         2       1        3,140       1,953       7 1 unlocked, ...
//     Repairs by rule: ending 1, to_after_from 1
//     Also: 3 index files erased, 1 lock file erased, 1 directory compacted
//
// Counts of zero show as "-"; numbers have commas between groups of three digits. The last
// column names a row's repairs by rule and its other changes (a count after one that
// happened more than once).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "driver/run_summary.h"

namespace boxmend::driver {

// Hands each line, without its line end, to line; a row is made only as it is printed.
void ForEachSummaryLine(const RunSummary& summary,
                        const std::function<void(const std::string&)>& line);
// All the lines at once.
std::vector<std::string> SummaryLines(const RunSummary& summary);

// "unlocked, merged, erased 2": the other changes of a row, in the table's order; empty when
// there are none.
std::string OtherChangesText(const MailboxChanges& changes);
// "to_after_from, empty_address 2": the repairs of a row by rule.
std::string RepairsText(const MailboxChanges& changes);
// "ending 1, to_after_from 2": the repairs of the totals by rule, each with its count.
std::string RuleTotalsText(const MailboxChanges& totals);
// "1 unlocked, 2 erased": the other changes of the totals.
std::string OtherTotalsText(const MailboxChanges& totals);
// "3 index files erased, 1 directory compacted": the changes that hold no mail; empty for none.
std::string AlsoText(const RunTotals& totals);
// "Summary of the run of START", or of the preview, as the heading says it.
std::string SummaryTitle(const RunSummary& summary);

}  // namespace boxmend::driver
