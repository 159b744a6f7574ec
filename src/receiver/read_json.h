#pragma once
// Reading an office server's JSON answer into a record. Include from .cpp
// files only (pulls in nlohmann/json).
#include <expected>
#include <string>

#include <fmt/core.h>

#include "core/json.h"
#include "core/record.h"
#include "receiver/https_client.h"

namespace ostrel::receiver {

// The record of a 2xx answer, or a ReceiverError with the answer's status:
// "réponse illisible : {}" (body not read to the end), the error status's
// message, or "réponse inattendue du serveur : {}" (not the expected record).
template <class T>
std::expected<T, ReceiverError> read_json(const HttpResponse& response) {
  auto body = answer_body(response);
  if (!body) return std::unexpected(std::move(body.error()));
  auto unexpected_answer = [&](const std::string& why) {
    return std::unexpected(ReceiverError{fmt::format("réponse inattendue du serveur : {}", why), response.status});
  };
  auto doc = parse_json(*body);
  if (!doc) return unexpected_answer(doc.error());
  auto record = ostrel::read_json<T>(doc->value, context_of(*doc));
  if (!record) return unexpected_answer(record.error());
  return std::move(*record);
}

}  // namespace ostrel::receiver
