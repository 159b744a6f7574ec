// Finding Sony and Canon cameras. The readers (SSDP answers, descriptions,
// URLs) are checked on their own; the searches and description fetches run
// in namespace A of a veth pair (tests/nikon/netns_pair.sh) against the
// camera stand-in tests/tools/ssdp_camera, which answers M-SEARCH on
// 239.255.255.250:1900 and serves the descriptions from namespace B.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "capture/camera_discovery.h"
#include "catalog/app_test_support.h"
#include "catalog/catalog_test_support.h"
#include "lib/app.h"
#include "lib/dispatch.h"

extern char** environ;

namespace ostrel::capture {
namespace {

using catalog::testing::LogCapture;
using catalog::testing::read_bytes;
using catalog::testing::run_shell;
using catalog::testing::start_tool;
using catalog::testing::TempDir;
using catalog::testing::write_bytes;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// The search targets are turned into std::string once, so the tests can join them to string
// literals with +.
const std::string kSonyST(sony::kSearchTarget);
const std::string kCanonST1(ccapi::kSearchTarget1);
const std::string kCanonST2(ccapi::kSearchTarget2);

// ---------------------------------------------------------------------------------
// The readers

TEST(SsdpAnswer, FormsAndFields) {
  // When parsed is false the other fields are not looked at. An empty ip in a parsed answer means
  // that LOCATION holds no literal address, and such an answer must not give a camera either.
  struct Case {
    std::string text;
    bool parsed;
    std::string udn;
    std::optional<std::string> ip;
    bool sony;
  };
  // Ends with its own CRLF, so a case can put the next header straight after it.
  const std::string loc = "LOCATION: http://192.168.0.7:64321/dd.xml\r\n";
  // An answer needs a 200 status or a NOTIFY line, plus LOCATION and USN; line ends may be CRLF or
  // LF, and header names may be in any case. The udn is the USN up to "::", so "uuid:A::" followed
  // by the target gives "uuid:A". Sony is recognised by the target in ST, NT or USN, or by
  // "SonyImagingDevice" in SERVER, where case counts: uuid:E in lower case is refused. IPv6
  // addresses come out in short form, fe80:0:0::1 as fe80::1.
  const std::vector<Case> cases{
      {"HTTP/1.1 200 OK\r\n" + loc + "ST: " + kSonyST + "\r\nUSN: uuid:A::" + kSonyST + "\r\n\r\n", true, "uuid:A",
       "192.168.0.7", true},
      {"HTTP/1.0 200 OK\nlocation: http://10.0.0.2/d.xml\nusn: uuid:B\nst: upnp:rootdevice\n", true, "uuid:B",
       "10.0.0.2", false},
      {"  NOTIFY * HTTP/1.1\r\n" + loc + "NT: upnp:rootdevice\r\nUSN: uuid:C\r\nSERVER: x SonyImagingDevice/1\r\n",
       true, "uuid:C", "192.168.0.7", true},
      {"HTTP/1.1 200 OK\r\n" + loc + "ST: other\r\nUSN: uuid:D::" + kSonyST + "\r\n", true, "uuid:D", "192.168.0.7",
       true},
      {"HTTP/1.1 200 OK\r\n" + loc + "USN: uuid:E\r\nSERVER: sonyimagingdevice\r\n", true, "uuid:E", "192.168.0.7",
       false},
      {"HTTP/1.1 200 OK\r\nLOCATION: http://[fe80:0:0::1]:80/dd.xml\r\nUSN: uuid:F\r\nST: " + kSonyST + "\r\n", true,
       "uuid:F", "fe80::1", true},
      {"HTTP/1.1 200 OK\r\nLOCATION: http://camera.local/dd.xml\r\nUSN: uuid:G\r\nST: " + kSonyST + "\r\n", true,
       "uuid:G", std::nullopt, true},
      {"HTTP/1.1 200 OK\r\nLOCATION: pas une url\r\nUSN: uuid:H\r\n", true, "uuid:H", std::nullopt, false},
      // A later ST or NT replaces the earlier one.
      {"HTTP/1.1 200 OK\r\n" + loc + "ST: " + kSonyST + "\r\nNT: other\r\nUSN: uuid:I\r\n", true, "uuid:I",
       "192.168.0.7", false},
      {"HTTP/1.1 404 Not Found\r\n" + loc + "USN: uuid:X\r\n", false, "", std::nullopt, false},
      {"HTTP/1.1 200 OK\r\nUSN: uuid:X\r\n", false, "", std::nullopt, false},
      {"HTTP/1.1 200 OK\r\n" + loc, false, "", std::nullopt, false},
      {"HTTP/1.1 200 OK LOCATION: x USN: y", false, "", std::nullopt, false},
      {"M-SEARCH * HTTP/1.1\r\n" + loc + "USN: uuid:X\r\n", false, "", std::nullopt, false},
      {"", false, "", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto a = sony::parse_ssdp(c.text);
    // Must be an ASSERT: the lines below read through the result, and a wrongly empty one would be
    // dereferenced.
    ASSERT_EQ(a.has_value(), c.parsed) << c.text;
    if (!a) continue;
    EXPECT_EQ(a->udn(), c.udn) << c.text;
    EXPECT_EQ(a->host_ip(), c.ip) << c.text;
    EXPECT_EQ(a->is_sony_imaging(), c.sony) << c.text;
    // from_announcement asks for an address only, not for a Sony device: uuid:B is not Sony and
    // still gives a camera. The scan has to test is_sony_imaging itself.
    auto camera = sony::DiscoveredCamera::from_announcement(*a);
    EXPECT_EQ(camera.has_value(), c.ip.has_value()) << c.text;
  }
  // A missing SERVER header becomes an empty string in the JSON, not null and not an absent key.
  auto no_server = sony::parse_ssdp("HTTP/1.1 200 OK\r\n" + loc + "USN: uuid:A\r\n");
  ASSERT_TRUE(no_server);
  auto camera = sony::DiscoveredCamera::from_announcement(*no_server);
  ASSERT_TRUE(camera);
  EXPECT_EQ(sony::to_json(*camera).dump(),
            R"({"udn":"uuid:A","ip":"192.168.0.7","location":"http://192.168.0.7:64321/dd.xml","server":""})");
}

TEST(SsdpAnswer, WindowAndMx) {
  // The asked window in milliseconds, the window really used, and the MX seconds derived from that
  // used window.
  struct Case {
    std::uint64_t ms;
    long window;
    unsigned mx;
  };
  // The window is held between 500 and 10000 ms. MX is its whole seconds rounded down, then held
  // between 1 and 5: 499 becomes 500 ms, which is 0 seconds and so MX 1; 2999 gives 2; 9000 gives
  // 9, cut to 5. Rounding down keeps the answer delay that cameras may choose inside the listening
  // time, except at the 1 second minimum.
  for (auto c : std::vector<Case>{{0, 500, 1},      {499, 500, 1},    {1999, 1999, 1}, {2000, 2000, 2},
                                  {2500, 2500, 2},  {2999, 2999, 2},  {4999, 4999, 4}, {5000, 5000, 5},
                                  {9000, 9000, 5},  {60000, 10000, 5}}) {
    auto w = sony::scan_window(c.ms);
    EXPECT_EQ(w.count(), c.window) << c.ms;
    EXPECT_EQ(sony::search_mx(w), c.mx) << c.ms;
  }
  // The datagram is compared byte for byte, including the quotes around ssdp:discover and the
  // empty line that ends the headers.
  EXPECT_EQ(sony::search_datagram(3),
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 3\r\nST: " + kSonyST +
                "\r\n\r\n");
  // Canon uses the same limits of 500 and 10000 ms, but its timeout is optional and an absent one
  // means 2500 ms. An explicit 0 is not taken as absent: it is raised to 500.
  EXPECT_EQ(ccapi::discovery_timeout(std::nullopt).count(), 2500);
  EXPECT_EQ(ccapi::discovery_timeout(0).count(), 500);
  EXPECT_EQ(ccapi::discovery_timeout(100).count(), 500);
  EXPECT_EQ(ccapi::discovery_timeout(3000).count(), 3000);
  EXPECT_EQ(ccapi::discovery_timeout(60000).count(), 10000);
}

TEST(SonyDescription, TagText) {
  // An empty value stands for "no such text", which differs from an element that is there but
  // blank: that one gives "".
  struct Case {
    std::string doc, tag;
    std::optional<std::string> value;
  };
  // The name must end where the tag name ends, so UDNx, UDN-a, UDN_b and UDNé are passed over, and
  // a prefixed av:UDN does not count. Spaces before the name and attributes after it are accepted.
  // The text runs to the closing "</UDN", whose ">" may be missing, and is trimmed but not
  // decoded: &amp; and CDATA marks stay as written.
  const std::vector<Case> cases{
      {"<root><UDN> uuid:1 </UDN></root>", "UDN", "uuid:1"},
      {"<UDNx>no</UDNx><UDN>yes</UDN>", "UDN", "yes"},
      {"<UDN-a>no</UDN-a><UDN_b>no</UDN_b><UDNé>no</UDNé><UDN>yes</UDN>", "UDN", "yes"},
      {"< \tUDN attr=\"1\">spaced</UDN>", "UDN", "spaced"},
      {"<av:UDN>prefixed</av:UDN>", "UDN", std::nullopt},
      {"<UDN/><UDN>later</UDN>", "UDN", std::nullopt},  // the first counting one decides
      {"<UDN />", "UDN", std::nullopt},
      {"<UDN>no end", "UDN", std::nullopt},
      {"<UDN>open ends</UDN", "UDN", "open ends"},
      {"text UDN <UDN>&amp;<![CDATA[x]]></UDN>", "UDN", "&amp;<![CDATA[x]]>"},
      {"<UDN", "UDN", std::nullopt},
      {"<UDN>\n\t \n</UDN>", "UDN", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sony::tag_text(c.doc, c.tag), c.value) << c.doc;
}

// Builds the description from a map, so the tags come out in alphabetical order whatever order a
// case lists them in. Values are written without escaping, which lets a case put quotes,
// backslashes or control characters in the document.
std::string imaging_doc(const std::map<std::string, std::string>& tags) {
  std::string out = "<?xml version=\"1.0\"?>\n<root>\n";
  for (const auto& [k, v] : tags) out += "  <" + k + ">" + v + "</" + k + ">\n";
  return out + "</root>\n";
}

TEST(SonyDescription, ImagingTagsGiveTheResult) {
  // The friendly name and udn reach the JSON from here, while modelName comes from the imaging
  // tags. The last field is the SCPD URL, which does not appear in the result.
  const sony::DeviceDescription device{"ILCE-7M4", "uuid:cam", "imaging.xml"};
  // The location matters only when the tags parse; the cases that expect an error text leave it
  // empty.
  struct Case {
    std::map<std::string, std::string> tags;
    std::string location;
    std::string expected;  // the JSON text, or the error text
  };
  // The start shared by the successful cases. Keys are compared in order, so a reordered field in
  // to_json fails the test.
  const std::string head = R"({"friendlyName":"ILCE-7M4","udn":"uuid:cam","modelName":"ILCE-7M4",)";
  // Access stays null with a blocker unless LOCATION holds an IPv4 address and the server version
  // is at least 3.00. The address is judged first: camera.local with version 1.0 reports the
  // address, not the version. SSH then comes before pairing, and pairing before direct.
  // X_PTP_Versions 2.0 gives PtpV2 even on server 3.00. An absent contents transfer tag gives
  // null, an absent remote control tag false. Enable and Necessary are read in any case.
  const std::vector<Case> cases{
      {{{"X_ServerVersion", "3.00"}, {"X_ModelName", "ILCE-7M4"}, {"X_PTP_PairingNecessity", "Unnecessary"},
        {"X_FirmwareVersion", "2.01"}, {"X_PTP_ContentsTransferSupport", "ENABLE"}},
       "http://192.168.0.9:64321/dd.xml",
       head + R"("firmwareVersion":"2.01","serverVersion":"3.00","ptpVersions":null,"supportsPtpIp":true,)"
              R"("sshRequired":false,"pairingNecessity":"Unnecessary","remoteControlSupport":false,)"
              R"("contentsTransferSupport":true,"generation":"PtpV3","access":"direct","blocker":null})"},
      {{{"X_ServerVersion", "2.10"}, {"X_ModelName", "ILCE-7M4"}, {"X_PTP_ContentsTransferSupport", "Disable"},
        {"X_PTP_RemoteControlSupport", "enable"}},
       "http://192.168.0.9/dd.xml",
       head + R"("firmwareVersion":null,"serverVersion":"2.10","ptpVersions":null,"supportsPtpIp":false,)"
              R"("sshRequired":false,"pairingNecessity":"Unknown","remoteControlSupport":true,)"
              R"("contentsTransferSupport":false,"generation":"PtpV2","access":null,)"
              R"("blocker":"le boîtier annonce X_ServerVersion 2.10 : PTP-IP exige 3.00 ou plus"})"},
      {{{"X_ServerVersion", "3.00"}, {"X_ModelName", "ILCE-7M4"}, {"X_PTP_PairingNecessity", "necessary"},
        {"X_PTP_Versions", "2.0"}},
       "http://192.168.0.9/dd.xml",
       head + R"("firmwareVersion":null,"serverVersion":"3.00","ptpVersions":"2.0","supportsPtpIp":true,)"
              R"("sshRequired":false,"pairingNecessity":"Necessary","remoteControlSupport":false,)"
              R"("contentsTransferSupport":null,"generation":"PtpV2","access":"pairing","blocker":null})"},
      {{{"X_ServerVersion", "+4.1"}, {"X_ModelName", "ILCE-7M4"}, {"X_PTP_PairingNecessity", "Unnecessary"},
        {"X_SSH_Support", "Enable"}, {"X_PTP_Versions", "1.0"}},
       "http://192.168.0.9/dd.xml",
       head + R"("firmwareVersion":null,"serverVersion":"+4.1","ptpVersions":"1.0","supportsPtpIp":true,)"
              R"("sshRequired":true,"pairingNecessity":"Unnecessary","remoteControlSupport":false,)"
              R"("contentsTransferSupport":null,"generation":"PtpV3","access":"ssh","blocker":null})"},
      {{{"X_ServerVersion", "1.0"}, {"X_ModelName", "ILCE-7M4"}},
       "http://camera.local/dd.xml",
       head + R"("firmwareVersion":null,"serverVersion":"1.0","ptpVersions":null,"supportsPtpIp":false,)"
              R"("sshRequired":false,"pairingNecessity":"Unknown","remoteControlSupport":false,)"
              R"("contentsTransferSupport":null,"generation":"PtpV3","access":null,)"
              R"("blocker":"adresse du boîtier illisible dans LOCATION"})"},
      {{{"X_ServerVersion", "3.00"}, {"X_ModelName", "ILCE-7M4"}},
       "http://[fe80::1]/dd.xml",
       head + R"("firmwareVersion":null,"serverVersion":"3.00","ptpVersions":null,"supportsPtpIp":true,)"
              R"("sshRequired":false,"pairingNecessity":"Unknown","remoteControlSupport":false,)"
              R"("contentsTransferSupport":null,"generation":"PtpV3","access":null,)"
              R"("blocker":"adresse du boîtier illisible dans LOCATION"})"},
      {{{"X_ServerVersion", "abc"}, {"X_ModelName", "m"}}, "", R"(valeur de <X_ServerVersion> illisible: "abc")"},
      {{{"X_ServerVersion", "99999999999.0"}, {"X_ModelName", "m"}}, "",
       R"(valeur de <X_ServerVersion> illisible: "99999999999.0")"},
      {{{"X_ServerVersion", "+"}, {"X_ModelName", "m"}}, "", R"(valeur de <X_ServerVersion> illisible: "+")"},
      {{{"X_ServerVersion", "\"a\\\x01"}, {"X_ModelName", "m"}}, "",
       R"(valeur de <X_ServerVersion> illisible: "\"a\\\u{1}")"},
      {{{"X_ServerVersion", "3.x"}}, "", "balise <X_ModelName> absente"},
      {{{"X_ModelName", "m"}}, "", "balise <X_ServerVersion> absente"},
  };
  // Both outcomes share the expected text. A case that fails when it should parse, or the reverse,
  // is still caught, because an error message never equals the JSON.
  for (const auto& c : cases) {
    auto imaging = sony::parse_imaging_desc_xml(imaging_doc(c.tags));
    if (!imaging) {
      EXPECT_EQ(imaging.error(), c.expected);
      continue;
    }
    EXPECT_EQ(sony::to_json(sony::describe_result(c.location, device, *imaging)).dump(), c.expected);
  }
  // Tags are looked up by text, so two bare elements without a root are enough to get as far as
  // the missing SCPDURL. Broken markup ends in the same kind of error as a missing tag.
  EXPECT_EQ(sony::parse_dd_xml("<friendlyName>a</friendlyName><UDN>u</UDN>").error(), "balise <SCPDURL> absente");
  EXPECT_EQ(sony::parse_dd_xml("<<<friendlyName").error(), "balise <friendlyName> absente");
}

TEST(SonyDescription, ScpdUrlJoin) {
  // The base has a folder and a port, so the cases show what each form keeps: a bare name stays in
  // /sony/, a leading slash keeps host and port only, a full URL replaces everything, and ".."
  // climbs one folder.
  const std::string base = "http://192.168.0.9:64321/sony/dd.xml";
  EXPECT_EQ(sony::resolve_scpd_url(base, "imaging.xml").value(), "http://192.168.0.9:64321/sony/imaging.xml");
  EXPECT_EQ(sony::resolve_scpd_url(base, "/imaging.xml").value(), "http://192.168.0.9:64321/imaging.xml");
  EXPECT_EQ(sony::resolve_scpd_url(base, "http://10.0.0.1/x.xml").value(), "http://10.0.0.1/x.xml");
  EXPECT_EQ(sony::resolve_scpd_url(base, "../up.xml").value(), "http://192.168.0.9:64321/up.xml");
  auto bad = sony::resolve_scpd_url("pas une url", "imaging.xml");
  ASSERT_FALSE(bad);
  // rfind with position 0 finds the prefix only at the very start. The rest of the message is left
  // open, here and in the other prefix checks below.
  EXPECT_EQ(bad.error().rfind("description URL: ", 0), 0u) << bad.error();
}

TEST(CanonDescription, HeadersElementsAndRecord) {
  // Mixes header names in odd case, extra spaces around a value and a line without a colon. The
  // reader must ignore case, trim, and step over the stray line without losing the headers after
  // it.
  const std::string answer = "HTTP/1.1 200 OK\r\nlOcAtIoN:  http://10.0.0.5:49152/upnp/CameraDevDesc.xml \r\n"
                             "St: " + kCanonST1 + "\r\nno colon line\r\nusn: uuid:X::" + kCanonST2 + "\r\n\r\n";
  EXPECT_EQ(ccapi::entete(answer, "LOCATION"), "http://10.0.0.5:49152/upnp/CameraDevDesc.xml");
  EXPECT_EQ(ccapi::entete(answer, "st"), kCanonST1);
  EXPECT_EQ(ccapi::entete(answer, "SERVER"), std::nullopt);
  // When a header is repeated the first value counts. The Sony reader goes the other way for ST
  // and NT, where the later one wins.
  EXPECT_EQ(ccapi::entete("A: 1\nA: 2\n", "a"), "1");
  EXPECT_EQ(ccapi::description_url_of(answer), "http://10.0.0.5:49152/upnp/CameraDevDesc.xml");
  struct Url {
    std::string answer;
    std::optional<std::string> url;
  };
  for (const auto& c : std::vector<Url>{
           {"HTTP/1.1 200 OK\r\nLOCATION: HTTP://10.0.0.5/d.xml\r\nST: " + kCanonST1 + "\r\n", std::nullopt},
           {"HTTP/1.1 200 OK\r\nLOCATION: https://10.0.0.5/d.xml\r\nST: " + kCanonST1 + "\r\n", std::nullopt},
           {"HTTP/1.1 200 OK\r\nLOCATION: http://10.0.0.5/d.xml\r\nST: x\r\nSERVER: " + kCanonST1 + "\r\n",
            std::nullopt},
           {"HTTP/1.1 200 OK\r\nLOCATION: http://10.0.0.5/d.xml\r\nUSN: URN:X-ICPO-CAMERACONTROLAPISERVICE\r\n",
            "http://10.0.0.5/d.xml"},
           {"HTTP/1.1 200 OK\r\nST: " + kCanonST1 + "\r\n", std::nullopt}})
    EXPECT_EQ(ccapi::description_url_of(c.answer), c.url) << c.answer;

  struct Element {
    std::string xml, name;
    std::optional<std::string> text;
  };
  // Unlike tag_text, this reader skips a self-closed element and goes on to the next, so
  // <serialNumber/> followed by 123 gives 123. A blank element does decide, and gives nothing
  // rather than "". Namespace prefixes are accepted, but the case of the name must match.
  for (const auto& c : std::vector<Element>{
           {"<a><serialNumber/><serialNumber> 123 </serialNumber></a>", "serialNumber", "123"},
           {"<a><serialNumber>   </serialNumber><serialNumber>9</serialNumber></a>", "serialNumber", std::nullopt},
           {"<ns:X_accessURL xmlns:ns=\"urn:x\" a=\"1\">http://1.2.3.4/</ns:X_accessURL>", "X_accessURL",
            "http://1.2.3.4/"},
           {"<x_accessurl>http://1.2.3.4/</x_accessurl>", "X_accessURL", std::nullopt},
           {"<modelName>EOS &amp; R5</modelName>", "modelName", "EOS &amp; R5"},
           {"<modelName>no end", "modelName", std::nullopt},
           {"<modelName", "modelName", std::nullopt},
       })
    EXPECT_EQ(ccapi::balise(c.xml, c.name), c.text) << c.xml;

  // An empty ip_port means that the description must give no camera at all.
  struct Fiche {
    std::string access;
    std::optional<std::pair<std::string, int>> ip_port;
    std::string access_url;
  };
  for (const auto& c : std::vector<Fiche>{
           {"http://192.168.1.2:8080/ccapi/", std::pair<std::string, int>{"192.168.1.2", 8080},
            "http://192.168.1.2:8080/ccapi"},
           {"http://192.168.1.2/ccapi//", std::pair<std::string, int>{"192.168.1.2", 80}, "http://192.168.1.2/ccapi"},
           {"https://192.168.1.2/ccapi", std::pair<std::string, int>{"192.168.1.2", 443}, "https://192.168.1.2/ccapi"},
           {"ws://192.168.1.2/", std::pair<std::string, int>{"192.168.1.2", 80}, "ws://192.168.1.2"},
           {"ftp://192.168.1.2/", std::pair<std::string, int>{"192.168.1.2", 21}, "ftp://192.168.1.2"},
           {"http://192.168.1.2:80/c", std::pair<std::string, int>{"192.168.1.2", 80}, "http://192.168.1.2:80/c"},
           {"foo://192.168.1.2/", std::nullopt, ""},
           {"foo://192.168.1.2:99/", std::pair<std::string, int>{"192.168.1.2", 99}, "foo://192.168.1.2:99"},
           {"http://camera.local:8080/ccapi", std::nullopt, ""},
           {"http://[fe80::1]:8080/ccapi", std::nullopt, ""},
           {"/ccapi", std::nullopt, ""},
       }) {
    // Only the access URL and the UDN are given, so the other device fields must come out as null
    // in the JSON. An element that is missing does not reject the camera as long as the access URL
    // is usable.
    std::string xml = "<root><X_accessURL>" + c.access + "</X_accessURL><UDN>uuid:u</UDN></root>";
    auto camera = ccapi::parser_fiche(xml, "eth0");
    // Stops the test on a mismatch, since the lines below read both optionals.
    ASSERT_EQ(camera.has_value(), c.ip_port.has_value()) << c.access;
    if (!camera) continue;
    EXPECT_EQ(camera->ip, c.ip_port->first);
    EXPECT_EQ(camera->port, c.ip_port->second);
    EXPECT_EQ(camera->access_url, c.access_url);
    EXPECT_EQ(ccapi::to_json(*camera).dump(),
              R"({"ip":")" + c.ip_port->first + R"(","port":)" + std::to_string(c.ip_port->second) +
                  R"(,"accessUrl":")" + c.access_url +
                  R"(","serial":null,"udn":"uuid:u","model":null,"nickname":null,"interface":"eth0"})");
  }
}

TEST(CanonDescription, VirtualInterfaceNames) {
  // Names are matched without regard to case and also in the middle, as in "Hyper-V" or "Bluetooth
  // PAN".
  for (const char* name : {"VirtualBox Host-Only", "vmnet8", "docker0", "tap-x", "TAP0", "WireGuard", "tailscale0",
                           "Bluetooth PAN", "Loopback Pseudo", "vEthernet (WSL)", "zerotier1", "openvpn", "Hyper-V"})
    EXPECT_TRUE(est_interface_virtuelle(name)) << name;
  // veth-a must pass as a real card, because the network tests below search from it; only
  // "vEthernet" counts as virtual. A bare "tap" passes while tap-x and TAP0 do not. "lo" passes by
  // name as well, so loopback has to be dropped by some other check than this one.
  for (const char* name : {"eth0", "en0", "wlan0", "veth-a", "br0", "tap", "lo"})
    EXPECT_FALSE(est_interface_virtuelle(name)) << name;
}

// ---------------------------------------------------------------------------------
// On the network

// The camera stand-in, started in namespace `netns` (empty: this one).
class SsdpCamera {
 public:
  // Writes the configuration to a file, starts the script with it and waits for its first output
  // line. Failures are added with ADD_FAILURE because the fatal ASSERT macros cannot be used in a
  // constructor.
  SsdpCamera(const fs::path& folder, json config, const std::string& netns) {
    // Numbers the configuration files, so two cameras in one test do not overwrite each other's in
    // the shared folder.
    static int counter = 0;
    fs::path file = folder / ("ssdp-camera-" + std::to_string(counter++) + ".json");
    write_bytes(file, config.dump(2));
    std::vector<std::string> args;
    if (!netns.empty()) args = {"nsenter", "--net=" + netns};
    args.push_back("/usr/bin/python3");
    args.push_back(std::string(OSTREL_SOURCE_DIR) + "/tests/tools/ssdp_camera/ssdp_camera.py");
    args.push_back(file.string());
    auto started = start_tool(args);
    // Leaves pid_ at -1 and base_ empty, so the destructor has nothing to stop.
    if (started.pid <= 0) {
      ADD_FAILURE() << "cannot start the SSDP camera";
      return;
    }
    pid_ = started.pid;
    ::close(started.out_fd);
    const std::string& line = started.first_line;
    unsigned port = 0;
    // The script reports the port it listens on after READY, so no fixed port has to be free.
    if (std::sscanf(line.c_str(), "READY %u", &port) != 1) ADD_FAILURE() << "SSDP camera did not start: " << line;
    base_ = "http://" + config.value("address", std::string("0.0.0.0")) + ":" + std::to_string(port);
  }
  // Waits for the process after SIGTERM, so that it leaves no zombie and its sockets are closed by
  // the time the destructor returns. A test can therefore drop the camera and scan again at once.
  ~SsdpCamera() {
    // This check matters for more than a failed start: kill with -1 would signal every process the
    // user may signal, and with 0 the whole process group of the test.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // The object owns a process. A copy would stop and wait for the same pid a second time.
  SsdpCamera(const SsdpCamera&) = delete;
  SsdpCamera& operator=(const SsdpCamera&) = delete;
  // Scheme, address and port without a slash at the end; the tests add paths that start with one.
  const std::string& base() const { return base_; }

 private:
  pid_t pid_ = -1;
  std::string base_;
};

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Gives each network test its own application, dispatcher and temporary folder, and calls the
// discovery commands by name with JSON, as a client of the dispatcher would. Needs the namespace
// pair, and skips the test without it.
class CameraDiscoveryNet : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* peer = std::getenv("OSTREL_PEER_NETNS");
    // Leaves SetUp before the application exists. The test body is then not run, but TearDown
    // still is, hence its check on app_.
    if (!peer) GTEST_SKIP() << "run through tests/nikon/netns_pair.sh";
    peer_ = peer;
    app_ = std::make_unique<App>(catalog::testing::app_folders_in(dir_.path()));
    dispatcher_ = std::make_unique<Dispatcher>(*app_);
    register_camera_discovery_commands(*dispatcher_);
  }
  void TearDown() override {
    // Stops the runtime while the dispatcher and the temporary folder still exist; the members are
    // destroyed only afterwards.
    if (app_) app_->runtime().shutdown();
  }

  std::unique_ptr<SsdpCamera> camera(json config, const std::string& netns = "peer") {
    if (!config.contains("address")) config["address"] = "198.18.0.2";
    config["searches"] = (dir_.path() / "searches.jsonl").string();
    config["requests"] = (dir_.path() / "requests.txt").string();
    return std::make_unique<SsdpCamera>(dir_.path(), config, netns == "peer" ? peer_ : netns);
  }
  // One JSON object per search heard, in order of arrival, with the sender's address in "from" and
  // the datagram in "text".
  std::vector<json> searches() const {
    std::vector<json> out;
    for (const auto& l : lines_of(dir_.path() / "searches.jsonl")) out.push_back(json::parse(l));
    return out;
  }
  // The paths asked over HTTP, in order. The tests use them to prove which descriptions were
  // fetched and how often.
  std::vector<std::string> requests() const { return lines_of(dir_.path() / "requests.txt"); }

  // A second pair: veth-c 198.19.0.1/24 here, veth-d 198.19.0.2/24 in B.
  void second_link() {
    // "ip link set netns" takes a process id, so it is cut out of the namespace path:
    // "/proc/1234/ns/net" gives "1234". The path must have that form.
    std::string pid = peer_.substr(std::string("/proc/").size());
    pid = pid.substr(0, pid.find('/'));
    // veth-d gets its address after the move, since an interface loses its addresses when it
    // changes namespace. The links stay for the life of the namespace, so a caller must start
    // without a veth-c.
    ASSERT_EQ(run_shell("ip link add veth-c type veth peer name veth-d && ip link set veth-d netns " + pid +
                        " && ip addr add 198.19.0.1/24 dev veth-c && ip link set veth-c up && nsenter --net=" + peer_ +
                        " sh -c 'ip addr add 198.19.0.2/24 dev veth-d && ip link set veth-d up'"),
              0);
  }

  // Holds the parsed value on success and the error text on failure; the other one stays null or
  // empty.
  struct Answer {
    bool ok = false;
    json value;
    std::string error;
  };
  // The body is JSON only when the call succeeded. On failure it is plain text and must not go
  // through the parser.
  Answer call(std::string_view name, const json& args) {
    auto a = dispatcher_->call_now(name, args.dump());
    Answer out{a.ok, json(), a.ok ? std::string() : a.body};
    if (a.ok) out.value = json::parse(a.body);
    return out;
  }
  // A failure is recorded but does not stop the test: the caller goes on with a null value. Tests
  // that index into the result check its size with ASSERT first.
  json ok(std::string_view name, const json& args) {
    auto a = call(name, args);
    EXPECT_TRUE(a.ok) << name << ": " << a.error;
    return a.value;
  }

  // The order of these members matters, since they are destroyed from last to first: the
  // dispatcher goes before the application it refers to, and the folder goes after both.
  TempDir dir_;
  std::string peer_;
  std::unique_ptr<App> app_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

// Takes the first line without a line end and headers that each bring their own CRLF, then adds
// the empty line that closes the answer.
std::string sony_answer(const std::string& head, const std::string& headers) {
  return head + "\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\n" + headers + "\r\n";
}

TEST_F(CameraDiscoveryNet, SonyScanHearsEveryAnswerForm) {
  LogCapture logs;
  const std::string st = "ST: " + kSonyST + "\r\n";
  // Both long answers are larger than what the scan reads of one datagram. This one has its USN
  // before the padding, so the part that is read is enough and the camera is listed.
  std::string big = sony_answer("HTTP/1.1 200 OK", "LOCATION: {http}/big.xml\r\n" + st +
                                                       "USN: uuid:big::" + kSonyST + "\r\nX-PAD: " +
                                                       std::string(5000, 'p') + "\r\n");
  // Here the USN follows the 5000 bytes of padding and is cut off. The answer then counts as one
  // without USN and is dropped.
  std::string cut = sony_answer("HTTP/1.1 200 OK", "LOCATION: {http}/cut.xml\r\n" + st + "X-PAD: " +
                                                       std::string(5000, 'p') + "\r\nUSN: uuid:cut\r\n");
  json answers = json::array({
      {{"to", kSonyST}, {"repeat", 2},
       {"text", sony_answer("HTTP/1.1 200 OK", "LOCATION: {http}/a.xml\r\n" + st + "USN: uuid:A::" + kSonyST +
                                                   "\r\nSERVER: UPnP/1.0 SonyImagingDevice/1.0\r\n")}},
      {{"to", kSonyST}, {"text", "HTTP/1.0 200 OK\nlocation: {http}/b.xml\nst: other\nusn: uuid:B::" + kSonyST + "\n"}},
      {{"to", kSonyST},
       {"text", sony_answer("NOTIFY * HTTP/1.1", "LOCATION: {http}/c.xml\r\nNT: upnp:rootdevice\r\nUSN: uuid:C::upnp:"
                                                 "rootdevice\r\nSERVER: Linux SonyImagingDevice/2.0\r\n")}},
      {{"to", kSonyST}, {"text", sony_answer("HTTP/1.1 200 OK", "LOCATION: {http}/d.xml\r\n" + st + "USN: uuid:D\r\n")}},
      {{"to", kSonyST},
       {"text", sony_answer("HTTP/1.1 200 OK", "LOCATION: http://[fe80::2]:64321/e.xml\r\n" + st + "USN: uuid:E\r\n")}},
      {{"to", kSonyST}, {"text", big}},
      {{"to", kSonyST}, {"text", cut}},
      // Dropped: a 404, a host name, another kind of device, no USN, no LOCATION, a repeat.
      {{"to", kSonyST},
       {"text", sony_answer("HTTP/1.1 404 Not Found", "LOCATION: {http}/x.xml\r\n" + st + "USN: uuid:X1\r\n")}},
      {{"to", kSonyST},
       {"text", sony_answer("HTTP/1.1 200 OK", "LOCATION: http://camera.local/x.xml\r\n" + st + "USN: uuid:X2\r\n")}},
      {{"to", "*"},
       {"text", sony_answer("HTTP/1.1 200 OK", "LOCATION: {http}/x.xml\r\nST: upnp:rootdevice\r\nUSN: uuid:X3\r\n")}},
      {{"to", kSonyST}, {"text", sony_answer("HTTP/1.1 200 OK", "LOCATION: {http}/x.xml\r\n" + st)}},
      {{"to", kSonyST}, {"text", sony_answer("HTTP/1.1 200 OK", st + "USN: uuid:X5\r\n")}},
      {{"to", kSonyST},
       {"text", sony_answer("HTTP/1.1 200 OK", "LOCATION: {http}/again.xml\r\n" + st + "USN: uuid:A\r\n")}},
  });
  auto cam = camera({{"answers", answers}});
  // A window of 0 is no error: it is raised to the 500 ms minimum, as the log line checked below
  // shows.
  auto found = ok("sony_scan", {{"windowMs", 0}});
  const std::string b = cam->base();
  // Compared as text, so the order of the cameras and of the keys counts too. uuid:A keeps the
  // LOCATION it gave first; the later again.xml does not replace it. uuid:E is listed by the
  // address in its LOCATION, although the datagram came from 198.18.0.2.
  json expected = json::array({
      {{"udn", "uuid:A"}, {"ip", "198.18.0.2"}, {"location", b + "/a.xml"}, {"server", "UPnP/1.0 SonyImagingDevice/1.0"}},
      {{"udn", "uuid:B"}, {"ip", "198.18.0.2"}, {"location", b + "/b.xml"}, {"server", ""}},
      {{"udn", "uuid:C"}, {"ip", "198.18.0.2"}, {"location", b + "/c.xml"}, {"server", "Linux SonyImagingDevice/2.0"}},
      {{"udn", "uuid:D"}, {"ip", "198.18.0.2"}, {"location", b + "/d.xml"}, {"server", ""}},
      {{"udn", "uuid:E"}, {"ip", "fe80::2"}, {"location", "http://[fe80::2]:64321/e.xml"}, {"server", ""}},
      {{"udn", "uuid:big"}, {"ip", "198.18.0.2"}, {"location", b + "/big.xml"}, {"server", ""}},
  });
  EXPECT_EQ(found.dump(), expected.dump());

  auto heard = searches();
  // One interface means one datagram: the scan does not repeat its search.
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0]["from"], "198.18.0.1");
  // MX is 1 because the 500 ms window is less than a second.
  EXPECT_EQ(heard[0]["text"], sony::search_datagram(1));
  EXPECT_TRUE(logs.contains("[sony discovery] M-SEARCH envoyé sur 1 interface(s), fenêtre 500 ms"));
  EXPECT_TRUE(logs.contains("[sony discovery] boîtier uuid:A (" + b + "/a.xml) via 198.18.0.2:1900"));
  // The space after the name ends the match at "uuid:A". Three answers carried that udn, yet the
  // camera is logged once.
  EXPECT_EQ(logs.count("[sony discovery] boîtier uuid:A "), 1u);

  // The window is required; a scan that hears nothing is no error.
  auto missing = call("sony_scan", json::object());
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.error.find("invalid args `windowMs` for command `sony_scan`"), std::string::npos);
  cam.reset();
  EXPECT_EQ(ok("sony_scan", {{"windowMs", 500}}), json::array());
}

TEST_F(CameraDiscoveryNet, SonyCameraOnTwoInterfacesIsListedOnce) {
  second_link();
  // The same answer goes out for each search heard, so it reaches the scan through both links with
  // the same udn.
  json answer = {{"to", kSonyST},
                 {"text", sony_answer("HTTP/1.1 200 OK", "LOCATION: {http}/a.xml\r\nST: " + kSonyST +
                                                             "\r\nUSN: uuid:A::" + kSonyST + "\r\n")}};
  auto cam = camera({{"answers", json::array({answer})}, {"join", json::array({"198.18.0.2", "198.19.0.2"})}});
  auto found = ok("sony_scan", {{"windowMs", 2500}});
  ASSERT_EQ(found.size(), 1u) << found.dump();
  EXPECT_EQ(found[0]["udn"], "uuid:A");
  std::vector<std::string> from;
  for (const auto& s : searches()) {
    from.push_back(s["from"]);
    // The 2500 ms window gives MX 2, and both interfaces must send the same text.
    EXPECT_EQ(s["text"], sony::search_datagram(2));
  }
  // Which interface is heard first is not fixed, so the addresses are sorted before they are
  // compared.
  std::sort(from.begin(), from.end());
  EXPECT_EQ(from, (std::vector<std::string>{"198.18.0.1", "198.19.0.1"}));
  // Loopback is not in the list, and the addresses come in the order of the interfaces.
  EXPECT_EQ(sony::local_ipv4_interfaces(), (std::vector<std::string>{"198.18.0.1", "198.19.0.1"}));
}

TEST_F(CameraDiscoveryNet, NoUsableInterface) {
  LogCapture logs;
  // Removing one end of a veth pair removes the other as well, which leaves this namespace without
  // a usable card. The link is not put back, so the test needs a pair of its own.
  ASSERT_EQ(run_shell("ip link del veth-a"), 0);
  // For Sony, having no interface to search from is an error of the call. The Canon search below
  // returns an empty list and a log line instead.
  auto sony = call("sony_scan", {{"windowMs", 500}});
  EXPECT_FALSE(sony.ok);
  EXPECT_EQ(sony.error, "aucune interface IPv4 pour la découverte SSDP");
  // Canon: loopback, link-local and virtual adapters are not searched.
  ASSERT_EQ(run_shell("ip link add docker0 type veth peer name dock-peer && ip addr add 10.99.0.1/24 dev docker0 && "
                      "ip link add eth7 type veth peer name eth7-peer && ip addr add 169.254.7.7/16 dev eth7"),
            0);
  // docker0 is dropped for its name and eth7 for its 169.254 address.
  EXPECT_TRUE(ccapi::interfaces_reelles().empty());
  EXPECT_EQ(ok("ccapi_discover", json::object()), json::array());
  EXPECT_EQ(logs.count("[CCAPI] recherche SSDP : aucune carte réseau utilisable"), 1u);
  // The Sony list applies neither of those filters and accepts links that were never brought up,
  // so both addresses appear.
  EXPECT_EQ(sony::local_ipv4_interfaces(), (std::vector<std::string>{"10.99.0.1", "169.254.7.7"}));
}

TEST_F(CameraDiscoveryNet, CanonSearchFromAnAddressThatCannotBeBoundFails) {
  // This address belongs to no interface here, so the socket cannot be bound to it. That must come
  // back as an error with a text, not as an empty list, which means that nobody answered.
  auto search = ccapi::chercher_sur("198.51.100.9", std::chrono::milliseconds(500));
  ASSERT_FALSE(search);
  EXPECT_FALSE(search.error().empty());
  auto here = ccapi::chercher_sur("198.18.0.1", std::chrono::milliseconds(500));
  ASSERT_TRUE(here) << here.error();
  EXPECT_TRUE(here->empty());  // nobody answers
}

// Every answer built here carries the same USN whatever its LOCATION. The tests still expect each
// different LOCATION to be fetched, so the USN must not be used to merge Canon answers.
std::string canon_answer(const std::string& st, const std::string& location) {
  return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nLOCATION: " + location + "\r\nST: " + st +
         "\r\nUSN: uuid:00000000-0000-0000-0001-000000000001::" + st + "\r\n\r\n";
}

// The access URL and the nickname sit in prefixed elements with their namespace declared in place,
// so the reader has to cope with prefixes and attributes. The serial and the UDN are the same for
// every URL, which leaves the access URL to tell two cameras apart.
std::string canon_description(const std::string& access, const std::string& extra = "") {
  return "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">\n<device>\n"
         "<friendlyName>EOS</friendlyName>\n<modelName>EOS R5</modelName>\n<serialNumber>012345678901</serialNumber>\n"
         "<UDN>uuid:00000000-0000-0000-0001-000000000001</UDN>\n" + extra +
         "<serviceList><service><ns:X_accessURL xmlns:ns=\"urn:schemas-canon-com:schema-upnp\">" + access +
         "</ns:X_accessURL></service></serviceList>\n<ns:X_deviceNickname xmlns:ns=\"x\">Bloc 2</ns:X_deviceNickname>\n"
         "</device>\n</root>\n";
}

TEST_F(CameraDiscoveryNet, CanonDiscoveryHearsEveryAnswerForm) {
  LogCapture logs;
  const std::string second_body =
      "<root><modelName>EOS R6</modelName><serialNumber/><X_deviceNickname>   </X_deviceNickname>"
      "<serialNumber>  ABC  </serialNumber><X_accessURL>http://198.18.0.2//ccapi//</X_accessURL></root>";
  // Pages that the answers below point to. Only the first two give a new camera; the others end as
  // a repeat, a 404 or a host name.
  json pages = {
      {"/one.xml", {{"body", canon_description("http://198.18.0.2:8080/ccapi/")}}},
      {"/two.xml", {{"body", second_body}}},
      {"/same-access.xml", {{"body", canon_description("http://198.18.0.2:8080/ccapi")}}},  // same after trimming
      {"/missing.xml", {{"status", 404}, {"body", "<html>Not Found</html>"}}},
      {"/named.xml", {{"body", canon_description("http://camera.local:8080/ccapi")}}},
  };
  json answers = json::array({
      // Both targets with the same LOCATION: fetched once.
      {{"to", kCanonST1}, {"text", canon_answer(kCanonST1, "{http}/one.xml")}},
      {{"to", kCanonST2}, {"text", canon_answer(kCanonST2, "{http}/one.xml")}},
      // Header names in any case, the marker in USN only.
      {{"to", kCanonST1},
       {"text", "HTTP/1.1 200 OK\r\nlocation: {http}/two.xml\r\nsT: upnp:rootdevice\r\nUsn: uuid:2::urn:schemas-canon-"
                "com:service:icpo-cameracontrolapiservice:1\r\n\r\n"}},
      {{"to", kCanonST1}, {"text", canon_answer(kCanonST1, "{http}/same-access.xml")}},
      {{"to", kCanonST1}, {"text", canon_answer(kCanonST1, "{http}/missing.xml")}},
      {{"to", kCanonST1}, {"text", canon_answer(kCanonST1, "{http}/named.xml")}},
      {{"to", kCanonST1}, {"text", canon_answer(kCanonST1, "http://198.18.0.2:1/closed.xml")}},
      // Ignored: upper-case scheme, https, the marker outside ST and USN.
      {{"to", kCanonST1}, {"text", canon_answer(kCanonST1, "HTTP://198.18.0.2/x.xml")}},
      {{"to", kCanonST1}, {"text", canon_answer(kCanonST1, "https://198.18.0.2/x.xml")}},
      {{"to", kCanonST1},
       {"text", "HTTP/1.1 200 OK\r\nLOCATION: {http}/x.xml\r\nST: upnp:rootdevice\r\nSERVER: " + kCanonST1 +
                    "\r\nUSN: uuid:9\r\n\r\n"}},
  });
  auto cam = camera({{"answers", answers}, {"pages", pages}});
  const std::string b = cam->base();
  // 100 ms is raised to the 500 ms minimum.
  auto found = ok("ccapi_discover", {{"timeoutMs", 100}});
  // EOS R6 gives no UDN and no port, so udn is null and the port is 80 from the http scheme. The
  // interface is the card whose search was answered.
  json expected = json::array({
      {{"ip", "198.18.0.2"}, {"port", 8080}, {"accessUrl", "http://198.18.0.2:8080/ccapi"},
       {"serial", "012345678901"}, {"udn", "uuid:00000000-0000-0000-0001-000000000001"}, {"model", "EOS R5"},
       {"nickname", "Bloc 2"}, {"interface", "veth-a"}},
      {{"ip", "198.18.0.2"}, {"port", 80}, {"accessUrl", "http://198.18.0.2//ccapi"}, {"serial", "ABC"},
       {"udn", nullptr}, {"model", "EOS R6"}, {"nickname", nullptr}, {"interface", "veth-a"}},
  });
  EXPECT_EQ(found.dump(), expected.dump());
  EXPECT_EQ(requests(), (std::vector<std::string>{"/one.xml", "/two.xml", "/same-access.xml", "/missing.xml",
                                                  "/named.xml"}));

  auto heard = searches();
  // One search for each of the two targets, sent in this order from the single interface.
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0]["text"], ccapi::search_datagram(kCanonST1));
  EXPECT_EQ(heard[1]["text"], ccapi::search_datagram(kCanonST2));
  EXPECT_EQ(heard[0]["text"], "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n"
                              "ST: " + kCanonST1 + "\r\n\r\n");
  EXPECT_EQ(heard[0]["from"], "198.18.0.1");

  // The count covers the accepted answers before any merging: two for one.xml, then two,
  // same-access, missing, named and closed, which makes 7. The last three answers are refused and
  // not counted. From the 7 come 6 different descriptions and 2 cameras.
  EXPECT_TRUE(logs.contains("[CCAPI] recherche SSDP via veth-a (198.18.0.1) : 7 réponse(s) Canon"));
  EXPECT_TRUE(logs.contains("[CCAPI] boîtier trouvé : EOS R5 à 198.18.0.2:8080 (série 012345678901, via veth-a)"));
  EXPECT_TRUE(logs.contains("[CCAPI] boîtier trouvé : EOS R6 à 198.18.0.2:80 (série ABC, via veth-a)"));
  // A 404 page is read like any other body and fails for lack of an access URL, the same message
  // as for a host name. "injoignable" is kept for a fetch that got no answer, such as the closed
  // port.
  EXPECT_TRUE(logs.contains("[CCAPI] fiche UPnP " + b + "/missing.xml sans adresse CCAPI"));
  EXPECT_TRUE(logs.contains("[CCAPI] fiche UPnP " + b + "/named.xml sans adresse CCAPI"));
  EXPECT_TRUE(logs.contains("[CCAPI] fiche UPnP http://198.18.0.2:1/closed.xml injoignable : "));
  EXPECT_TRUE(logs.contains(" boîtier(s)"));
  EXPECT_TRUE(logs.contains("[CCAPI] recherche SSDP terminée en "));
  // same-access.xml gives an access URL already found, so it adds neither a camera nor a log line.
  EXPECT_EQ(logs.count("[CCAPI] boîtier trouvé"), 2u);
}

TEST_F(CameraDiscoveryNet, CanonSlowAndEndlessDescriptionsAreLeftOut) {
  LogCapture logs;
  // The 6 second delay is longer than one fetch may take. The endless page does begin to answer
  // but never finishes its body.
  json pages = {
      {"/slow.xml", {{"delay", 6}, {"body", canon_description("http://198.18.0.2:8080/slow")}}},
      {"/endless.xml", {{"endless", true}, {"body", "<root>"}}},
      {"/good.xml", {{"body", canon_description("http://198.18.0.2:8080/ccapi")}}},
  };
  json answers = json::array({
      {{"to", kCanonST1}, {"text", canon_answer(kCanonST1, "{http}/slow.xml")}},
      {{"to", kCanonST1}, {"text", canon_answer(kCanonST1, "{http}/endless.xml")}},
      {{"to", kCanonST1}, {"text", canon_answer(kCanonST1, "{http}/good.xml")}},
  });
  auto cam = camera({{"answers", answers}, {"pages", pages}});
  const std::string b = cam->base();
  // The timeout sets the listening time only; the fetches have a limit of their own. One
  // description that fails must not hide the good one announced after it.
  auto found = ok("ccapi_discover", {{"timeoutMs", 500}});
  ASSERT_EQ(found.size(), 1u) << found.dump();
  EXPECT_EQ(found[0]["accessUrl"], "http://198.18.0.2:8080/ccapi");
  // The two messages tell the stages apart: no answer in time is "injoignable", a body that cannot
  // be read to its end is "illisible".
  EXPECT_TRUE(logs.contains("[CCAPI] fiche UPnP " + b + "/slow.xml injoignable : ")) << b;
  EXPECT_TRUE(logs.contains("[CCAPI] fiche UPnP " + b + "/endless.xml illisible : "));
}

TEST_F(CameraDiscoveryNet, CanonFirstInterfaceInSystemOrderWins) {
  second_link();
  // docker0 has an ordinary address, so its name is what keeps it out of the list below.
  ASSERT_EQ(run_shell("ip link add docker0 type veth peer name dock-peer && ip addr add 10.99.0.1/24 dev docker0"), 0);
  // Pairs of interface name and address in system order, which decides the interface that a camera
  // heard twice is reported on.
  EXPECT_EQ(ccapi::interfaces_reelles(),
            (std::vector<std::pair<std::string, std::string>>{{"veth-a", "198.18.0.1"}, {"veth-c", "198.19.0.1"}}));
  json pages = {{"/one.xml", {{"body", canon_description("http://198.18.0.2:8080/ccapi/")}}}};
  json answers = json::array({{{"to", kCanonST1}, {"text", canon_answer(kCanonST1, "{http}/one.xml")}}});
  auto cam = camera({{"answers", answers}, {"pages", pages}, {"join", json::array({"198.18.0.2", "198.19.0.2"})}});
  auto found = ok("ccapi_discover", json::object());
  ASSERT_EQ(found.size(), 1u) << found.dump();
  EXPECT_EQ(found[0]["interface"], "veth-a");
  EXPECT_EQ(requests(), std::vector<std::string>{"/one.xml"});
  std::vector<std::string> from;
  for (const auto& s : searches()) from.push_back(s["from"]);
  std::sort(from.begin(), from.end());
  // Two interfaces with two targets each make four searches; sorted, because the order of arrival
  // is not fixed.
  EXPECT_EQ(from, (std::vector<std::string>{"198.18.0.1", "198.18.0.1", "198.19.0.1", "198.19.0.1"}));
}

// ---- Sony descriptions over HTTP

const char* kDeviceDescription =
    "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
    "<friendlyName>ILCE-7M4</friendlyName><UDN>uuid:0000-sony</UDN>"
    "<serviceList><service><serviceType>urn:schemas-sony-com:service:DigitalImaging:1</serviceType>"
    "<SCPDURL>%s</SCPDURL></service></serviceList></device></root>";

// Puts the SCPD URL into the template above. The text must fit in 1023 characters, as snprintf
// cuts off the rest; the short URLs used here stay far below that.
std::string device_description(const std::string& scpd) {
  char buf[1024];
  std::snprintf(buf, sizeof buf, kDeviceDescription, scpd.c_str());
  return buf;
}

// Server version 3.00, no pairing and no SSH tag: the combination that gives direct access.
const std::string kImaging =
    "<?xml version=\"1.0\"?><root><X_ServerVersion>3.00</X_ServerVersion><X_ModelName>ILCE-7M4</X_ModelName>"
    "<X_FirmwareVersion>2.01</X_FirmwareVersion><X_PTP_PairingNecessity>Unnecessary</X_PTP_PairingNecessity>"
    "<X_PTP_ContentsTransferSupport>Enable</X_PTP_ContentsTransferSupport></root>";

// Adds a set of Sony descriptions served over HTTP. A test calls start() first, as describe_error
// and the paths need the running camera.
class SonyDescribeNet : public CameraDiscoveryNet {
 protected:
  void start() {
    // Each folder is one situation. A relative "imaging.xml" is looked up beside its dd.xml, so
    // /old/dd.xml leads to /old/imaging.xml, while the /root and /absolute pages lead to the good
    // one in /sony.
    json pages = {
        {"/sony/dd.xml", {{"body", device_description("imaging.xml")}}},
        {"/sony/imaging.xml", {{"body", kImaging}}},
        {"/root/dd.xml", {{"body", device_description("/sony/imaging.xml")}}},
        {"/absolute/dd.xml", {{"body", device_description("{http}/sony/imaging.xml")}}},
        {"/no-scpd/dd.xml", {{"body", "<root><friendlyName>x</friendlyName><UDN>u</UDN></root>"}}},
        {"/malformed/dd.xml", {{"body", "<root><friendlyName>x</friendly"}}},
        {"/bad-version/dd.xml", {{"body", device_description("imaging.xml")}}},
        {"/bad-version/imaging.xml",
         {{"body", "<root><X_ServerVersion>trois</X_ServerVersion><X_ModelName>m</X_ModelName></root>"}}},
        {"/old/dd.xml", {{"body", device_description("imaging.xml")}}},
        {"/old/imaging.xml",
         {{"body", "<root><X_ServerVersion>2.10</X_ServerVersion><X_ModelName>ILCE-7M3</X_ModelName></root>"}}},
        {"/gone-imaging/dd.xml", {{"body", device_description("nowhere.xml")}}},
        {"/slow/dd.xml", {{"delay", 7}, {"body", device_description("imaging.xml")}}},
        {"/endless/dd.xml", {{"endless", true}, {"body", device_description("imaging.xml")}}},
        {"/slow-imaging/dd.xml", {{"body", device_description("imaging.xml")}}},
        {"/slow-imaging/imaging.xml", {{"delay", 7}, {"body", kImaging}}},
    };
    cam_ = camera({{"pages", pages}});
  }
  // Expects the call to fail and returns its error text. If it succeeds, the returned value is
  // printed with the failure and the text is empty.
  std::string describe_error(const std::string& path) {
    auto a = call("sony_describe", {{"location", cam_->base() + path}});
    EXPECT_FALSE(a.ok) << a.value.dump();
    return a.error;
  }
  // Null until start() is called; the process then runs until the fixture is destroyed.
  std::unique_ptr<SsdpCamera> cam_;
};

TEST_F(SonyDescribeNet, GoodDescriptionsByEveryScpdForm) {
  LogCapture logs;
  start();
  const std::string expected =
      R"({"friendlyName":"ILCE-7M4","udn":"uuid:0000-sony","modelName":"ILCE-7M4","firmwareVersion":"2.01",)"
      R"("serverVersion":"3.00","ptpVersions":null,"supportsPtpIp":true,"sshRequired":false,)"
      R"("pairingNecessity":"Unnecessary","remoteControlSupport":false,"contentsTransferSupport":true,)"
      R"("generation":"PtpV3","access":"direct","blocker":null})";
  // The three pages name the same imaging description as a relative name, a path and a full URL,
  // so their results must be identical.
  for (const char* path : {"/sony/dd.xml", "/root/dd.xml", "/absolute/dd.xml"})
    EXPECT_EQ(ok("sony_describe", {{"location", cam_->base() + path}}).dump(), expected) << path;
  // Both documents are fetched anew on each call; nothing is kept from one call to the next.
  EXPECT_EQ(requests(), (std::vector<std::string>{"/sony/dd.xml", "/sony/imaging.xml", "/root/dd.xml",
                                                  "/sony/imaging.xml", "/absolute/dd.xml", "/sony/imaging.xml"}));
  EXPECT_EQ(logs.count("[sony description] ILCE-7M4 (uuid:0000-sony) serveur 3.00 ptp absent ssh=false "
                       "appairage=Unnecessary"),
            3u);
  // A camera too old for PTP-IP is still described: the call succeeds, and the reason is in
  // blocker with access null.
  auto old = ok("sony_describe", {{"location", cam_->base() + "/old/dd.xml"}});
  EXPECT_EQ(old["access"], nullptr);
  EXPECT_EQ(old["blocker"], "le boîtier annonce X_ServerVersion 2.10 : PTP-IP exige 3.00 ou plus");
  EXPECT_EQ(old["generation"], "PtpV2");
  // A LOCATION naming the camera by a host name: both descriptions read, no address.
  auto here = camera({{"address", "127.0.0.1"}, {"join", json::array()}, {"pages",
                      {{"/sony/dd.xml", {{"body", device_description("imaging.xml")}}},
                       {"/sony/imaging.xml", {{"body", kImaging}}}}}}, std::string());
  std::string named = here->base();
  named.replace(named.find("127.0.0.1"), 9, "localhost");
  auto by_name = ok("sony_describe", {{"location", named + "/sony/dd.xml"}});
  // The imaging description is the same one that gave direct access above, so the host name alone
  // makes access null. The name works for fetching but is not resolved into an address.
  EXPECT_EQ(by_name["access"], nullptr);
  EXPECT_EQ(by_name["blocker"], "adresse du boîtier illisible dans LOCATION");
  EXPECT_EQ(by_name["modelName"], "ILCE-7M4");
}

TEST_F(SonyDescribeNet, UnreadableDescriptionsFailTheCall) {
  start();
  EXPECT_EQ(describe_error("/no-scpd/dd.xml"), "balise <SCPDURL> absente");
  EXPECT_EQ(describe_error("/malformed/dd.xml"), "balise <friendlyName> absente");
  EXPECT_EQ(describe_error("/bad-version/dd.xml"), R"(valeur de <X_ServerVersion> illisible: "trois")");
  auto missing = describe_error("/missing/dd.xml");
  EXPECT_EQ(missing.rfind("description HTTP: ", 0), 0u) << missing;
  EXPECT_NE(missing.find("404"), std::string::npos) << missing;
  // The device description is good here and the 404 comes from the imaging one, which carries the
  // same prefix.
  auto gone = describe_error("/gone-imaging/dd.xml");
  EXPECT_EQ(gone.rfind("description HTTP: ", 0), 0u) << gone;
  EXPECT_NE(gone.find("404"), std::string::npos) << gone;
  // An unusable location fails at the first fetch, so it has the HTTP prefix and not the
  // "description URL: " prefix of the SCPD join.
  auto bad_url = call("sony_describe", {{"location", "pas une url"}});
  EXPECT_EQ(bad_url.error.rfind("description HTTP: ", 0), 0u) << bad_url.error;
  // Schemes other than those of the web are refused with the same prefix.
  auto file = call("sony_describe", {{"location", "file:///etc/passwd"}});
  EXPECT_EQ(file.error.rfind("description HTTP: ", 0), 0u) << file.error;
  auto no_arg = call("sony_describe", json::object());
  EXPECT_NE(no_arg.error.find("invalid args `location` for command `sony_describe`"), std::string::npos);
}

TEST_F(SonyDescribeNet, SlowDeviceDescriptionTimesOut) {
  start();
  auto e = describe_error("/slow/dd.xml");
  EXPECT_EQ(e.rfind("description HTTP: ", 0), 0u) << e;
  // The first letter is left out so that both "Timed out" and "timed out" match.
  EXPECT_NE(e.find("imed out"), std::string::npos) << e;
}

TEST_F(SonyDescribeNet, SlowImagingDescriptionTimesOut) {
  start();
  // The device description arrives at once and the imaging one hangs. No partial result is
  // returned: the whole call fails.
  auto e = describe_error("/slow-imaging/dd.xml");
  EXPECT_EQ(e.rfind("description HTTP: ", 0), 0u) << e;
  EXPECT_NE(e.find("imed out"), std::string::npos) << e;
}

TEST_F(SonyDescribeNet, EndlessBodyTimesOut) {
  start();
  // The headers and part of the body do arrive, so this shows that the time limit covers reading
  // the body and not only the wait for an answer.
  auto e = describe_error("/endless/dd.xml");
  EXPECT_EQ(e.rfind("description HTTP: ", 0), 0u) << e;
  EXPECT_NE(e.find("imed out"), std::string::npos) << e;
}

}  // namespace
}  // namespace ostrel::capture
