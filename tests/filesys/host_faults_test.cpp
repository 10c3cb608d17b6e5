#include "filesys/host_faults.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "filesys/dos_calls.h"
#include "test_support.h"

namespace boxmend::filesys {
namespace {

using boxmend::testing::TempDrive;

// Calls of several threads count against one plan, and a hook may hold its thread until
// another thread's call has come: how a test fixes the order in which threads meet.
TEST(FaultPlanTest, AHookMayWaitForAnotherThreadsCall) {
  TempDrive drive;
  drive.write("A/X.FLD", "");
  drive.write("B/Y.FLD", "");
  std::mutex lock;
  std::condition_variable met;
  bool b_renamed = false;
  std::string order;
  FaultPlan plan({
      BeforeCall(
          HostCall::kRename,
          [&](const std::string&) {
            std::unique_lock<std::mutex> hold(lock);
            met.wait(hold, [&] { return b_renamed; });
            order += "A";
          },
          1, "*/A/*"),
      BeforeCall(
          HostCall::kRename,
          [&](const std::string&) {
            const std::lock_guard<std::mutex> hold(lock);
            order += "B";
            b_renamed = true;
            met.notify_all();
          },
          1, "*/B/*"),
      FailCall(HostCall::kUnlink, ENOSPC, 2),
  });
  std::thread a([] { EXPECT_EQ(DosRename("C:\\A\\X.FLD", "C:\\A\\X.BSY"), 0); });
  std::thread b([] { EXPECT_EQ(DosRename("C:\\B\\Y.FLD", "C:\\B\\Y.BSY"), 0); });
  a.join();
  b.join();
  EXPECT_EQ(order, "BA");
  EXPECT_EQ(plan.Hits(0), 1);
  EXPECT_EQ(plan.Hits(1), 1);
  // The second erase of either thread fails, whichever thread makes it.
  std::thread([] { EXPECT_EQ(DosDelete("C:\\A\\X.BSY"), 0); }).join();
  EXPECT_NE(DosDelete("C:\\B\\Y.BSY"), 0);
  EXPECT_EQ(plan.Counted(2), 2);
}

}  // namespace
}  // namespace boxmend::filesys
