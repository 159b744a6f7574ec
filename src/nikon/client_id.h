#pragma once
// The identity this workstation presents to cameras (initiator GUID and
// friendly name of the PTP/IP Init exchange), kept in "client-id.bin" of
// the folder "nikon" in the application-data folder: 16 GUID bytes, then
// the host name in UTF-8.
#include <filesystem>
#include <string>
#include <utility>

#include "core/result.h"
#include "nikon/ptpip.h"

namespace ostrel::nikon {

struct ClientIdentity {
  Guid guid{};
  std::string hostname;
  // A version-4 UUID and the machine's host name ("hostname is not UTF-8").
  static Result<ClientIdentity> generate();
};

enum class IdentityOrigin { ExistingLocalFile, InheritedFromWtuRegistry, InheritedFromWtuMacOs, FreshlyGenerated };
// "ExistingLocalFile", "InheritedFromWtu(WindowsRegistryZeruDovivi)", …
std::string_view origin_debug(IdentityOrigin o);
// "existingLocal", "inheritedWtuRegistry", "inheritedWtuMacOs", "freshlyGenerated".
std::string_view origin_key(IdentityOrigin o);

// Reads the file, or makes a new identity and writes it (through
// "client-id.bin.tmp"). First creations are serialised within the process,
// so two first calls at once present one GUID.
Result<std::pair<ClientIdentity, IdentityOrigin>> load_or_inherit(const std::filesystem::path& path);

}  // namespace ostrel::nikon
