#pragma once

// The server side's state for one client peer: connection state and handle, the counter
// that numbers the server's own messages, ping and latency bookkeeping, its copy of the
// message-rate rule, its request-handler table and its question queue. Every message to
// the peer leaves through it; every text from the peer enters through it.
//
// Threads: the transport's thread delivers texts, pongs and closes; pings and tear-down come
// from the main thread; deferred replies and events from workers. Hence the atomics.

#include "ground/Lockable.h"
#include "ground/Logger.h"
#include "ground/YDelegate.h"
#include "yprotocol/YBanRule.h"
#include "yprotocol/YProtocolTypes.h"

#include <json/value.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <utility>

namespace yserver
{
class YProtocol;
class YRequestHandler;
class Question;

// The client's lock (the recursive mutex of its Lockable base) is held by the engine while
// it dispatches one message, and by OnClose while the close delegate runs.
class YProtocolClient : public Lockable<std::recursive_mutex>, public logs::LoggingComponent, public EventInterface
{
 public:
  enum EConnectionState : int32_t
  {
    StateConnecting = 0,
    StateConnected = 1,
    StateDisconnecting = 2,
    StateClosed = 3,
  };

  // A question callback's verdict: 0 accepts the answer, anything else refuses it.
  enum EQuestionResult : int32_t
  {
    AnswerAccepted = 0,
    AnswerRefused = 1,
  };
  using QuestionCallback = std::function<EQuestionResult(YProtocolClient& client, std::shared_ptr<Question> question,
                                                         const Json::Value& answer, Json::Value& result)>;

  YProtocolClient(YProtocol* owner, std::shared_ptr<YRequestHandler> handlers);
  // Sends nothing and closes nothing.
  ~YProtocolClient() override;

  // Set by the owner once the client is held by a shared pointer; requests carry it as their
  // source and OnClose needs it. Set it before the client is handed to a transport.
  void SetSelfReference(std::weak_ptr<YProtocolClient> self) { mSelf = std::move(self); }
  std::weak_ptr<YProtocolClient> SelfReference() const { return mSelf; }

  // Connection control.
  void StartConnect();
  void FailConnect();
  virtual void OnConnectionOpened();
  // Adopts a new connection. When connected, first closes the old one with 1000 and waits
  // for its OnClose (delivered by another thread). Throws InternalError("Connection
  // terminated") when the owner finds the new handle dead.
  void Reconnect(std::weak_ptr<void> handle);
  virtual void Disconnect(uint16_t code, const std::string& reason);
  void OnClose(std::weak_ptr<void> handle);
  // Blocks until the handle is empty or dead; re-tests each time OnClose wakes it.
  void WaitForConnectionEnd();

  // Queries.
  int32_t ConnectionState() const { return mState.load(); }
  bool Connected() const { return mState.load() == StateConnected; }
  std::weak_ptr<void> ConnectionHandle() const { return mHandle.getCopy(); }
  uint64_t Latency() const { return mLatencyMs.load(); }
  void SetLatency(uint64_t latencyMs) { mLatencyMs.store(latencyMs); }
  uint64_t LastSentPing() const { return mLastPingMs.getCopy(); }
  bool PingOutstanding() const { return mPingOutstanding.load(); }
  uint64_t LastMessageFromClient() const { return mLastMessageSentTS.load(); }
  const IntervalBanRule& MessageRate() const { return mMessageRate; }
  void UpdateLastMessage(const ClientMessage& message) { mLastMessageSentTS.exchange(message.SentTS()); }
  YProtocol* Owner() const { return mOwner; }
  const std::shared_ptr<YRequestHandler>& RequestHandlers() const { return mHandlers; }
  // Fired, under the client's lock, each time a connection closes.
  SimpleSyncDelegate<>& OnCloseDelegate() { return mOnClose; }

  // Receiving.
  void ProcessClientMessage(const std::string& text);
  // The payload is the decimal monotonic time the ping carried; latency is half the trip.
  void OnPong(std::weak_ptr<void> handle, std::string payload);

  // Sending; only in state connected, from any thread.
  void SendMessage(uint64_t contextID, EServerMessageType type, const Json::Value& payload, bool disconnect);
  // The error goes bounded (YProtocol::BoundedError), its Warning line when ErrorLoggedInFull.
  void SendError(uint64_t contextID, const Json::Value& error, bool disconnect);
  void Reply(const Request& request, const Json::Value& payload);
  // 505 "request-execute" with the method's name in front of the message.
  void ReplyError(const Request& request, const std::string& message, const Json::Value& context);
  void SendNewServerMessage(EServerMessageType type, const Json::Value& payload);
  // next: take the next even ID (0, 2, 4...); otherwise read the counter.
  uint64_t ServerContext(bool next);
  using EventInterface::TriggerEvent;
  void TriggerEvent(const Event& event) override;
  // Sends a transport ping when interval ms have passed since the last one (0: always).
  // False when a ping went out while the previous one was still unanswered.
  bool Ping(uint64_t intervalMs);

  // Questions.
  void Ask(const std::shared_ptr<Question>& question, const QuestionCallback& callback);
  // Throws ResponseError; runs under the client's lock, taken by the engine.
  Json::Value AnswerReceived(const Response& response);
  void ClearQuestions();
  uint64_t QuestionCounter() const { return mQuestionCounter.load(); }
  bool AwaitingAnswer() const { return mAwaitingAnswer.load(); }
  std::size_t QueuedQuestions() const;

  const logs::LogCategory& GetLogCategory() const override;

 protected:
  // Whether the Warning line of an error sent to the peer (bounded) is written: a peer can make
  // the server refuse its messages in a loop, and a server may bound their lines. Any thread.
  // Default: every one.
  virtual bool ErrorLoggedInFull(const Json::Value& error);

 private:
  using QuestionQueue = std::queue<std::pair<std::shared_ptr<Question>, QuestionCallback>>;

  bool HandleGone_AssumesLocked() const;

  // Goes with mHandle's mutex; OnClose wakes every waiter.
  std::condition_variable mHandleChanged;
  std::atomic<int32_t> mState{StateClosed};
  std::atomic<uint64_t> mServerContext{0};
  std::atomic<uint64_t> mLatencyMs{0};
  std::atomic<bool> mPingOutstanding{false};
  // sentTS of the last client message that passed the context rule.
  std::atomic<uint64_t> mLastMessageSentTS{0};
  // Asked questions and their answer callbacks, oldest first; only the head is ever sent.
  ThreadSafeProperty<QuestionQueue, std::recursive_mutex> mQuestions;
  std::atomic<uint64_t> mQuestionCounter{0};
  std::atomic<bool> mAwaitingAnswer{false};
  // Monotonic ms of the last ping sent; held through the whole of Ping, before mHandle.
  ThreadSafeProperty<uint64_t, std::mutex> mLastPingMs{uint64_t(0)};
  YProtocol* mOwner;
  // The current connection; a leaf lock except under Ping.
  ThreadSafeProperty<std::weak_ptr<void>, std::mutex> mHandle;
  IntervalBanRule mMessageRate;
  std::shared_ptr<YRequestHandler> mHandlers;
  std::weak_ptr<YProtocolClient> mSelf;
  SimpleSyncDelegate<> mOnClose;
};
}  // namespace yserver
