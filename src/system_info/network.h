#pragma once
// The machine's network identity: local IP address, MAC address, host name
// and hardware identifier. Used by the commands and by the capture, pairing
// and synchronisation areas.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace ostrel::network {

// The source address the system would use towards the internet (a UDP
// connect, which sends nothing). Errors: "Impossible de créer le socket UDP: {}",
// "Impossible de déterminer la route réseau: {}", "Impossible de récupérer l'adresse locale: {}".
Result<std::string> get_local_ip();

// The first interface's non-zero link-layer address, "AA:BB:CC:DD:EE:FF".
// Errors: "Erreur lors de la récupération MAC: {}", "Aucune adresse MAC trouvée".
Result<std::string> get_mac_address();

// Errors: "Erreur lors de la récupération du hostname: {}",
// "Le hostname contient des caractères invalides".
Result<std::string> get_hostname();

// A stable identifier of this computer, derived from /etc/machine-id (the
// raw machine id is never handed out), as an upper-case UUID text. Cached
// once found. Errors: "Impossible de récupérer le hardware ID: {}", "Aucun UUID trouvé".
Result<std::string> get_hardware_id();

// The identifier for a machine-id text (32 hexadecimal digits, white space
// around allowed). Error: "Aucun UUID trouvé".
Result<std::string> hardware_id_from_machine_id(std::string_view machine_id_text);

struct NetworkInfo {
  std::string host;
  std::uint16_t port = 0;
  std::string mac;
  std::string pc_name;
};

// Local IP, then MAC, then host name; the first failure ends the call.
Result<NetworkInfo> get_network_info(std::uint16_t port);

namespace testing_hooks {
// The files read for the machine id, in order (default /etc/machine-id, then
// /var/lib/dbus/machine-id), and a reset of the cached identifier.
extern std::vector<std::filesystem::path> machine_id_files;
void forget_hardware_id();
}  // namespace testing_hooks

}  // namespace ostrel::network
