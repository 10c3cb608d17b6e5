// Points of a rewrite of C:\POP\JOHN.FLD (mailbox_rewrite.h) where a test changes the store
// as the world would, through the layer's host-call seam: a hook run right before the host
// call that comes at that point.
#pragma once

#include <functional>
#include <string>

#include "filesys/host_faults.h"

namespace boxmend::testing {

enum class RewritePoint {
  kLocked,    // the mailbox is NAME.BSY, nothing read: before the busy file's open
  kCopied,    // the changed copy is written and flushed, the busy file still there: before
              // the flush of the copy's directory (pop_dir, its host path)
  kReplaced,  // the copy is NAME.BSY, not yet brought in: before the erase of the original,
              // which the exchange under the busy file's lease left under the copy's name
              // (where the file system gives leases, as the tests' does)
};

inline filesys::HostFault At(RewritePoint point, std::function<void()> hook,
                             const std::string& pop_dir) {
  const auto before = [hook = std::move(hook)](const std::string&) { hook(); };
  switch (point) {
    case RewritePoint::kLocked:
      return filesys::BeforeCall(filesys::HostCall::kOpen, before, 1, "*/POP/JOHN.BSY");
    case RewritePoint::kCopied:
      return filesys::BeforeCall(filesys::HostCall::kSync, before, 1, pop_dir);
    case RewritePoint::kReplaced:
      return filesys::BeforeCall(filesys::HostCall::kUnlink, before, 1, "*/POP/JOHN.BAK");
  }
  return {};
}

}  // namespace boxmend::testing
