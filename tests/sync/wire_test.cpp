// The sync records as they travel: compact writers, strict readers.
#include <gtest/gtest.h>

#include "sync/sync.h"

namespace ostrel::sync {
namespace {

TEST(SyncWire, RowsAreWrittenCompactWithTheHashLast) {
  SyncRow row{"patients", "p1", "2024-01-02 10:00:00", R"({"id":"p1","nom":"Lé\"a"})", std::nullopt};
  // The payload is itself JSON text, so it is escaped a second time: the two characters \" inside
  // the name become \\\" here, while é goes out as plain UTF-8. With no hash the media_hash key is
  // left out, not written as null.
  EXPECT_EQ(write_sync_row(row),
            R"({"table_name":"patients","record_id":"p1","row_updated_at":"2024-01-02 10:00:00","payload_json":"{\"id\":\"p1\",\"nom\":\"Lé\\\"a\"}"})");
  row.media_hash = "ab12";
  // The expected tail, closing brace included, is 21 characters long; a longer hash here needs a
  // larger number.
  EXPECT_EQ(write_sync_row(row).substr(write_sync_row(row).size() - 21), R"(,"media_hash":"ab12"})");
  EXPECT_EQ(write_push_request({}), R"({"rows":[]})");
  EXPECT_EQ(write_push_request({{row, row}}), "{\"rows\":[" + write_sync_row(row) + "," + write_sync_row(row) + "]}");
  // What the office server reads back is what was written.
  auto back = read_push_request(write_push_request({{row}}));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->rows.at(0), row);
}

TEST(SyncWire, MetaDefaultsAndOptionalValues) {
  // Five keys without braces, so that each case can append its own keys before it closes the
  // object.
  const std::string base =
      R"("protocol_version":1,"receiver_version":"2.3.0","server_seq":42,"cursor":40,"practitioner_id":"dr-1")";
  auto meta = read_sync_meta("{" + base + "}");
  ASSERT_TRUE(meta) << meta.error();
  EXPECT_TRUE(meta->accepting_writes);
  EXPECT_FALSE(meta->disk_low);
  EXPECT_FALSE(meta->cabinet_id);
  EXPECT_EQ(meta->server_seq, 42);
  // For an optional value null reads the same as an absent key. A flag is stricter: disk_low null
  // is refused in ReadersRefuseWholeRecords.
  auto with_null = read_sync_meta("{" + base + R"(,"cabinet_id":null,"disk_free_bytes":null,"receiver_id":"r-9"})");
  ASSERT_TRUE(with_null) << with_null.error();
  EXPECT_FALSE(with_null->cabinet_id);
  EXPECT_FALSE(with_null->disk_free_bytes);
  EXPECT_EQ(with_null->receiver_id, "r-9");
  // The total is 2^64 - 1, the largest 64-bit count; read through a double or a signed integer it
  // would not come back exact.
  auto full = read_sync_meta("{" + base + R"(,"accepting_writes":false,"disk_low":true,"disk_total_bytes":18446744073709551615})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_FALSE(full->accepting_writes);
  EXPECT_TRUE(full->disk_low);
  EXPECT_EQ(full->disk_total_bytes, 18446744073709551615ull);
  auto round = read_sync_meta(write_sync_meta(*full));
  ASSERT_TRUE(round) << round.error();
  EXPECT_EQ(round->disk_total_bytes, full->disk_total_bytes);
}

struct BadCase {
  const char* what;
  std::string body;
  // Start of the expected error. When it is empty the text is left open, and only the refusal and
  // its position are checked.
  std::string starts_with;
};

// One bad field, even inside a single row of a page, must fail the whole read instead of giving a
// partly filled record.
TEST(SyncWire, ReadersRefuseWholeRecords) {
  const std::string meta_base = R"("protocol_version":1,"receiver_version":"2","server_seq":1,"cursor":1)";
  const std::string row =
      R"({"server_seq":3,"table_name":"photos","record_id":"x","row_updated_at":"t","payload_json":"{}","origin_device_id":"D"})";
  const BadCase cases[] = {
      {"meta without practitioner", "{" + meta_base + "}", "missing field `practitioner_id`"},
      {"disk_low null", "{" + meta_base + R"(,"practitioner_id":"p","disk_low":null})", "invalid type: null"},
      {"meta as a string", R"("meta")", "invalid type: string \"meta\", expected struct SyncMeta"},
      {"negative count", R"({"accepted":-1,"ignored":0,"server_seq":1})", "invalid value: integer `-1`, expected u64"},
      {"fraction", R"({"accepted":1.0,"ignored":0,"server_seq":1})", "invalid type: floating point `1.0`"},
      {"twice", R"({"accepted":1,"accepted":2,"ignored":0,"server_seq":1})", "duplicate field `accepted`"},
      {"second value", R"({"accepted":1,"ignored":0,"server_seq":1} {})", ""},
      {"pull without rows", R"({"server_seq":5})", "missing field `rows`"},
      {"one bad row", R"({"rows":[)" + row + R"(,{"server_seq":"4"}],"server_seq":5})", "invalid type: string \"4\""},
      {"row as a number", R"({"rows":[7],"server_seq":5})", "invalid type: integer `7`, expected struct PulledRow"},
      {"pull as an array", R"([[],5])", "invalid type: sequence, expected struct PullResponse"},
  };
  for (const auto& c : cases) {
    std::string error;
    // The reader is picked from the text of the body, in this order: "accepted" means a push
    // response, "rows" or "[[" a pull response, and the rest is read as meta. The pull body that
    // lacks its rows has neither mark, so it is matched whole. A new case must fit one of these
    // marks or it reaches another reader.
    if (c.body.find("accepted") != std::string::npos) {
      auto r = read_push_response(c.body);
      ASSERT_FALSE(r) << c.what;
      error = r.error();
    } else if (c.body.find("rows") != std::string::npos || c.body.find("[[") != std::string::npos ||
               c.body == R"({"server_seq":5})") {
      auto r = read_pull_response(c.body);
      ASSERT_FALSE(r) << c.what;
      error = r.error();
    } else {
      auto r = read_sync_meta(c.body);
      ASSERT_FALSE(r) << c.what;
      error = r.error();
    }
    EXPECT_TRUE(error.starts_with(c.starts_with)) << c.what << ": " << error;
    EXPECT_NE(error.find(" at line "), std::string::npos) << c.what << ": " << error;
  }
}

TEST(SyncWire, ReadersAcceptBlanksAndUnknownKeys) {
  // Unknown keys are skipped, even when repeated with another type, whereas a repeated known key
  // is refused above. Blank lines may follow the value, but a second value may not.
  auto push = read_push_response("{\"accepted\":3,\"ignored\":0,\"server_seq\":9,\"message\":\"ok\",\"message\":1}\n  \n");
  ASSERT_TRUE(push) << push.error();
  EXPECT_EQ(push->accepted, 3u);
  auto page = read_pull_response(R"({"rows":[],"server_seq":-1})");
  ASSERT_TRUE(page) << page.error();
  EXPECT_TRUE(page->rows.empty());
  // The sequence is signed, unlike the accepted count, which refuses -1.
  EXPECT_EQ(page->server_seq, -1);
  PullResponse out{{{7, "sessions", "s1", "2024-01-01 00:00:00", "{}", "D1"}}, 7};
  auto back = read_pull_response(write_pull_response(out));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->rows, out.rows);
}

}  // namespace
}  // namespace ostrel::sync
