/*
 * Checks the two forms in which a RunSummary is shown: the lines of text from SummaryLines and the
 * HTML from SummaryPage. Records are written as JSON text, parsed and added by AddAll, and the
 * finished summary is handed to one of the two. The text is compared whole, widths and blanks
 * included, while the page is searched for pieces that must or must not be there.
 */
#include "driver/summary_table.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "driver/summary_page.h"

namespace boxmend::driver {
namespace {

using Json = nlohmann::ordered_json;

// Parses each record from text, as a line of a journal would be, so the raw strings need JSON's
// own escapes: C:\\POP in them is the path C:\POP.
void AddAll(RunSummary& summary, const std::vector<std::string>& records) {
  for (const std::string& record : records) summary.Add(Json::parse(record));
}

// A purge of JOHN (1,234,567 bytes to 211), a stranded busy file of MARY unlocked and a
// repaired TOM, as the journal tells them.
const std::vector<std::string> kRun = {
    R"({"run":"2027-01-04T17:58:07+00:00","event":"locked","dos_path":"C:\\POP\\JOHN.BSY","from_dos_path":"C:\\POP\\JOHN.FLD","size":1234567})",
    R"({"run":"2027-01-04T17:58:07+00:00","event":"message_dropped","dos_path":"C:\\POP\\JOHN.BSY","reason":"expired"})",
    R"({"run":"2027-01-04T17:58:07+00:00","event":"message_dropped","dos_path":"C:\\POP\\JOHN.BSY","reason":"deleted"})",
    R"({"run":"2027-01-04T17:58:07+00:00","event":"purged","dos_path":"C:\\POP\\JOHN.BSY","size_before":1234567,"size_after":211})",
    R"({"run":"2027-01-04T17:58:07+00:00","event":"unlocked","dos_path":"C:\\POP\\JOHN.FLD","from_dos_path":"C:\\POP\\JOHN.BSY","size":211})",
    R"({"run":"2027-01-04T17:58:07+00:00","event":"unlocked","dos_path":"C:\\POP\\MARY.FLD","from_dos_path":"C:\\POP\\MARY.BSY","size":430})",
    R"({"run":"2027-01-04T17:58:07+00:00","event":"locked","dos_path":"C:\\POP\\TOM.BSY","from_dos_path":"C:\\POP\\TOM.FLD","size":471})",
    R"({"run":"2027-01-04T17:58:07+00:00","event":"header_repaired","dos_path":"C:\\POP\\TOM.BSY","rule":"to_after_from"})",
    R"({"run":"2027-01-04T17:58:07+00:00","event":"header_repaired","dos_path":"C:\\POP\\TOM.BSY","rule":"empty_address"})",
    R"({"run":"2027-01-04T17:58:07+00:00","event":"header_repaired","dos_path":"C:\\POP\\TOM.BSY","rule":"empty_address"})",
    R"({"run":"2027-01-04T17:58:07+00:00","event":"repaired","dos_path":"C:\\POP\\TOM.BSY","size_before":471,"size_after":448})",
    R"({"run":"2027-01-04T17:58:07+00:00","event":"unlocked","dos_path":"C:\\POP\\TOM.FLD","from_dos_path":"C:\\POP\\TOM.BSY","size":448})",
    R"({"run":"2027-01-04T17:58:07+00:00","event":"index_erased","dos_path":"C:\\POP\\TOM.IDX","size_before":7})",
    R"({"run":"2027-01-04T17:58:07+00:00","event":"erased","dos_path":"C:\\POP\\SAM.BAK","size_before":70})",
    R"({"run":"2027-01-04T17:58:07+00:00","event":"compacted","dos_path":"C:\\POP"})",
};

TEST(SummaryTableTest, AlignsOneRowPerChangedMailboxAndTheTotals) {
  RunSummary summary;
  AddAll(summary, kRun);
  // The rows stand in order of name: SAM is erased after TOM's records, yet comes before TOM. The
  // total before is 1,234,567 + 430 + 471 = 1,235,468 and after 211 + 430 + 448 = 1,089; SAM adds
  // nothing, as its bytes are unknown. A mailbox's row gives a rule's count only above one, while
  // the line of repairs by rule gives each count.
  const std::vector<std::string> expected = {
      "* Summary of the run of 2027-01-04T17:58:07+00:00",
      "  Mailbox            Aged Retrieved Deleted Bytes before Bytes after Repairs Changes",
      "  C:\\POP\\JOHN           1         -       1    1,234,567         211       -",
      "  C:\\POP\\MARY           -         -       -          430         430       - unlocked",
      // Its mailbox's files untouched: their bytes are not known, and did not change.
      "  C:\\POP\\SAM            -         -       -                                - erased",
      "  C:\\POP\\TOM            -         -       -          471         448       3 "
      "to_after_from, empty_address 2",
      "  Total, 4 mailboxes    1         -       1    1,235,468       1,089       3 1 unlocked, 1 "
      "erased",
      "  Repairs by rule: to_after_from 1, empty_address 2",
      "  Also: 1 index file erased, 1 directory compacted",
  };
  EXPECT_EQ(SummaryLines(summary), expected);
}

// With no rows, the column headings and the totals are left out as well, so the two lines are the
// whole summary.
TEST(SummaryTableTest, SaysSoWhenNothingChangedAndNamesAPreview) {
  RunSummary summary;
  summary.Name("2027-01-04T17:58:07+00:00", true);
  const std::vector<std::string> expected = {
      "* Summary of the preview of 2027-01-04T17:58:07+00:00 (nothing was changed)",
      "  No mailbox changed."};
  EXPECT_EQ(SummaryLines(summary), expected);
}

// Markup is put into each text that reaches the page from outside: the run's start, a mailbox's
// path, a repair rule and the note given to SummaryPage.
TEST(SummaryPageTest, EscapesWhatTheJournalSays) {
  RunSummary summary;
  AddAll(
      summary,
      {R"({"run":"<b>2027</b>","event":"erased","dos_path":"C:\\<script>alert('x')</script>&\".FLD","size_before":0})",
       R"({"run":"<b>2027</b>","event":"locked","dos_path":"C:\\A.BSY","from_dos_path":"C:\\A.FLD","size":9})",
       R"({"run":"<b>2027</b>","event":"header_repaired","dos_path":"C:\\A.BSY","rule":"<img src=x onerror=alert(1)>"})",
       R"({"run":"<b>2027</b>","event":"repaired","dos_path":"C:\\A.BSY","size_before":9,"size_after":8})"});
  const std::string page = SummaryPage(summary, "note <i>");
  for (const char* hostile : {"<script", "<img", "<b>", "<i>", "alert('x')"}) {
    EXPECT_EQ(page.find(hostile), std::string::npos) << hostile;
  }
  // The path comes out in capitals, so its escaped form is looked for in capitals, while the rule,
  // the run and the note keep their case. Quotes and ampersands must be escaped as well as angle
  // brackets.
  for (const char* escaped :
       {"C:\\&lt;SCRIPT&gt;ALERT(&#39;X&#39;)&lt;/SCRIPT&gt;&amp;&quot;",
        "&lt;img src=x onerror=alert(1)&gt;", "&lt;b&gt;2027&lt;/b&gt;", "note &lt;i&gt;"}) {
    EXPECT_NE(page.find(escaped), std::string::npos) << escaped;
  }
  // Nothing from elsewhere: no script, and a policy that forbids fetching anything.
  EXPECT_EQ(page.find("<script"), std::string::npos);
  // Both searches give the same position when the page's first "http" is the start of
  // "http-equiv"; an address standing before it would make them differ.
  EXPECT_EQ(page.find("http"), page.find("http-equiv"));
  EXPECT_NE(page.find("default-src 'none'"), std::string::npos);
}

TEST(SummaryPageTest, ChartsTheLargestMailboxesAndFoldsTheRest) {
  RunSummary summary;
  std::vector<std::string> records;
  for (int i = 1; i <= 20; ++i) {
    // For i = 6 this is C:\M106.BSY, going from 6000 bytes to 6. Adding 100 gives each name three
    // digits, so that none is the beginning of another and a search for one cannot hit a different
    // mailbox. The four backslashes become two in the JSON text and one in the path.
    records.push_back(R"({"run":"r","event":"replaced","dos_path":")" + std::string("C:\\\\M") +
                      std::to_string(100 + i) + R"(.BSY","size_before":)" +
                      std::to_string(i * 1000) + R"(,"size_after":)" + std::to_string(i) + "}");
  }
  AddAll(summary, records);
  const std::string page = SummaryPage(summary, "");
  const std::size_t chart = page.find("id=\"bytes\"");
  const std::size_t table = page.find("id=\"mailboxes\"");
  ASSERT_NE(chart, std::string::npos);
  // The part between the two ids, with the chart before the table. Without this cut, a mailbox
  // named only in the table would seem to have a bar.
  const std::string bars = page.substr(chart, table - chart);
  EXPECT_LT(bars.find("C:\\M120"), bars.find("C:\\M119"));  // largest first
  // Twenty mailboxes less fifteen bars leaves five to fold: M120 down to M106 have bars of their
  // own, and M105, the largest of the rest, is the first without one.
  EXPECT_NE(bars.find("C:\\M106"), std::string::npos);
  EXPECT_EQ(bars.find("C:\\M105"), std::string::npos);  // past the charted fifteen
  EXPECT_NE(bars.find("5 other mailboxes"), std::string::npos);
  EXPECT_NE(bars.find(">15,000<"), std::string::npos);                // M101..M105 summed
  EXPECT_NE(page.substr(table).find("C:\\M105"), std::string::npos);  // the table has all
}

}  // namespace
}  // namespace boxmend::driver
