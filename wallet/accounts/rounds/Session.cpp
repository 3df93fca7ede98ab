/*
 * Turns rounds and sessions into JSON records and back, keeps a session's history as compressed
 * text, and sends events to the stream bound to a session. A restored session has no player until
 * `JoinPlayer` connects it to its owner, the owner's mutex and the stream sink. The history
 * collects entries as plain text, deflates them in blocks, and joins everything into one array
 * again when it is asked for. The stream binding has its own mutex, apart from the session's data,
 * and once streams are ended no new one can be bound.
 */
#include "wallet/accounts/rounds/Session.h"

#include "ground/Timing.h"
#include "wallet/accounts/rounds/PlayerHistory.h"
#include "wallet/records/CreditJson.h"
#include "wallet/records/WalletConstants.h"

#include <json/reader.h>
#include <json/writer.h>

#include <zlib.h>

#include <cassert>
#include <memory>
#include <stdexcept>

// A new round starts now; `FromJSON` uses the constructor below to keep the recorded start time.
Gameround::Gameround(uint64_t gid_, const std::string& player_, const std::string& session_) :
    Gameround(gid_, player_, session_, ytime::GetSystemTimeMsec())
{
}

Gameround::Gameround(uint64_t gid_, const std::string& player_, const std::string& session_, uint64_t started_) :
    gid(gid_),
    player(player_),
    session(session_),
    started(started_)
{
}

credit::CreditArray Gameround::TotalChange() const
{
  ScopedLock lock(*this);
  credit::CreditArray total;
  // Each transaction is counted from this player's side. A null one, which `FromJSON` stores for
  // an id it could not find, adds nothing.
  for (const auto& [trid, transaction] : transactions)
    if (transaction) total += transaction->TransferedAmountInContextOf(player);
  return total;
}

Json::Value Gameround::ToJSON() const
{
  // One lock covers the whole record, so the listed ids and the total describe the same set of
  // transactions.
  ScopedLock lock(*this);
  Json::Value json(Json::objectValue);
  json["gid"] = Json::UInt64(gid);
  json["player"] = player;
  json["session"] = session;
  json["started"] = Json::UInt64(started);
  json["ended"] = Json::UInt64(ended);
  json["void"] = isVoid;
  Json::Value trids(Json::arrayValue);
  credit::CreditArray total;
  for (const auto& [trid, transaction] : transactions) {
    if (!transaction) continue;
    total += transaction->TransferedAmountInContextOf(player);
    trids.append(Json::UInt64(trid));
  }
  json["transactions"] = trids;
  json["total-change"] = CreditJSON(total);
  return json;
}

std::shared_ptr<Gameround> Gameround::FromJSON(const Json::Value& record, const TransactionMap& transactions)
{
  auto round = std::make_shared<Gameround>(record["gid"].asUInt64(), record["player"].asString(),
                                           record["session"].asString(), record["started"].asUInt64());
  round->ended = record["ended"].asUInt64();
  round->isVoid = record["void"].asBool();
  for (const Json::Value& entry : record["transactions"]) {
    const uint64_t trid = entry.asUInt64();
    // 0 is also what a null entry reads as, and it is not taken as an id.
    if (trid == 0) continue;
    const auto found = transactions.find(trid);
    // An id without a known transaction is kept with a null pointer, which is why readers of
    // `transactions` test for null.
    round->transactions[trid] = found == transactions.end() ? nullptr : found->second;
  }
  return round;
}

void FSessionHistory::Append(const Json::Value& entry, std::size_t entriesMax)
{
  Append(HistoryEntryText(entry), entriesMax);
}

// Adds the entry to the plain tail, drops old blocks, and deflates the tail once it reaches
// `PlainBlockBytesMax`. `held` counts the entries in blocks and tail together, including older
// ones that `ToJSON` leaves out.
void FSessionHistory::Append(const std::string& compactEntry, std::size_t entriesMax)
{
  if (entriesMax == 0) {
    Clear();
    return;
  }
  plain += compactEntry;
  // Every entry ends in a comma, so blocks and tail can be joined without looking inside them;
  // `ToJSON` turns the last comma into the closing bracket.
  plain += ',';
  ++plainEntries;
  ++held;
  // The oldest blocks go once the entries after them make the history on their own.
  while (!blocks.empty() && held - blocks.front().entries >= entriesMax) {
    // Blocks go only as a whole. With `entriesMax` 200 and a front block of 50, 250 held entries
    // let it go and leave 200. With 249 it stays, since 199 would be too few, and `dropped`
    // becomes 49.
    held -= blocks.front().entries;
    blocks.pop_front();
  }
  dropped = held > entriesMax ? held - entriesMax : 0;
  if (plain.size() < PlainBlockBytesMax) return;
  // The upper bound for the deflated size, so the output buffer cannot be too small for
  // `compress2`, which then sets `size` to the real length.
  uLongf size = compressBound(static_cast<uLong>(plain.size()));
  FBlock block;
  block.deflated.resize(size);
  block.plainBytes = plain.size();
  block.entries = plainEntries;
  // Fails only without memory: the text then stays plain, which answers the same.
  if (compress2(reinterpret_cast<Bytef*>(block.deflated.data()), &size, reinterpret_cast<const Bytef*>(plain.data()),
                static_cast<uLong>(plain.size()), Z_DEFAULT_COMPRESSION) != Z_OK)
    return;
  block.deflated.resize(size);
  block.deflated.shrink_to_fit();
  blocks.push_back(std::move(block));
  // Reached only after the block is stored. When deflating fails, the tail and its count stay and
  // the next `Append` tries again with the longer text.
  plain.clear();
  plainEntries = 0;
}

void FSessionHistory::Clear()
{
  blocks.clear();
  blocks.shrink_to_fit();
  plain.clear();
  plain.shrink_to_fit();
  plainEntries = 0;
  held = 0;
  dropped = 0;
}

std::size_t FSessionHistory::HeldBytes() const
{
  // Counts capacities, not lengths, because that is the memory actually held.
  std::size_t bytes = plain.capacity() + blocks.size() * sizeof(FBlock);
  for (const FBlock& block : blocks) bytes += block.deflated.capacity();
  return bytes;
}

Json::Value FSessionHistory::ToJSON() const
{
  // Without any entry there is no trailing comma, and the closing bracket would overwrite the
  // opening one.
  if (blocks.empty() && plain.empty()) return Json::Value(Json::arrayValue);
  // One byte more for the opening bracket; the closing one takes the place of a comma. Entries 1
  // and 2 are held as "1,2," and become "[1,2]", five bytes.
  std::size_t total = plain.size() + 1;
  for (const FBlock& block : blocks) total += block.plainBytes;
  std::string text;
  text.reserve(total);
  text += '[';
  for (const FBlock& block : blocks) {
    const std::size_t at = text.size();
    // Makes room so that the block inflates straight into its place in the text, oldest block
    // first.
    text.resize(at + block.plainBytes);
    uLongf size = static_cast<uLongf>(block.plainBytes);
    const int inflated =
      uncompress(reinterpret_cast<Bytef*>(text.data() + at), &size,
                 reinterpret_cast<const Bytef*>(block.deflated.data()), static_cast<uLong>(block.deflated.size()));
    // Our own block: it inflates to what it was, unless memory ran out.
    if (inflated != Z_OK || size != block.plainBytes)
      throw std::runtime_error("a block of the session history could not be inflated (zlib " +
                               std::to_string(inflated) + ")");
  }
  text += plain;
  text.back() = ']';  // over the last entry's comma
  Json::Value array;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  // Our own compact text: it always parses.
  const bool parsed = reader->parse(text.data(), text.data() + text.size(), &array, &errors);
  assert(parsed && array.isArray() && array.size() == held);
  (void)parsed;
  if (dropped == 0) return array;
  Json::Value newest(Json::arrayValue);
  // Skips the oldest entries that are still held only because their block could not go: with 249
  // held and 49 dropped, indexes 49 to 248 give the newest 200.
  for (Json::ArrayIndex index = static_cast<Json::ArrayIndex>(dropped); index < array.size(); ++index)
    newest.append(std::move(array[index]));
  return newest;
}

Session::Session(const std::string& id_, bool timeout_) : id(id_), timeout(timeout_) {}

// Until this is called on a restored session, `ToJSON` writes a null player and `TriggerEvent`
// sends nothing. Only the address of `ownerStreams` is kept, so the sink must outlive its use by
// this session.
void Session::JoinPlayer(std::weak_ptr<NanoPlayer> owner, const std::string& ownerName,
                         const FSessionMutex& sessionsMutex, IStreamSink& ownerStreams)
{
  player = std::move(owner);
  playerName = ownerName;
  streams = &ownerStreams;
  data.GetMutex().Share(sessionsMutex);
}

Json::Value Session::ToJSON() const
{
  Json::Value json(Json::objectValue);
  json["session"] = id;
  const std::shared_ptr<NanoPlayer> owner = player.lock();
  // The name is written only while the player object exists; otherwise the field is null.
  json["player"] = owner ? Json::Value(playerName) : Json::Value();
  json["demo"] = false;
  json["timeout"] = timeout;
  json["gameround"] = data.HasActiveGameround() ? data.gameround->ToJSON() : Json::Value();
  json["last-ip"] = data.lastIp;
  json["last-agent"] = data.lastAgent;
  json["last-active"] = Json::UInt64(data.lastActive);
  return json;
}

std::shared_ptr<Session> Session::FromJSON(const Json::Value& record, const TransactionMap& transactions)
{
  // A record without the field counts as having the timeout.
  const bool timeout = record.isMember("timeout") ? record["timeout"].asBool() : true;
  auto session = std::make_shared<Session>(record["session"].asString(), timeout);
  // `ToJSON` writes null when no round is active, and the session then starts without one.
  if (record["gameround"].isObject()) session->data.gameround = Gameround::FromJSON(record["gameround"], transactions);
  session->data.lastIp = record["last-ip"].asString();
  session->data.lastActive = record["last-active"].asUInt64();
  session->data.lastAgent = record["last-agent"].asString();
  return session;
}

void Session::TriggerEvent(const std::string& event, const Json::Value& context) const
{
  // Works on a copy of the binding, so `bindingMutex` is not held while the event is sent. `owner`
  // keeps the player alive until the send returns.
  const StreamHandle bound = Stream().connection;
  const std::shared_ptr<NanoPlayer> owner = player.lock();
  if (!owner || streams == nullptr || !streams->IsStreamOpen(bound)) return;
  Json::Value frame(Json::objectValue);
  frame["event"] = event;
  frame["context"] = context;
  streams->SendStreamEvent(writeJSON(frame), StreamOwner(), {bound});
}

Session::FStreamBinding Session::Stream() const
{
  std::lock_guard<std::mutex> lock(bindingMutex);
  return binding;
}

bool Session::BindStream(const StreamHandle& stream, int32_t gameID, FStreamBinding* previous)
{
  std::lock_guard<std::mutex> lock(bindingMutex);
  // After `EndStreams` the binding and `previous` both stay untouched.
  if (streamsEnded) return false;
  if (previous) *previous = binding;
  binding = {stream, gameID};
  return true;
}

bool Session::UnbindStream(const StreamHandle& stream)
{
  std::lock_guard<std::mutex> lock(bindingMutex);
  // Neither handle ordering before the other means both share one owner, a test that also works
  // for expired handles. Two empty handles would match as well, hence the `expired` check below.
  // If another stream has been bound meanwhile, a late unbind of the old one returns false and
  // leaves the new binding alone.
  const bool same = !binding.connection.owner_before(stream) && !stream.owner_before(binding.connection);
  if (!same || binding.connection.expired()) return false;
  binding = {};
  return true;
}

StreamHandle Session::EndStreams()
{
  std::lock_guard<std::mutex> lock(bindingMutex);
  // Set under the mutex that `BindStream` takes: a bind either came first and its handle is
  // returned here, or it is refused. The binding itself is left in place.
  streamsEnded = true;
  return binding.connection;
}
