// Transactions and finished rounds outside memory. Memory keeps the recent ones (a bounded
// window), the rounds in progress and what they hold; everything older is read from the
// transaction store and the archive files when asked for, and answers as it did from memory.
//
// The rolled-back flag is not part of a transaction's record: a Rollback's record is written
// together with a "reversed:<target>" record (TransactionJournal.h), which a transaction read
// back from the store takes its flag from.
#include "wallet/accounts/OffDBThreads.h"
#include "wallet/accounts/TNanoWallet.h"
#include "wallet/accounts/ledger/PendingRows.h"
#include "wallet/accounts/rounds/RoundFiles.h"

#include "wallet/records/CreditJson.h"
#include "wallet/records/WalletConstants.h"

#include <json/reader.h>
#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/write_batch.h>
#include <soci/soci.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <vector>

namespace
{
enum class EStoredRead
{
  Read,
  NotJson,
  Invalid,
  OtherId,
  NegativeAmount,
};

// The checks start-up applied to each stored record before it kept it.
EStoredRead ParseStoredTransaction(uint64_t trid, const std::string& text,
                                   std::shared_ptr<NanoTransaction>& transaction, std::string& errors)
{
  Json::Value json;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &json, &errors)) return EStoredRead::NotJson;
  try {
    transaction = NanoTransaction::FromJSON(json);
  } catch (const std::exception& error) {
    errors = error.what();
    return EStoredRead::Invalid;
  }
  // Money invariants of a stored record: checked in release too.
  if (transaction->trid != trid) return EStoredRead::OtherId;
  if (!transaction->amount.IsStrictlyPositive(/*orZero=*/true)) return EStoredRead::NegativeAmount;
  return EStoredRead::Read;
}

std::shared_ptr<NanoTransaction> ReadStored(rocksdb::DB& store, uint64_t trid)
{
  std::string text;
  if (!store.Get(rocksdb::ReadOptions(), journal::RecordKey(trid), &text).ok()) return nullptr;
  std::shared_ptr<NanoTransaction> transaction;
  std::string errors;
  if (ParseStoredTransaction(trid, text, transaction, errors) != EStoredRead::Read) return nullptr;
  std::string reversal;
  if (store.Get(rocksdb::ReadOptions(), journal::ReversedKey(trid), &reversal).ok()) {
    ScopedLock flag(transaction->rolledBack);
    *transaction->rolledBack = true;
  }
  return transaction;
}

// A store from before the "reversed:" records: the targets of its Rollbacks get theirs, in
// the one walk such a store needs. False when they could not be written.
bool WriteReversedRecords(rocksdb::DB& store)
{
  rocksdb::WriteBatch batch;
  std::unique_ptr<rocksdb::Iterator> it(store.NewIterator(rocksdb::ReadOptions()));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    uint64_t trid = 0;
    if (!journal::ParseRecordKey(it->key().ToString(), trid)) continue;
    const std::string text = it->value().ToString();
    // Most records are no Rollback: only those are parsed.
    if (text.find("Rollback") == std::string::npos) continue;
    std::shared_ptr<NanoTransaction> transaction;
    std::string errors;
    if (ParseStoredTransaction(trid, text, transaction, errors) != EStoredRead::Read ||
        transaction->type != +ENanoTransactionType::Rollback)
      continue;
    if (const uint64_t target = journal::ReversedTarget(*transaction))
      batch.Put(journal::ReversedKey(target), journal::RecordKey(trid));
  }
  if (!it->status().ok()) return false;
  rocksdb::WriteOptions sync;
  sync.sync = true;
  return batch.Count() == 0 || store.Write(sync, &batch).ok();
}

// The decimal keys `prefix` + <number> whose number lies within [lowest, highest], the highest
// first, each with its value, until `visit` returns false. Decimal keys sort by number only
// among keys of as many digits ("999" sorts after "1000"), so each count of digits is one seek
// and then steps back; the shorter keys that sort among them ("100" before "1000") are passed
// over. False when the store could not be read.
bool VisitNumberedKeysDown(rocksdb::DB& store, const std::string& prefix, uint64_t lowest, uint64_t highest,
                           const std::function<bool(uint64_t, const rocksdb::Slice&)>& visit)
{
  constexpr unsigned DigitsMax = 20;  // of a 64-bit number
  lowest = std::max<uint64_t>(lowest, 1);
  if (lowest > highest) return true;
  const std::string top = std::to_string(highest);
  const std::size_t lowestDigits = std::to_string(lowest).size();
  for (std::size_t digits = top.size(); digits >= lowestDigits; --digits) {
    // The numbers of that many digits within the range.
    uint64_t first = 1;
    for (std::size_t i = 1; i < digits; ++i) first *= 10;
    const uint64_t last = digits == DigitsMax ? std::numeric_limits<uint64_t>::max() : first * 10 - 1;
    const uint64_t from = std::min(highest, last);
    const uint64_t to = std::max(lowest, first);
    const std::string lowerKey = prefix + std::to_string(to);
    const rocksdb::Slice lowerBound(lowerKey);
    rocksdb::ReadOptions options;
    options.iterate_lower_bound = &lowerBound;
    std::unique_ptr<rocksdb::Iterator> it(store.NewIterator(options));
    for (it->SeekForPrev(prefix + std::to_string(from)); it->Valid(); it->Prev()) {
      const rocksdb::Slice key = it->key();
      uint64_t number = 0;
      if (!key.starts_with(prefix) ||
          !journal::ParseRecordKey(std::string(key.data() + prefix.size(), key.size() - prefix.size()), number) ||
          number < to || number > from)
        continue;
      if (!visit(number, it->value())) return true;
    }
    if (!it->status().ok()) return false;
  }
  return true;
}

// Every Rollback of the round marks its target in the round as reversed.
void MarkReversedWithin(const TransactionMap& round)
{
  for (const auto& [trid, transaction] : round) {
    if (!transaction || transaction->type != +ENanoTransactionType::Rollback) continue;
    const uint64_t target = std::strtoull(transaction->desc.c_str(), nullptr, 10);
    const auto found = round.find(target);
    if (found == round.end() || !found->second) continue;
    ScopedLock flag(found->second->rolledBack);
    *found->second->rolledBack = true;
  }
}
}  // namespace

std::shared_ptr<NanoTransaction> TNanoWallet::ReadStoredTransaction(uint64_t trid) const
{
  if (!ledger.Store()) return nullptr;
  return ReadStored(*ledger.Store(), trid);
}

std::shared_ptr<NanoTransaction> TNanoWallet::CachedOrStored(uint64_t trid)
{
  if (std::shared_ptr<NanoTransaction> held = ledger.Find(trid)) return held;
  return ReadStoredTransaction(trid);
}

TransactionMap TNanoWallet::ReadStoredTransactions(const Json::Value& trids)
{
  TransactionMap found;
  for (const Json::Value& entry : trids) {
    if (!entry.isIntegral()) continue;
    const uint64_t trid = entry.asUInt64();
    if (trid == 0 || found.count(trid) != 0) continue;
    if (auto transaction = CachedOrStored(trid)) found.emplace(trid, std::move(transaction));
  }
  return found;
}

TNanoWallet::FTransactionAsked TNanoWallet::AskTransaction(uint64_t trid)
{
  AssertOffDBThreads();
  using EOutcome = FTransactionAsked::EOutcome;
  FTransactionAsked asked;
  // Asked first: a settling books a committed transfer before its doubt ends, so one found no
  // longer in doubt is found below if it was committed.
  if (TransferInDoubt(trid)) {
    asked.outcome = EOutcome::InDoubt;
    return asked;
  }
  // Its money may have moved, or its number hold another record: neither "not committed" nor
  // that record is the answer.
  if (TransferLeftForOperator(trid)) {
    asked.outcome = EOutcome::LeftForOperator;
    return asked;
  }
  asked.transaction = FindTransaction(trid);
  asked.outcome = asked.transaction ? EOutcome::Found : EOutcome::NotFound;
  return asked;
}

std::shared_ptr<NanoTransaction> TNanoWallet::FindTransaction(uint64_t trid)
{
  if (std::shared_ptr<NanoTransaction> held = ledger.Find(trid)) return held;
  std::shared_ptr<NanoTransaction> stored = ReadStoredTransaction(trid);
  if (!stored || stored->gid == 0) return stored;
  // A round in memory holds the object a reversal locks and marks: that one is returned, so
  // that two reversals of one transaction always meet on one flag.
  std::shared_ptr<Gameround> round = roundStore.FindActiveRound(stored->gid);
  if (!round) round = roundStore.FindArchivedRound(stored->gid);
  if (round) {
    ScopedLock lock(*round);
    const auto found = round->transactions.find(trid);
    if (found != round->transactions.end() && found->second) return found->second;
  }
  return stored;
}

std::optional<std::shared_ptr<Session>> TNanoWallet::FindSession(const std::string& id) const
{
  return roundStore.FindSession(id);
}

std::vector<std::shared_ptr<Gameround>> TNanoWallet::NewestArchivedRounds(std::size_t countMax) const
{
  return roundStore.NewestArchivedRounds(countMax);
}

std::shared_ptr<Gameround> TNanoWallet::FindGameround(uint64_t gid)
{
  AssertOffDBThreads();
  if (gid == 0) return nullptr;
  if (auto archived = roundStore.FindArchivedRound(gid)) return archived;
  if (auto active = roundStore.FindActiveRound(gid)) return active;
  return ReadArchivedGameround(gid);
}

std::shared_ptr<Gameround> TNanoWallet::ReadArchivedGameround(uint64_t gid)
{
  const std::filesystem::path file = round_files::ArchiveFile(gameroundsDir, gid);
  std::ifstream in(file, std::ios::binary);
  if (!in) return nullptr;
  Json::Value json;
  Json::CharReaderBuilder builder;
  std::string errors;
  if (!Json::parseFromStream(builder, in, &json, &errors)) return nullptr;
  try {
    // As start-up reads the archive: a round without a player, or under another number, is
    // not one of the archived rounds.
    const TransactionMap listed = ReadStoredTransactions(json["transactions"]);
    std::shared_ptr<Gameround> round = Gameround::FromJSON(json, listed);
    if (round->player.empty() || round->gid != gid) return nullptr;
    MarkReversedWithin(round->transactions);
    return round;
  } catch (const std::exception&) {
    return nullptr;
  }
}

void TNanoWallet::RememberTransaction(const std::shared_ptr<NanoTransaction>& transaction)
{
  if (!ledger.Remember(transaction, settings.transactionsInMemoryMax))
    logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                      "Could not save transaction ID %lu to cache because it seems one already exists with this ID!",
                      static_cast<unsigned long>(transaction->trid));
}

void TNanoWallet::RememberArchivedGameround(const std::shared_ptr<Gameround>& round)
{
  // The lowest numbers leave first: the listing of archived rounds shows the highest ones.
  roundStore.RememberArchivedRound(round, settings.archivedGameroundsInMemoryMax);
}

void TNanoWallet::MarkReversedInRound(const TransactionMap& round) { MarkReversedWithin(round); }

void TNanoWallet::LoadStoredTransactions()
{
  if (!ledger.Store()) return;
  if (!SettleAtStart())
    throw std::runtime_error("The transaction store holds pending transactions that could not be settled");
  const journal::FStoredIds stored = journal::FindHighestStoredId(*ledger.Store());
  uint64_t bound = stored.bound;
  if (stored.walkedAll) {
    // A store without a bound is walked once (it may be one from before the bound and the
    // "reversed:" records); from then on a start looks just below the bound.
    if (!WriteReversedRecords(*ledger.Store()))
      throw std::runtime_error("The reversed transactions could not be recorded in the transaction store");
    bound = stored.highest + 1;
    if (!journal::WriteTridBound(*ledger.Store(), bound)) bound = 0;
  }
  // A pending row left for the operator keeps its trid out of use: it holds that key.
  ledger.Ids().Reset(std::max(stored.highest, pendingRowsKeptHighest), bound);
  RememberNewestStored(stored.highest);
  if (pendingRowsInDatabase) pendingRows->Start(settings.pendingRowsInterval);
}

void TNanoWallet::RememberNewestStored(uint64_t highest)
{
  // Memory starts with the window it held before the stop, so that what answers from memory
  // answers alike across a restart. IDs below the highest are nearly all used (a transfer
  // that failed gave its ID back to the next one): the walk down gives up after looking at
  // twice the window and a bound's block of IDs.
  const uint64_t probesMax = 2 * static_cast<uint64_t>(settings.transactionsInMemoryMax) + journal::TridBoundBlock;
  std::vector<std::shared_ptr<NanoTransaction>> newest;
  rocksdb::DB* const store = ledger.Store();
  if (store && highest != 0 && settings.transactionsInMemoryMax != 0) {
    const uint64_t lowest = highest >= probesMax ? highest - probesMax + 1 : 1;
    // One walk down the records' keys, not a read per ID: the readable records, newest first,
    // as reading each ID did.
    bool read = VisitNumberedKeysDown(*store, "", lowest, highest, [&](uint64_t trid, const rocksdb::Slice& value) {
      std::shared_ptr<NanoTransaction> transaction;
      std::string errors;
      if (ParseStoredTransaction(trid, value.ToString(), transaction, errors) == EStoredRead::Read)
        newest.push_back(std::move(transaction));
      return newest.size() < settings.transactionsInMemoryMax;
    });
    // Their reversed marks by one more walk, over the marks of the IDs they span.
    auto next = newest.begin();
    if (read && !newest.empty())
      read = VisitNumberedKeysDown(*store, journal::ReversedPrefix, newest.back()->trid, newest.front()->trid,
                                   [&](uint64_t target, const rocksdb::Slice&) {
                                     while (next != newest.end() && (*next)->trid > target) ++next;
                                     if (next == newest.end()) return false;
                                     if ((*next)->trid == target) {
                                       ScopedLock flag((*next)->rolledBack);
                                       *(*next)->rolledBack = true;
                                     }
                                     return true;
                                   });
    // A window read in part might miss a reversed mark: memory starts empty instead, and the
    // store answers for those transactions all the same.
    if (!read) {
      logs::Logger::Log(LogNano, logs::EVerbosity::Error,
                        "The newest transactions could not be read from the transaction store; memory starts without "
                        "them");
      newest.clear();
    }
  }
  ledger.RememberStored(newest);
}

// Start-up: the stored transactions of a restored round in progress that its file does
// not list (booked after its last write), looked for among the newest
// lateTransactionsLookMax IDs.
std::vector<std::shared_ptr<NanoTransaction>> TNanoWallet::LateTransactionsOf(const Gameround& round)
{
  // The database's rows of the round that none of the listed transactions holds belong to
  // transfers booked after the file was last written. Each is newer than every listed one,
  // so they are looked for from the newest stored ID down.
  std::set<unsigned long> missing;
  uint64_t newestListed = 0;
  for (const auto& [trid, transaction] : round.transactions) newestListed = std::max(newestListed, trid);
  const uint64_t gid = round.gid;
  const bool asked = RunDBJobSync(
    EWalletDB::Transfers,
    [&missing, gid](TGameDBSrv&, soci::session& sql) {
      missing.clear();
      long long game = static_cast<long long>(gid);
      long long row = 0;
      soci::statement rows =
        (sql.prepare << "SELECT CT_ID FROM CREDIT_TRANSFERS WHERE GAME_ID=?", soci::into(row), soci::use(game));
      rows.execute();
      while (rows.fetch()) missing.insert(static_cast<unsigned long>(row));
    },
    /*readOnly=*/true);
  for (const auto& [trid, transaction] : round.transactions)
    if (transaction)
      for (const unsigned long row : transaction->ctIDs) missing.erase(row);
  std::vector<std::shared_ptr<NanoTransaction>> late;
  // Without the database's answer every newer ID is looked at, down to the bound.
  if (asked && missing.empty()) return late;
  const uint64_t newest = NextTransactionId() - 1;
  // A row may have no stored transaction at all (the round's file names fewer than the
  // database holds after a repair by hand): the walk stops at the bound, not at the store's
  // oldest ID.
  const uint64_t lowest =
    std::max(newestListed, newest > settings.lateTransactionsLookMax ? newest - settings.lateTransactionsLookMax : 0);
  for (uint64_t trid = newest; trid > lowest && (!asked || !missing.empty()); --trid) {
    std::shared_ptr<NanoTransaction> transaction = CachedOrStored(trid);
    if (!transaction || transaction->gid != gid) continue;
    for (const unsigned long row : transaction->ctIDs) missing.erase(row);
    late.push_back(std::move(transaction));
  }
  if (asked && !missing.empty())
    logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                      "Game round %lu: %lu of its transfer rows belong to no transaction among the newest %lu; they "
                      "are left out of it",
                      static_cast<unsigned long>(gid), static_cast<unsigned long>(missing.size()),
                      static_cast<unsigned long>(newest - lowest));
  return late;
}
