// The byte-level pieces of the Nikon link: packet codec, PTP datasets,
// 0x9010 payloads and layouts, file-name rules, PIN decoding and the texts
// of the error kinds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nikon/discovery.h"
#include "nikon/mdns.h"
#include "nikon/pairing.h"
#include "nikon/ptpip.h"
#include "nikon/sd_card.h"
#include "nikon/transfer.h"
#include "nikon/transport.h"

namespace ostrel::nikon {
namespace {

using ptpip::Error;
using K = ptpip::Error::Kind;

Bytes packet(std::uint32_t type, std::size_t total, std::uint32_t length_field = 0) {
  Bytes b;
  ptpip::put_u32(b, length_field ? length_field : static_cast<std::uint32_t>(total));
  ptpip::put_u32(b, type);
  b.resize(total, 0);
  return b;
}

Bytes ptp_string(const std::u16string& s) {
  Bytes b;
  if (s.empty()) return {0};
  b.push_back(static_cast<std::uint8_t>(s.size() + 1));
  for (char16_t c : s) ptpip::put_u16(b, c);
  ptpip::put_u16(b, 0);
  return b;
}

TEST(PtpipCodec, InitCommandRequestLengthCountsUtf16Units) {
  Guid g{};
  for (int i = 0; i < 16; ++i) g[i] = static_cast<std::uint8_t>(i);
  auto empty = ptpip::encode_init_command_request(g, "");
  ASSERT_EQ(empty.size(), 30u);
  EXPECT_EQ(ptpip::get_u32(empty, 0), 30u);
  EXPECT_EQ(ptpip::get_u32(empty, 4), 1u);
  EXPECT_EQ(ptpip::get_u16(empty, 24), 0u);
  EXPECT_EQ(ptpip::get_u32(empty, 26), 0x00010000u);
  EXPECT_TRUE(std::equal(g.begin(), g.end(), empty.begin() + 8));
  // "é" is one unit, U+1F600 a surrogate pair: 3 units.
  auto named = ptpip::encode_init_command_request(g, "é\xF0\x9F\x98\x80");
  ASSERT_EQ(named.size(), 36u);
  EXPECT_EQ(ptpip::get_u32(named, 0), 36u);
  EXPECT_EQ(ptpip::get_u16(named, 24), 0x00E9);
  EXPECT_EQ(ptpip::get_u16(named, 26), 0xD83D);
  EXPECT_EQ(ptpip::get_u16(named, 28), 0xDE00);
  EXPECT_EQ(ptpip::get_u16(named, 30), 0);
}

TEST(PtpipCodec, OperationRequestEncoding) {
  ptpip::OperationRequest r;
  r.opcode = 0x9010;
  r.data_phase = 3;
  r.transaction_id = 1000;
  r.params = {1, 2, 3, 4, 5};
  auto b = ptpip::encode_operation_request(r);
  ASSERT_TRUE(b);
  ASSERT_EQ(b->size(), 38u);
  EXPECT_EQ(ptpip::get_u32(*b, 4), 6u);
  EXPECT_EQ(ptpip::get_u32(*b, 8), 3u);
  EXPECT_EQ(ptpip::get_u16(*b, 12), 0x9010);
  EXPECT_EQ(ptpip::get_u32(*b, 14), 1000u);
  EXPECT_EQ(ptpip::get_u32(*b, 34), 5u);
  r.params.push_back(6);
  auto refused = ptpip::encode_operation_request(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "PTP/IP too many params: 6");
}

TEST(PtpipCodec, ResponseAndEventDecodingTable) {
  struct Case {
    const char* what;
    Bytes bytes;
    bool event;
    std::string error;  // empty: decodes
    std::size_t params = 0;
  };
  std::vector<Case> cases{
      {"14-byte response", packet(7, 14), false, "", 0},
      {"34-byte response", packet(7, 34), false, "", 5},
      {"38-byte response", packet(7, 38), false, "PTP/IP too many params: 6"},
      {"16-byte response", packet(7, 16), false, "PTP/IP length field 16 mismatches slice length 16"},
      {"15-byte response", packet(7, 15), false, "PTP/IP length field 15 mismatches slice length 15"},
      {"length 20 given 24 bytes", packet(7, 24, 20), false, "PTP/IP length field 20 mismatches slice length 24"},
      {"event given to the response decoder", packet(8, 14), false, "PTP/IP packet type 0x08, expected 0x07"},
      {"12 bytes", packet(7, 12), false, "PTP/IP packet too short: need 14 bytes, got 12"},
      {"6 bytes", Bytes{6, 0, 0, 0, 7, 0}, false, "PTP/IP packet too short: need 8 bytes, got 6"},
      {"26-byte event", packet(8, 26), true, "", 3},
      {"30-byte event", packet(8, 30), true, "PTP/IP too many params: 4"},
  };
  for (const auto& c : cases) {
    if (c.event) {
      auto r = ptpip::decode_event(c.bytes);
      if (c.error.empty()) {
        ASSERT_TRUE(r) << c.what << ": " << r.error().text();
        EXPECT_EQ(r->params.size(), c.params) << c.what;
      } else {
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().text(), c.error) << c.what;
      }
    } else {
      auto r = ptpip::decode_operation_response(c.bytes);
      if (c.error.empty()) {
        ASSERT_TRUE(r) << c.what << ": " << r.error().text();
        EXPECT_EQ(r->params.size(), c.params) << c.what;
      } else {
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().text(), c.error) << c.what;
      }
    }
  }
  // Fields at their offsets.
  Bytes resp = packet(7, 18);
  resp[8] = 0x01;
  resp[9] = 0x20;
  resp[10] = 0xE8;
  resp[11] = 0x03;
  resp[14] = 42;
  auto r = ptpip::decode_operation_response(resp);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 0x2001);
  EXPECT_EQ(r->transaction_id, 1000u);
  EXPECT_EQ(r->params, std::vector<std::uint32_t>{42});
}

Bytes init_ack(const std::u16string& name, bool terminated = true, bool with_version = true) {
  Bytes b(8);
  ptpip::put_u32(b, 7);  // connection number
  for (int i = 0; i < 16; ++i) b.push_back(static_cast<std::uint8_t>(0xA0 + i));
  for (char16_t c : name) ptpip::put_u16(b, c);
  if (terminated) ptpip::put_u16(b, 0);
  if (with_version) ptpip::put_u32(b, 0x00010000);
  auto len = static_cast<std::uint32_t>(b.size());
  b[0] = static_cast<std::uint8_t>(len);
  b[1] = static_cast<std::uint8_t>(len >> 8);
  b[4] = 2;
  return b;
}

TEST(PtpipCodec, InitCommandAckDecoding) {
  auto ok = ptpip::decode_init_command_ack(init_ack(u"Z 6_2001234"));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->camera_name, "Z 6_2001234");
  EXPECT_EQ(ok->connection_number, 7u);
  EXPECT_EQ(ok->camera_guid[0], 0xA0);
  EXPECT_EQ(ok->protocol_version, 0x00010000u);

  auto no_nul = init_ack(u"ABC", false, false);
  no_nul.resize(34, 'A');  // units 'AA' up to the end, no terminator
  no_nul[0] = 34;
  EXPECT_EQ(ptpip::decode_init_command_ack(no_nul).error().text(), "PTP/IP UCS-2 string has no null terminator");
  EXPECT_EQ(ptpip::decode_init_command_ack(packet(2, 33)).error().text(),
            "PTP/IP packet too short: need 34 bytes, got 33");
  EXPECT_EQ(ptpip::decode_init_command_ack(packet(2, 20)).error().text(),
            "PTP/IP packet too short: need 34 bytes, got 20");
  EXPECT_EQ(ptpip::decode_init_command_ack(packet(2, 10)).error().text(),
            "PTP/IP packet too short: need 12 bytes, got 10");
  EXPECT_EQ(ptpip::decode_init_command_ack(packet(5, 34)).error().text(), "PTP/IP packet type 0x05, expected 0x02");
  // A lone surrogate in the name.
  auto bad = init_ack(u"\xD800xyzabcdefg");
  EXPECT_EQ(ptpip::decode_init_command_ack(bad).error().text(), "PTP/IP string is not valid UTF-16");
}

TEST(PtpipCodec, GuidForms) {
  Guid g{};
  for (int i = 0; i < 16; ++i) g[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(short_guid(g), "00010203\u20260c0d0e0f");
  EXPECT_EQ(guid_hex(g), "00010203-0405-0607-0809-0a0b0c0d0e0f");
}

TEST(TransportErrors, DisplayTexts) {
  transport::Error e;
  e.kind = transport::Error::Kind::ConnectTimeout;
  e.address = "192.168.1.20:15740";
  EXPECT_EQ(e.text(), "TCP connect to 192.168.1.20:15740 timed out after 10s");
  e = transport::Error::io("early eof");
  EXPECT_EQ(e.text(), "PTP/IP transport I/O: early eof");
  e = {};
  e.kind = transport::Error::Kind::UnexpectedPacketType;
  e.value = 8;
  e.expected_set = {7, 9, 10, 12};
  EXPECT_EQ(e.text(), "PTP/IP packet type 0x08 not in expected set [7, 9, A, C]");
  e = {};
  e.kind = transport::Error::Kind::InitFail;
  for (auto [reason, text] : std::vector<std::pair<std::uint32_t, std::string>>{
           {1, "camera refused PTP/IP InitCommand (reason REJECTED_INITIATOR = 0x00000001)"},
           {2, "camera refused PTP/IP InitCommand (reason BUSY = 0x00000002)"},
           {3, "camera refused PTP/IP InitCommand (reason UNSPECIFIED = 0x00000003)"},
           {0x80000001, "camera refused PTP/IP InitCommand (reason VENDOR_SPECIFIC = 0x80000001)"}}) {
    e.value = reason;
    EXPECT_EQ(e.text(), text);
  }
  e = {};
  e.kind = transport::Error::Kind::LengthBelowHeader;
  e.value = 4;
  EXPECT_EQ(e.text(), "PTP/IP length 4 below header size");
}

TEST(SocketAddresses, ParseAndWrite) {
  for (std::string good : {"192.168.1.20:15740", "[fe80::1]:15740", "10.0.0.1:0"}) {
    auto a = parse_socket_addr(good);
    ASSERT_TRUE(a) << good;
    EXPECT_EQ(a->text(), good);
  }
  for (std::string bad : {"192.168.1.20", "", "host:15740", "192.168.1.20:65536", "[fe80::1]", "1.2.3:80", "01.2.3.4:5"}) {
    auto a = parse_socket_addr(bad);
    ASSERT_FALSE(a) << bad;
    EXPECT_EQ(a.error(), "invalid socket address syntax");
  }
}

// ---- datasets --------------------------------------------------------------------

Bytes object_info(const std::u16string& name, const std::u16string& date, std::uint32_t size) {
  Bytes b(52, 0);
  b[0] = 1;                // storage id
  b[4] = 0x01;             // format 0x3801
  b[5] = 0x38;
  b[8] = static_cast<std::uint8_t>(size);
  b[9] = static_cast<std::uint8_t>(size >> 8);
  b[10] = static_cast<std::uint8_t>(size >> 16);
  b[11] = static_cast<std::uint8_t>(size >> 24);
  b[38] = 0x10;            // parent
  auto n = ptp_string(name), d = ptp_string(date);
  b.insert(b.end(), n.begin(), n.end());
  b.insert(b.end(), d.begin(), d.end());
  return b;
}

TEST(Datasets, ObjectInfoFieldsAndRefusals) {
  auto info = transfer::ObjectInfo::parse(object_info(u"DSC_0001.JPG", u"20250301T091542", 123456));
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->filename, "DSC_0001.JPG");
  EXPECT_EQ(info->capture_date, "20250301T091542");
  EXPECT_EQ(info->compressed_size, 123456u);
  EXPECT_EQ(info->object_format, 0x3801);
  EXPECT_EQ(info->parent_object, 0x10u);
  EXPECT_EQ(info->storage_id, 1u);

  EXPECT_EQ(transfer::ObjectInfo::parse(Bytes(51, 0)).error().text(), "ObjectInfo dataset is only 51 bytes");
  EXPECT_EQ(transfer::ObjectInfo::parse(Bytes(53, 0)).error().text(),
            "PTP string at offset 53 declares 0 chars, dataset has 53 bytes");
  auto overrun = Bytes(52, 0);
  overrun.push_back(40);  // 40 units announced, none there
  EXPECT_EQ(transfer::ObjectInfo::parse(overrun).error().text(),
            "PTP string at offset 52 declares 40 chars, dataset has 53 bytes");
}

TEST(Datasets, ArraysAndDeviceInfo) {
  Bytes arr;
  ptpip::put_u32(arr, 3);
  for (std::uint32_t v : {5u, 9u, 12u}) ptpip::put_u32(arr, v);
  EXPECT_EQ(*transfer::parse_u32_array(arr), (std::vector<std::uint32_t>{5, 9, 12}));
  arr.pop_back();
  EXPECT_EQ(transfer::parse_u32_array(arr).error().text(), "PTP handle array declares 3 entries, only 15 bytes of payload");
  EXPECT_EQ(transfer::parse_device_info(Bytes(11, 0)).error().text(), "ObjectInfo dataset is only 11 bytes");

  Bytes d;
  ptpip::put_u16(d, 100);
  ptpip::put_u32(d, 0x0A);
  ptpip::put_u16(d, 0x0100);
  auto desc = ptp_string(u"nikon.com: 1.0");
  d.insert(d.end(), desc.begin(), desc.end());
  ptpip::put_u16(d, 0);
  auto u16s = [&](std::vector<std::uint16_t> v) {
    ptpip::put_u32(d, static_cast<std::uint32_t>(v.size()));
    for (auto x : v) ptpip::put_u16(d, x);
  };
  u16s({0x1001, 0x9010});
  u16s({0x4002});
  u16s({0xD1FF, 0xD200});
  u16s({});
  u16s({0x3801});
  for (auto s : {u"Nikon Corporation", u"Z 6_2", u"V1.00", u"2001234"}) {
    auto p = ptp_string(s);
    d.insert(d.end(), p.begin(), p.end());
  }
  auto info = transfer::parse_device_info(d);
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->model, "Z 6_2");
  EXPECT_EQ(info->serial_number, "2001234");
  EXPECT_EQ(info->device_properties, (std::vector<std::uint16_t>{0xD1FF, 0xD200}));
  d.pop_back();
  EXPECT_FALSE(transfer::parse_device_info(d));
}

TEST(Datasets, AdvancedTransferPayloadsAndLayouts) {
  using P = transfer::AdvancedTransferPayload::Kind;
  EXPECT_EQ(transfer::decode_advanced_transfer_payload(Bytes{}).kind, P::Idle);
  EXPECT_EQ(transfer::decode_advanced_transfer_payload(Bytes{1}).kind, P::Idle);
  auto two = transfer::decode_advanced_transfer_payload(Bytes{2});
  EXPECT_EQ(two.kind, P::OtherState);
  EXPECT_EQ(two.state, 2);
  EXPECT_EQ(transfer::decode_advanced_transfer_payload(Bytes{7}).state, 7);
  Bytes obj{2, 42, 0, 0, 0};
  auto name = ptp_string(u"DCIM/100NIKON/DSC_0042.NEF");
  obj.insert(obj.end(), name.begin(), name.end());
  auto o = transfer::decode_advanced_transfer_payload(obj);
  EXPECT_EQ(o.kind, P::Object);
  EXPECT_EQ(o.handle, 42u);
  EXPECT_EQ(o.name, "DCIM/100NIKON/DSC_0042.NEF");
  Bytes malformed{2, 42, 0, 0, 0, 50, 'A', 0};
  auto m = transfer::decode_advanced_transfer_payload(malformed);
  EXPECT_EQ(m.kind, P::Object);
  EXPECT_EQ(m.name, "");

  using S = transfer::ParamShape;
  EXPECT_EQ((transfer::TransferLayout{1, S::ModeAck}.params(0x2002)), (std::vector<std::uint32_t>{1, 0x2002}));
  EXPECT_EQ((transfer::TransferLayout{1, S::AckOnly}.params(0x2002)), (std::vector<std::uint32_t>{0x2002}));
  EXPECT_EQ((transfer::TransferLayout{1, S::ModeOnly}.params(0x2002)), (std::vector<std::uint32_t>{1}));
  const auto& c = transfer::candidate_layouts();
  ASSERT_EQ(c.size(), 6u);
  EXPECT_EQ(c[0], (transfer::TransferLayout{1, S::AckOnly}));
  EXPECT_EQ(c[3], (transfer::TransferLayout{3, S::ModeAck}));
  EXPECT_EQ(c[5], (transfer::TransferLayout{2, S::ModeAck}));

  Bytes b65(65, 0xAB), b64(64, 0xAB);
  EXPECT_EQ(transfer::hex_preview(b64).size(), 64u * 3 - 1);
  EXPECT_TRUE(transfer::hex_preview(b65).ends_with("AB \u2026(+1 B)"));
  EXPECT_EQ(transfer::hex_preview(Bytes{}), "");
}

TEST(SdCard, FileNameRules) {
  for (std::string yes : {"DSC_0001.NEF", "DSC_0002.HIF", "a.jpeg", "b.Heic", "c.nrw"}) EXPECT_TRUE(sd_card::is_importable(yes)) << yes;
  for (std::string no : {"DSC_0001.MOV", "README", "trailing.", "a.JPG.tmp"}) EXPECT_FALSE(sd_card::is_importable(no)) << no;
  EXPECT_EQ(sd_card::sanitize_filename(" ../DSC:01.JPG "), "__DSC_01.JPG");
  EXPECT_EQ(sd_card::sanitize_filename("a\\b/c:d"), "a_b_c_d");
  EXPECT_EQ(sd_card::sanitize_filename("...."), "__");
  EXPECT_EQ(sd_card::card_folder("DCIM/100NIKON/DSC_0001.JPG"), "100NIKON");
  EXPECT_EQ(sd_card::card_folder("100NIKON/DSC_0001.JPG"), "100NIKON");
  EXPECT_EQ(sd_card::card_folder("DSC_0001.JPG"), "");
}

TEST(PairingTexts, PinDecodingAndTexts) {
  auto six = decode_pin(Bytes{0, 1, 2, 3, 4, 9});
  ASSERT_TRUE(six);
  EXPECT_EQ(*six, "012349");
  auto twelve = decode_pin(Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 42, 42});
  ASSERT_TRUE(twelve);
  EXPECT_EQ(*twelve, "1234567890");
  EXPECT_EQ(decode_pin(Bytes(17, 1)).error().text(), "pairing PIN payload had 17 bytes");
  EXPECT_EQ(decode_pin(Bytes{}).error().text(), "pairing PIN payload had 0 bytes");
  EXPECT_EQ(decode_pin(Bytes{1, 2, 10, 4}).error().text(), "pairing PIN payload had 4 bytes");

  pairing::Error e;
  e.kind = pairing::Error::Kind::Transport;
  e.transport.kind = transport::Error::Kind::InitFail;
  e.transport.value = 2;
  EXPECT_EQ(translate_pairing_error(e),
            "Le boîtier est occupé (BUSY, code 0x00000002).\nSoit la liste d'ordinateurs appairés est pleine (5 max sur "
            "les Z), soit une autre session WiFi est encore active. Sur la caméra : Menu réseau → vider la liste des "
            "stations / fermer l'autre session, puis réessayer.");
  e.transport.value = 0x80000001;
  EXPECT_TRUE(translate_pairing_error(e).starts_with("Le boîtier a refusé l'appairage avec un code vendor 0x80000001.\n"));
  e.transport = transport::Error::io("early eof");
  EXPECT_EQ(translate_pairing_error(e), "pairing transport: PTP/IP transport I/O: early eof");
  e.kind = pairing::Error::Kind::Rejected;
  e.stage = pairing::Stage::OpenSession;
  e.rc = 0x201E;
  EXPECT_EQ(translate_pairing_error(e), "pairing rejected at OpenSession: ptp rc 0x201E");
}

}  // namespace
}  // namespace ostrel::nikon

// ---- mDNS messages -------------------------------------------------------------------

namespace ostrel::nikon {
namespace {

TEST(MdnsMessages, QueryAndCompressedAnswers) {
  auto q = mdns::build_query(0, {{"_ptp._tcp.local.", mdns::kPtr}}, true);
  auto parsed = mdns::parse_message(q.data(), q.size());
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->response);
  ASSERT_EQ(parsed->questions.size(), 1u);
  EXPECT_EQ(parsed->questions[0].first, "_ptp._tcp.local.");
  EXPECT_EQ(q[q.size() - 2], 0x80);  // QU bit
  // A response: PTR, SRV, A with names compressed against the first one.
  std::vector<std::uint8_t> m{0, 0, 0x84, 0, 0, 0, 0, 3, 0, 0, 0, 0};
  auto name = [&](std::initializer_list<std::string> labels) {
    for (auto& l : labels) {
      m.push_back(static_cast<std::uint8_t>(l.size()));
      m.insert(m.end(), l.begin(), l.end());
    }
    m.push_back(0);
  };
  auto u16 = [&](int v) {
    m.push_back(static_cast<std::uint8_t>(v >> 8));
    m.push_back(static_cast<std::uint8_t>(v));
  };
  name({"_ptp", "_tcp", "local"});  // offset 12
  u16(12);
  u16(1);
  m.insert(m.end(), {0, 0, 0x11, 0x94});
  std::size_t rdlen_at = m.size();
  u16(0);
  std::size_t instance_at = m.size();
  m.push_back(11);
  for (char c : std::string("Z 6_2001234")) m.push_back(static_cast<std::uint8_t>(c));
  m.insert(m.end(), {0xC0, 12});
  m[rdlen_at + 1] = static_cast<std::uint8_t>(m.size() - instance_at);
  m.insert(m.end(), {0xC0, static_cast<std::uint8_t>(instance_at)});  // SRV owner: the instance
  u16(33);
  u16(0x8001);
  m.insert(m.end(), {0, 0, 0, 120});
  u16(6 + 6 + 2);
  u16(0);
  u16(0);
  u16(15740);
  m.push_back(5);
  for (char c : std::string("cam-1")) m.push_back(static_cast<std::uint8_t>(c));
  m.insert(m.end(), {0xC0, 22});  // "local" at 12 + 5 + 5
  m.push_back(5);
  for (char c : std::string("cam-1")) m.push_back(static_cast<std::uint8_t>(c));
  m.insert(m.end(), {0xC0, 22});
  u16(1);
  u16(0x8001);
  m.insert(m.end(), {0, 0, 0, 120});
  u16(4);
  m.insert(m.end(), {198, 18, 0, 2});
  auto r = mdns::parse_message(m.data(), m.size());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->response);
  ASSERT_EQ(r->records.size(), 3u);
  EXPECT_EQ(r->records[0].target, "Z 6_2001234._ptp._tcp.local.");
  EXPECT_EQ(r->records[1].name, "Z 6_2001234._ptp._tcp.local.");
  EXPECT_EQ(r->records[1].port, 15740);
  EXPECT_EQ(r->records[1].target, "cam-1.local.");
  EXPECT_EQ(r->records[1].rclass, 1);
  EXPECT_EQ(r->records[2].address, "198.18.0.2");
  // A pointer loop, a truncated record and a label running past the end are refused.
  std::vector<std::uint8_t> loop{0, 0, 0x84, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 12, 0, 1};
  EXPECT_FALSE(mdns::parse_message(loop.data(), loop.size()));
  EXPECT_FALSE(mdns::parse_message(m.data(), m.size() - 1));
  std::vector<std::uint8_t> label{0, 0, 0x84, 0, 0, 1, 0, 0, 0, 0, 0, 0, 40, 'a'};
  EXPECT_FALSE(mdns::parse_message(label.data(), label.size()));
  EXPECT_TRUE(mdns::same_name("Z._PTP._tcp.LOCAL.", "z._ptp._tcp.local."));
}

TEST(Discovery, CamerasFromResolvedServices) {
  mdns::ResolvedService s{"D7500_1234567._ptp._tcp.local.", 15740, {"192.168.1.30", "fe80::1", "192.168.1.4"}};
  auto c = DiscoveredCamera::from_info(s);
  EXPECT_EQ(c.name, "D7500_1234567");
  ASSERT_EQ(c.addrs.size(), 3u);
  EXPECT_EQ(c.addrs[0].text(), "192.168.1.4:15740");
  EXPECT_EQ(c.addrs[1].text(), "192.168.1.30:15740");
  EXPECT_EQ(c.addrs[2].text(), "[fe80::1]:15740");
  EXPECT_EQ(c.summary().dump(), R"({"name":"D7500_1234567","fullname":"D7500_1234567._ptp._tcp.local.","addr":"192.168.1.4:15740"})");
  EXPECT_EQ(DiscoveredCamera::from_info({"Z._PTP._tcp.local.", 1, {}}).name, "Z._PTP._tcp.local.");
  EXPECT_EQ(DiscoveredCamera::from_info({"Z._ptp._tcp.local", 1, {}}).summary()["addr"], "");

  profiles::NikonProfile p;
  p.camera_name = "Z 6_2001234";
  DiscoveredCamera cam{"Z 6_2001234", "Z 6_2001234._ptp._tcp.local.", {}};
  EXPECT_TRUE(profile_matches(p, cam));
  p.bonjour_fullname = "z 6_2001234._ptp._tcp.local.";
  EXPECT_FALSE(profile_matches(p, cam));  // exact, case included
  p.bonjour_fullname = "Z 6_2001234._ptp._tcp.local.";
  EXPECT_TRUE(profile_matches(p, cam));
}

}  // namespace
}  // namespace ostrel::nikon
