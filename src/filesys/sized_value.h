// Host answers that come size first (an extended attribute's value, the list of their names),
// read whole whatever their size. Inside the layer only.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>

namespace boxmend::filesys {

// A value may grow between the question for its size and its reading (ERANGE): it is asked
// again, a few times.
inline constexpr int kSizedReadAttempts = 4;

// call(buffer, size) is the host call: with a null buffer it answers the size, else the
// bytes it put into the buffer, or -1 with errno. The whole value (empty when it is); nullopt
// with errno on failure. The host keeps such values small (64 KiB at most).
template <typename Call>
std::optional<std::string> ReadSizedValue(Call&& call) {
  for (int attempt = 0; attempt < kSizedReadAttempts; ++attempt) {
    const ssize_t size = call(nullptr, 0);
    if (size < 0) return std::nullopt;
    std::string bytes(static_cast<std::size_t>(size), '\0');
    if (size == 0) return bytes;
    const ssize_t got = call(bytes.data(), bytes.size());
    if (got >= 0) {
      bytes.resize(static_cast<std::size_t>(got));
      return bytes;
    }
    if (errno != ERANGE) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace boxmend::filesys
