#include "foundation/NetInterfaces.h"

#include "NetNamespace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace
{
using nettest::Ip;
using MacBytes = std::array<unsigned char, 6>;

constexpr const char* kPrefMac = "02:ec:00:00:00:01";
constexpr const char* kEno1Mac = "02:ec:00:00:00:02";
constexpr const char* kEth3Mac = "02:ec:00:00:00:03";
constexpr const char* kBareMac = "02:ec:00:00:00:04";
const MacBytes kEno1Bytes = {0x02, 0xec, 0x00, 0x00, 0x00, 0x02};

// Four interfaces: "ekvpref0" 192.0.2.1 (a name of our own), "eno1" 192.0.2.2 and "eth3"
// 10.5.10.254 (both on the fixed list, eno1 earlier), and "ekvbare0" without IPv4, which the
// kernel's list therefore does not show.
std::string BuildInterfaces()
{
  for (auto why : {nettest::AddVethPair("ekvpref0", kPrefMac, "eno1", kEno1Mac),
                   nettest::AddVethPair("eth3", kEth3Mac, "ekvbare0", kBareMac)})
    if (!why.empty()) return why;
  if (Ip({"addr", "add", "192.0.2.1/24", "dev", "ekvpref0"}) != 0 ||
      Ip({"addr", "add", "192.0.2.2/24", "dev", "eno1"}) != 0 ||
      Ip({"addr", "add", "10.5.10.254/24", "dev", "eth3"}) != 0)
    return "cannot assign the test addresses";
  return std::string();
}

// Runs check inside a namespace holding the interfaces above. Returns why that was not
// possible (the test then skips), else an empty text.
std::string WithTestInterfaces(const std::function<void()>& check)
{
  std::string setupFailure;
  std::string why = nettest::RunInFreshNetns([&] {
    setupFailure = BuildInterfaces();
    if (setupFailure.empty()) check();
  });
  return why.empty() ? setupFailure : why;
}

TEST(NetInterfaces, MacLookupByName)
{
  const std::string skipped = WithTestInterfaces([] {
    char text[MyUtils::kMacTextSize] = "unchanged";
    MacBytes bytes{};
    EXPECT_EQ(MyUtils::GetMacAddress("eno1", text, bytes.data()), 0);
    EXPECT_STREQ(text, kEno1Mac);
    EXPECT_EQ(bytes, kEno1Bytes);

    char only[MyUtils::kMacTextSize] = {};
    EXPECT_EQ(MyUtils::GetMacAddress("ekvpref0", only, nullptr), 0);
    EXPECT_STREQ(only, kPrefMac);
    MacBytes onlyBytes{};
    EXPECT_EQ(MyUtils::GetMacAddress("eno1", nullptr, onlyBytes.data()), 0);
    EXPECT_EQ(onlyBytes, kEno1Bytes);

    struct Case
    {
      const char* name;
      int expected;
    };
    for (const Case& c : {Case{"ekvbare0", 1},  // exists, but without IPv4 it is not listed
                          Case{"nosuch0", 1}, Case{"", 1}}) {
      char untouched[MyUtils::kMacTextSize] = "keep";
      MacBytes untouchedBytes{9, 9, 9, 9, 9, 9};
      EXPECT_EQ(MyUtils::GetMacAddress(c.name, untouched, untouchedBytes.data()), c.expected) << c.name;
      EXPECT_STREQ(untouched, "keep") << c.name;
      EXPECT_EQ(untouchedBytes, (MacBytes{9, 9, 9, 9, 9, 9})) << c.name;
    }
    EXPECT_EQ(MyUtils::GetMacAddress("eno1", nullptr, nullptr), -1);
    EXPECT_EQ(MyUtils::GetMacAddress(nullptr, text, nullptr), -1);
  });
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(NetInterfaces, MacLookupByAddressComparesText)
{
  const std::string skipped = WithTestInterfaces([] {
    char name[MyUtils::kInterfaceNameSize] = {};
    char text[MyUtils::kMacTextSize] = {};
    MacBytes bytes{};
    EXPECT_EQ(MyUtils::GetMacAddressForIP("192.0.2.2", name, text, bytes.data()), 0);
    EXPECT_STREQ(name, "eno1");
    EXPECT_STREQ(text, kEno1Mac);
    EXPECT_EQ(bytes, kEno1Bytes);

    EXPECT_EQ(MyUtils::GetMacAddressForIP("10.5.10.254", name, text, nullptr), 0);
    EXPECT_STREQ(name, "eth3");
    EXPECT_STREQ(text, kEth3Mac);

    char keepName[MyUtils::kInterfaceNameSize] = "keep";
    char keepText[MyUtils::kMacTextSize] = "keep";
    for (const char* other : {"192.000.2.2", "192.0.2.9", ""})
      EXPECT_EQ(MyUtils::GetMacAddressForIP(other, keepName, keepText, nullptr), 1) << other;
    EXPECT_STREQ(keepName, "keep");
    EXPECT_STREQ(keepText, "keep");
    EXPECT_EQ(MyUtils::GetMacAddressForIP("192.0.2.2", name, nullptr, nullptr), -1);
    EXPECT_EQ(MyUtils::GetMacAddressForIP(nullptr, name, text, nullptr), -1);
  });
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(NetInterfaces, IPv4LookupByName)
{
  const std::string skipped = WithTestInterfaces([] {
    std::string ip = "fallback";
    EXPECT_EQ(MyUtils::GetIPAddress("eno1", ip), 0);
    EXPECT_EQ(ip, "192.0.2.2");
    EXPECT_EQ(MyUtils::GetIPAddress("lo", ip), 0);
    EXPECT_EQ(ip, "127.0.0.1");

    ip = "fallback";
    EXPECT_EQ(MyUtils::GetIPAddress("ekvbare0", ip), 1);
    EXPECT_EQ(MyUtils::GetIPAddress("nosuch0", ip), 1);
    EXPECT_EQ(ip, "fallback");

    // No name: the interface the preference order picks, here the preferred address's.
    EXPECT_EQ(MyUtils::GetIPAddress("", ip), 0);
    EXPECT_EQ(ip, "10.5.10.254");

    std::vector<std::string> all = MyUtils::GetAllIPAddresses();
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<std::string>{"10.5.10.254", "127.0.0.1", "192.0.2.1", "192.0.2.2"}));
  });
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(NetInterfaces, PreferenceOrder)
{
  const std::string skipped = WithTestInterfaces([] {
    std::string mac = "fallback";
    MacBytes bytes{};
    // 1. The named interface, although the preferred address and the fixed list also match.
    EXPECT_EQ(MyUtils::GetFirstMacAddress(mac, bytes.data(), "ekvpref0"), "ekvpref0");
    EXPECT_EQ(mac, kPrefMac);

    // 2. A named interface that is not listed does not end the search: the preferred address.
    for (const char* preferred : {"ekvbare0", "nosuch0", ""}) {
      mac = "fallback";
      EXPECT_EQ(MyUtils::GetFirstMacAddress(mac, nullptr, preferred), "eth3") << preferred;
      EXPECT_EQ(mac, kEth3Mac) << preferred;
    }

    // 3. Without the preferred address: the fixed list in its order (eno1 before eth3).
    ASSERT_EQ(Ip({"addr", "del", "10.5.10.254/24", "dev", "eth3"}), 0);
    ASSERT_EQ(Ip({"addr", "add", "192.0.3.1/24", "dev", "eth3"}), 0);
    mac = "fallback";
    EXPECT_EQ(MyUtils::GetFirstMacAddress(mac, bytes.data(), "nosuch0"), "eno1");
    EXPECT_EQ(mac, kEno1Mac);
    EXPECT_EQ(bytes, kEno1Bytes);
    std::string ip;
    EXPECT_EQ(MyUtils::GetIPAddress("", ip), 0);
    EXPECT_EQ(ip, "192.0.2.2");

    ASSERT_EQ(Ip({"addr", "flush", "dev", "eno1"}), 0);
    EXPECT_EQ(MyUtils::GetFirstMacAddress(mac, nullptr, ""), "eth3");
    EXPECT_EQ(mac, kEth3Mac);

    // 4. Nothing found: an empty name, and the outputs keep the caller's fallbacks.
    ASSERT_EQ(Ip({"addr", "flush", "dev", "eth3"}), 0);
    mac = "CAN_NOT_FETCH_MAC!";
    MacBytes untouched{7, 7, 7, 7, 7, 7};
    EXPECT_EQ(MyUtils::GetFirstMacAddress(mac, untouched.data(), ""), "");
    EXPECT_EQ(mac, "CAN_NOT_FETCH_MAC!");
    EXPECT_EQ(untouched, (MacBytes{7, 7, 7, 7, 7, 7}));
    ip = "127.0.0.2!";
    EXPECT_EQ(MyUtils::GetIPAddress("", ip), -1);
    EXPECT_EQ(ip, "127.0.0.2!");
  });
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}
}  // namespace
