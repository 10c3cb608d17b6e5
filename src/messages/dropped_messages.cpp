#include "messages/dropped_messages.h"

#include <new>
#include <utility>

#include "filesys/change_journal.h"
#include "messages/header_rules.h"

namespace boxmend::messages {
namespace {

constexpr std::string_view kMessageId = "MESSAGE-ID:";

std::string_view TrimmedValue(std::string_view text) {
  text = WithoutLineEnd(text);
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") + 1 - first);
}

// The first whole line of text (its LF included; all of text when it has none).
std::string_view FirstLine(std::string_view text) {
  const std::size_t lf = text.find('\n');
  return lf == std::string_view::npos ? text : text.substr(0, lf + 1);
}

}  // namespace

std::optional<std::string_view> MessageIdField(std::string_view line) {
  if (!StartsWithUpper(line, kMessageId)) return std::nullopt;
  return TrimmedValue(line.substr(kMessageId.size()));
}

DroppedMessages::DroppedMessages(std::string mailbox_path)
    : mailbox_path_(std::move(mailbox_path)) {}

DroppedMessages::~DroppedMessages() {
  // Also on the way out of a failed purge, where nothing may throw; the record is the
  // journal's only, and the rewrite's own record says the purge was given up.
  try {
    Finish();
  } catch (const std::bad_alloc&) {
  }
}

void DroppedMessages::Drop(std::string_view text, std::uint64_t from, std::string_view reason) {
  Finish();
  if (!filesys::JournalRecordsWanted()) return;
  pending_ = true;
  id_follows_ = false;
  from_ = from;
  reason_.assign(reason);
  const std::string_view separator = FirstLine(text);
  separator_.assign(WithoutLineEnd(separator.substr(0, filesys::kJournalTextLimit)));
  ReadHeader(text.substr(separator.size()));
}

void DroppedMessages::Take(std::string_view lines) {
  if (pending_) ReadHeader(lines);
}

bool DroppedMessages::ReadHeader(std::string_view lines) {
  while (!lines.empty()) {
    const std::string_view line = FirstLine(lines);
    lines.remove_prefix(line.size());
    if (id_follows_) {
      if (line[0] == ' ' || line[0] == '\t') {
        const std::string_view value = TrimmedValue(line);
        if (value.empty()) continue;
        Write("message_id", value);
        return true;
      }
      id_follows_ = false;
    }
    // The end of the header, or of a message whose header never ended: no Message-ID.
    if (IsBlankLine(line) || line.starts_with("From ")) {
      Finish();
      return true;
    }
    if (const std::optional<std::string_view> id = MessageIdField(line)) {
      if (!id->empty()) {
        Write("message_id", *id);
        return true;
      }
      id_follows_ = true;
    }
  }
  return false;
}

void DroppedMessages::Write(std::string_view key, std::string_view name) {
  filesys::JournalRecord("message_dropped", mailbox_path_)
      .Text("reason", reason_)
      .Number("offset", static_cast<std::int64_t>(from_))
      .Text(key, name)
      .WriteWithNext();
  pending_ = false;
  id_follows_ = false;
}

void DroppedMessages::Finish() {
  if (pending_) Write("separator", separator_);
}

}  // namespace boxmend::messages
