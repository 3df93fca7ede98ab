/*
 * Runs a wallet's players against a test database, from creation and loading through sessions,
 * counters and transactions to deletion. A change is made on the player object, mostly under its
 * lock, and much of it reaches the database later through queued jobs, so the tests call DrainJobs
 * before they read rows back. Values written straight through Check() need a commit before the
 * player reads them, and a commit before a read starts it in a new transaction. Events are watched
 * on streams that follow a player or are bound to a session, and the wallet-wide ones through
 * BroadcastEvents.
 */
#include "wallet/accounts/tests/WalletFixture.h"

#include "foundation/Cryptography.h"
#include "wallet/records/CreditJson.h"
#include "wallet/records/WalletConstants.h"
#include "wallet/records/tests/JsonText.h"

#include <gtest/gtest.h>
#include <soci/soci.h>

#include <fstream>
#include <future>
#include <thread>

using credit::CreditArray;
using wallet_testing::NewPlayer;
using wallet_testing::ParseJson;
using wallet_testing::TestWallet;

namespace
{
class PlayerTest : public wallet_testing::WalletTest
{
 protected:
  // A session is made by the player and then registered with the wallet. A refused registration
  // fails the test but does not stop it, so the session is returned either way.
  std::shared_ptr<Session> OpenSession(const std::shared_ptr<NanoPlayer>& player, const std::string& id)
  {
    auto session = player->NewSession(id, true);
    EXPECT_TRUE(wallet->CreateSession(*player, session));
    return session;
  }
};
}  // namespace

TEST_F(PlayerTest, CreatedPlayersGetFreeNumbersAndLoad)
{
  const auto first = NewPlayer(*wallet, ENanoPlayerType::Temp);
  const auto second = NewPlayer(*wallet, ENanoPlayerType::Persistent);
  EXPECT_NE(first->username, second->username);
  // rfind from position 0 can match only at the start, which makes this a prefix check.
  EXPECT_EQ(first->username.rfind("PLAYER_", 0), 0u);
  // The unary plus turns the bare enumerator into the enum's own class type, which the comparison
  // needs.
  EXPECT_EQ(first->Type(), +ENanoPlayerType::Temp);
  // A Persistent player without a nickname loads as Temp.
  EXPECT_EQ(second->Type(), +ENanoPlayerType::Temp);
  EXPECT_EQ(first->Directory(), wallet->StorageDir() / crypto::HashMD5(first->username, ""));
  EXPECT_TRUE(std::filesystem::exists(first->Directory() / HistoryFilename));
  EXPECT_EQ(wallet->playerRegistry.Count(), 2u);
  // A name is reserved while its player is being created. A count of zero shows that both
  // creations gave their reservation up once the player was registered.
  EXPECT_EQ(wallet->playerRegistry.ReservationCount(), 0u);
  EXPECT_EQ(first->jurisdiction, "RO");
  EXPECT_EQ(first->locale, "en_us");
  EXPECT_EQ(first->currency, "RON");
  EXPECT_FALSE(first->Claimed());
  EXPECT_GT(first->lastReset, 0);
}

TEST_F(PlayerTest, KioskPlayerWithItsOwnNameAndPassword)
{
  PlayerCreateInfo info;
  info.type = ENanoPlayerType::Kiosk;
  info.username = "kiosk1";
  info.pass = "secret";
  info.nickname = "abcdefghijklmnopqrst";
  info.jurisdiction = "MD";
  auto kiosk = wallet->CreatePlayer(info);
  ASSERT_TRUE(kiosk);
  // CreatePlayer hands the player back locked, so the caller has to unlock it, here and wherever
  // else it is called directly.
  kiosk->Unlock();
  EXPECT_EQ(kiosk->username, "kiosk1");
  EXPECT_EQ(kiosk->Type(), +ENanoPlayerType::Kiosk);
  // Nicknames are cut to 15 characters: the 20 letters a to t end at o.
  EXPECT_EQ(kiosk->nickname, "abcdefghijklmno");
  EXPECT_TRUE(kiosk->Claimed());
  // The password is stored as a salted SHA-256 hash in the scpFolder field of the instance record,
  // and a player that has one counts as claimed.
  EXPECT_EQ(kiosk->Instance().scpFolder, crypto::HashSHA256("secret", SALT_KEY));
  EXPECT_EQ(kiosk->jurisdiction, "MD");
  // The same name again is refused and leaves no reservation behind.
  EXPECT_FALSE(wallet->CreatePlayer(info));
  EXPECT_EQ(wallet->playerRegistry.Count(), 1u);
  EXPECT_EQ(wallet->playerRegistry.ReservationCount(), 0u);
}

TEST_F(PlayerTest, AJurisdictionAskedForIsStoredForNumberedAndNamedPlayers)
{
  // The start gives a player the JURISDICTION parameter of its name back.
  const struct
  {
    ENanoPlayerType::_enumerated type;
    // An empty name asks the wallet for the next free PLAYER_ number.
    const char* username;
  } cases[] = {{ENanoPlayerType::Persistent, ""}, {ENanoPlayerType::Temp, ""}, {ENanoPlayerType::Kiosk, "kiosk9"}};
  for (const auto& c : cases) {
    PlayerCreateInfo info;
    info.type = c.type;
    info.username = c.username;
    info.jurisdiction = "MD";
    const auto player = wallet->CreatePlayer(info);
    ASSERT_TRUE(player);
    player->Unlock();
    SCOPED_TRACE(player->username);
    EXPECT_EQ(player->jurisdiction, "MD");
    wallet->Check().session.commit();
    // Reads the stored parameter itself, since the member checked above could be right in memory
    // and still be lost at the next start.
    EXPECT_EQ(wallet->Check()._GetParamForIP(player->username, "JURISDICTION", 11).AsString(), "MD");
  }
}

TEST_F(PlayerTest, DescriptorMembers)
{
  const auto player = NewPlayer(*wallet);
  const Json::Value plain = player->Descriptor(false);
  // The exact member counts catch a member added or dropped by accident. The full form has three
  // more than the plain one, the counters among them.
  EXPECT_EQ(plain.size(), 12u);
  EXPECT_EQ(plain["type"].asString(), "Temp");
  EXPECT_EQ(plain["status"].asString(), "OFFLINE");
  EXPECT_EQ(writeJSON(plain["balance"]), "[0,0,0,0,0,0]\n");
  EXPECT_TRUE(plain["config"].isObject());
  EXPECT_EQ(plain["config"].size(), 0u);
  const Json::Value full = player->Descriptor(true);
  EXPECT_EQ(full.size(), 15u);
  EXPECT_EQ(full["counters"]["bet"].asInt64(), 0);
}

TEST_F(PlayerTest, BalanceAndCountersLoadFromTheDatabase)
{
  const auto player = NewPlayer(*wallet);
  // This is 2^53 + 1, the first whole number a double cannot hold. A balance that passed through
  // floating point on its way would come back one lower.
  ASSERT_EQ(wallet->Check().IncCounter(player->username, 12, 9007199254740993ll), 0);
  ASSERT_EQ(wallet->Check().IncCounter(player->username, 11, 7), 0);
  ASSERT_EQ(wallet->Check().IncCounter(player->username, 107, 40), 0);
  ASSERT_EQ(wallet->Check().IncCounter(player->username, 1950, 1), 0);
  // A player setting is stored under its name with the prefix USR_, which loading takes off again.
  wallet->Check()._SetParam(player->username, player->username, "USR_locale", "ro_ro", "", "", 11, true);
  wallet->Check()._SetParam(player->username, player->username, "USR_theme", "dark", "", "", 11, true);
  wallet->Check().session.commit();
  ScopedLock lock(*player);
  // The player was loaded when it was created, before these values were written, so it has to be
  // loaded again to see them.
  player->Load();
  // Counter 12 fills slot 0 and counter 11 fills slot 2; the order of the counter ids is not the
  // order of the slots.
  EXPECT_EQ(player->Balance(), CreditArray({9007199254740993l, 0, 7, 0, 0, 0}));
  EXPECT_EQ(player->GetCounterCache(107).value, 40);
  // Balance counters go into the balance and not into the counter cache. Counter 1950 stays out of
  // the cache too, although the database has a value for it.
  EXPECT_EQ(player->GetCounterCache(12), CounterInfo{});
  EXPECT_EQ(player->GetCounterCache(1950), CounterInfo{});
  EXPECT_EQ(player->locale, "ro_ro");
  EXPECT_EQ(player->GetConfig("theme", ""), "dark");
  // The locale has a member of its own and is not kept among the general settings, so asking for
  // it there gives the default.
  EXPECT_EQ(player->GetConfig("locale", "dflt"), "dflt");
}

TEST_F(PlayerTest, EventsReachStreamsAndSessionsByPropagation)
{
  const auto player = NewPlayer(*wallet);
  auto [playerStream, playerHandle] = wallet->OpenStream();
  auto [streamA, handleA] = wallet->OpenStream();
  auto [streamB, handleB] = wallet->OpenStream();
  ScopedLock lock(*player);
  // This stream follows the player and not a session, so it gets an event whatever the propagation
  // says.
  wallet->FollowPlayer(player, playerHandle);
  const auto a = OpenSession(player, "aaaa");
  const auto b = OpenSession(player, "bbbb");
  a->BindStream(handleA, 0);
  b->BindStream(handleB, 0);

  player->TriggerEvent("aaaa", "one", 1, ToSession);
  player->TriggerEvent("aaaa", "two", 2, ExceptSession);
  // Without a session id there is no single target, and ToSession then reaches both sessions. This
  // is why "three" is in the lists of A and B.
  player->TriggerEvent("", "three", 3, ToSession);
  player->TriggerEvent("aaaa", "four", 4, StreamsOnly);
  EXPECT_EQ(playerStream->EventNames(), (std::vector<std::string>{"one", "two", "three", "four"}));
  EXPECT_EQ(streamA->EventNames(), (std::vector<std::string>{"one", "three"}));
  EXPECT_EQ(streamB->EventNames(), (std::vector<std::string>{"two", "three"}));
  EXPECT_EQ(playerStream->frames[0], "{\"context\":1,\"event\":\"one\",\"session\":\"aaaa\"}\n");
  // The third event was sent with an empty session id, and its frame leaves the member out instead
  // of sending an empty string.
  EXPECT_FALSE(playerStream->Events()[2].isMember("session"));

  // A closed stream fails its send; the fan-out goes on.
  streamA->open = false;
  player->TriggerEvent("", "five", 5, AllSessions);
  EXPECT_EQ(streamB->EventNames().back(), "five");
}

TEST_F(PlayerTest, APlayersSessionsShareOneDataLockSoEachReachesTheOthersWhileHoldingIt)
{
  const auto player = NewPlayer(*wallet);
  auto [streamA, handleA] = wallet->OpenStream();
  auto [streamB, handleB] = wallet->OpenStream();
  ScopedLock lock(*player);
  const auto a = OpenSession(player, "aaaa");
  const auto b = OpenSession(player, "bbbb");
  a->BindStream(handleA, 0);
  b->BindStream(handleB, 0);
  // A session of a different player, as the counterexample for the lock check at the end.
  const auto other = OpenSession(NewPlayer(*wallet), "cccc");

  // As an action on one session does: its own data held, an event to the others.
  {
    ScopedLock held(a->data);
    // Sending to b while a's data is held must not block, and below the same goes the other way
    // round. With a lock for each session, two threads doing this at once could end up waiting for
    // each other.
    player->TriggerEvent("aaaa", "from-a", 1, ExceptSession);
  }
  {
    ScopedLock held(b->data);
    player->TriggerEvent("bbbb", "from-b", 2, ExceptSession);
  }
  EXPECT_EQ(streamA->EventNames(), (std::vector<std::string>{"from-b"}));
  EXPECT_EQ(streamB->EventNames(), (std::vector<std::string>{"from-a"}));

  // Held here, the one lock keeps another thread out of every session of the player, and of
  // no other player's.
  ScopedLock held(a->data);
  const auto takenElsewhere = [](const std::shared_ptr<Session>& session) {
    // The attempt needs a thread of its own, because this one already holds the lock and its own
    // try would prove nothing. The get() waits for the result, so the captured reference stays
    // valid.
    return std::async(std::launch::async,
                      [&session] {
                        const bool taken = session->data.GetMutex().try_lock();
                        // A lock that was taken is given back on the same thread; otherwise the
                        // session would stay locked for good.
                        if (taken) session->data.GetMutex().unlock();
                        return taken;
                      })
      .get();
  };
  // Only a's data is held, yet b's cannot be taken, which shows that the two share one mutex.
  EXPECT_FALSE(takenElsewhere(b));
  EXPECT_TRUE(takenElsewhere(other));
}

TEST_F(PlayerTest, StatusOnlineAndHandpay)
{
  const auto player = NewPlayer(*wallet);
  ScopedLock lock(*player);
  player->SetOnline(true);
  EXPECT_EQ(player->Instance().status, "ONLINE");
  player->StartHandpay();
  EXPECT_EQ(player->Instance().status, "HANDPAY");
  // Counted after the first StartHandpay. A second start and a change of the online state must
  // neither replace HANDPAY nor broadcast a status.
  const auto statusEvents = wallet->BroadcastEvents("status").size();
  player->StartHandpay();
  player->SetOnline(false);
  player->SetOnline(true);
  EXPECT_EQ(player->Instance().status, "HANDPAY");
  EXPECT_EQ(wallet->BroadcastEvents("status").size(), statusEvents);
  player->AbortHandpay();
  // Ending the handpay brings back the online state, which the last SetOnline(true) left on.
  EXPECT_EQ(player->Instance().status, "ONLINE");
  wallet->DrainJobs();
  TGameDBSrv::Instance stored;
  wallet->Check().session.commit();
  ASSERT_EQ(wallet->Check().GetInstance(player->username, player->Instance().macAddress, stored), 0);
  EXPECT_EQ(stored.status, "ONLINE");
}

TEST_F(PlayerTest, IncrementCountersFamiliesAndHiddenIds)
{
  using counter_ids::Calendar;
  // One counter stands for a family of ids: the plain one, a copy at +4000 and a copy for the
  // month, at +9000 in March and at +7000 in January. So 107 gives 107, 4107 and 9107.
  EXPECT_EQ(counter_ids::IncrementTargets({107}, 0, Calendar{2023, 3}), (std::set<int>{107, 4107, 9107}));
  // Some counters also feed a hidden one with a negative id: 53 adds -3, and 561 further down adds
  // -14.
  EXPECT_EQ(counter_ids::IncrementTargets({53}, 0, Calendar{2023, 3}), (std::set<int>{-3, 53, 4053, 9053}));
  // A game shifts the family by 12000 times its number. Game 7 adds 84000, so 107, 4107 and 9107
  // also give 84107, 88107 and 93107.
  EXPECT_EQ(counter_ids::IncrementTargets({107}, 7, Calendar{2023, 3}),
            (std::set<int>{107, 4107, 9107, 84107, 88107, 93107}));
  // Counter 305 with a game is kept for that game only. Unlike 107, it does not count in the plain
  // family as well.
  EXPECT_EQ(counter_ids::IncrementTargets({305}, 7, Calendar{2023, 3}), (std::set<int>{84305, 88305, 93305}));
  EXPECT_EQ(counter_ids::IncrementTargets({305}, 0, Calendar{2023, 3}), (std::set<int>{305, 4305, 9305}));
  // The numbers 1000, -1 and 0 mean no game here, so no shifted ids appear.
  for (int noGame : {1000, -1, 0})
    EXPECT_EQ(counter_ids::IncrementTargets({561}, noGame, Calendar{2023, 1}), (std::set<int>{-14, 561, 4561, 7561}));
  EXPECT_EQ(counter_ids::IncrementTargets({562}, 999, Calendar{2023, 1}).count(-14), 0u);
  EXPECT_EQ(counter_ids::ResetTargets({400}, 0, Calendar{2023, 3}), (std::set<int>{400, 4400, 9400}));
  // An id that may not be reset gives no targets, rather than an error.
  EXPECT_TRUE(counter_ids::ResetTargets({0, 900}, 0, Calendar{2023, 3}).empty());
  // A hidden counter has no calendar copies, so its reset touches that one id.
  EXPECT_EQ(counter_ids::ResetTargets({-3}, 0, Calendar{2023, 3}), (std::set<int>{-3}));
  // Game -1 widens a reset: 1001 + 2 = 1003 ids for counter 105, against the three of counter 400
  // with game 0.
  EXPECT_EQ(counter_ids::ResetTargets({105}, -1, Calendar{2023, 3}).size(), 1001u + 2u);

  const auto player = NewPlayer(*wallet);
  auto [stream, handle] = wallet->OpenStream();
  ScopedLock lock(*player);
  wallet->FollowPlayer(player, handle);
  // A change of zero, or an empty set of ids, does nothing and sends no event.
  EXPECT_TRUE(player->IncrementCounters({53}, 0, 0, "x", "").empty());
  EXPECT_TRUE(player->IncrementCounters({}, 5, 0, "x", "").empty());
  EXPECT_TRUE(stream->frames.empty());
  const auto changed = player->IncrementCounters({53}, 5, 0, player->username, "");
  // Only the number of ids is checked, because the month copy depends on the day the test runs.
  // The three are the plain counter and its two calendar copies; the hidden -3 is raised but not
  // reported.
  EXPECT_EQ(changed.size(), 3u);
  EXPECT_EQ(changed.count(-3), 0u);
  EXPECT_EQ(player->GetCounterCache(-3).value, 5);
  const uint64_t firstTime = player->GetCounterCache(53).time;
  player->IncrementCounters({53}, 2, 0, player->username, "");
  EXPECT_EQ(player->GetCounterCache(53).value, 7);
  // The time belongs to the first change of the counter and stays when the value grows from 5 to
  // 7.
  EXPECT_EQ(player->GetCounterCache(53).time, firstTime);
  // The snapshot does carry the hidden counter, while the event checked below leaves it out.
  EXPECT_TRUE(player->CounterSnapshot().isMember("-3"));
  const Json::Value event = stream->Events().front();
  EXPECT_EQ(event["event"].asString(), "counter-change");
  EXPECT_EQ(event["context"]["change"].asInt64(), 5);
  EXPECT_FALSE(event["context"]["counters"].isMember("-3"));
  wallet->DrainJobs();
  EXPECT_EQ(Counter(player->username, 53), 7);
  EXPECT_EQ(Counter(player->username, -3), 7);
}

TEST_F(PlayerTest, ResetCounters)
{
  const auto player = NewPlayer(*wallet);
  ScopedLock lock(*player);
  // Nothing has been counted yet, so the reset succeeds but writes no counter. An empty result is
  // not a failure.
  const auto none = player->ResetCounters({105, 106, 107, 108}, 0, -1, "att", "", std::nullopt);
  EXPECT_EQ(none.outcome, NanoPlayer::FCounterReset::EOutcome::Reset);
  EXPECT_EQ(none.written, CounterMap{});
  player->IncrementCounters({107}, 40, 0, player->username, "");
  wallet->DrainJobs();
  // The arguments after the ids are the new value and the game: 0 for the value, and -1 to take in
  // the games as well.
  const auto reset = player->ResetCounters({105, 106, 107, 108}, 0, -1, "att", "", std::nullopt);
  ASSERT_EQ(reset.outcome, NanoPlayer::FCounterReset::EOutcome::Reset);
  EXPECT_EQ(reset.written.count(107), 1u);
  EXPECT_EQ(player->GetCounterCache(107), CounterInfo{});
  // Read without waiting for the jobs: a reset is in the database when the call returns, unlike an
  // increase.
  EXPECT_EQ(Counter(player->username, 107), 0);
  const auto set = player->ResetCounters({400}, 42, 0, "att", "", std::nullopt);
  ASSERT_EQ(set.outcome, NanoPlayer::FCounterReset::EOutcome::Reset);
  // Game 0 sets counter 400 and its two calendar copies, each to 42.
  EXPECT_EQ(set.written.size(), 3u);
  for (const auto& [id, info] : set.written) EXPECT_EQ(info.value, 42);
  EXPECT_EQ(Counter(player->username, 400), 42);
  EXPECT_EQ(player->GetCounterCache(400), CounterInfo{});  // not cached before, stays out
}

// Counter changes wait to be written together (see PlayerWrites.h); a reset or a deletion
// that comes after them still meets them in the database first.
TEST_F(PlayerTest, AResetOrADeletionIsNotOvertakenByAnOlderIncrease)
{
  const auto player = NewPlayer(*wallet);
  {
    ScopedLock lock(*player);
    player->IncrementCounters({107}, 40, 0, player->username, "");
    // No DrainJobs comes before this reset, so the increase of 40 may still be waiting. That 107
    // is among the written counters shows that the reset met it; had the increase come later, the
    // counter would end at 40.
    EXPECT_EQ(player->ResetCounters({105, 106, 107, 108}, 0, -1, "att", "", std::nullopt).written.count(107), 1u);
  }
  wallet->DrainJobs();
  EXPECT_EQ(Counter(player->username, 107), 0);

  // Deleting a player adds its counters to the dead players' account, so the check compares with
  // the value before.
  const long long deadBefore = Counter(DEAD_PLAYER_CLIENT_IP, 301);
  {
    ScopedLock lock(*player);
    player->IncrementCounters({301}, 6, 0, player->username, "");
    // The waiting 6 has to be written before the deletion moves the counters. Coming later, it
    // would leave 6 on a player that is gone and be missing from the dead players' account.
    player->DeletePlayer(/*removeFromDatabase=*/true);
  }
  wallet->DrainJobs();
  EXPECT_EQ(Counter(DEAD_PLAYER_CLIENT_IP, 301), deadBefore + 6);
  EXPECT_EQ(Counter(player->username, 301), 0);
}

TEST_F(PlayerTest, IncrementCounterReservedFlag)
{
  // 12107 is counter 107 of game 1 (12000 + 107), so the rule for a reserved counter has to see
  // through the shift.
  ASSERT_EQ(wallet->Check().IncCounter("C", 12107, 2), 0);
  ASSERT_EQ(wallet->Check().IncCounter("C", 20, 2), 0);
  // 107 is reserved: may not go below zero.
  EXPECT_FALSE(IncrementClientCounter(&wallet->Check(), "C", 12107, -3));
  // Counter 20 is not reserved and may go negative: 2 - 3 = -1. The same step on 12107 is refused
  // and leaves its 2 untouched.
  EXPECT_TRUE(IncrementClientCounter(&wallet->Check(), "C", 20, -3));
  EXPECT_TRUE(IncrementClientCounter(&wallet->Check(), "C", 20, 0));
  wallet->Check().session.commit();
  EXPECT_EQ(Counter("C", 12107), 2);
  EXPECT_EQ(Counter("C", 20), -1);
}

TEST_F(PlayerTest, OnTransactionMovesBalanceEventsAndMeters)
{
  const auto player = NewPlayer(*wallet);
  auto [stream, handle] = wallet->OpenStream();
  ScopedLock lock(*player);
  const auto session = OpenSession(player, "s1");
  session->BindStream(handle, 0);
  const NanoTransaction bet(1, ENanoTransactionType::Bet, {}, player->username, "M", CreditArray({0, 0, 5, 0, 0, 0}), 0,
                            1, "");
  player->OnTransaction(bet, "s1", 0);
  // A bet of 5 on an empty balance gives -5. Applying a transaction does not check for cover; it
  // records what was already booked.
  EXPECT_EQ(player->Balance(), CreditArray({0, 0, -5, 0, 0, 0}));
  EXPECT_EQ(stream->EventNames(), (std::vector<std::string>{"transaction", "balance-update", "counter-change"}));
  EXPECT_EQ(stream->Events()[1]["context"]["source"].asString(), "Bet");
  // A bet raises two meters, 53 and 107, by its amount.
  EXPECT_EQ(player->GetCounterCache(53).value, 5);
  EXPECT_EQ(player->GetCounterCache(107).value, 5);
  // The last argument names the transaction taken back, here 1.
  const NanoTransaction rollback(2, ENanoTransactionType::Rollback, {}, "M", player->username,
                                 CreditArray({0, 0, 5, 0, 0, 0}), 0, 1, "1");
  player->OnTransaction(rollback, "s1", 0);
  EXPECT_TRUE(player->Balance().IsEmpty());
  // The rollback returns the 5 to the balance but leaves the bet meter as it was: meters count
  // what was played, not what stands.
  EXPECT_EQ(player->GetCounterCache(53).value, 5);
  const NanoTransaction bonus(3, ENanoTransactionType::Bonus, {}, "M", player->username,
                              CreditArray({0, 0, 3, 0, 0, 0}), 0, 1, "");
  // Applied without a session id. The balance still moves, and the broadcast count below shows one
  // balance-update for each of the three transactions.
  player->OnTransaction(bonus, "", 0);
  // A bonus is counted on 54 and 108, apart from the bet's meters.
  EXPECT_EQ(player->GetCounterCache(54).value, 3);
  EXPECT_EQ(player->GetCounterCache(108).value, 3);
  EXPECT_EQ(wallet->BroadcastEvents("balance-update").size(), 3u);
}

TEST_F(PlayerTest, KioskRequestAuthOnFirstCredits)
{
  auto kiosk = NewPlayer(*wallet, ENanoPlayerType::Kiosk, "kiosk2");
  auto [stream, handle] = wallet->OpenStream();
  ScopedLock lock(*kiosk);
  wallet->FollowPlayer(kiosk, handle);
  const NanoTransaction deposit(1, ENanoTransactionType::Deposit, {}, "CASHIER", kiosk->username,
                                CreditArray({10, 0, 0, 0, 0, 0}), 0, 1, "");
  kiosk->OnTransaction(deposit, "", 0);
  // Without the request a deposit sends three events: transaction, balance-update and
  // counter-change. A request-auth would come second, at index 1.
  EXPECT_EQ(stream->EventNames()[1], "balance-update");  // setting off
  wallet->settings.manageKioskPassword = true;
  kiosk->OnTransaction(deposit, "", 0);  // balance not zero
  // The second deposit's events start at index 3, so index 4 is where a request-auth would stand.
  // The balance is already 10, so none is sent even with the setting on.
  EXPECT_EQ(stream->EventNames()[4], "balance-update");
  const NanoTransaction withdraw(2, ENanoTransactionType::Withdraw, {}, kiosk->username, "CASHIER",
                                 CreditArray({20, 0, 0, 0, 0, 0}), 0, 1, "");
  // Two deposits of 10 less this 20 bring the balance back to zero, so the next deposit counts as
  // the first credits again.
  kiosk->OnTransaction(withdraw, "", 0);
  stream->frames.clear();
  kiosk->OnTransaction(deposit, "", 0);
  EXPECT_EQ(stream->EventNames(),
            (std::vector<std::string>{"transaction", "request-auth", "balance-update", "counter-change"}));
}

TEST_F(PlayerTest, ConcurrentCreationsGetDistinctNumbers)
{
  constexpr int Creators = 4;
  // Sized beforehand, so that each thread writes an element of its own and the vector needs no
  // lock.
  std::vector<std::shared_ptr<NanoPlayer>> created(Creators);
  std::vector<std::thread> threads;
  for (int i = 0; i < Creators; ++i)
    threads.emplace_back([this, &created, i] { created[i] = NewPlayer(*wallet, ENanoPlayerType::Temp); });
  for (auto& thread : threads) thread.join();
  std::set<std::string> names;
  for (const auto& player : created) names.insert(player->username);
  // A set drops duplicates, so a number given to two players would leave fewer than four names.
  EXPECT_EQ(names.size(), 4u);
  EXPECT_EQ(wallet->playerRegistry.Count(), 4u);
  EXPECT_EQ(wallet->playerRegistry.ReservationCount(), 0u) << "a reservation was left behind";
}

TEST_F(PlayerTest, CreationClearsALeftoverFolderAndTempNickname)
{
  // In a fresh database the first numbered player becomes PLAYER_1, so this is the folder that the
  // creation below will meet.
  const auto folder = wallet->PlayerDirectory("PLAYER_1");
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "stale.txt") << "old";
  PlayerCreateInfo info;
  info.type = ENanoPlayerType::Temp;
  info.nickname = "ignored";
  info.info1 = "agent";
  info.info2 = "10.0.0.1";
  auto player = wallet->CreatePlayer(info);
  ASSERT_TRUE(player);
  player->Unlock();
  EXPECT_EQ(player->username, "PLAYER_1");
  // The old folder's content must be gone, or the new player would inherit the files of an earlier
  // one with the same number.
  EXPECT_FALSE(std::filesystem::exists(folder / "stale.txt"));
  EXPECT_TRUE(std::filesystem::exists(folder / HistoryFilename));
  EXPECT_EQ(player->nickname, "");
  EXPECT_EQ(player->Type(), +ENanoPlayerType::Temp);
  // The two info fields are kept in the instance record's videoUrl and audioUrl, the same places
  // that SetLastAccessFrom writes.
  EXPECT_EQ(player->Instance().videoUrl, "agent");
  EXPECT_EQ(player->Instance().audioUrl, "10.0.0.1");
  PlayerCreateInfo persistent;
  persistent.type = ENanoPlayerType::Persistent;
  persistent.nickname = "Nick";
  auto nick = wallet->CreatePlayer(persistent);
  ASSERT_TRUE(nick);
  nick->Unlock();
  // The nickname is what makes the difference: a Persistent player without one loads as Temp.
  EXPECT_EQ(nick->Type(), +ENanoPlayerType::Persistent);
}

TEST_F(PlayerTest, PasswordSettingsAndAccess)
{
  const auto player = NewPlayer(*wallet);
  auto [stream, handle] = wallet->OpenStream();
  ScopedLock lock(*player);
  wallet->FollowPlayer(player, handle);
  player->SetPassword("hash1");
  player->SetPassword("hash2");
  player->SetPassword("");
  std::vector<Json::Value> claimed;
  for (const Json::Value& event : stream->Events())
    if (event["event"].asString() == "claimed") claimed.push_back(event["context"]);
  // Three calls give two events. The first password claims the player, the second replaces the
  // hash without changing that, and the empty one releases the player.
  ASSERT_EQ(claimed.size(), 2u);
  EXPECT_TRUE(claimed[0].asBool());
  EXPECT_FALSE(claimed[1].asBool());

  const std::string longKey(40, 'k');
  player->SetConfig(longKey, "v");
  // Setting names are cut to 36 characters. GetConfig cuts its key in the same way, so the full 40
  // characters still find the value.
  EXPECT_EQ(player->config.count(longKey.substr(0, 36)), 1u);
  EXPECT_EQ(player->GetConfig(longKey, ""), "v");
  player->SetConfig("currency", "EUR");
  EXPECT_EQ(player->currency, "EUR");
  // Like the locale, the currency goes to its own member and is not kept in the settings map.
  EXPECT_EQ(player->config.count("currency"), 0u);

  player->SetLastAccessFrom(std::string(600, 'a'), "");
  // The first field is cut to 512 characters.
  EXPECT_EQ(player->Instance().videoUrl.size(), 512u);
  EXPECT_EQ(player->Instance().audioUrl, "");
  player->SetLastAccessFrom("", "1.1.1.1");
  // An empty argument keeps the stored value, so the address can be updated without losing the
  // other field.
  EXPECT_EQ(player->Instance().videoUrl.size(), 512u);
  player->UpdateDBInstance();
  wallet->DrainJobs();

  // The stored record and settings read back into a fresh object.
  TGameDBSrv::Instance row;
  wallet->Check().session.commit();
  ASSERT_EQ(wallet->Check().GetInstance(player->username, player->Instance().macAddress, row), 0);
  EXPECT_EQ(row.audioUrl, "1.1.1.1");
  EXPECT_EQ(row.scpFolder, "");
  // Built from the stored row and outside the registry, so what it knows can come only from the
  // database and the folder.
  NanoPlayer again(*wallet, row, player->Directory());
  ScopedLock againLock(again);
  again.Load();
  EXPECT_EQ(again.GetConfig(longKey, ""), "v");
  EXPECT_EQ(again.currency, "EUR");
}

TEST_F(PlayerTest, GetCountersReadsWhatIsNotCached)
{
  const auto player = NewPlayer(*wallet);
  // Written behind the player's back, after it was loaded, so its cache does not have the counter
  // yet.
  ASSERT_EQ(wallet->Check().IncCounter(player->username, 300, 9), 0);
  wallet->Check().session.commit();
  const auto counters = player->GetCounters({300, 301});
  EXPECT_EQ(counters.at(300).value, 9);
  EXPECT_GT(counters.at(300).time, 0u);
  // An id with no row gives an empty entry rather than being left out, so at() is fine for each id
  // that was asked for.
  EXPECT_EQ(counters.at(301), CounterInfo{});
  // The value read from the database is now in the cache as well.
  EXPECT_EQ(player->GetCounterCache(300).value, 9);
}

TEST_F(PlayerTest, IsInGameOnlyWithARealRound)
{
  const auto player = NewPlayer(*wallet);
  ScopedLock lock(*player);
  auto session = player->NewSession("s", true);
  ASSERT_TRUE(wallet->CreateSession(*player, session));
  EXPECT_FALSE(player->IsInGame());
  // A round object alone is not enough: number 0 does not count as a game under way, while number
  // 3 does.
  session->data.gameround = std::make_shared<Gameround>(0, player->username, "s");
  EXPECT_FALSE(player->IsInGame());
  session->data.gameround = std::make_shared<Gameround>(3, player->username, "s");
  EXPECT_TRUE(player->IsInGame());
}

TEST_F(PlayerTest, PendingHandpaySurvivesAReload)
{
  const auto player = NewPlayer(*wallet);
  {
    ScopedLock lock(*player);
    player->StartHandpay();
  }
  // The status is written by a queued job, so it has to be drained before the row is read back.
  wallet->DrainJobs();
  TGameDBSrv::Instance row;
  wallet->Check().session.commit();
  ASSERT_EQ(wallet->Check().GetInstance(player->username, player->Instance().macAddress, row), 0);
  ASSERT_EQ(row.status, "HANDPAY");
  const auto statusBefore = wallet->BroadcastEvents("status").size();
  // A second object from the same row stands for the player after a restart.
  NanoPlayer reloaded(*wallet, row, player->Directory());
  ScopedLock lock(reloaded);
  reloaded.Load();
  EXPECT_EQ(reloaded.Instance().status, "HANDPAY");
  // The status is loaded as it was stored, so there is no change to announce.
  EXPECT_EQ(wallet->BroadcastEvents("status").size(), statusBefore);
  // Any other stored status loads as OFFLINE.
  row.status = "ONLINE";
  NanoPlayer online(*wallet, row, player->Directory());
  ScopedLock onlineLock(online);
  online.Load();
  EXPECT_EQ(online.Instance().status, "OFFLINE");
  // Going from the stored ONLINE to OFFLINE is a change, and it is broadcast once.
  EXPECT_EQ(wallet->BroadcastEvents("status").size(), statusBefore + 1);
}

TEST_F(PlayerTest, DeletionKeepsANumberedPlayersSettingsOnly)
{
  const auto numbered = NewPlayer(*wallet);
  const auto named = NewPlayer(*wallet, ENanoPlayerType::Kiosk, "kiosk3");
  for (const auto& player : {numbered, named}) {
    ScopedLock lock(*player);
    player->SetConfig("theme", "dark");
  }
  // The settings must be in the database before the deletion; otherwise there would be nothing for
  // it to keep or remove.
  wallet->DrainJobs();
  for (const auto& player : {numbered, named}) {
    ScopedLock lock(*player);
    player->DeletePlayer(true);
  }
  wallet->DrainJobs();
  const auto settings = [this](const std::string& client) {
    wallet->Check().session.commit();
    long long count = 0;
    // SOCI runs the statement at the end of this expression, so count is filled by the time it is
    // returned.
    wallet->Check().session << "SELECT COUNT(*) FROM CONFIGURATION WHERE CLIENT_IP=? AND ATTR_NAME='USR_theme'",
      soci::use(client), soci::into(count);
    return count;
  };
  // The numbered player's setting stays under its name after the deletion, while the named kiosk's
  // goes with it.
  EXPECT_EQ(settings(numbered->username), 1);
  EXPECT_EQ(settings("kiosk3"), 0);
}

TEST_F(PlayerTest, BalanceUpdateEvent)
{
  const auto player = NewPlayer(*wallet);
  auto [stream, handle] = wallet->OpenStream();
  ScopedLock lock(*player);
  wallet->FollowPlayer(player, handle);
  // Announces the balance as it stands. No credits move, so the event names Deposit as its source
  // while the balance is still zero.
  wallet->BalanceUpdate(ENanoTransactionType::Deposit, *player);
  const Json::Value event = stream->Events().back();
  EXPECT_EQ(event["event"].asString(), "balance-update");
  EXPECT_EQ(event["context"]["source"].asString(), "Deposit");
  EXPECT_EQ(writeJSON(event["context"]["balance"]), "[0,0,0,0,0,0]\n");
  EXPECT_EQ(wallet->BroadcastEvents("balance-update"), (std::vector<std::string>{player->username}));
}
