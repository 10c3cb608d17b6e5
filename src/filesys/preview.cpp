#include "filesys/preview.h"

namespace boxmend::filesys {
namespace {
bool preview_active = false;
}  // namespace

std::optional<std::string> EnterPreview() { return std::string("not built yet"); }
bool PreviewActive() { return preview_active; }
void EndPreview() { preview_active = false; }

}  // namespace boxmend::filesys
