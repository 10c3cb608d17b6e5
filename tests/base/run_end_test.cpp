#include "base/run_end.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <optional>
#include <string>

#include "base/run_options.h"
#include "filesys/dos_failure.h"
#include "test_support.h"

namespace boxmend::base {
namespace {

class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options = RunOptions{};
    ResetInternalErrors();
  }
  void TearDown() override {
    Options = RunOptions{};
    ResetInternalErrors();
  }
};

// A DOS failure and running out of memory are one kind of failure to the guard: the same
// hooks in the same order, the same report but for the number, the step counted as failed.
TEST_F(GuardTest, BothKindsOfFailureGetTheSameTreatment) {
  struct Case {
    const char* name;
    std::function<void()> step;
    bool debug;
    std::string output;
  } cases[] = {
      {"runs through", [] {}, true, "step\r\n"},
      {"DOS failure",
       [] {
         throw filesys::DosFailure("read", "C:\\POP\\JOHN.BSY", 30, {}, "pread",
                                   "/srv/pop/john.bsy");
       },
       false, "step\r\nbefore 30\r\nInternal Error 30 at 540 PLEASE REPORT!\r\nafter\r\n"},
      {"DOS failure under /D",
       [] {
         throw filesys::DosFailure("read", "C:\\POP\\JOHN.BSY", 30, {}, "pread",
                                   "/srv/pop/john.bsy");
       },
       true,
       "step\r\nbefore 30\r\nInternal Error 30 at 540 PLEASE REPORT!\r\n"
       "[D] pread /srv/pop/john.bsy\r\nafter\r\n"},
      {"found above the host, under /D",
       [] { throw filesys::DosFailure("read", "C:\\POP\\JOHN.BSY", 30); }, true,
       "step\r\nbefore 30\r\nInternal Error 30 at 540 PLEASE REPORT!\r\n"
       "[D] read C:\\POP\\JOHN.BSY\r\nafter\r\n"},
      {"out of memory", [] { throw std::bad_alloc(); }, false,
       "step\r\nbefore 8\r\nInternal Error 8 at 540 PLEASE REPORT!\r\nafter\r\n"},
      {"out of memory under /D", [] { throw std::bad_alloc(); }, true,
       "step\r\nbefore 8\r\nInternal Error 8 at 540 PLEASE REPORT!\r\n[D] out of memory\r\n"
       "after\r\n"},
  };
  for (const Case& c : cases) {
    ResetInternalErrors();
    Options.Debug = c.debug;
    bool ran_through = false;
    const std::string output = testing::ConsoleOutput([&] {
      ran_through = Guard(
          kPlaceScan,
          [&] {
            PrintLine("step");
            c.step();
          },
          [](const StepFailure& failure) { PrintLine("before" + NumberText(failure.dos_error)); },
          [] { PrintLine("after"); });
    });
    EXPECT_EQ(output, c.output) << c.name;
    EXPECT_EQ(ran_through, c.output == "step\r\n") << c.name;
    EXPECT_EQ(InternalErrorCount(), ran_through ? 0 : 1) << c.name;
  }
}

// The third failure ends the run; what must go back still goes back, after the report.
TEST_F(GuardTest, TheThirdFailureEndsTheRunAfterPuttingBack) {
  int put_back = 0;
  std::string output;
  std::optional<RunEnd::Reason> reason;
  output = testing::ConsoleOutput([&] {
    try {
      for (int i = 0; i < 3; ++i) {
        Guard(
            kPlaceFolderCheck, [] { throw std::bad_alloc(); }, {}, [&] { ++put_back; });
      }
    } catch (const RunEnd& end) {
      reason = end.reason;
    }
  });
  EXPECT_EQ(reason, RunEnd::kTooManyInternalErrors);
  EXPECT_EQ(put_back, 3);
  EXPECT_TRUE(output.ends_with(
      "Internal Error 8 at 420 PLEASE REPORT!\r\nToo many internal errors! PLEASE REPORT!\r\n"))
      << output;
}

// Ends of the run pass through the guard untouched: they are not failures of the step.
TEST_F(GuardTest, AnEndOfTheRunIsNotAFailure) {
  bool hooked = false;
  EXPECT_THROW(Guard(
                   kPlaceRun, [] { throw RunEnd{RunEnd::kNoControlFile}; },
                   [&](const StepFailure&) { hooked = true; }, [&] { hooked = true; }),
               RunEnd);
  EXPECT_FALSE(hooked);
  EXPECT_EQ(InternalErrorCount(), 0);
}

}  // namespace
}  // namespace boxmend::base
