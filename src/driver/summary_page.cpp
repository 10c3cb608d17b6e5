/*
 * Builds the whole HTML page for a finished RunSummary by appending to one string, section after
 * section. SummaryPage takes the rows and the totals from the summary once, then hands the string
 * to the helpers in the order the sections appear; nothing is written out here. The wording of the
 * changes comes from the text functions shared with the console table, as plain text that is
 * escaped on its way into the markup. Where that happens differs: AddChartRow escapes its own
 * label, while AddTotal and AddCells paste what they get, so their callers escape first.
 */
#include "driver/summary_page.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "base/console.h"
#include "driver/summary_table.h"

namespace boxmend::driver {
namespace {

using base::GroupedNumber;

// Goes into the style element as it stands. The class names are shared with the markup written
// below: a bar gets its colour only from the rule for its kind (before, after, taken, repair), so
// a new kind needs a rule here, or its bar is drawn without a colour.
constexpr const char* kStyle = R"(
:root { color-scheme: light dark; --ink: #1d2733; --muted: #5b6775; --line: #d5dbe2;
  --card: #f3f5f8; --before: #8da2b8; --after: #2f7d5b; --taken: #b5543a; --repair: #6b4fa0; }
@media (prefers-color-scheme: dark) {
  :root { --ink: #e6ebf0; --muted: #a3afbc; --line: #3a4450; --card: #222a33;
    --before: #6d8299; --after: #4fb185; --taken: #d9795c; --repair: #9d82d1; }
  body { background: #161b21; } }
* { box-sizing: border-box; }
body { margin: 0; font: 16px/1.45 system-ui, sans-serif; color: var(--ink); }
main { max-width: 72rem; margin: 0 auto; padding: 1rem; }
h1 { font-size: 1.4rem; margin: 0 0 .25rem; overflow-wrap: break-word; }
.start { white-space: nowrap; }
h2 { font-size: 1.1rem; margin: 1.75rem 0 .5rem; }
.preview { font-weight: 600; color: var(--taken); margin: 0; }
#totals { display: grid; grid-template-columns: repeat(auto-fit, minmax(10rem, 1fr));
  gap: .6rem; margin: 1rem 0 .5rem; }
.total { background: var(--card); border-radius: .5rem; padding: .6rem .8rem; }
.figure { display: block; font-size: 1.35rem; font-weight: 700; font-variant-numeric: tabular-nums; }
.figure.words { font-size: 1rem; font-weight: 600; padding: .2rem 0; }
.label { color: var(--muted); font-size: .9rem; }
.also, .note { color: var(--muted); margin: .3rem 0; }
.legend { color: var(--muted); font-size: .9rem; margin: 0 0 .4rem; }
.key { display: inline-block; width: .8rem; height: .8rem; border-radius: .15rem;
  vertical-align: -.05rem; margin: 0 .25rem 0 .6rem; }
.chart { display: grid; grid-template-columns: minmax(6rem, 16rem) 1fr; gap: .35rem .75rem;
  align-items: center; }
.name { overflow-wrap: anywhere; font-size: .9rem; }
.bars { display: grid; gap: 2px; }
.line { display: flex; align-items: center; gap: .4rem; min-width: 0; }
.bar { height: .8rem; border-radius: .15rem; flex: none; }
.bar.some { min-width: 2px; }
.value { font-size: .8rem; color: var(--muted); font-variant-numeric: tabular-nums;
  white-space: nowrap; }
.before { background: var(--before); } .after { background: var(--after); }
.taken { background: var(--taken); } .repair { background: var(--repair); }
.scroll { overflow-x: auto; border: 1px solid var(--line); border-radius: .5rem; }
table { border-collapse: collapse; width: 100%; font-size: .9rem; }
th, td { padding: .35rem .6rem; border-bottom: 1px solid var(--line); text-align: left;
  vertical-align: top; }
th { background: var(--card); white-space: nowrap; }
td.n, th.n { text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; }
td.path { white-space: nowrap; }
tfoot td { font-weight: 700; border-bottom: 0; }
@media (max-width: 36rem) {
  .chart { grid-template-columns: 1fr; gap: .1rem; }
  .name { margin-top: .4rem; }
}
)";

// A short name for the public function, which is defined after this unnamed namespace.
std::string Escaped(std::string_view text) {
  return HtmlEscaped(text);
}

// A dash makes the columns that count nothing easy to skip; a known byte figure of zero is still
// printed as 0 by AddCells.
std::string CountCell(std::uint64_t count) {
  return count == 0 ? "-" : GroupedNumber(count);
}

// The width of a bar of value against the largest, as a CSS percentage of its line.
std::string Width(std::uint64_t value, std::uint64_t largest) {
  // The test for zero avoids dividing by it when all values of a chart are zero. A value of 50
  // against 200 gives a share of 25, written as width:calc(25.00% - 1.50rem); the full bar gives
  // up 6rem, so the room left for the text grows with the bar.
  const double share =
      largest == 0 ? 0.0 : 100.0 * static_cast<double>(value) / static_cast<double>(largest);
  // Large enough as long as value is not above largest: the longest text is then
  // width:calc(100.00% - 6.00rem), 29 characters and the closing zero.
  char text[32];
  // The value's text needs room beside the bar.
  std::snprintf(text, sizeof text, "width:calc(%.2f%% - %.2frem)", share, share * 0.06);
  return text;
}

// kind and value_text are put into the page unescaped, so they must hold no markup; the callers
// here pass fixed class names and formatted numbers.
struct Bar {
  std::string kind;  // the CSS class
  std::uint64_t value;
  std::string value_text;
};

// One labelled group of bars of a chart.
void AddChartRow(std::string& page, const std::string& label, const std::vector<Bar>& bars,
                 std::uint64_t largest) {
  // The label is escaped here, so callers pass it raw. Escaping it before as well would show a
  // path with & in it as &amp; on the page.
  page += "<div class=\"name\">" + Escaped(label) + "</div><div class=\"bars\">";
  for (const Bar& bar : bars) {
    // The class "some" gives a bar that is not zero a width of at least 2px. A value of 1 against
    // 1,000,000 comes out as 0.00% and would otherwise look the same as no value at all.
    page += "<div class=\"line\"><span class=\"bar " + bar.kind + (bar.value > 0 ? " some" : "") +
            "\" style=\"" + Width(bar.value, largest) + "\"></span><span class=\"value\">" +
            bar.value_text + "</span></div>";
  }
  page += "</div>\n";
}

// figure and label are pasted as markup, so text from the journal must be escaped by the caller.
// words chooses the smaller type, for a figure that is a phrase and not a number.
void AddTotal(std::string& page, const std::string& figure, const std::string& label,
              bool words = false) {
  page += std::string("<div class=\"total\"><span class=\"figure") + (words ? " words" : "") +
          "\">" + figure + "</span><span class=\"label\">" + label + "</span></div>\n";
}

void AddTotals(std::string& page, const RunTotals& totals) {
  const MailboxChanges& all = totals.changes;
  page += "<section id=\"totals\" aria-label=\"Totals\">\n";
  AddTotal(page, GroupedNumber(totals.mailboxes),
           totals.mailboxes == 1 ? "mailbox changed" : "mailboxes changed");
  AddTotal(page, GroupedNumber(all.TakenOut()),
           all.TakenOut() == 1 ? "message taken out" : "messages taken out");
  AddTotal(page, GroupedNumber(all.bytes_before), "bytes before");
  AddTotal(page, GroupedNumber(all.bytes_after), "bytes after");
  AddTotal(page, GroupedNumber(all.Repaired()), all.Repaired() == 1 ? "repair" : "repairs");
  const std::string other = OtherTotalsText(all);
  // OtherTotalsText is empty when none of its counts is above zero; the box is kept and says
  // "none", so the grid has the same boxes for every run.
  AddTotal(page, other.empty() ? "none" : Escaped(other), "other changes", true);
  page += "</section>\n";
}

// Largest first (by the larger of before and after); the mailboxes past the chart's bars
// summed into one.
void AddBytesChart(std::string& page, std::vector<MailboxChanges> rows) {
  // Mailboxes whose bytes are unknown would show as bars of zero, so they are left out here,
  // though the table still lists them. rows is the function's own copy: dropping and sorting do
  // not touch the caller's list.
  std::erase_if(rows, [](const MailboxChanges& row) { return !row.bytes_known; });
  if (rows.empty()) return;
  const auto size = [](const MailboxChanges& row) {
    return std::max(row.bytes_before, row.bytes_after);
  };
  // The stable sort keeps mailboxes of equal size in the order they came in, that of their paths,
  // so the same summary gives the same chart.
  std::stable_sort(rows.begin(), rows.end(), [&](const MailboxChanges& a, const MailboxChanges& b) {
    return size(a) > size(b);
  });
  std::vector<std::pair<std::string, MailboxChanges>> charted;
  for (std::size_t i = 0; i < rows.size() && i < kChartedMailboxes; ++i) {
    charted.emplace_back(rows[i].mailbox, rows[i]);
  }
  // With 18 mailboxes, 15 get bars of their own and the last 3 become "3 other mailboxes". Their
  // bytes are all added up, since the rows of unknown size are already gone.
  if (rows.size() > kChartedMailboxes) {
    MailboxChanges rest;
    for (std::size_t i = kChartedMailboxes; i < rows.size(); ++i) rest.Add(rows[i]);
    const std::size_t folded = rows.size() - kChartedMailboxes;
    charted.emplace_back(
        GroupedNumber(folded) + (folded == 1 ? " other mailbox" : " other mailboxes"), rest);
  }
  // Taken after the folding, because the summed entry can be larger than any single mailbox.
  // Measured against the largest mailbox alone, its bar could pass 100% of the line.
  std::uint64_t largest = 0;
  for (const auto& [label, row] : charted) largest = std::max(largest, size(row));
  page +=
      "<section id=\"bytes\"><h2>Bytes before and after</h2>\n<p class=\"legend\">"
      "<span class=\"key before\"></span>before<span class=\"key after\"></span>after</p>\n"
      "<div class=\"chart\">\n";
  for (const auto& [label, row] : charted) {
    AddChartRow(page, label,
                {Bar{"before", row.bytes_before, GroupedNumber(row.bytes_before)},
                 Bar{"after", row.bytes_after, GroupedNumber(row.bytes_after)}},
                largest);
  }
  page += "</div></section>\n";
}

// One bar a name, for the counts of the run.
void AddCountChart(std::string& page, const char* id, const char* heading, const char* kind,
                   const std::vector<std::pair<std::string, std::uint64_t>>& counts) {
  // Stays zero for an empty list as well as for counts that are all zero; either way the section
  // is left out with its heading. Once one count is above zero, the zero ones keep their line: 5,
  // 0 and 2 give bars of 100%, 0% and 40%, before the room for the text is taken off.
  std::uint64_t largest = 0;
  for (const auto& [name, count] : counts) largest = std::max(largest, count);
  if (largest == 0) return;
  page +=
      std::string("<section id=\"") + id + "\"><h2>" + heading + "</h2>\n<div class=\"chart\">\n";
  for (const auto& [name, count] : counts) {
    AddChartRow(page, name, {Bar{kind, count, GroupedNumber(count)}}, largest);
  }
  page += "</div></section>\n";
}

// Writes one table row, for a mailbox or for the totals. first and changes must already be
// escaped; cell is the bare tag name, used for both the opening and the closing tag. The order of
// the cells has to match the headings in AddTable.
void AddCells(std::string& page, const MailboxChanges& row, const std::string& first,
              const std::string& changes, const char* cell) {
  const std::string open = std::string("<") + cell;
  const std::string close = std::string("</") + cell + ">";
  page += "<tr>" + open + " class=\"path\">" + first + close;
  for (const std::uint64_t count : {row.aged, row.retrieved, row.deleted}) {
    page += open + " class=\"n\">" + CountCell(count) + close;
  }
  // An empty cell says the size is not known, which a 0 would hide: a mailbox can really be empty.
  for (const std::uint64_t bytes : {row.bytes_before, row.bytes_after}) {
    page += open + " class=\"n\">" + (row.bytes_known ? GroupedNumber(bytes) : "") + close;
  }
  page += open + " class=\"n\">" + CountCell(row.Repaired()) + close;
  page += open + ">" + changes + close + "</tr>\n";
}

void AddTable(std::string& page, const std::vector<MailboxChanges>& rows, const RunTotals& totals) {
  page += "<section id=\"mailboxes\"><h2>Mailboxes that changed</h2>\n";
  // This way out closes the section itself, as the closing tags at the end of the function are not
  // reached.
  if (rows.empty()) {
    page += "<p>No mailbox changed.</p></section>\n";
    return;
  }
  page +=
      "<div class=\"scroll\"><table>\n<thead><tr><th>Mailbox</th><th class=\"n\">Aged</th>"
      "<th class=\"n\">Retrieved</th><th class=\"n\">Deleted</th><th class=\"n\">Bytes before"
      "</th><th class=\"n\">Bytes after</th><th class=\"n\">Repairs</th><th>Changes</th></tr>"
      "</thead>\n<tbody>\n";
  for (const MailboxChanges& row : rows) {
    std::string changes = RepairsText(row);
    const std::string other = OtherChangesText(row);
    // The two texts use commas within themselves, so a semicolon parts them, and only when both
    // are there.
    if (!changes.empty() && !other.empty()) changes += "; ";
    changes += other;
    AddCells(page, row, Escaped(row.mailbox), Escaped(changes), "td");
  }
  page += "</tbody>\n<tfoot>";
  // The last cell has the other changes only. Repairs are given here as one sum in their column;
  // their split by rule is in the chart above the table.
  AddCells(page, totals.changes,
           "Total, " + GroupedNumber(totals.mailboxes) +
               (totals.mailboxes == 1 ? " mailbox" : " mailboxes"),
           Escaped(OtherTotalsText(totals.changes)), "td");
  page += "</tfoot>\n</table></div></section>\n";
}

}  // namespace

// Goes through the text once, character by character, so the & of a reference just written is not
// escaped again: a<b becomes a&lt;b. Both kinds of quote are covered, which makes the result fit
// for attribute values too. Other bytes pass unchanged.
std::string HtmlEscaped(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&#39;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

std::string SummaryPage(const RunSummary& summary, const std::string& note) {
  const std::vector<MailboxChanges> rows = summary.Rows();
  const RunTotals totals = summary.Totals();
  const std::string title = Escaped(SummaryTitle(summary));
  // Escaped just as the title is, so that it can be found inside it: each character is escaped on
  // its own, whatever stands around it.
  const std::string start = Escaped(summary.run_start());
  // A copy, because the span added below belongs in the h1 only; a title element would show the
  // tags as text.
  std::string heading = title;
  // The start is not broken across lines on a narrow screen.
  const std::size_t at = start.empty() ? std::string::npos : heading.find(start);
  // An empty start is ruled out above, since searching for an empty string succeeds at position 0
  // and would put an empty span before the heading.
  if (at != std::string::npos) {
    heading.replace(at, start.size(), "<span class=\"start\">" + start + "</span>");
  }
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      // Nothing is fetched: no script runs, and nothing from elsewhere is loaded.
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
      "style-src 'unsafe-inline'\">\n<title>BoxMend: " +
      title + "</title>\n<style>" + kStyle + "</style>\n</head>\n<body>\n<main>\n<h1>" + heading +
      "</h1>\n";
  if (summary.preview()) {
    page +=
        "<p class=\"preview\">A preview: the store was left as it was. These are the "
        "changes a run would have made.</p>\n";
  }
  AddTotals(page, totals);
  const std::string also = AlsoText(totals);
  if (!also.empty()) page += "<p class=\"also\">Also: " + Escaped(also) + "</p>\n";
  if (!note.empty()) page += "<p class=\"note\">" + Escaped(note) + "</p>\n";
  // rows is passed by value and sorted by size in there; AddTable below still needs it in the
  // order of the paths.
  AddBytesChart(page, rows);
  const MailboxChanges& all = totals.changes;
  AddCountChart(page, "taken", "Messages taken out by reason", "taken",
                {{"aged", all.aged}, {"retrieved", all.retrieved}, {"deleted", all.deleted}});
  // The rules stay in the order of the totals' list and are not sorted by count. With no repairs
  // the list is empty and the section is not written.
  AddCountChart(page, "repairs", "Repairs by rule", "repair", all.repairs);
  AddTable(page, rows, totals);
  page += "</main>\n</body>\n</html>\n";
  return page;
}

}  // namespace boxmend::driver
