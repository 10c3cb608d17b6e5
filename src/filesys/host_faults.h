// Fault plans for tests: host calls of the DOS layer failed or preceded by a hook, in-process,
// as the world would fail them (a full disk at the third write, a link swapped in just before
// an erase). The program never makes a plan; while none is alive the layer makes the real
// calls only (host_calls.h).
//
// A plan is a list of faults. Every host call of the layer is counted against each fault of
// its kind whose path pattern it matches; from the fault's nth such call on, its next `times`
// calls are hit: the hook runs first (when set), then the call fails with the fault's errno
// (or, with errno 0, is made as usual). Hooks run with the plan set aside, so what they do is
// neither counted nor hit. The calls of every thread count, one at a time; a hook runs in the
// thread that made the call, and may wait there for what another thread does (a test that
// fixes the order in which threads meet).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "filesys/host_calls.h"

namespace boxmend::filesys {

struct HostFault {
  HostCall call = HostCall::kWrite;
  // fnmatch(3) pattern of the host path the call names or works on ('*' also matches '/'); a
  // call with two paths (a rename, a link) matches when either does. Empty: every call.
  std::string path_pattern;
  int nth = 1;     // the first call hit: the nth that is counted
  int times = 1;   // how many calls are hit from there on; 0 for every one
  int error = 0;   // the errno a hit call fails with; 0: it is made after the hook
  std::function<void(const std::string& host_path)> before;  // run before a hit call
};

// The nth call of the kind (on a host path matching path_pattern) fails with error; times
// calls from there on (0: all).
HostFault FailCall(HostCall call, int error, int nth = 1, std::string path_pattern = {},
                   int times = 1);
// hook runs before the nth call of the kind (on a path matching path_pattern), which is then
// made as usual.
HostFault BeforeCall(HostCall call, std::function<void(const std::string& host_path)> hook,
                     int nth = 1, std::string path_pattern = {});

// Puts the faults in front of the layer's host calls for as long as it lives. One plan at a
// time.
class FaultPlan {
 public:
  explicit FaultPlan(std::vector<HostFault> faults);
  ~FaultPlan();
  FaultPlan(const FaultPlan&) = delete;
  FaultPlan& operator=(const FaultPlan&) = delete;

  // How many calls the fault at index was counted for, and how many of them it hit.
  int Counted(std::size_t index) const;
  int Hits(std::size_t index) const;
};

}  // namespace boxmend::filesys
