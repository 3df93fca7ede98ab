/*
 * Looks up MAC and IPv4 addresses of the local network interfaces through Linux ioctl requests.
 * Each lookup opens its own short-lived socket, reads the interface list, finds an entry by name
 * or address and then queries that entry. The int results share one scheme: 0 for found, 1 for no
 * match, -1 for bad arguments or a failed request. GetFirstMacAddress chains the lookups from the
 * most specific choice to a list of usual names, and GetIPAddress relies on it when no name is
 * given.
 */
#include "foundation/NetInterfaces.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>

namespace MyUtils
{
namespace
{
// SIOCGIFCONF fills a caller-sized buffer: 2560 bytes hold 64 entries; a longer list is cut.
constexpr int kInterfaceListEntriesMax = 64;
// 64 entries of 40 bytes are 2560; where ifreq has another size the build stops here.
static_assert(sizeof(ifreq) * kInterfaceListEntriesMax == 2560, "40-byte ifreq entries");
static_assert(kInterfaceNameSize == IFNAMSIZ, "interface names are compared on IFNAMSIZ");
constexpr int kMacBytes = 6;

// Interfaces tried in this order when neither the preferred name nor address is found.
constexpr std::array<const char*, 22> kUsualInterfaceNames = {
  "eth0",   "eth1",   "enp3s0",  "enp4s0",  "enp1s0",  "enp2s0", "eno1", "eno0", "enp5s0", "enp6s0", "enp7s0",
  "enp8s0", "enp9s0", "enp10s0", "enp11s0", "enp12s0", "eth2",   "eth3", "eth4", "eth5",   "eth6",   "eth7"};

// The ioctl requests need some AF_INET socket; it is closed on every path.
class QuerySocket
{
 public:
  // Close-on-exec keeps the descriptor out of programs started while a query runs. A failed socket
  // call leaves -1, which IsOpen reports.
  QuerySocket() : fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~QuerySocket()
  {
    if (fd >= 0) ::close(fd);
  }
  // A copy would close the same descriptor a second time.
  QuerySocket(const QuerySocket&) = delete;
  QuerySocket& operator=(const QuerySocket&) = delete;
  bool IsOpen() const { return fd >= 0; }
  int Fd() const { return fd; }

 private:
  int fd;
};

struct InterfaceList
{
  std::array<ifreq, kInterfaceListEntriesMax> entries{};
  size_t count = 0;
};

bool ReadInterfaceList(const QuerySocket& sock, InterfaceList& list)
{
  ifconf conf{};
  // ifc_len is the buffer size going in and the bytes filled coming out: 80 bytes mean two
  // entries.
  conf.ifc_len = static_cast<int>(sizeof(list.entries));
  conf.ifc_req = list.entries.data();
  if (::ioctl(sock.Fd(), SIOCGIFCONF, &conf) < 0) return false;
  list.count = static_cast<size_t>(conf.ifc_len) / sizeof(ifreq);
  return true;
}

// The bound covers a name that fills the whole field without a terminator. The terminator takes
// part otherwise, so "eth1" does not match "eth10".
bool NameEquals(const ifreq& entry, const char* name) { return std::strncmp(entry.ifr_name, name, IFNAMSIZ) == 0; }

// The kernel writes its answer into the request, over the same union that holds the entry's
// address, so each query works on a fresh copy holding just the name.
ifreq RequestFor(const ifreq& entry)
{
  ifreq req{};
  std::memcpy(req.ifr_name, entry.ifr_name, IFNAMSIZ);
  req.ifr_name[IFNAMSIZ - 1] = '\0';
  return req;
}

bool QueryHardwareAddress(const QuerySocket& sock, const ifreq& entry, std::array<unsigned char, kMacBytes>& mac)
{
  ifreq req = RequestFor(entry);
  if (::ioctl(sock.Fd(), SIOCGIFHWADDR, &req) < 0) return false;
  std::memcpy(mac.data(), req.ifr_hwaddr.sa_data, kMacBytes);
  return true;
}

bool QueryIPv4Address(const QuerySocket& sock, const ifreq& entry, std::string& dotted)
{
  ifreq req = RequestFor(entry);
  if (::ioctl(sock.Fd(), SIOCGIFADDR, &req) < 0) return false;
  sockaddr_in addr{};
  // Copied into a sockaddr_in instead of casting the generic sockaddr, which avoids aliasing
  // trouble.
  std::memcpy(&addr, &req.ifr_addr, sizeof(addr));
  char text[INET_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof(text))) return false;
  dotted = text;
  return true;
}

// Either target may be null. A byte of 10 is written as "0a", so the text has 17 characters plus
// the terminator; macBytes must hold 6 bytes.
void WriteMac(const std::array<unsigned char, kMacBytes>& mac, char* macText, unsigned char* macBytes)
{
  if (macText)
    std::snprintf(macText, kMacTextSize, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                  mac[5]);
  if (macBytes) std::memcpy(macBytes, mac.data(), kMacBytes);
}
}  // namespace

// The outputs are written just before returning 0, so callers can try several names with the same
// buffers.
int GetMacAddress(const char* interfaceName, char* macText, unsigned char* macBytes)
{
  if (!interfaceName || (!macText && !macBytes)) return -1;
  QuerySocket sock;
  InterfaceList list;
  if (!sock.IsOpen() || !ReadInterfaceList(sock, list)) return -1;
  for (size_t i = 0; i < list.count; ++i) {
    if (!NameEquals(list.entries[i], interfaceName)) continue;
    std::array<unsigned char, kMacBytes> mac{};
    if (!QueryHardwareAddress(sock, list.entries[i], mac)) return -1;
    WriteMac(mac, macText, macBytes);
    return 0;
  }
  return 1;
}

// interfaceName is an output here and must hold IFNAMSIZ bytes. A failed address query on an entry
// ahead of the match ends the search with -1.
int GetMacAddressForIP(const char* ipText, char* interfaceName, char* macText, unsigned char* macBytes)
{
  if (!ipText || !interfaceName || (!macText && !macBytes)) return -1;
  QuerySocket sock;
  InterfaceList list;
  if (!sock.IsOpen() || !ReadInterfaceList(sock, list)) return -1;
  for (size_t i = 0; i < list.count; ++i) {
    std::string dotted;
    if (!QueryIPv4Address(sock, list.entries[i], dotted)) return -1;
    // Plain text comparison: "010.5.10.254" is not the preferred address.
    if (dotted != ipText) continue;
    std::array<unsigned char, kMacBytes> mac{};
    if (!QueryHardwareAddress(sock, list.entries[i], mac)) return -1;
    WriteMac(mac, macText, macBytes);
    std::memcpy(interfaceName, list.entries[i].ifr_name, IFNAMSIZ);
    interfaceName[IFNAMSIZ - 1] = '\0';
    return 0;
  }
  return 1;
}

// Tries the preferred name, then the preferred address, then the usual names in order. Both 1 and
// -1 move on to the next choice. An empty result means nothing was found, and macText is then
// unchanged.
std::string GetFirstMacAddress(std::string& macText, unsigned char* macBytes, const std::string& preferredInterface)
{
  char text[20] = {};
  if (!preferredInterface.empty() && GetMacAddress(preferredInterface.c_str(), text, macBytes) == 0) {
    macText = text;
    return preferredInterface;
  }
  char name[kInterfaceNameSize] = {};
  if (GetMacAddressForIP(kPreferredIPv4Address, name, text, macBytes) == 0) {
    macText = text;
    return name;
  }
  for (const char* usual : kUsualInterfaceNames) {
    if (GetMacAddress(usual, text, macBytes) == 0) {
      macText = text;
      return usual;
    }
  }
  return std::string();
}

int GetIPAddress(std::string interfaceName, std::string& ipText)
{
  if (interfaceName.empty()) {
    std::string ignoredMac;
    // Passing no macBytes is allowed, because GetFirstMacAddress supplies its own text buffer to
    // the lookups.
    interfaceName = GetFirstMacAddress(ignoredMac, nullptr, std::string());
    if (interfaceName.empty()) return -1;
  }
  QuerySocket sock;
  InterfaceList list;
  if (!sock.IsOpen() || !ReadInterfaceList(sock, list)) return -1;
  for (size_t i = 0; i < list.count; ++i) {
    if (!NameEquals(list.entries[i], interfaceName.c_str())) continue;
    std::string dotted;
    if (!QueryIPv4Address(sock, list.entries[i], dotted)) return -1;
    ipText = dotted;
    return 0;
  }
  return 1;
}

std::vector<std::string> GetAllIPAddresses()
{
  std::vector<std::string> addresses;
  QuerySocket sock;
  InterfaceList list;
  if (!sock.IsOpen() || !ReadInterfaceList(sock, list)) return addresses;
  for (size_t i = 0; i < list.count; ++i) {
    std::string dotted;
    // An interface whose query fails is skipped here, where GetMacAddressForIP gives up. Nothing
    // is filtered, so a listed loopback address appears as well.
    if (QueryIPv4Address(sock, list.entries[i], dotted)) addresses.push_back(dotted);
  }
  return addresses;
}
}  // namespace MyUtils
