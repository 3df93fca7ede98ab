#include "wallet/accounts/players/PlayerRegistry.h"

#include "framework/tests/TempDir.h"
#include "wallet/accounts/players/NanoPlayer.h"
#include "wallet/accounts/players/tests/RecordingPlayerSink.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string>
#include <vector>

namespace
{
class PlayerRegistryTest : public ::testing::Test
{
 protected:
  // A player as the wallet makes one: "PLAYER_<number>" with its number, or a kiosk's name.
  std::shared_ptr<NanoPlayer> Player(const std::string& name, int number = -1)
  {
    TGameDBSrv::Instance record;
    record.id = name;
    record.type = "PLAYER";
    record.typeNumber = number;
    return std::make_shared<NanoPlayer>(sink, record, dir.Path() / name);
  }
  static std::set<std::string> Names(const TPlayerRegistry::FPlayers& players)
  {
    std::set<std::string> names;
    for (const auto& [name, player] : players) names.insert(name);
    return names;
  }

  fwtest::TempDir dir;
  players_testing::RecordingPlayerSink sink;
  TPlayerRegistry registry;
};
}  // namespace

// A name holds one player; a player is taken out by its name, or only while its name is still
// its own; a snapshot is a copy that later changes leave alone.
TEST_F(PlayerRegistryTest, ANameHoldsOnePlayerAndOnlyTheSameObjectIsTakenOutAsSuch)
{
  const auto first = Player("PLAYER_1", 1);
  const auto kiosk = Player("kiosk1");
  EXPECT_TRUE(registry.Insert(first));
  EXPECT_TRUE(registry.Insert(kiosk));
  const auto namesake = Player("PLAYER_1", 1);
  EXPECT_FALSE(registry.Insert(namesake)) << "the name is taken";
  EXPECT_EQ(registry.Find("PLAYER_1"), first);
  EXPECT_EQ(registry.Find("PLAYER_2"), nullptr);
  EXPECT_EQ(registry.FindBoth("kiosk1", "PLAYER_1"), std::make_pair(kiosk, first));
  EXPECT_EQ(registry.FindBoth("PLAYER_1", "PLAYER_2"), std::make_pair(first, std::shared_ptr<NanoPlayer>()));
  EXPECT_EQ(registry.Count(), 2u);

  const TPlayerRegistry::FPlayers snapshot = registry.Snapshot();
  ASSERT_EQ(registry.Erase("PLAYER_1"), first);
  EXPECT_EQ(registry.Erase("PLAYER_1"), nullptr);
  EXPECT_EQ(Names(snapshot), (std::set<std::string>{"PLAYER_1", "kiosk1"})) << "a snapshot is a copy";

  // A deleted player's deleter takes out only that very object: one put in since under the
  // same name stays.
  ASSERT_TRUE(registry.Insert(namesake));
  EXPECT_FALSE(registry.EraseIfSame(first));
  EXPECT_EQ(registry.Find("PLAYER_1"), namesake);
  EXPECT_TRUE(registry.EraseIfSame(namesake));
  EXPECT_FALSE(registry.Find("PLAYER_1"));

  const TPlayerRegistry::FPlayers all = registry.TakeAll();
  EXPECT_EQ(Names(all), (std::set<std::string>{"kiosk1"}));
  EXPECT_EQ(registry.Count(), 0u);
}

// A reserved number is no player: never found, listed or counted, and never reserved twice;
// the made player takes its place in one hold.
TEST_F(PlayerRegistryTest, AReservedNumberIsNoPlayerAndIsNeverHandedOutTwice)
{
  ASSERT_TRUE(registry.Insert(Player("PLAYER_1", 1)));
  ASSERT_TRUE(registry.Insert(Player("kiosk1")));  // a named player holds no number
  const int second = registry.ReserveNumber({});
  EXPECT_EQ(second, 2);
  EXPECT_EQ(registry.ReserveNumber({3, 4}), 5) << "excluded numbers are skipped";
  EXPECT_EQ(registry.ReserveNumber({}), 3);
  EXPECT_FALSE(registry.Find("PLAYER_2"));
  EXPECT_EQ(registry.Snapshot().size(), 2u);
  EXPECT_EQ(registry.Count(), 2u);
  EXPECT_EQ(registry.ReservationCount(), 3u);

  registry.DropReservation(3);
  registry.DropReservation(3);
  EXPECT_EQ(registry.ReservationCount(), 2u);
  EXPECT_EQ(registry.ReserveNumber({}), 3) << "a dropped number is free again";

  // The made player replaces its reservation; a name taken meanwhile keeps it out, and the
  // reservation goes all the same.
  EXPECT_TRUE(registry.InsertReserved(second, Player("PLAYER_2", second)));
  EXPECT_FALSE(registry.InsertReserved(5, Player("kiosk1", 5)));
  EXPECT_EQ(registry.ReservationCount(), 1u);
  EXPECT_EQ(registry.Count(), 3u);
  EXPECT_EQ(registry.ReserveNumber({}), 4);

  // No number left: none is handed out.
  std::set<int> every;
  for (int number = 1; number <= TPlayerRegistry::NumberMax; ++number) every.insert(number);
  EXPECT_EQ(registry.ReserveNumber(every), 0);
}

// Creations that reserve at once get distinct numbers.
TEST_F(PlayerRegistryTest, ConcurrentReservationsGetDistinctNumbers)
{
  constexpr int Creators = 8;
  std::vector<std::future<int>> reserved;
  for (int i = 0; i < Creators; ++i)
    reserved.push_back(std::async(std::launch::async, [this] { return registry.ReserveNumber({}); }));
  std::set<int> numbers;
  for (auto& each : reserved) numbers.insert(each.get());
  EXPECT_EQ(numbers.size(), std::size_t(Creators));
  EXPECT_EQ(*numbers.begin(), 1);
  EXPECT_EQ(*numbers.rbegin(), Creators);
}

// Start-up's loading fills the registry in one hold; it sees the players only.
TEST_F(PlayerRegistryTest, WorkUnderHoldReadsAndFillsThePlayers)
{
  ASSERT_TRUE(registry.Insert(Player("PLAYER_1", 1)));
  registry.ReserveNumber({});
  const std::size_t held = registry.Hold([this](TPlayerRegistry::FHeld& players) {
    EXPECT_TRUE(players.Contains("PLAYER_1"));
    EXPECT_FALSE(players.Contains("PLAYER_2"));
    EXPECT_TRUE(players.Insert(Player("PLAYER_3", 3)));
    EXPECT_FALSE(players.Insert(Player("PLAYER_1", 1)));
    return players.Count();
  });
  EXPECT_EQ(held, 2u);
  EXPECT_EQ(Names(registry.Snapshot()), (std::set<std::string>{"PLAYER_1", "PLAYER_3"}));
}
