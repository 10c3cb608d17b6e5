#include "filesys/host_paths.h"

namespace boxmend::filesys {

std::string JoinHost(const std::string& host_dir, std::string_view host_name) {
  // Made at its full size at once: a copy of the directory grown twice costs two more
  // allocations, and the layer joins a path for nearly every name it reads.
  const bool slash = host_dir.empty() || host_dir.back() != '/';
  std::string path;
  path.reserve(host_dir.size() + (slash ? 1 : 0) + host_name.size());
  path.append(host_dir);
  if (slash) path += '/';
  path.append(host_name);
  return path;
}

bool IsAtOrBelow(std::string_view host_path, std::string_view root) {
  if (root == "/") return !host_path.empty() && host_path[0] == '/';
  if (!host_path.starts_with(root)) return false;
  return host_path.size() == root.size() || host_path[root.size()] == '/';
}

}  // namespace boxmend::filesys
