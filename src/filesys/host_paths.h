// Host paths as the layer builds them.
#pragma once

#include <string>
#include <string_view>

namespace boxmend::filesys {

// dir + "/" + name, without doubling the slash of the host root.
std::string JoinHost(const std::string& host_dir, std::string_view host_name);

// True when host_path is root or lies below it (both absolute, without a trailing '/' unless
// they are "/").
bool IsAtOrBelow(std::string_view host_path, std::string_view root);

}  // namespace boxmend::filesys
