// Placeholder until this unit is built.
#include "driver/keyboard.h"

namespace boxmend::driver {
bool EscapePressed() { return false; }
void RestoreKeyboard() {}
}  // namespace boxmend::driver
