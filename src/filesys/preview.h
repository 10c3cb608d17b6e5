// The preview: the whole maintenance run over a view of the store that takes every change
// while the store itself stays as it is.
#pragma once

#include <optional>
#include <string>

namespace boxmend::filesys {

// Enters the preview; nullopt once entered, else why it cannot be, in words.
std::optional<std::string> EnterPreview();
// True from EnterPreview to EndPreview.
bool PreviewActive();
// Leaves the preview and removes what it wrote.
void EndPreview();

}  // namespace boxmend::filesys
