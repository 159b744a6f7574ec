/*
 * Gives the GUID and host name shown to cameras, from the file at the given path or freshly made
 * when it is not there. load_or_inherit holds one process-wide lock from the existence test to the
 * write and calls generate only on the creation path. A file found but unreadable, too short or
 * with a host name that is not UTF-8 is an error and is left as it is, so the GUID is not silently
 * exchanged for another.
 */
#include "nikon/client_id.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/random.h"
#include "core/text.h"
#include "nikon/state_files.h"

namespace ostrel::nikon {

namespace fs = std::filesystem;

namespace {

std::mutex& creation_lock() {
  static std::mutex m;
  return m;
}

}  // namespace

Result<ClientIdentity> ClientIdentity::generate() {
  ClientIdentity id;
  fill_random(id.guid.data(), id.guid.size());
  // The version nibble becomes 4 and the low one stays random: 0xA7 gives 0x47.
  id.guid[6] = static_cast<std::uint8_t>((id.guid[6] & 0x0F) | 0x40);
  // The top two bits become 10, the UUID variant: 0xFF gives 0xBF, 0x00 gives 0x80.
  id.guid[8] = static_cast<std::uint8_t>((id.guid[8] & 0x3F) | 0x80);
  char buf[256] = {};
  // A truncated name may come back without a terminator; the last byte, kept out of the call,
  // stays zero and ends it.
  if (::gethostname(buf, sizeof buf - 1) != 0)
    return fail(os_error_text(std::error_code(errno, std::generic_category())));
  std::string name(buf, ::strnlen(buf, sizeof buf));
  if (!is_valid_utf8(name)) return fail("hostname is not UTF-8");
  id.hostname = std::move(name);
  return id;
}

std::string_view origin_debug(IdentityOrigin o) {
  switch (o) {
    case IdentityOrigin::ExistingLocalFile: return "ExistingLocalFile";
    case IdentityOrigin::InheritedFromWtuRegistry: return "InheritedFromWtu(WindowsRegistryZeruDovivi)";
    case IdentityOrigin::InheritedFromWtuMacOs: return "InheritedFromWtu(MacOSPreferencesZeruDovivi)";
    case IdentityOrigin::FreshlyGenerated: return "FreshlyGenerated";
  }
  return "";
}

std::string_view origin_key(IdentityOrigin o) {
  switch (o) {
    case IdentityOrigin::ExistingLocalFile: return "existingLocal";
    case IdentityOrigin::InheritedFromWtuRegistry: return "inheritedWtuRegistry";
    case IdentityOrigin::InheritedFromWtuMacOs: return "inheritedWtuMacOs";
    case IdentityOrigin::FreshlyGenerated: return "freshlyGenerated";
  }
  return "";
}

Result<std::pair<ClientIdentity, IdentityOrigin>> load_or_inherit(const fs::path& path) {
  // The existence test and the creation form one step, so that two first
  // calls cannot each write a GUID of their own.
  std::lock_guard lk(creation_lock());
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (!ec && fs::exists(st)) {
    auto bytes = read_whole_file(path);
    if (!bytes) return fail(bytes.error());
    if (!*bytes) return fail(os_error_text(std::make_error_code(std::errc::no_such_file_or_directory)));
    const std::string& b = **bytes;
    // Exactly 16 bytes pass, with an empty host name.
    if (b.size() < 16) return fail("client identity file is shorter than the 16-byte GUID");
    ClientIdentity id;
    std::memcpy(id.guid.data(), b.data(), 16);
    std::string host = b.substr(16);
    if (!is_valid_utf8(host)) return fail("hostname segment is not UTF-8");
    id.hostname = std::move(host);
    return std::pair{std::move(id), IdentityOrigin::ExistingLocalFile};
  }
  auto id = ClientIdentity::generate();
  if (!id) return fail(id.error());
  // No separator is needed: the reader cuts at byte 16.
  std::string bytes(reinterpret_cast<const char*>(id->guid.data()), id->guid.size());
  bytes += id->hostname;
  if (auto w = write_via_tempfile(path, bytes); !w) return fail(w.error());
  return std::pair{std::move(*id), IdentityOrigin::FreshlyGenerated};
}

}  // namespace ostrel::nikon
