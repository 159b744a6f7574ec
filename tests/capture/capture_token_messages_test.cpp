// The capture token's datagrams: the exact bytes written, the strict
// reading, and the broadcast targets.
#include <gtest/gtest.h>

#include "capture/capture_token_messages.h"

namespace ostrel::capture::token {
namespace {

// The protocol name, version, state and lifetime stay at the type's defaults, so the expected
// texts below pin those defaults too.
TokenAnnounce announce() {
  TokenAnnounce a;
  a.scope = "cabinet-lyon";
  a.device_id = "dev-a";
  a.device_name = "Fauteuil 1";
  a.nonce = "n1";
  a.seq = 7;
  return a;
}

// Each message is written, compared byte for byte, then read back and compared with the original,
// so writer and reader can't drift apart together unnoticed.
TEST(CaptureTokenMessages, WrittenCompactWithTheKeysInOrder) {
  TokenAnnounce draining = announce();
  draining.state = "draining";
  struct Case {
    TokenMsg msg;
    const char* text;
  };
  // The two families differ in their keys: claim and heartbeat use camelCase and carry a version
  // and a sequence number, while release and takeoverRequest use snake_case and carry neither.
  // Empty strings are written, not left out, and the accented letter stays as UTF-8 without an
  // escape.
  const Case cases[] = {
      {Claim{announce()},
       R"({"type":"claim","proto":"ostrel-capture-token","v":1,"scope":"cabinet-lyon","deviceId":"dev-a",)"
       R"("deviceName":"Fauteuil 1","nonce":"n1","seq":7,"state":"holder","ttlMs":10000})"},
      {Heartbeat{draining},
       R"({"type":"heartbeat","proto":"ostrel-capture-token","v":1,"scope":"cabinet-lyon","deviceId":"dev-a",)"
       R"("deviceName":"Fauteuil 1","nonce":"n1","seq":7,"state":"draining","ttlMs":10000})"},
      {Release{std::string(kProto), "", "dev-a", ""},
       R"({"type":"release","proto":"ostrel-capture-token","scope":"","device_id":"dev-a","nonce":""})"},
      {TakeoverRequest{std::string(kProto), "s", "dev-b", "Poste é", "u"},
       R"({"type":"takeoverRequest","proto":"ostrel-capture-token","scope":"s","device_id":"dev-b",)"
       R"("device_name":"Poste é","nonce":"u"})"},
  };
  for (const auto& c : cases) {
    auto text = serialize(c.msg);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.text);
    auto back = parse(*text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.msg);
  }
  // A lone FF byte is not valid UTF-8, so the message can't become JSON text and serialize answers
  // with no value.
  EXPECT_FALSE(serialize(Release{std::string(kProto), "\xFF", "d", ""}));
}

TEST(CaptureTokenMessages, StrictReading) {
  // Holds the fields without type or braces, so a case can put the type first, last or nowhere.
  const std::string claim =
      R"("proto":"ostrel-capture-token","v":1,"scope":"s","deviceId":"d","deviceName":"n","nonce":"","seq":1,)"
      R"("state":"holder","ttlMs":10000)";
  struct Case {
    const char* name;
    std::string datagram;
    bool valid;
  };
  // Presence, JSON type and integer range are judged, not meaning: version 2 and state "idle"
  // pass, but 256 and -1 fail as versions. The sequence number may reach 2^64 - 1, and one more is
  // refused. The datagram must be exactly one object, with nothing but whitespace around it.
  const Case cases[] = {
      {"claim", "{\"type\":\"claim\"," + claim + "}", true},
      {"type last, spaces around", "  \n{" + claim + ",\"type\":\"heartbeat\"} \t", true},
      {"unread values are not judged", R"({"type":"claim","proto":"x","v":2,"scope":"s","deviceId":"d","deviceName":"n","nonce":"","seq":0,"state":"idle","ttlMs":500})", true},
      {"foreign keys ignored", "{\"type\":\"claim\",\"extra\":[1,2]," + claim + "}", true},
      {"no ttlMs", R"({"type":"claim","proto":"p","v":1,"scope":"s","deviceId":"d","deviceName":"n","nonce":"","seq":1,"state":"holder"})", false},
      {"v 256", R"({"type":"claim","proto":"p","v":256,"scope":"s","deviceId":"d","deviceName":"n","nonce":"","seq":1,"state":"holder","ttlMs":1})", false},
      {"v negative", R"({"type":"claim","proto":"p","v":-1,"scope":"s","deviceId":"d","deviceName":"n","nonce":"","seq":1,"state":"holder","ttlMs":1})", false},
      {"seq as float", R"({"type":"claim","proto":"p","v":1,"scope":"s","deviceId":"d","deviceName":"n","nonce":"","seq":1.5,"state":"holder","ttlMs":1})", false},
      {"seq beyond 64 bits", R"({"type":"claim","proto":"p","v":1,"scope":"s","deviceId":"d","deviceName":"n","nonce":"","seq":18446744073709551616,"state":"holder","ttlMs":1})", false},
      {"largest seq", R"({"type":"claim","proto":"p","v":1,"scope":"s","deviceId":"d","deviceName":"n","nonce":"","seq":18446744073709551615,"state":"holder","ttlMs":1})", true},
      {"null nonce", R"({"type":"claim","proto":"p","v":1,"scope":"s","deviceId":"d","deviceName":"n","nonce":null,"seq":1,"state":"holder","ttlMs":1})", false},
      {"release", R"({"type":"release","proto":"p","scope":"s","device_id":"d","nonce":""})", true},
      {"release in camelCase", R"({"type":"release","proto":"p","scope":"s","deviceId":"d","nonce":""})", false},
      {"takeover", R"({"type":"takeoverRequest","proto":"p","scope":"s","device_id":"d","device_name":"n","nonce":"u"})", true},
      {"takeover without name", R"({"type":"takeoverRequest","proto":"p","scope":"s","device_id":"d","nonce":"u"})", false},
      {"takeover in snake case type", R"({"type":"takeover_request","proto":"p","scope":"s","device_id":"d","device_name":"n","nonce":"u"})", false},
      {"no type", "{" + claim + "}", false},
      {"trailing text", "{\"type\":\"claim\"," + claim + "}x", false},
      {"two objects", "{\"type\":\"claim\"," + claim + "}{}", false},
      {"array", "[]", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.datagram).has_value(), c.valid) << c.name;
  // The protocol "p" is read without complaint, so a receiver learns whose message it is from
  // proto_of and not from parse succeeding.
  auto m = parse(R"({"type":"release","proto":"p","scope":"s","device_id":"d","nonce":"n"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(proto_of(*m), "p");
  EXPECT_EQ(scope_of(*m), "s");
  EXPECT_EQ(device_id_of(*m), "d");
}

TEST(CaptureTokenMessages, BroadcastTargets) {
  // Packs the first octet into the highest byte, so 10, 8, 0, 2 becomes 0x0A080002.
  auto ip = [](unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; };
  // Each entry is one way to gain or lose a target. Loopback gives none, and eth1 repeats the
  // target of eth0. For wg0 the broadcast comes from address and mask: 16 host bits set turn the
  // last two octets into 255. The one of "odd" equals the general broadcast already listed. For
  // veth0 its own address is no use as a broadcast, so the mask decides again and the last octet 1
  // becomes 255.
  std::vector<Ipv4Address> list{
      {"lo", ip(127, 0, 0, 1), ip(255, 0, 0, 0), std::nullopt},
      {"eth0", ip(192, 168, 1, 20), ip(255, 255, 255, 0), ip(192, 168, 1, 255)},
      {"eth1", ip(192, 168, 1, 21), ip(255, 255, 255, 0), ip(192, 168, 1, 255)},  // same subnet
      {"wg0", ip(10, 8, 0, 2), ip(255, 255, 0, 0), std::nullopt},                 // no broadcast given
      {"odd", ip(172, 16, 0, 1), ip(255, 255, 255, 255), ip(255, 255, 255, 255)},
      // set without "brd": the address comes back as its own broadcast
      {"veth0", ip(198, 18, 0, 1), ip(255, 255, 255, 0), ip(198, 18, 0, 1)},
  };
  std::vector<std::string> texts;
  for (const auto& t : broadcast_targets_of(list)) texts.push_back(t.text());
  // The order counts as well: the general broadcast leads, then the interfaces' targets as listed,
  // each once.
  EXPECT_EQ(texts, (std::vector<std::string>{"255.255.255.255:9002", "192.168.1.255:9002", "10.8.255.255:9002",
                                             "198.18.0.255:9002"}));
  // When the interfaces can't be listed, or only loopback exists, the general broadcast still
  // remains as the single target.
  EXPECT_EQ(broadcast_targets_of(fail("no interfaces")).size(), 1u);
  EXPECT_EQ(broadcast_targets_of(std::vector<Ipv4Address>{list[0]}).size(), 1u);
  // This call reads the real machine, so only the first target is known in advance.
  EXPECT_EQ(broadcast_targets().front().text(), "255.255.255.255:9002");
}

}  // namespace
}  // namespace ostrel::capture::token
