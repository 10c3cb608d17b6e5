#include "filesys/file_traits.h"

namespace boxmend::filesys {

// Not yet carried over: the copy keeps the traits it was created with.
bool CopyReplacedFileTraits(std::string_view original_dos_path, std::string_view copy_dos_path) {
  (void)original_dos_path;
  (void)copy_dos_path;
  return true;
}

}  // namespace boxmend::filesys
