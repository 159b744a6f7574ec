// PtpipTransport against the camera simulator on loopback: the Init
// exchanges and their refusals, operations with and without a data phase,
// malformed and oversized packets, a silent camera, and the event reader.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include "nikon/nikon_test_support.h"
#include "nikon/transfer.h"
#include "nikon/transport.h"

namespace ostrel::nikon {
namespace {

using testing::CameraSim;
using testing::json;

// Sixteen different byte values, 0x10 to 0x1f, so a swapped or shifted byte shows when the
// camera's copy is compared as "1011…1f".
const Guid kClient = [] {
  Guid g{};
  for (int i = 0; i < 16; ++i) g[i] = static_cast<std::uint8_t>(0x10 + i);
  return g;
}();

// Two lowercase digits per byte, in order and without separators: the form that the simulator's
// "raw" and "hex" fields take.
std::string hex(const Bytes& b) {
  std::string s;
  for (auto c : b) s += fmt::format("{:02x}", c);
  return s;
}

// Writes the header, length then type, and fills the rest with zeros. A length_field of 0 means
// "use total", so a zero length cannot be forged here. The result never has fewer than 8 bytes,
// even when total is smaller.
Bytes raw_packet(std::uint32_t type, std::size_t total, std::uint32_t length_field = 0) {
  Bytes b;
  ptpip::put_u32(b, length_field ? length_field : static_cast<std::uint32_t>(total));
  ptpip::put_u32(b, type);
  b.resize(std::max<std::size_t>(total, 8), 0);
  return b;
}

// Runs one connection attempt against a simulator that lives only for this call. A simulator that
// fails to start and a connection that succeeds both come back as text, so either one fails the
// caller's comparison visibly.
std::string connect_error(json config) {
  CameraSim cam(std::move(config));
  if (!cam.ok()) return "simulator did not start";
  auto link = PtpipTransport::connect(cam.addr(), kClient, "poste-1");
  if (link) return "connected";
  return link.error().text();
}

// link_timings() hands out shared settings by reference. The copy taken before each test is
// written back afterwards, also when an assertion ended the test early, so a shortened wait cannot
// reach later tests in the process.
class ShortWaits : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = link_timings(); }
  void TearDown() override { link_timings() = saved_; }
  LinkTimings saved_;
};

TEST(TransportInit, RefusalsAndMalformedAnswers) {
  struct Case {
    const char* what;
    json config;
    std::string text;
  };
  Bytes short_ack = raw_packet(2, 20);
  // The rows follow the order of the checks. Lengths are judged on the header alone: the 2 GiB row
  // sends just 8 bytes, and its little-endian 00000080 reads as 2147483648. Decoding comes next
  // and in stages: the 10-byte ack fails at the 12-byte minimum, while the 20-byte one passes that
  // and fails at 34. The init_event rows first get through a normal command channel, and a refusal
  // there carries the same InitCommand wording.
  std::vector<Case> cases{
      {"InitFail BUSY", {{"init_command", {{"fail", 2}}}}, "camera refused PTP/IP InitCommand (reason BUSY = 0x00000002)"},
      {"InitFail vendor", {{"init_command", {{"fail", 0x80000001u}}}},
       "camera refused PTP/IP InitCommand (reason VENDOR_SPECIFIC = 0x80000001)"},
      {"8-byte InitFail", {{"init_command", {{"raw", hex(raw_packet(5, 8))}}}},
       "PTP/IP decode: PTP/IP packet too short: need 12 bytes, got 8"},
      {"20-byte ack", {{"init_command", {{"raw", hex(short_ack)}}}},
       "PTP/IP decode: PTP/IP packet too short: need 34 bytes, got 20"},
      {"10-byte ack", {{"init_command", {{"raw", hex(raw_packet(2, 10))}}}},
       "PTP/IP decode: PTP/IP packet too short: need 12 bytes, got 10"},
      {"length 4", {{"init_command", {{"raw", "0400000002000000"}}}}, "PTP/IP length 4 below header size"},
      {"2 GiB length", {{"init_command", {{"raw", "0000008002000000"}}}},
       "PTP/IP length 2147483648 above the 16777216 byte packet limit"},
      {"type 2 on the event channel", {{"init_event", {{"raw", hex(raw_packet(2, 8))}}}},
       "PTP/IP decode: PTP/IP packet type 0x02, expected 0x04"},
      {"event channel InitFail", {{"init_event", {{"fail", 3}}}},
       "camera refused PTP/IP InitCommand (reason UNSPECIFIED = 0x00000003)"},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide the others; c.what names the row
  // that failed.
  for (auto& c : cases) {
    EXPECT_EQ(connect_error(c.config), c.text) << c.what;
  }
}

TEST(TransportInit, CameraClosingMidPacket) {
  // Six bytes of an answer, then the camera closes the channel.
  CameraSim cam;
  ASSERT_TRUE(cam.ok());
  auto link = PtpipTransport::connect(cam.addr(), kClient, "poste-1");
  ASSERT_TRUE(link) << link.error().text();
  // Armed after connect, so the Init exchanges stay intact and the fault hits the operation below,
  // which has the same opcode. Six bytes end inside the 8-byte header, so not even the packet
  // length can be taken as read.
  cam.call({{"op", "fault"}, {"opcode", 0x1002}, {"action", "cut"}, {"bytes", 6}});
  ptpip::OperationRequest open{{1}, 1, 7, 0x1002};
  auto r = link->op_no_data(open);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "PTP/IP transport I/O: early eof");
}

TEST(TransportInit, SendsIdentityAndNames) {
  CameraSim cam(json{{"name", "Z 8_3003"}});
  ASSERT_TRUE(cam.ok());
  auto link = PtpipTransport::connect(cam.addr(), kClient, "poste\xF0\x9F\x98\x80");
  ASSERT_TRUE(link) << link.error().text();
  EXPECT_EQ(link->camera_name(), "Z 8_3003");
  EXPECT_EQ(guid_hex(link->camera_guid()), "00112233-4455-6677-8899-aabbccddeeff");
  auto inits = cam.log()["inits"];
  // A connection sends its identity once, on the command channel, and the log must hold that
  // single entry.
  ASSERT_EQ(inits.size(), 1u);
  EXPECT_EQ(inits[0]["guid"], "101112131415161718191a1b1c1d1e1f");
  EXPECT_EQ(inits[0]["name"], "poste\xF0\x9F\x98\x80");
  // The name travels as UTF-16. "poste" takes 5 units and the emoji a surrogate pair, so 7 units
  // or 14 bytes. The fixed 30 are the header (8), GUID (16), terminator (2) and version (4), 44 in
  // total. Counting characters or UTF-8 bytes instead would give another length.
  EXPECT_EQ(inits[0]["length"], 30 + 2 * 7);
  EXPECT_EQ(inits[0]["version"], 0x00010000);
}

TEST_F(ShortWaits, SilentCameraEndsTheWait) {
  // Set before connecting, because the first half expects the wait to run out during InitCommand
  // itself. The 500 ms come back as "0.5 s" in the message.
  link_timings().packet_wait = std::chrono::milliseconds(500);
  EXPECT_EQ(connect_error({{"init_command", {{"silent", true}}}}),
            "PTP/IP transport I/O: the camera sent nothing for 0.5 s");
  CameraSim cam;
  auto link = PtpipTransport::connect(cam.addr(), kClient, "h");
  ASSERT_TRUE(link);
  // The second half lets Init succeed and silences the camera only for the opcode that
  // get_object_info sends.
  cam.call({{"op", "fault"}, {"opcode", 0x1008}, {"action", "silent"}});
  auto r = transfer::get_object_info(*link, 5, 1);
  ASSERT_FALSE(r);
  // The timeout stays readable as a flag through the transfer layer, so a caller need not compare
  // message texts.
  EXPECT_TRUE(r.error().transport.timed_out);
}

TEST(TransportOps, DeviceInfoRetries) {
  {
    CameraSim cam(json{{"devinfo_failures", 2}});
    auto link = PtpipTransport::connect(cam.addr(), kClient, "h");
    ASSERT_TRUE(link);
    // The argument is the first transaction id to use, and each attempt takes a new one. Two
    // failures use up 1 and 2, the third attempt succeeds as 3, and the returned `first` is 4, the
    // next free id.
    auto r = link->device_info_handshake_with_payload(1);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->first, 4u);
    auto info = transfer::parse_device_info(r->second);
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(info->manufacturer, "Nikon Corporation");
    std::vector<int> txns;
    for (auto& q : cam.requests(0x1001)) txns.push_back(q["txn"]);
    EXPECT_EQ(txns, (std::vector<int>{1, 2, 3}));
  }
  {
    // More failures than the handshake tolerates: it gives up after four requests and passes a
    // decode error on.
    CameraSim cam(json{{"devinfo_failures", 9}});
    auto link = PtpipTransport::connect(cam.addr(), kClient, "h");
    ASSERT_TRUE(link);
    auto r = link->device_info_handshake_with_payload(1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "PTP/IP decode: PTP/IP length field 8217 mismatches slice length 0");
    EXPECT_EQ(cam.requests(0x1001).size(), 4u);
  }
}

TEST(TransportOps, DataPhasesAndRefusedPackets) {
  // Chunks of 7 bytes cut the two-byte and four-byte fields of the dataset across packets, so
  // parsing works only once the pieces have been joined.
  CameraSim cam(json{{"data_chunk", 7},
                 {"objects", json::array({{{"handle", 3}, {"name", "DCIM/100NIKON/DSC_0003.JPG"}, {"size", 100}}})}});
  auto link = PtpipTransport::connect(cam.addr(), kClient, "h");
  ASSERT_TRUE(link);
  // StartData, many Data packets of 7 bytes, EndData: one dataset.
  auto info = transfer::get_object_info(*link, 10, 3);
  ASSERT_TRUE(info) << info.error().text();
  // The simulator is given a path under DCIM; the dataset carries its last component alone.
  EXPECT_EQ(info->filename, "DSC_0003.JPG");
  EXPECT_EQ(info->compressed_size, 100u);
  // An error code straight away: the response with no data.
  ptpip::OperationRequest unknown{{99}, 3, 11, 0x1008};
  auto r = link->op_with_data_in(unknown);
  // A PTP error code is not a transport error: the call succeeds and the code sits in the
  // response. Callers must look at response.code before they use the data, which is empty here
  // because handle 99 does not exist.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->response.code, 0x2009);
  EXPECT_TRUE(r->data.empty());

  struct Fault {
    const char* action;
    std::string text;
  };
  // Each row has its own simulator and link, so a stream broken by one fault cannot disturb the
  // next row. get_object_info puts "transfer transport: " in front of the transport's text.
  for (const auto& f : std::vector<Fault>{
           {"event_on_cmd", "PTP/IP packet type 0x08 not in expected set [7, 9, A, C]"},
           {"short_response", "PTP/IP decode: PTP/IP length field 15 mismatches slice length 15"},
           {"length4", "PTP/IP length 4 below header size"},
           {"huge", "PTP/IP length 2147483648 above the 16777216 byte packet limit"}}) {
    CameraSim c2(json{{"objects", json::array({{{"handle", 3}, {"size", 10}}})}});
    auto l2 = PtpipTransport::connect(c2.addr(), kClient, "h");
    ASSERT_TRUE(l2);
    c2.call({{"op", "fault"}, {"opcode", 0x1008}, {"action", f.action}});
    auto bad = transfer::get_object_info(*l2, 12, 3);
    ASSERT_FALSE(bad) << f.action;
    EXPECT_EQ(bad.error().text(), "transfer transport: " + f.text) << f.action;
  }

  // Six parameters: refused before anything is written.
  auto before = cam.log()["requests"].size();
  ptpip::OperationRequest six{{1, 2, 3, 4, 5, 6}, 1, 13, 0x1002};
  auto refused = link->op_no_data(six);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "PTP/IP decode: PTP/IP too many params: 6");
  EXPECT_EQ(cam.log()["requests"].size(), before);
}

TEST(EventReader, MergedSplitMalformedAndStop) {
  CameraSim cam;
  auto link = PtpipTransport::connect(cam.addr(), kClient, "h");
  ASSERT_TRUE(link);
  StopSignal stop;
  // Builds an event packet: length (4), type 8 (4), code (2) and transaction id (4) make 14 bytes,
  // plus 4 for each parameter. Two parameters give 22.
  auto ev = [](std::uint16_t code, std::uint32_t txn, std::vector<std::uint32_t> params) {
    Bytes b;
    ptpip::put_u32(b, static_cast<std::uint32_t>(14 + 4 * params.size()));
    ptpip::put_u32(b, 8);
    ptpip::put_u16(b, code);
    ptpip::put_u32(b, txn);
    for (auto p : params) ptpip::put_u32(b, p);
    return b;
  };
  // Two events in one write: two waits.
  Bytes merged = ev(0x4002, 0, {7});
  auto second = ev(0x400D, 55, {});
  merged.insert(merged.end(), second.begin(), second.end());
  cam.call({{"op", "raw_event"}, {"hex", hex(merged)}});
  // Both packets, 18 and 14 bytes, can arrive in a single read. The first wait must return one
  // event and keep the remaining bytes in the link for the second.
  auto a = link->next_event_or_stop(stop);
  ASSERT_EQ(a.kind, EventWait::Kind::Event);
  EXPECT_EQ(a.event.code, 0x4002);
  EXPECT_EQ(a.event.params, std::vector<std::uint32_t>{7});
  auto b = link->next_event_or_stop(stop);
  ASSERT_EQ(b.kind, EventWait::Kind::Event);
  EXPECT_EQ(b.event.code, 0x400D);
  EXPECT_EQ(b.event.transaction_id, 55u);
  // One event split over two writes.
  cam.call({{"op", "raw_event"}, {"hex", hex(ev(0xC101, 0, {1, 2}))}, {"split", 5}, {"delay_ms", 200}});
  auto c = link->next_event_or_stop(stop);
  ASSERT_EQ(c.kind, EventWait::Kind::Event);
  EXPECT_EQ(c.event.code, 0xC101);
  EXPECT_EQ(c.event.params, (std::vector<std::uint32_t>{1, 2}));
  // A stop raised while an event waits wins.
  cam.call({{"op", "raw_event"}, {"hex", hex(ev(0x4006, 0, {0x5001}))}});
  // Gives the event time to arrive, so that the event and the stop are both ready when the wait
  // begins.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop.fire();
  EXPECT_EQ(link->next_event_or_stop(stop).kind, EventWait::Kind::Stop);
  // A stop raised from another thread ends a wait in progress.
  StopSignal later;
  // Taking this event also shows that the stop did not discard it. With the buffer empty, the next
  // wait really blocks until the thread fires.
  auto d = link->next_event_or_stop(later);  // the DevicePropChanged still buffered
  ASSERT_EQ(d.kind, EventWait::Kind::Event);
  // No ASSERT stands between here and the join: an early return would destroy a joinable
  // std::thread, which terminates the process.
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    later.fire();
  });
  EXPECT_EQ(link->next_event_or_stop(later).kind, EventWait::Kind::Stop);
  t.join();
  // A length of 6.
  StopSignal fresh;
  cam.call({{"op", "raw_event"}, {"hex", "0600000008000000"}});
  auto e = link->next_event_or_stop(fresh);
  ASSERT_EQ(e.kind, EventWait::Kind::Error);
  EXPECT_EQ(e.error.text(), "PTP/IP length 6 below header size");
}

TEST(EventReader, ChannelClosedByTheCamera) {
  CameraSim cam;
  auto link = PtpipTransport::connect(cam.addr(), kClient, "h");
  ASSERT_TRUE(link);
  cam.call({{"op", "close_events"}});
  StopSignal stop;
  // The signal is never fired, so only the closed channel can end this wait. It must come back as
  // an Error and not as a Stop.
  auto e = link->next_event_or_stop(stop);
  ASSERT_EQ(e.kind, EventWait::Kind::Error);
  EXPECT_EQ(e.error.text(), "PTP/IP transport I/O: event channel closed by the camera");
}

TEST(Transfer, LayoutProbingAndShortObjects) {
  // The simulator accepts one layout only, data phase 3 with ModeAck. The object announces 3000000
  // bytes but holds 2500000.
  CameraSim cam(json{{"layout", {{"data_phase", 3}, {"shape", "ModeAck"}}},
                 {"objects", json::array({{{"handle", 42}, {"size", 2500000}, {"declared_size", 3000000}}})}});
  auto link = PtpipTransport::connect(cam.addr(), kClient, "h");
  ASSERT_TRUE(link);
  transfer::TxnCounter txn{1000};
  // nullopt means that no layout is known yet, so the candidates are tried in order. Each try
  // takes its own id from the counter, 1000 to 1003, and the fourth is accepted.
  auto first = transfer::advance_or_probe(std::nullopt, *link, txn, 0x2001);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->layout, (transfer::TransferLayout{3, transfer::ParamShape::ModeAck}));
  EXPECT_EQ(first->payload.handle, 42u);
  auto probes = cam.requests(0x9010);
  ASSERT_EQ(probes.size(), 4u);  // candidates 1 to 4
  for (std::size_t i = 0; i < probes.size(); ++i) EXPECT_EQ(probes[i]["txn"], 1000 + static_cast<int>(i));
  EXPECT_EQ(probes[3]["params"], json::array({1, 0x2001}));

  // 3 000 000 announced, 2 500 000 served: a download error, not a success.
  std::uint64_t sunk = 0;
  std::vector<int> pcts;
  auto d = transfer::download_full(
      *link, txn, 42, 3000000, [&](ByteView b) -> std::expected<void, std::string> {
        sunk += b.size();
        return {};
      },
      [&](std::uint8_t p) { pcts.push_back(p); });
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "the camera ended the object after 2500000 of its 3000000 bytes");
  // The bytes that did arrive have already gone through the sink when the error is returned, so
  // whoever owns the output must discard the partial object.
  EXPECT_EQ(sunk, 2500000u);
  // The third parameter is the number of bytes asked for, capped at 1 MiB. At that cap the served
  // bytes fill two requests and leave 402848 for a third.
  for (auto& r : cam.requests(0x101B)) EXPECT_LE(r["params"][2].get<std::uint32_t>(), 1048576u);

  // A camera refusing every layout.
  CameraSim none(json{{"layout", {{"data_phase", 9}, {"shape", "ModeOnly"}}}, {"reject_rc", 0x201D}});
  auto l2 = PtpipTransport::connect(none.addr(), kClient, "h");
  ASSERT_TRUE(l2);
  transfer::TxnCounter t2{1};
  auto refused = transfer::advance_or_probe(std::nullopt, *l2, t2, 0x2001);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "PTP op 0x9010 rejected with rc 0x201D");
  EXPECT_EQ(none.requests(0x9010).size(), 6u);
  // A size of 0 asks nothing.
  auto zero = transfer::download_full(*l2, t2, 1, 0, nullptr, nullptr);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->received, 0u);
  EXPECT_TRUE(none.requests(0x101B).empty());
}

}  // namespace
}  // namespace ostrel::nikon
