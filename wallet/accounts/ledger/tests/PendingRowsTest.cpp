// The passes over the pending rows of committed transfers: a row goes only after a sync that
// came after its record was written, and never once the books were emptied under the pass.
#include "wallet/accounts/ledger/PendingRows.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <vector>

namespace
{
struct FCalls
{
  bool syncWorks = true;
  bool deleteWorks = true;
  std::function<void()> duringSync;
  int syncs = 0;
  std::vector<std::set<uint64_t>> deleted;
};

TPendingRows::SyncStore Sync(FCalls& calls)
{
  return [&calls] {
    ++calls.syncs;
    if (calls.duringSync) calls.duringSync();
    return calls.syncWorks;
  };
}

TPendingRows::DeleteRows Delete(FCalls& calls)
{
  return [&calls](const std::set<uint64_t>& trids, const std::function<bool()>& stillCurrent) {
    if (!calls.deleteWorks) return false;
    if (stillCurrent()) calls.deleted.push_back(trids);
    return true;
  };
}
}  // namespace

TEST(PendingRows, RowsWaitUntilASyncAndADeletionBothWork)
{
  FCalls calls;
  TPendingRows rows(Sync(calls), Delete(calls));
  EXPECT_TRUE(rows.CleanNow()) << "nothing waits: no sync";
  EXPECT_EQ(calls.syncs, 0);

  rows.Written(3);
  rows.Written(4);
  calls.syncWorks = false;
  EXPECT_FALSE(rows.CleanNow());
  EXPECT_EQ(rows.Waiting(), 2u);
  calls.syncWorks = true;
  calls.deleteWorks = false;
  EXPECT_FALSE(rows.CleanNow());
  EXPECT_EQ(rows.Waiting(), 2u);
  EXPECT_TRUE(calls.deleted.empty());

  calls.deleteWorks = true;
  rows.Written(5);
  EXPECT_TRUE(rows.CleanNow());
  EXPECT_EQ(rows.Waiting(), 0u);
  EXPECT_EQ(calls.deleted, (std::vector<std::set<uint64_t>>{{3, 4, 5}}));
}

TEST(PendingRows, APassThatTookItsRowsBeforeTheBooksWereEmptiedDeletesNothing)
{
  FCalls calls;
  TPendingRows rows(Sync(calls), Delete(calls));
  rows.Written(1);
  // The books are emptied while the pass syncs; ID 1 is handed out again and its new row waits.
  calls.duringSync = [&rows] {
    rows.Forget();
    rows.Written(1);
  };
  EXPECT_TRUE(rows.CleanNow());
  EXPECT_TRUE(calls.deleted.empty());
  EXPECT_EQ(rows.Waiting(), 1u) << "the new row waits for a sync of its own";

  calls.duringSync = nullptr;
  rows.Stop();  // the last pass
  EXPECT_EQ(calls.deleted, (std::vector<std::set<uint64_t>>{{1}}));
}
