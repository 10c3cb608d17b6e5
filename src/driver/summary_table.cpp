/*
 * Turns a RunSummary into aligned plain text lines, and supplies the phrases for changes, totals
 * and title that the HTML page uses too. ForEachSummaryLine goes over the rows twice, first to
 * find the width of each column and then to print, and passes each finished line to a callback, so
 * the table is not held in memory. Each line of the table is a Cells array, made by RowCells for
 * mailboxes and total alike. The phrase functions return plain, unescaped text, empty when there
 * is nothing to tell, and callers rely on that to leave out separators and lines.
 */
#include "driver/summary_table.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>

#include "base/console.h"

namespace boxmend::driver {
namespace {

using base::GroupedNumber;

// The headings, RowCells and the range of number columns below all depend on this count and on the
// same order of columns; change them together.
constexpr std::size_t kColumns = 8;
using Cells = std::array<std::string, kColumns>;

const Cells kHeadings = {"Mailbox",      "Aged",        "Retrieved", "Deleted",
                         "Bytes before", "Bytes after", "Repairs",   "Changes"};
// The columns of numbers, aligned to the right; the first and the last are text.
constexpr std::size_t kFirstNumber = 1;
// One before the last column, so it moves when a column is added.
constexpr std::size_t kLastNumber = 6;

// Not used for bytes, where BytesCell prints a known zero as 0.
std::string CountCell(std::uint64_t count) {
  return count == 0 ? "-" : GroupedNumber(count);
}

// Bytes no record told of are left blank.
std::string BytesCell(const MailboxChanges& row, std::uint64_t bytes) {
  return row.bytes_known ? GroupedNumber(bytes) : std::string();
}

// "name" once, "name 3" for more (or always with the count).
void AddNamed(std::string& text, std::string_view name, std::uint64_t count,
              bool with_one = false) {
  // Leaving before the comma is added lets callers pass every count unchecked: zeros leave no gap
  // in the list.
  if (count == 0) return;
  if (!text.empty()) text += ", ";
  text.append(name);
  if (count > 1 || with_one) text += " " + GroupedNumber(count);
}

// "3 names" for a total; singular when 1.
void AddCounted(std::string& text, std::uint64_t count, std::string_view one,
                std::string_view many) {
  // As in AddNamed, a zero adds neither words nor comma. With "index file erased" and "index files
  // erased", 1 gives "1 index file erased" and 2 gives "2 index files erased".
  if (count == 0) return;
  if (!text.empty()) text += ", ";
  text += GroupedNumber(count) + " ";
  text.append(count == 1 ? one : many);
}

// Gives, say, "ending 2; unlocked, erased 3": the semicolon shows where the repairs end, as both
// parts use commas inside.
std::string JoinedChanges(const std::string& repairs, const std::string& other) {
  if (repairs.empty()) return other;
  if (other.empty()) return repairs;
  return repairs + "; " + other;
}

Cells RowCells(const MailboxChanges& row, std::string first, std::string changes) {
  return Cells{std::move(first),
               CountCell(row.aged),
               CountCell(row.retrieved),
               CountCell(row.deleted),
               BytesCell(row, row.bytes_before),
               BytesCell(row, row.bytes_after),
               CountCell(row.Repaired()),
               std::move(changes)};
}

// The comparison comes first because the sizes are unsigned: for a cell longer than the width, the
// subtraction would wrap round to a huge number of blanks. Such a cell is returned whole, not cut.
std::string Padded(const std::string& cell, std::size_t width, bool right) {
  const std::string blanks(width > cell.size() ? width - cell.size() : 0, ' ');
  return right ? blanks + cell : cell + blanks;
}

using Widths = std::array<std::size_t, kColumns>;

// Widths only grow, so lines may be measured in any order, but each must be measured before the
// first one is printed.
void Widen(Widths& widths, const Cells& cells) {
  for (std::size_t i = 0; i < kColumns; ++i) widths[i] = std::max(widths[i], cells[i].size());
}

// When the last cell is empty, as for a mailbox with neither repairs nor other changes, the blank
// put before it would end the line; the loop at the end removes it.
std::string AlignedLine(const Cells& cells, const Widths& widths) {
  std::string line = "  ";
  for (std::size_t i = 0; i < kColumns; ++i) {
    if (i > 0) line += ' ';
    const bool right = i >= kFirstNumber && i <= kLastNumber;
    // The last column is not padded: no blanks at the end of a line.
    line += i + 1 == kColumns ? cells[i] : Padded(cells[i], widths[i], right);
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

// Called for each row in both passes, so the cells measured are the same as the cells printed.
Cells MailboxCells(const MailboxChanges& row) {
  return RowCells(row, row.mailbox, JoinedChanges(RepairsText(row), OtherChangesText(row)));
}

}  // namespace

// One unlock and two erased files give "unlocked, erased 2". Repairs are left out, so that callers
// can place them first.
std::string OtherChangesText(const MailboxChanges& changes) {
  std::string text;
  AddNamed(text, "unlocked", changes.unlocked);
  AddNamed(text, "merged", changes.merged);
  AddNamed(text, "set aside", changes.set_aside);
  AddNamed(text, "cut back", changes.cut_back);
  AddNamed(text, "erased", changes.erased);
  AddNamed(text, "restored", changes.restored);
  return text;
}

std::string RepairsText(const MailboxChanges& changes) {
  std::string text;
  for (const auto& [rule, count] : changes.repairs) AddNamed(text, rule, count);
  return text;
}

// Unlike RepairsText, writes the count even when it is 1: a total reads "ending 1", where a
// mailbox's row has just "ending".
std::string RuleTotalsText(const MailboxChanges& totals) {
  std::string text;
  for (const auto& [rule, count] : totals.repairs) AddNamed(text, rule, count, true);
  return text;
}

// Puts the number first, as in "1 unlocked, 3 merged"; these words are the same for one and for
// many, so both forms are equal.
std::string OtherTotalsText(const MailboxChanges& totals) {
  std::string text;
  AddCounted(text, totals.unlocked, "unlocked", "unlocked");
  AddCounted(text, totals.merged, "merged", "merged");
  AddCounted(text, totals.set_aside, "set aside", "set aside");
  AddCounted(text, totals.cut_back, "cut back", "cut back");
  AddCounted(text, totals.erased, "erased", "erased");
  AddCounted(text, totals.restored, "restored", "restored");
  return text;
}

std::string AlsoText(const RunTotals& totals) {
  std::string text;
  AddCounted(text, totals.index_files_erased, "index file erased", "index files erased");
  AddCounted(text, totals.lock_files_erased, "lock file erased", "lock files erased");
  AddCounted(text, totals.other_files_erased, "other file erased", "other files erased");
  AddCounted(text, totals.directories_compacted, "directory compacted", "directories compacted");
  AddCounted(text, totals.compactions_unfinished, "compaction left unfinished",
             "compactions left unfinished");
  return text;
}

// The page looks for run_start() inside this title to keep it on one line, so the start has to
// appear in it unaltered.
std::string SummaryTitle(const RunSummary& summary) {
  const std::string start = summary.run_start().empty() ? "an unknown start" : summary.run_start();
  return summary.preview() ? "Summary of the preview of " + start + " (nothing was changed)"
                           : "Summary of the run of " + start;
}

void ForEachSummaryLine(const RunSummary& summary,
                        const std::function<void(const std::string&)>& line) {
  line("* " + SummaryTitle(summary));
  const RunTotals totals = summary.Totals();
  if (totals.mailboxes == 0) {
    line("  No mailbox changed.");
  } else {
    const Cells total = RowCells(totals.changes,
                                 "Total, " + GroupedNumber(totals.mailboxes) +
                                     base::Choose(totals.mailboxes == 1, " mailbox", " mailboxes"),
                                 OtherTotalsText(totals.changes));
    // The widths first, then the lines: no row is kept longer than it takes to print it.
    Widths widths{};
    // Headings and total are measured as well as the rows: a total often has more digits than any
    // single row.
    Widen(widths, kHeadings);
    Widen(widths, total);
    summary.ForEachRow([&](const MailboxChanges& row) { Widen(widths, MailboxCells(row)); });
    line(AlignedLine(kHeadings, widths));
    summary.ForEachRow(
        [&](const MailboxChanges& row) { line(AlignedLine(MailboxCells(row), widths)); });
    line(AlignedLine(total, widths));
    const std::string repairs = RuleTotalsText(totals.changes);
    if (!repairs.empty()) line("  Repairs by rule: " + repairs);
  }
  // Outside the branch above, as these counts belong to no mailbox: a run that only erased index
  // files prints "No mailbox changed." and then this line.
  const std::string also = AlsoText(totals);
  if (!also.empty()) line("  Also: " + also);
}

// Holds all the lines at once, for callers that want a list; ForEachSummaryLine avoids that for a
// long table.
std::vector<std::string> SummaryLines(const RunSummary& summary) {
  std::vector<std::string> lines;
  ForEachSummaryLine(summary, [&](const std::string& text) { lines.push_back(text); });
  return lines;
}

}  // namespace boxmend::driver
