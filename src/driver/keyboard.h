// The keyboard: a look for a waiting key, without waiting.
#pragma once

namespace boxmend::driver {

// Takes one waiting key from standard input when it is a terminal; true when that key was
// Escape. Keys typed before the program started count. The first call puts the terminal in
// non-canonical, no-echo mode; it is restored at exit and on SIGINT, SIGTERM and SIGHUP.
// Never a key when standard input is not a terminal.
bool EscapePressed();

// Puts the terminal back as it was (safe to call at any time, also when nothing changed).
void RestoreKeyboard();

}  // namespace boxmend::driver
