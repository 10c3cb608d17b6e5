// The keyboard: a look for a waiting key, without waiting.
#pragma once

namespace boxmend::base {

// Takes one waiting key from standard input when it is a terminal; true when that key was
// Escape. Keys typed before the program started count. The first call puts the terminal in
// non-canonical, no-echo mode; it is restored at exit and, by the stop signals' handler
// (stop_signals.h), on SIGINT, SIGTERM and SIGHUP.
// Never a key when standard input is not a terminal. The terminal is looked at once in
// 10 ms at most, so that a caller may ask between every two lines; a first look (the first
// line of a mailbox) always looks.
enum class KeyLook { kWhenDue, kFirst };
bool EscapePressed(KeyLook look = KeyLook::kWhenDue);

// Puts the terminal back as it was (safe to call at any time, also when nothing changed).
void RestoreKeyboard();

}  // namespace boxmend::base
