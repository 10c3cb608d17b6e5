// The keyboard: a poll for a waiting key, without waiting.
#pragma once

#include <string_view>

namespace boxmend::base {

// Takes one waiting key from standard input when it is a terminal; true when that key was
// Escape. Keys typed before the program started count. The first call puts the terminal in
// non-canonical, no-echo mode; it is restored at exit and, by the stop signals' handler
// (stop_signals.h), on SIGINT, SIGTERM and SIGHUP.
// Never a key when standard input is not a terminal. The terminal is polled once in 10 ms at
// most, so that a caller may ask between every two lines; a first poll (the first line of a
// mailbox) always polls. Never a key in a thread that works ahead of the report (console.h,
// ReportHeldBack): only the mailbox the report is at may be aborted.
enum class KeyPoll { kWhenDue, kFirst };
bool EscapePressed(KeyPoll poll = KeyPoll::kWhenDue);

// A question for the person at the terminal: written to standard error, answered with a
// line typed on standard input. kNoTerminal, without asking, when standard input is no
// terminal or the program is not in its foreground (it would be stopped waiting there), so
// that a run started by a service or a script never waits. kYes for an answer that begins
// with "y" or "Y"; kNo for any other answer, an empty line or the end of input.
enum class Answer { kNoTerminal, kYes, kNo };
Answer AskOnTerminal(std::string_view question);

// True when standard input is a terminal: keys may come (the Escape of a scan).
bool KeysMayCome();

// Puts the terminal back as it was (safe to call at any time, also when nothing changed).
void RestoreKeyboard();

}  // namespace boxmend::base
