#pragma once
// Mailboxes and the MIME message of an e-mail: RFC 5322 headers with RFC 2047
// encoded words for non-ASCII text, an HTML body and base64 attachments.
// Header values never carry a raw line break: text that is not plain
// printable ASCII is encoded, so no caller text can add a header.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace ostrel::mail {

struct Mailbox {
  std::optional<std::string> name;
  std::string address;  // local@domain
};

// "addr@example.org" or "Display Name <addr@example.org>" (the name may be
// quoted). The error is the reason ("Missing separator character '@'.", …).
Result<Mailbox> parse_mailbox(std::string_view text);

// A MIME type "type/subtype" with optional token parameters, or nothing.
std::optional<std::string> parse_mime_type(std::string_view text);

struct MimeAttachment {
  std::string filename;
  std::string content_type;
  std::string bytes;
};

struct MimeMessage {
  Mailbox from;
  std::vector<Mailbox> to;
  std::vector<Mailbox> cc;
  std::optional<Mailbox> reply_to;
  std::string subject;
  std::string message_id;  // "<…@…>"
  std::string body_html;
  std::vector<MimeAttachment> attachments;
};

// The whole message with CRLF line ends. Errors (the builder's reasons):
// "missing destination address" when there is no To nor Cc.
Result<std::string> build_message(const MimeMessage& message, std::int64_t unix_seconds);

// RFC 2047 "B" encoded words (UTF-8) when the text is not plain printable
// ASCII; the text itself otherwise.
std::string encode_header_text(std::string_view text);
// "name <address>" as a header writes it.
std::string format_mailbox(const Mailbox& mailbox);
// "<uuid-hex.unix-seconds@domain>": the domain part of from_email, or "localhost".
std::string make_message_id(std::string_view from_email, std::int64_t unix_seconds);

}  // namespace ostrel::mail
