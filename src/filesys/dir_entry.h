// One entry of a host directory as DOS sees it: what a directory search and a file's
// information answer.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace boxmend::filesys {

struct DirEntry {
  std::string name;             // as the host spells it
  std::uint8_t attributes = 0;  // DosAttribute bits
  std::time_t modified = 0;     // last write, host time
  std::uint64_t size = 0;       // bytes; 0 for directories
};

}  // namespace boxmend::filesys
