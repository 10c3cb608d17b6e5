/*
 * Checks how messages dropped from a mailbox get into the journal: each one by its Message-ID or,
 * where its header has none, by its separator line. The cases first test the field parser alone,
 * then feed DroppedMessages by hand in the order it needs: Drop with the text read so far, Take
 * for what follows, Finish at the end. The last test runs a whole purge over a mailbox and
 * compares the journal with the file left behind.
 */
#include "messages/dropped_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/run_end.h"
#include "base/run_options.h"
#include "journal_records.h"
#include "messages/purge.h"
#include "test_support.h"

namespace boxmend::messages {
namespace {

using boxmend::testing::JournalGuard;
using boxmend::testing::TempDrive;
using nlohmann::json;

TEST(MessageIdFieldTest, TheFieldAndItsValue) {
  struct Case {
    const char* line;
    // An empty value and nullopt differ: empty means the field is there but its value may follow
    // on a folded line, nullopt means the line is some other field or a continuation.
    std::optional<std::string_view> id;
  } cases[] = {
      {"Message-ID: <a@x>\r\n", "<a@x>"},     {"message-id:\t<b@x>  \n", "<b@x>"},
      {"MESSAGE-ID:<c@x>", "<c@x>"},          {"Message-ID:\r\n", ""},
      {"Message-IDs: <d@x>\n", std::nullopt}, {"X-Message-ID: <e@x>\n", std::nullopt},
      {" Message-ID: <f@x>\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(MessageIdField(c.line), c.id) << c.line;
}

TEST(DroppedMessagesTest, EachDroppedMessageIsNamedByItsIdOrItsSeparator) {
  struct Dropped {
    std::string text;  // what was read of it when it was dropped
    // Must come back unchanged as the record's offset, even when the id turns up only in a later
    // piece.
    std::uint64_t from;
    std::vector<std::string> after;  // what follows, handed over piece by piece
  };
  struct Expected {
    const char* message_id;  // nullptr: named by its separator
    // Expected without its line end: "From b [|d|] Mon\r\n" is journaled as "From b [|d|] Mon".
    const char* separator;
    std::uint64_t offset;
  };
  struct Case {
    const char* name;
    std::vector<Dropped> dropped;
    std::vector<Expected> records;
  } cases[] = {
      {"id after the drop",
       {{"From a@x Mon Jan  4 08:00:00 2010 [|d|]\n", 0, {"To: u\nMessage-ID: <1@x>\n\nbody\n"}}},
       {{"<1@x>", nullptr, 0}}},
      {"id read before the drop",
       {{"From a\nMessage-Id: <2@x>\nReceived: by x; Mon, 4 Jan 2010\n", 70, {"\nbody\n"}}},
       {{"<2@x>", nullptr, 70}}},
      {"folded id",
       {{"From a\r\n", 5, {"Message-ID:\r\n", "\t <3@x> \r\n"}}},
       {{"<3@x>", nullptr, 5}}},
      {"id in the body is not the message's",
       {{"From b [|d|] Mon\r\n", 9, {"To: x\r\n\r\nMessage-ID: <body@x>\r\n"}}},
       {{nullptr, "From b [|d|] Mon", 9}}},
      {"header that never ends", {{"From c\n", 3, {"Subject: s\n"}}}, {{nullptr, "From c", 3}}},
      {"the next drop ends the message in hand",
       {{"From d\n", 0, {"To: y\n"}}, {"From e\nMessage-ID: <5@x>\n", 20, {}}},
       {{nullptr, "From d", 0}, {"<5@x>", nullptr, 20}}},
      {"a folded id line without a value, then the end",
       {{"From f\n", 0, {"Message-ID:\n", "\n"}}},
       {{nullptr, "From f", 0}}},
  };
  for (const Case& c : cases) {
    // A new drive and journal for each case, so that the record count below covers this case
    // alone.
    TempDrive drive;
    drive.write("POP/JOHN.BSY", "");
    JournalGuard journal(drive.root() / "journal.jsonl");
    {
      DroppedMessages dropped("C:\\POP\\JOHN.BSY");
      for (const Dropped& message : c.dropped) {
        dropped.Drop(message.text, message.from, "deleted");
        for (const std::string& piece : message.after) dropped.Take(piece);
      }
      // Ends the last message. In "header that never ends" neither a blank line nor another drop
      // does so, and its separator record is still expected.
      dropped.Finish();
    }
    const std::vector<json> records = journal.Records();
    // An assertion that stops the test, since the loop below indexes c.records by the journal's
    // count.
    ASSERT_EQ(records.size(), c.records.size()) << c.name;
    for (std::size_t i = 0; i < records.size(); ++i) {
      const Expected& expected = c.records[i];
      EXPECT_EQ(records[i]["event"], "message_dropped") << c.name;
      EXPECT_EQ(records[i]["dos_path"], "C:\\POP\\JOHN.BSY") << c.name;
      EXPECT_EQ(records[i]["reason"], "deleted") << c.name;
      EXPECT_EQ(records[i]["offset"], expected.offset) << c.name;
      if (expected.message_id != nullptr) {
        EXPECT_EQ(records[i]["message_id"], expected.message_id) << c.name;
        EXPECT_FALSE(records[i].contains("separator")) << c.name;
      } else {
        EXPECT_EQ(records[i]["separator"], expected.separator) << c.name;
        EXPECT_FALSE(records[i].contains("message_id")) << c.name;
      }
    }
  }
}

// The purge itself hands every dropped message over, wherever its Message-ID stands: before
// or after the Received: header that expires it, folded, beyond a long body that passes in
// runs, or nowhere.
TEST(DroppedMessagesTest, APurgeJournalsEveryMessageItDropsAndItsCount) {
  const std::string old_received = "Received: from a by b; Mon, 01 Jan 2001 12:00:00 +0000\n";
  const std::string long_body(200000, 'b');
  // Has the same 2001 separator date as the others but neither a [|d|] mark nor a Received: line,
  // so it must survive.
  const std::string kept = "From k@x Mon Jan  1 12:00:00 2001\nMessage-ID: <kept@x>\n\nbody\n";
  const std::string mailbox =
      "From a@x Mon Jan  1 12:00:00 2001 [|d|]\nTo: u\nMessage-ID: <deleted@x>\n\n" + long_body +
      "\n" + kept + "From b@x Mon Jan  1 12:00:00 2001\nMessage-ID: <before@x>\n" + old_received +
      "\nbody\n" + "From c@x Mon Jan  1 12:00:00 2001\n" + old_received +
      "Message-ID: <after@x>\n\nbody\n" + "From d@x Mon Jan  1 12:00:00 2001\n" + old_received +
      "Subject: s\nMessage-ID:\n <folded@x>\n\n" +
      "From e@x Mon Jan  1 12:00:00 2001 [|d|]\nSubject: none\n\nMessage-ID: <in-body@x>\n";
  TempDrive drive;
  drive.write("MAVO/POP/JOHN.FLD", mailbox);
  const base::RunOptions saved = base::Options;
  base::Options = base::RunOptions{};
  JournalGuard journal(drive.root() / "journal.jsonl");
  bool purged = false;
  testing::ConsoleOutput([&] { purged = Purgepop("C:\\MAVO\\POP\\JOHN.FLD", 30, 0); });
  // Put back before the first assertion, which could return early and leave the changed global
  // options to later tests.
  base::Options = saved;
  ASSERT_TRUE(purged);
  EXPECT_EQ(drive.read("MAVO/POP/JOHN.FLD"), kept);

  std::vector<std::string> names;
  // Points into records, which must therefore outlive it; stays null if no "purged" event was
  // written.
  const json* summary = nullptr;
  const std::vector<json> records = journal.Records();
  for (const json& record : records) {
    if (record["event"] == "message_dropped") {
      // A missing field adds nothing, so a record holding both would give a joined name and fail
      // the comparison below.
      names.push_back(record.value("message_id", "") + record.value("separator", ""));
      // Offsets count from the start of the mailbox as it was before the purge, so each must land
      // on a separator there.
      EXPECT_EQ(mailbox.compare(record["offset"].get<std::size_t>(), 5, "From "), 0)
          << record.dump();
    }
    if (record["event"] == "purged") summary = &record;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"<deleted@x>", "<before@x>", "<after@x>", "<folded@x>",
                                             "From e@x Mon Jan  1 12:00:00 2001 [|d|]"}));
  ASSERT_NE(summary, nullptr);
  // Two carry the [|d|] mark, three have the old Received: line.
  EXPECT_EQ((*summary)["dropped"], 5);
  // The journal names the .BSY path although the purge was asked for the .FLD one.
  EXPECT_EQ((*summary)["dos_path"], "C:\\MAVO\\POP\\JOHN.BSY");
  EXPECT_EQ((*summary)["size_before"], mailbox.size());
  EXPECT_EQ((*summary)["size_after"], kept.size());
}

}  // namespace
}  // namespace boxmend::messages
