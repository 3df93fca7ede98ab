#include "wallet/http/tests/HttpFixture.h"
#include "wallet/http/tests/HttpMoney.h"

#include "gamedb/tests/TcpRelay.h"
#include "wallet/accounts/tests/InDoubt.h"

#include "wallet/records/CreditJson.h"
#include "wallet/records/tests/JsonText.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <soci/soci.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

using credit::CreditArray;
using wallet_testing::HttpAnswer;
using wallet_testing::ParseJson;

namespace
{
class NanoHttpTokensTest : public wallet_testing::HttpTest
{
 protected:
  std::shared_ptr<NanoPlayer> player = wallet_testing::NewPlayer(*wallet, ENanoPlayerType::Kiosk, "KIOSK7");
  std::string session;
  wallet_testing::MoneyWatch watch{*wallet, database};

  void SetUp() override { session = http->Login(player->username); }
  void Fund(const std::string& credits) { ASSERT_EQ(http->Deposit(player->username, credits).status, 200); }
  CreditArray BalanceOf(const std::shared_ptr<NanoPlayer>& who)
  {
    ScopedLock lock(*who);
    return who->Balance();
  }
  // A player in the map that is not deleted (a deleted one leaves the map just after the
  // request that deleted it has let its players go, which may be after the reply).
  std::shared_ptr<NanoPlayer> Find(const std::string& name)
  {
    const auto found = wallet->playerRegistry.Find(name);
    return !found || found->Deleted() ? nullptr : found;
  }
  // Written before its token is answered: on the disk the moment the answer comes.
  bool TokenFileNow(uint64_t token) { return std::filesystem::exists(wallet->TokenFilePath(token)); }
  // The token file's remover runs on the task runner, in order per token.
  bool TokenFile(uint64_t token)
  {
    // Queued after the reply, while the request still holds the player.
    {
      ScopedLock wait(*player);
    }
    wallet->FlushFiles("token-" + std::to_string(token));
    return std::filesystem::exists(wallet->TokenFilePath(token));
  }
};

TEST_F(NanoHttpTokensTest, RefusedWithoutBalanceOrAsTemp)
{
  EXPECT_EQ(http->Action(session, "TransferToken").reason, "Transfer tokens cannot be created with a zero balance");
  auto temp = wallet_testing::NewPlayer(*wallet, ENanoPlayerType::Temp);
  ASSERT_EQ(http->Deposit(temp->username, "[5, 0, 0, 0, 0, 0]", "C").status, 200);
  const std::string tempSession = http->Login(temp->username);
  EXPECT_EQ(http->Action(tempSession, "TransferToken").reason, "Temporary players may not create transfer tokens");
}

TEST_F(NanoHttpTokensTest, TargetSessionTokenMovesNoMoney)
{
  Fund("[30, 0, 0, 0, 0, 0]");
  const HttpAnswer made = http->Action(session, "TransferToken", R"({"target-session": "abc"})");
  ASSERT_EQ(made.status, 200) << made.reason;
  const Json::Value token = made.Json();
  EXPECT_EQ(token["player"], player->username);
  EXPECT_EQ(token["owner"], player->username);
  EXPECT_EQ(token["session"], "abc");
  EXPECT_EQ(BalanceOf(player)[0], 30);
  const uint64_t id = token["token"].asUInt64();
  EXPECT_TRUE(TokenFileNow(id));
  EXPECT_TRUE(TokenFile(id));

  const HttpAnswer redeemed = http->Action(session, "RedeemTransferToken", std::to_string(id));
  EXPECT_EQ(redeemed.status, 200);
  EXPECT_EQ(redeemed.body, "");
  EXPECT_FALSE(TokenFile(id));
  EXPECT_EQ(http->Action(session, "RedeemTransferToken", std::to_string(id)).reason, "Token not found!");
}

TEST_F(NanoHttpTokensTest, WebPlayerCarriesTheBalanceAndBringsItBack)
{
  Fund("[30, 4, 0, 0, 0, 0]");
  const HttpAnswer made = http->Action(session, "TransferToken");
  ASSERT_EQ(made.status, 200) << made.reason;
  const Json::Value token = made.Json();
  EXPECT_TRUE(TokenFileNow(token["token"].asUInt64()));
  const std::string webName = token["player"].asString();
  ASSERT_NE(webName, player->username);
  EXPECT_EQ(token["session"].asString().size(), 24u);
  auto web = Find(webName);
  ASSERT_TRUE(web);
  EXPECT_EQ(web->Type(), +ENanoPlayerType::Temp);
  EXPECT_EQ(BalanceOf(web), CreditArray(std::array<long, 6>{30, 4, 0, 0, 0, 0}));
  EXPECT_TRUE(BalanceOf(player).IsEmpty());
  EXPECT_EQ(wallet->BroadcastEvents("created"), std::vector<std::string>{webName});

  // The web player plays a little with its session.
  const std::string webSession = token["session"].asString();
  ASSERT_EQ(
    http->Action(webSession, "Transaction", R"({"type": "Bonus", "amount": [5, 0, 0, 0, 0, 0], "gameround": 0})")
      .status,
    200);

  // Only the owner can redeem.
  auto other = wallet_testing::NewPlayer(*wallet, ENanoPlayerType::Persistent);
  const std::string otherSession = http->Login(other->username);
  const std::string id = std::to_string(token["token"].asUInt64());
  EXPECT_EQ(http->Action(otherSession, "RedeemTransferToken", id).reason, "Token not found!");

  const HttpAnswer back = http->Action(session, "RedeemTransferToken", id);
  ASSERT_EQ(back.status, 200) << back.reason;
  EXPECT_TRUE(back.Signed());
  EXPECT_EQ(back.Json(), ParseJson("[35, 4, 0, 0, 0, 0]"));
  EXPECT_EQ(BalanceOf(player), CreditArray(std::array<long, 6>{35, 4, 0, 0, 0, 0}));
  EXPECT_FALSE(Find(webName));
  EXPECT_EQ(http->Action(webSession, "Balance").status, 404);
  EXPECT_EQ(http->Action(session, "RedeemTransferToken", id).reason, "Token not found!");
  money_testing::Expected expected;
  expected.paidIn = CreditArray(std::array<long, 6>{30, 4, 0, 0, 0, 0});
  expected.gameResult = wallet_testing::Slot(0, 5);
  expected.deleted = {webName};
  EXPECT_THAT(watch.Findings(expected), ::testing::IsEmpty());
}

TEST_F(NanoHttpTokensTest, AFailedTransferLeavesNoTokenAndNoWebPlayer)
{
  Fund("[30, 0, 0, 0, 0, 0]");
  // The database holds less than memory: the transfer to the web player is refused.
  wallet->Check().session
    << "UPDATE DIGITAL_COUNTERS SET COUNTER_VALUE=0 WHERE CLIENT_IP='KIOSK7' AND COUNTER_INDEX=12";
  wallet->Check().session.commit();
  const HttpAnswer refused = http->Action(session, "TransferToken");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.reason, "Could not transfer credits for the token!");
  {
    ScopedLock lock(*player);
    EXPECT_TRUE(player->tokens.empty());
  }
  EXPECT_TRUE(wallet->roundStore.Tokens().empty());
  EXPECT_TRUE(std::filesystem::is_empty(wallet->StorageDir() / "Tokens"));
  std::size_t players = 0;
  for (const auto& [name, each] : wallet->playerRegistry.Snapshot())
    if (Find(name)) ++players;
  EXPECT_EQ(players, 1u);  // the kiosk alone: the web player was deleted
  wallet->Check().session.commit();
  long long rows = 0;
  wallet->Check().session << "SELECT COUNT(*) FROM INSTANCES WHERE INSTANCE_ID<>'KIOSK7'", soci::into(rows);
  EXPECT_EQ(rows, 0);
  EXPECT_EQ(BalanceOf(player)[0], 30);

  wallet->Check().session
    << "UPDATE DIGITAL_COUNTERS SET COUNTER_VALUE=30 WHERE CLIENT_IP='KIOSK7' AND COUNTER_INDEX=12";
  wallet->Check().session.commit();
  money_testing::Expected expected;
  expected.paidIn = wallet_testing::Slot(0, 30);
  EXPECT_THAT(watch.Findings(expected), ::testing::IsEmpty());
}

// What an action leaves for after its players are let go (the map entry of a player it
// deleted) is done however the action ends. Here the token's transfer fails in the wallet's
// own code, and the web player made for it is deleted on the way out.
TEST_F(NanoHttpTokensTest, AnActionThatFailsStillDoesWhatItLeftForAfterItsLocks)
{
  Fund("[30, 0, 0, 0, 0, 0]");
  wallet->SetBeforeJob([](EWalletDB module) {
    if (module == EWalletDB::Transfers) throw std::runtime_error("a fault around the transfer's job");
  });
  const HttpAnswer failed = http->Action(session, "TransferToken");
  wallet->SetBeforeJob(nullptr);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.reason, "Internal server error");
  // The web player was deleted from the database and left the map with it.
  for (const auto& [name, each] : wallet->playerRegistry.Snapshot())
    EXPECT_EQ(name, player->username) << "deleted: " << each->Deleted();
  wallet->Check().session.commit();
  long long rows = 0;
  wallet->Check().session << "SELECT COUNT(*) FROM INSTANCES WHERE INSTANCE_ID<>'KIOSK7'", soci::into(rows);
  EXPECT_EQ(rows, 0);
  EXPECT_EQ(BalanceOf(player)[0], 30);
}

// The transfers' database link goes while a token's transfer commits: the commit reaches the
// server and its answer is lost, or the commit is lost.
class TokenInDoubt : public NanoHttpTokensTest, public ::testing::WithParamInterface<bool>
{
 protected:
  TokenInDoubt()
  {
    http.reset();
    wallet.reset();
    wallet = doubt.NewWallet();
    http = std::make_unique<wallet_testing::HttpHarness>(*wallet);
    // The player the first wallet registered, as a start loads it.
    player = wallet->LoadPlayer("KIOSK7");
    books.emplace(*wallet, database);
  }
  ~TokenInDoubt() override
  {
    doubt.ReleaseSettling();
    http.reset();
    wallet.reset();
  }

  wallet_testing::InDoubt doubt{database};
  std::optional<wallet_testing::MoneyWatch> books;
};

// The client hears of a failure, with the token it may redeem once the transfer is settled:
// a committed transfer leaves the token and its web player with the credits, and the token
// brings them back; one that never committed leaves neither.
TEST_P(TokenInDoubt, TheClientLearnsTheTokenWhichStaysOnlyIfTheCreditsMoved)
{
  const bool committed = GetParam();
  Fund("[30, 0, 0, 0, 0, 0]");
  doubt.HoldSettling(*wallet);
  if (committed)
    doubt.LoseTheNextCommitsAnswer();
  else
    doubt.LoseTheNextCommit();
  const HttpAnswer made = http->Action(session, "TransferToken");
  EXPECT_EQ(made.status, 500);
  EXPECT_EQ(made.reason, "Could not transfer credits for the token!");
  ASSERT_TRUE(made.Signed());
  const Json::Value answered = made.Json();
  EXPECT_EQ(answered["settling"], true);
  const uint64_t id = answered["token"].asUInt64();
  ASSERT_NE(id, 0u);
  EXPECT_TRUE(TokenFileNow(id));
  // Not before the transfer is settled: redeeming it would pay back from what memory holds.
  ASSERT_TRUE(doubt.RestoreTheLink(*wallet));
  const HttpAnswer early = http->Action(session, "RedeemTransferToken", std::to_string(id));
  EXPECT_EQ(early.status, 503);
  EXPECT_THAT(early.reason, ::testing::MatchesRegex("Transaction [0-9]+ is being settled"));
  EXPECT_EQ(early.Header("retry-after"), "1");

  std::string web;
  {
    ScopedLock lock(*player);
    ASSERT_EQ(player->tokens.count(id), 1u);
    web = player->tokens.at(id)->player;
  }
  doubt.ReleaseSettling();
  ASSERT_TRUE(wallet_testing::InDoubt::WaitUntilSettled(*wallet));

  money_testing::Expected expected;
  expected.paidIn = wallet_testing::Slot(0, 30);
  if (committed) {
    ASSERT_TRUE(Find(web));
    EXPECT_EQ(BalanceOf(Find(web))[0], 30);
    EXPECT_TRUE(BalanceOf(player).IsEmpty());
    const HttpAnswer back = http->Action(session, "RedeemTransferToken", std::to_string(id));
    ASSERT_EQ(back.status, 200) << back.reason;
    EXPECT_EQ(back.Json(), ParseJson("[30, 0, 0, 0, 0, 0]"));
    expected.deleted = {web};
  } else {
    // The token and its web player go once the settling found nothing moved.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Find(web) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(Find(web));
    EXPECT_EQ(http->Action(session, "RedeemTransferToken", std::to_string(id)).status, 404);
    EXPECT_FALSE(TokenFile(id));
    expected.deleted = {web};
  }
  EXPECT_EQ(BalanceOf(player)[0], 30);
  EXPECT_THAT(books->Findings(expected), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Outcome, TokenInDoubt, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& committed) {
                           return committed.param ? "Committed" : "NeverCommitted";
                         });

TEST_F(NanoHttpTokensTest, RedeemAfterTheWebPlayerWentKeepsTheToken)
{
  Fund("[30, 0, 0, 0, 0, 0]");
  const Json::Value token = http->Action(session, "TransferToken").Json();
  const std::string id = std::to_string(token["token"].asUInt64());
  wallet->playerRegistry.Erase(token["player"].asString());
  const HttpAnswer gone = http->Action(session, "RedeemTransferToken", id);
  EXPECT_EQ(gone.status, 204);
  EXPECT_EQ(gone.reason,
            "Player that was paid to no longer exists (probably was deleted due to reaching 0 credit balance)");
  EXPECT_EQ(http->Action(session, "RedeemTransferToken", id).status, 204);
}
}  // namespace
