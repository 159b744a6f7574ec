// The records of the office-server sync protocol: declared once, read
// strictly from whole answer bodies, written as compact JSON.
#include <fmt/core.h>

#include "core/json.h"
#include "core/record_table.h"
#include "sync/sync.h"

using ostrel::field;
using namespace ostrel::sync;

// The specialisations stand ahead of the readers and writers below because an explicit
// specialisation must be declared before the first use that would instantiate the template. Each
// field pairs a wire name with a member pointer, so a member can be renamed freely while a change
// to the quoted name changes the protocol. In this record media_hash alone is marked
// skip_if_empty.
template <>
struct ostrel::RecordSpec<SyncRow> {
  static constexpr std::string_view name = "SyncRow";
  static constexpr auto fields = std::make_tuple(
      field("table_name", &SyncRow::table_name), field("record_id", &SyncRow::record_id),
      field("row_updated_at", &SyncRow::row_updated_at), field("payload_json", &SyncRow::payload_json),
      field("media_hash", &SyncRow::media_hash).skip_if_empty());
  static constexpr ostrel::RecordOptions options{.array_form = false};
};

template <>
struct ostrel::RecordSpec<PushRequest> {
  static constexpr std::string_view name = "PushRequest";
  static constexpr auto fields = std::make_tuple(field("rows", &PushRequest::rows));
  static constexpr ostrel::RecordOptions options{.array_form = false};
};

template <>
struct ostrel::RecordSpec<PushResponse> {
  static constexpr std::string_view name = "PushResponse";
  static constexpr auto fields =
      std::make_tuple(field("accepted", &PushResponse::accepted), field("ignored", &PushResponse::ignored),
                      field("server_seq", &PushResponse::server_seq));
  static constexpr ostrel::RecordOptions options{.array_form = false};
};

// A pulled row lists server_seq and origin_device_id, which SyncRow does not, and has no
// media_hash, so one spec cannot stand in for the other.
template <>
struct ostrel::RecordSpec<PulledRow> {
  static constexpr std::string_view name = "PulledRow";
  static constexpr auto fields = std::make_tuple(
      field("server_seq", &PulledRow::server_seq), field("table_name", &PulledRow::table_name),
      field("record_id", &PulledRow::record_id), field("row_updated_at", &PulledRow::row_updated_at),
      field("payload_json", &PulledRow::payload_json), field("origin_device_id", &PulledRow::origin_device_id));
  static constexpr ostrel::RecordOptions options{.array_form = false};
};

template <>
struct ostrel::RecordSpec<PullResponse> {
  static constexpr std::string_view name = "PullResponse";
  static constexpr auto fields =
      std::make_tuple(field("rows", &PullResponse::rows), field("server_seq", &PullResponse::server_seq));
  static constexpr ostrel::RecordOptions options{.array_form = false};
};

// Only accepting_writes and disk_low are marked or_default; the other nine fields carry no such
// mark.
template <>
struct ostrel::RecordSpec<SyncMeta> {
  static constexpr std::string_view name = "SyncMeta";
  static constexpr auto fields = std::make_tuple(
      field("protocol_version", &SyncMeta::protocol_version),
      field("receiver_version", &SyncMeta::receiver_version), field("cabinet_id", &SyncMeta::cabinet_id),
      field("server_seq", &SyncMeta::server_seq), field("cursor", &SyncMeta::cursor),
      field("practitioner_id", &SyncMeta::practitioner_id), field("disk_free_bytes", &SyncMeta::disk_free_bytes),
      field("disk_total_bytes", &SyncMeta::disk_total_bytes),
      field("accepting_writes", &SyncMeta::accepting_writes).or_default(),
      field("disk_low", &SyncMeta::disk_low).or_default(), field("receiver_id", &SyncMeta::receiver_id));
  static constexpr ostrel::RecordOptions options{.array_form = false};
};

namespace ostrel::sync {
namespace {

// " at line L column C" of the end of the body's value (its last
// character that is not a blank), where a reader that found the whole value
// stands when it judges it.
std::string end_position(std::string_view body) {
  std::size_t end = body.size();
  while (end > 0 && (body[end - 1] == ' ' || body[end - 1] == '\n' || body[end - 1] == '\r' || body[end - 1] == '\t'))
    --end;
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (body[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return fmt::format(" at line {} column {}", line, column);
}

// T needs one of the RecordSpec specialisations above. The text is parsed first and matched
// against the record second, so the two kinds of error leave by different returns.
template <class T>
Result<T> read_body(std::string_view body) {
  // parse_json refuses anything after the value and gives syntax errors
  // their own position.
  OSTREL_TRY(ParsedJson parsed, parse_json(body));
  auto record = read_json<T>(parsed.value, context_of(parsed));
  // Only a body that parsed but does not fit T gets here, so a position is never added twice. It
  // marks the end of the whole value, not the field at fault.
  if (!record) return fail(record.error() + end_position(body));
  return std::move(*record);
}

}  // namespace

// A single row can be written by itself but has no reader of its own below; the other four records
// go both ways.
std::string write_sync_row(const SyncRow& row) { return write_json_text(row); }
std::string write_push_request(const PushRequest& request) { return write_json_text(request); }
std::string write_push_response(const PushResponse& response) { return write_json_text(response); }
std::string write_pull_response(const PullResponse& response) { return write_json_text(response); }
std::string write_sync_meta(const SyncMeta& meta) { return write_json_text(meta); }

Result<SyncMeta> read_sync_meta(std::string_view body) { return read_body<SyncMeta>(body); }
Result<PushResponse> read_push_response(std::string_view body) { return read_body<PushResponse>(body); }
Result<PullResponse> read_pull_response(std::string_view body) { return read_body<PullResponse>(body); }
Result<PushRequest> read_push_request(std::string_view body) { return read_body<PushRequest>(body); }

}  // namespace ostrel::sync
