// The journal records of the messages a purge drops: one "message_dropped" record a message,
// naming it by its Message-ID or, without one, by its separator line, with the byte offset
// where it starts. A dropped message's header is read only until its Message-ID or its
// end, and only the separator of the message in hand is held: a purge that drops millions of
// messages keeps no list of them. Without an active journal (or tap) every call returns at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace boxmend::messages {

// The Message-ID of a header line that starts with "Message-ID:" (either case), blanks and
// the line end trimmed; empty when the value is on the next line; nullopt for any other line.
std::optional<std::string_view> MessageIdField(std::string_view line);

class DroppedMessages {
 public:
  // mailbox_path: the file the messages are read from (the busy file).
  explicit DroppedMessages(std::string mailbox_path);
  ~DroppedMessages();  // Finish
  DroppedMessages(const DroppedMessages&) = delete;
  DroppedMessages& operator=(const DroppedMessages&) = delete;

  // The message that starts at offset from was dropped. text: what has been read of it, its
  // separator line first (whole lines); reason: "deleted", "expired", "expired_retrieved".
  // A message still in hand is finished first.
  void Drop(std::string_view text, std::uint64_t from, std::string_view reason);
  // Whole lines of the dropped message that follow (one or a run of them).
  void Take(std::string_view lines);
  // The message ended (the next separator, the end of the file): its record is written now
  // if its header held no Message-ID.
  void Finish();

 private:
  // Reads whole lines of the header; true once the record is written.
  bool ReadHeader(std::string_view lines);
  // The record of the message in hand, naming it by key ("message_id", "separator").
  void Write(std::string_view key, std::string_view name);

  std::string mailbox_path_;
  bool pending_ = false;     // a dropped message whose record is not yet written
  bool id_follows_ = false;  // "Message-ID:" had no value; the next line holds it
  std::string separator_;    // cut at the journal's text limit
  std::uint64_t from_ = 0;
  std::string reason_;
};

}  // namespace boxmend::messages
