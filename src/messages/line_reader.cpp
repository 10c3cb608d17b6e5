// Placeholder until this unit is built.
#include "messages/line_reader.h"

namespace boxmend::messages {
void ResetReader(const ReaderSizes&) {}
std::string bgetline(filesys::DosFile&) { return ""; }
bool beof(filesys::DosFile&) { return true; }
}  // namespace boxmend::messages
