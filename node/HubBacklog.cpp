/*
 * Counts the bytes queued towards the hub but not yet written, and decides from them whether one
 * more message may join. Queue admits or refuses; TakeWritten frees messages once the link's
 * shared counter has passed their end. The totals move together: held covers everything,
 * clientsHeld the clients' part, openHeld the part of clients not closed. A closed client's bytes
 * leave openHeld at once but stay in held until written.
 */
#include "node/HubBacklog.h"

#include <iterator>

namespace serverhub
{
THubBacklog::THubBacklog() : written(std::make_shared<FWrittenBytes>(0)) {}

const std::shared_ptr<THubBacklog::FWrittenBytes>& THubBacklog::Reset()
{
  // The former link's messages, wherever they end, add to the former counter.
  written = std::make_shared<FWrittenBytes>(0);
  queuedEnd = 0;
  queue.clear();
  held = 0;
  clientsHeld = 0;
  openHeld = 0;
  // The successor is taken first, since ForgetIfDone may erase the entry. Clients closed but not
  // ended survive the reset.
  for (auto it = shares.begin(); it != shares.end();) {
    const auto next = std::next(it);
    it->second.bytes = 0;
    ForgetIfDone(it);
    it = next;
  }
  return written;
}

void THubBacklog::TakeWritten()
{
  const uint64_t gone = written->load();
  // A message is freed only once written whole: with ends at 10 and 30, a count of 25 frees the
  // first alone.
  while (!queue.empty() && queue.front().end <= gone) {
    Uncount(queue.front());
    queue.pop_front();
  }
}

void THubBacklog::Uncount(const FQueued& queued)
{
  held -= queued.bytes;
  if (queued.sender != ESender::Client) return;
  clientsHeld -= queued.bytes;
  const auto found = shares.find(queued.client);
  if (found == shares.end()) return;
  found->second.bytes -= queued.bytes;
  // A closed client's bytes left openHeld when it was closed; subtracting them here too would
  // count them twice.
  if (!found->second.closed) openHeld -= queued.bytes;
  ForgetIfDone(found);
}

void THubBacklog::ForgetIfDone(std::map<uint64_t, FShare>::iterator share)
{
  // A client closed but not yet ended keeps its entry: its messages are still to be dropped.
  if (share->second.bytes == 0 && (!share->second.closed || share->second.ended)) shares.erase(share);
}

THubBacklog::FDecision THubBacklog::Queue(const FMessage& message, std::size_t bytesMax)
{
  TakeWritten();
  FDecision decision;
  decision.held = held;
  decision.bytes = message.bytes;
  // An answer is measured against everything held, a reply only against what is not the clients',
  // so a client backlog cannot crowd replies out.
  if (message.sender == ESender::Answer && held + message.bytes > bytesMax) return decision;
  if (message.sender == ESender::Reply && held - clientsHeld + message.bytes > bytesMax) return decision;
  if (message.sender == ESender::Client) {
    const auto sender = shares.find(message.client);
    if (sender != shares.end() && sender->second.closed) return decision;
    if (openHeld + message.bytes > bytesMax) {
      // The sender first on a tie: its message is the one that would pass the bound.
      decision.close = message.client;
      decision.closeReference = message.reference;
      decision.closeHeld = (sender == shares.end() ? 0 : sender->second.bytes) + message.bytes;
      // With a bound of 100, A holding 60 and B 30, 20 more from B make 110: B would hold 50, so A
      // is closed and B's message goes in, leaving openHeld at 50.
      for (const auto& [client, share] : shares) {
        if (share.closed || share.bytes <= decision.closeHeld) continue;
        decision.close = client;
        decision.closeReference = share.reference;
        decision.closeHeld = share.bytes;
      }
      CloseClient(decision.close);
      if (decision.close == message.client) {
        shares[message.client].reference = message.reference;
        return decision;
      }
    }
  }

  queuedEnd += message.bytes;
  queue.push_back(FQueued{queuedEnd, message.bytes, message.sender, message.client});
  held += message.bytes;
  if (message.sender == ESender::Client) {
    FShare& share = shares[message.client];
    share.reference = message.reference;
    share.bytes += message.bytes;
    clientsHeld += message.bytes;
    openHeld += message.bytes;
  }
  decision.queue = true;
  decision.held = held;
  return decision;
}

// Takes back the newest message when it does not go out. Its bytes must leave queuedEnd too, or
// later messages would still count as held after they were written.
void THubBacklog::Unqueue()
{
  if (queue.empty()) return;
  const FQueued last = queue.back();
  queue.pop_back();
  queuedEnd -= last.bytes;
  Uncount(last);
}

void THubBacklog::CloseClient(uint64_t client)
{
  const auto found = shares.find(client);
  if (found == shares.end()) {
    shares[client].closed = true;
    return;
  }
  if (!found->second.closed) openHeld -= found->second.bytes;
  found->second.closed = true;
}

void THubBacklog::EndClient(uint64_t client)
{
  const auto found = shares.find(client);
  if (found == shares.end()) return;
  // Only a client not closed before still counts in openHeld. Its entry stays until its queued
  // bytes are written.
  if (!found->second.closed) openHeld -= found->second.bytes;
  found->second.closed = true;
  found->second.ended = true;
  ForgetIfDone(found);
}

bool THubBacklog::ClientClosed(uint64_t client) const
{
  const auto found = shares.find(client);
  return found != shares.end() && found->second.closed;
}

std::size_t THubBacklog::Held()
{
  TakeWritten();
  return held;
}

std::size_t THubBacklog::HeldByNode()
{
  TakeWritten();
  return held - clientsHeld;
}

std::size_t THubBacklog::HeldBy(const std::string& reference)
{
  TakeWritten();
  std::size_t bytes = 0;
  for (const auto& [client, share] : shares)
    if (!share.closed && share.reference == reference) bytes += share.bytes;
  return bytes;
}
}  // namespace serverhub
