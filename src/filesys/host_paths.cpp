#include "filesys/host_paths.h"

namespace boxmend::filesys {

std::string JoinHost(const std::string& host_dir, std::string_view host_name) {
  std::string path = host_dir;
  if (path.empty() || path.back() != '/') path += '/';
  path.append(host_name);
  return path;
}

}  // namespace boxmend::filesys
