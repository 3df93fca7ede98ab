// A RAM clear whose commit the server takes long to write, as the programs' user with the right
// to end its own attachments, over the real server: a test of its own, as making the books it
// clears takes a minute or more.
#include "wallet/accounts/tests/Clearing.h"
#include "wallet/accounts/tests/WalletFixture.h"

#include <gtest/gtest.h>
#include <ibase.h>

#include <chrono>
#include <future>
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
// (a usual tuning) the commit of a clear of millions of meter rows writes every page it made
// dirty, seconds during which the server shows its attachment idle, as it shows a dead link. As
// the programs' user with the right to end its attachments: whatever the watch makes of the
// wait, the clear is answered cleared, and memory and the database agree after it.
class ClearSlowCommit : public wallet_testing::WalletTest
{
 protected:
  // Meter rows of clients that are no players, which a clear of the meters deletes: enough for
  // the commit to outlast the watch's two looks with the cache below.
  static constexpr long RowCount = 3000000;
  static constexpr long PageBuffers = 131072;

  ClearSlowCommit()
  {
    wallet.reset();
    SetPageBuffers();
    database.RunIsql("SET TERM ^ ;\nEXECUTE BLOCK AS DECLARE I INTEGER = 0; BEGIN WHILE (I < " +
                     std::to_string(RowCount) +
                     ") DO BEGIN INSERT INTO DIGITAL_COUNTERS (CLIENT_IP, COUNTER_INDEX, COUNTER_VALUE) VALUES "
                     "('BULK_' || (:I / 1000), 1000 + MOD(:I, 1000), :I); I = I + 1; END END^\nSET TERM ; ^\n");
    wallet = std::make_unique<TestWallet>(database.ProgramsUser(), database.Path(), std::filesystem::path{});
  }

  // The database's own page cache (as gfix -buffers sets it), taken by the server at its next
  // first attachment.
  void SetPageBuffers()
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
    for (int shift = 0; shift < 32; shift += 8) dpb.push_back(static_cast<char>((PageBuffers >> shift) & 0xff));
    const std::string service = database.Service();
    if (isc_attach_database(status, 0, service.c_str(), &db, static_cast<short>(dpb.size()), dpb.data()))
      throw std::runtime_error("the page cache of the test database could not be set");
    isc_detach_database(status, &db);
  }
};

TEST_F(ClearSlowCommit, AClearWhoseCommitTheServerTakesLongIsAnsweredClearedNeverFailed)
{
  const std::shared_ptr<NanoPlayer> player = PlayedPlayer(database, *wallet);
  FClearing clearing(*wallet, ERamClearMode::ClearCounters);
  ASSERT_EQ(clearing.answered.wait_for(std::chrono::minutes(5)), std::future_status::ready);
  EXPECT_EQ(clearing.answered.get(), IWallet::ERamClear::Cleared);
  EXPECT_EQ(clearing.ended.get(), IWallet::ERamClear::Cleared);
  EXPECT_EQ(Count(*wallet, "SELECT COUNT(*) FROM DIGITAL_COUNTERS WHERE COUNTER_INDEX NOT BETWEEN 10 AND 15"), 0);
  ScopedLock lock(*player);
  EXPECT_EQ(player->GetCounterCache(300).value, 0) << "the meters in memory are cleared with the database's";
  EXPECT_EQ(player->Balance()[0], 70);
  EXPECT_EQ(Count(*wallet, "SELECT COUNTER_VALUE FROM DIGITAL_COUNTERS WHERE CLIENT_IP = '" + player->username +
                             "' AND COUNTER_INDEX = 12"),
            70);
}
}  // namespace
