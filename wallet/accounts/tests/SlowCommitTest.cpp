// A RAM clear whose commit the server takes long to write, as the programs' user with the right
// to end its own attachments, over the real server: making the books it clears takes most of a
// minute.
#include "wallet/accounts/tests/Clearing.h"
#include "wallet/accounts/tests/WalletFixture.h"

#include "gamedb/tests/DBManagerFixture.h"

#include <gtest/gtest.h>
#include <ibase.h>

#include <chrono>
#include <future>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

using wallet_testing::Count;
using wallet_testing::FClearing;
using wallet_testing::PlayedPlayer;
using wallet_testing::TestWallet;

namespace
{
// A clear whose commit the server takes long to write: on a database with a large page cache
// (a usual tuning) and forced writes, the commit of a clear of a million meter rows writes
// every page it made dirty, seconds during which the server shows its attachment idle, as it
// shows a dead link. As the programs' user with the right to end its attachments: whatever the
// watch makes of the wait, the clear is answered cleared, and memory and the database agree
// after it.
class ClearSlowCommit : public wallet_testing::WalletTest
{
 protected:
  // Meter rows of clients that are no players, which a clear of the meters deletes: their
  // pages, written at the commit, make it outlast the watch's two looks with the cache below.
  // The commit's time is in the pages, not the rows: the rows are as wide as the table lets
  // them be (names of 64 characters that do not compress, a time), so that about half as many
  // rows as narrow ones make as many pages (25,000), and take about half as long to make.
  static constexpr long RowCount = 1600000;
  static constexpr long RowsPerClient = 1000;
  static constexpr long PageBuffers = 131072;

  ClearSlowCommit()
  {
    wallet.reset();
    // Made without forced writes: the clear's commit alone needs them.
    SetDatabase(PageBuffers, /*forcedWrites=*/false);
    database.RunIsql(
      "SET TERM ^ ;\nEXECUTE BLOCK AS DECLARE I INTEGER = 0; BEGIN WHILE (I < " + std::to_string(RowCount) +
      ") DO BEGIN INSERT INTO DIGITAL_COUNTERS (CLIENT_IP, COUNTER_INDEX, COUNTER_VALUE, "
      "COUNTING_FROM) VALUES (" +
      BulkClient(":I / " + std::to_string(RowsPerClient)) + ", 1000 + MOD(:I, " + std::to_string(RowsPerClient) +
      "), :I, CURRENT_TIMESTAMP); I = I + 1; END END^\n" + "SET TERM ; ^\n");
    SetDatabase(PageBuffers, /*forcedWrites=*/true);
    wallet = std::make_unique<TestWallet>(database.ProgramsUser(), database.Path(), std::filesystem::path{});
  }

  // The names of the bulk clients: 64 characters, no run of one character (the server
  // compresses runs). In SQL, of the client of that number, and of a client here.
  static constexpr const char* NameEnd = "_abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static constexpr std::size_t NameChars = 64;
  static std::string BulkClient(const std::string& number)
  {
    return "LEFT('BULK_' || (" + number + ") || '" + NameEnd + "', " + std::to_string(NameChars) + ")";
  }
  static std::string BulkClientName(long number)
  {
    return ("BULK_" + std::to_string(number) + NameEnd).substr(0, NameChars);
  }

  // The database's own page cache (as gfix -buffers sets it), taken by the server at its next
  // first attachment, and its forced writes (as gfix -write).
  void SetDatabase(long pageBuffers, bool forcedWrites)
  {
    ISC_STATUS_ARRAY status;
    isc_db_handle db = 0;
    std::vector<char> dpb = {isc_dpb_version1};
    const auto addText = [&dpb](char tag, const std::string& text) {
      dpb.push_back(tag);
      dpb.push_back(static_cast<char>(text.size()));
      dpb.insert(dpb.end(), text.begin(), text.end());
    };
    addText(isc_dpb_user_name, database.Server().user);
    addText(isc_dpb_password, database.Server().password);
    dpb.push_back(isc_dpb_set_page_buffers);
    dpb.push_back(4);
    for (int shift = 0; shift < 32; shift += 8) dpb.push_back(static_cast<char>((pageBuffers >> shift) & 0xff));
    dpb.push_back(isc_dpb_force_write);
    dpb.push_back(1);
    dpb.push_back(forcedWrites ? 1 : 0);
    const std::string service = database.Service();
    if (isc_attach_database(status, 0, service.c_str(), &db, static_cast<short>(dpb.size()), dpb.data()))
      throw std::runtime_error("the page cache and forced writes of the test database could not be set");
    isc_detach_database(status, &db);
  }
};

TEST_F(ClearSlowCommit, AClearWhoseCommitTheServerTakesLongIsAnsweredClearedNeverFailed)
{
  const std::shared_ptr<NanoPlayer> player = PlayedPlayer(database, *wallet);
  const std::string lastClient = BulkClientName(RowCount / RowsPerClient - 1);
  ASSERT_EQ(Count(*wallet, "SELECT COUNT(*) FROM DIGITAL_COUNTERS WHERE CLIENT_IP = '" + lastClient + "'"),
            RowsPerClient);
  gamedb::testing::CategoryLog modules(LogDBManager);
  FClearing clearing(*wallet, ERamClearMode::ClearCounters);
  ASSERT_EQ(clearing.answered.wait_for(std::chrono::minutes(5)), std::future_status::ready);
  EXPECT_EQ(clearing.answered.get(), IWallet::ERamClear::Cleared);
  EXPECT_EQ(clearing.ended.get(), IWallet::ERamClear::Cleared);
  // The deleted rows are read only where the check needs them: a read of them all would have
  // the server collect the garbage of every one (most of a minute), which is not the clear's.
  // By the client's key alone ("+ 0": a range of the meters' index would take in every client).
  for (const std::string& client : {player->username, BulkClientName(0), lastClient})
    EXPECT_EQ(Count(*wallet, "SELECT COUNT(*) FROM DIGITAL_COUNTERS WHERE CLIENT_IP = '" + client +
                               "' AND COUNTER_INDEX + 0 NOT BETWEEN 10 AND 15"),
              0)
      << client;
  ScopedLock lock(*player);
  EXPECT_EQ(player->GetCounterCache(300).value, 0) << "the meters in memory are cleared with the database's";
  EXPECT_EQ(player->Balance()[0], 70);
  EXPECT_EQ(Count(*wallet, "SELECT COUNTER_VALUE FROM DIGITAL_COUNTERS WHERE CLIENT_IP = '" + player->username +
                             "' AND COUNTER_INDEX = 12"),
            70);
  std::size_t idleCommitLooks = 0;
  for (const std::string& look : modules.Starting("Looked at attachment "))
    if (look.find(": idle, committing transaction ") != std::string::npos) ++idleCommitLooks;
  std::cout << "The clear's commit was seen idle, still being written, at " << idleCommitLooks << " looks" << std::endl;
}
}  // namespace
