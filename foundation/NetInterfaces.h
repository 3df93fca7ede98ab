#pragma once

#include <string>
#include <vector>

// The machine's network interfaces as the kernel lists them (SIOCGIFCONF on an AF_INET
// datagram socket). Every call opens its own socket and reads the list afresh, so a change of
// the interfaces is seen by the next call. Results: 0 found, 1 not listed, -1 bad argument or
// system failure; outputs are written only on 0, so callers preset their fallbacks there.
namespace MyUtils
{
// Room a caller gives a MAC text: 17 characters ("%02x:" x5 + "%02x") and the terminator.
constexpr int kMacTextSize = 18;
// Room for an interface name, terminator included (IFNAMSIZ).
constexpr int kInterfaceNameSize = 16;
// An interface holding this address is the first choice when no preferred name is found.
constexpr const char* kPreferredIPv4Address = "10.5.10.254";

// Either output may be null, not both. macText needs kMacTextSize bytes, macBytes 6.
int GetMacAddress(const char* interfaceName, char* macText, unsigned char* macBytes);

// Finds the first listed interface whose address, written in dotted form, equals ipText
// exactly as text. interfaceName receives its name (kInterfaceNameSize bytes).
int GetMacAddressForIP(const char* ipText, char* interfaceName, char* macText, unsigned char* macBytes);

// Preference: the named interface, then the one holding kPreferredIPv4Address, then a fixed
// list of usual names. Returns the chosen name, empty when none; macText and macBytes are
// written only when an interface is chosen.
std::string GetFirstMacAddress(std::string& macText, unsigned char* macBytes, const std::string& preferredInterface);

// An empty interfaceName means the interface GetFirstMacAddress chooses without preference.
int GetIPAddress(std::string interfaceName, std::string& ipText);

// Dotted addresses of every listed interface in list order (loopback included when listed).
std::vector<std::string> GetAllIPAddresses();
}  // namespace MyUtils
