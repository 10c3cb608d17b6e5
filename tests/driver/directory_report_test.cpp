#include "driver/directory_report.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/console.h"
#include "base/run_end.h"
#include "filesys/console_capture.h"
#include "filesys/dos_failure.h"

namespace boxmend::driver {
namespace {

using boxmend::testing::ConsoleCapture;

// Lines and work come out in the order they were made, the work done by the thread that
// plays the report out; a mailbox that missed its turn is dropped whole and done again there.
TEST(DirectoryReportTest, PlayedOutInOrderWithMissedTurnsDoneAgain) {
  ConsoleCapture console;
  DirectoryReport report(DirectoryReport::Limits{});
  std::string done;
  std::thread scanner([&] {
    const DirectoryReport::Scanning scanning(report);
    report.FolderFile();
    report.BeginMailbox();
    base::PrintLine("A checked");
    base::DoInTurn([&] { done += "A committed;"; }, [&] { done += "A given back;"; });
    report.EndMailbox([] { ADD_FAILURE() << "A was not to be done again"; });
    report.FolderFile();
    report.BeginMailbox();
    base::PrintLine("B checked");
    base::DoInTurn([&] { done += "B committed;"; }, [&] { done += "B given back;"; });
    // The report has not come to B: it is given back and done again in its turn.
    EXPECT_FALSE(base::AtTurn());
    base::PrintLine("B dropped");
    report.EndMailbox([&] {
      base::PrintLine("B done again");
      EXPECT_TRUE(base::AtTurn());
    });
    base::PrintLine("last");
    report.Finish();
  });
  scanner.join();
  long folder_files = 0;
  report.PlayOut(folder_files, [] {});
  EXPECT_EQ(folder_files, 2);
  EXPECT_EQ(console.Take(), "A checked\r\nB done again\r\nlast\r\n");
  EXPECT_EQ(done, "B given back;A committed;");
}

// A mailbox begun once the report has done all that came before it is at its turn, and goes
// on in place.
TEST(DirectoryReportTest, AMailboxAfterAllThatWasPlayedOutIsAtItsTurn) {
  DirectoryReport report(DirectoryReport::Limits{});
  std::atomic<bool> played{false};
  bool at_turn = false;
  std::thread scanner([&] {
    const DirectoryReport::Scanning scanning(report);
    base::DoInTurn([&] { played = true; }, [] {});
    report.FolderFile();
    while (!played) std::this_thread::yield();
    // Time for the player to finish the entries and wait for more.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    report.BeginMailbox();
    at_turn = base::AtTurn();
    report.EndMailbox([] { ADD_FAILURE() << "done again"; });
    report.Finish();
  });
  long folder_files = 0;
  report.PlayOut(folder_files, [] {});
  scanner.join();
  EXPECT_TRUE(at_turn);
  EXPECT_EQ(folder_files, 1);
}

// Internal errors count in the report's order, and the third ends the run right after its
// step's way back: what follows is not printed, and work that waits is given back.
TEST(DirectoryReportTest, TheThirdInternalErrorEndsItAfterItsWayBack) {
  ConsoleCapture console(false, false);
  base::ResetInternalErrors();
  DirectoryReport report(DirectoryReport::Limits{});
  std::string done;
  std::thread scanner([&] {
    const DirectoryReport::Scanning scanning(report);
    for (int i = 1; i <= 4; ++i) {
      base::Guard(
          base::kPlacePurge,
          [&] { throw filesys::DosFailure("read", "C:\\X", filesys::kDosReadFault); },
          [](const base::StepFailure&) {}, [&, i] { base::PrintLine("way back " + std::to_string(i)); });
      base::DoInTurn([&, i] { done += "work " + std::to_string(i) + ";"; },
                     [&, i] { done += "given back " + std::to_string(i) + ";"; });
    }
    report.Finish();
  });
  scanner.join();
  long folder_files = 0;
  bool ended = false;
  try {
    report.PlayOut(folder_files, [] {});
  } catch (const base::RunEnd& end) {
    ended = end.reason == base::RunEnd::kTooManyInternalErrors;
  }
  EXPECT_TRUE(ended);
  report.GiveBackAll();
  EXPECT_EQ(console.Take(),
            "Internal Error 30 at 530 PLEASE REPORT!\r\nway back 1\r\n"
            "Internal Error 30 at 530 PLEASE REPORT!\r\nway back 2\r\n"
            "Internal Error 30 at 530 PLEASE REPORT!\r\n"
            "Too many internal errors! PLEASE REPORT!\r\nway back 3\r\n");
  EXPECT_EQ(done, "work 1;work 2;given back 3;given back 4;");
  base::ResetInternalErrors();
}

// A scanning thread waits while too much waits for the report, and a cancelled report lets
// it go on, giving back at once what it hands on.
TEST(DirectoryReportTest, TheScannerWaitsForRoomAndIsLetGoByCancel) {
  DirectoryReport report(DirectoryReport::Limits{0, 1});
  std::atomic<int> handed{0};
  std::atomic<int> given_back{0};
  std::thread scanner([&] {
    const DirectoryReport::Scanning scanning(report);
    for (int i = 0; i < 5; ++i) {
      base::DoInTurn([] {}, [&] { ++given_back; });
      ++handed;
    }
    report.Finish();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(handed.load(), 1) << "the second waits for room";
  report.Cancel();
  scanner.join();
  EXPECT_EQ(handed.load(), 5);
  EXPECT_EQ(given_back.load(), 4);
  report.GiveBackAll();
  EXPECT_EQ(given_back.load(), 5);
}

}  // namespace
}  // namespace boxmend::driver
