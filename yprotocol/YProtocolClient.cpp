/*
 * Moves one peer through the connection states and passes traffic between it and the engine.
 * Incoming text goes from ProcessClientMessage to the owner's OnMessage, which calls back here to
 * send replies and errors or to hand over an answer. Replies, errors, events and questions all go
 * out through SendMessage, which drops them unless the state is connected. The handle's mutex and
 * condition variable tie Reconnect and WaitForConnectionEnd to OnClose, so a close has to arrive
 * on a thread that is not waiting in them.
 */
#include "yprotocol/YProtocolClient.h"

#include "yprotocol/YProtocol.h"
#include "yprotocol/YQuestion.h"
#include "yprotocol/YRequestHandler.h"

#include <charconv>

namespace yserver
{
// The owner must not be null and has to outlive the client, which keeps a plain pointer to it. The
// rate rule is taken over here, so later changes to the engine's rule do not reach this client.
YProtocolClient::YProtocolClient(YProtocol* owner, std::shared_ptr<YRequestHandler> handlers) :
    mOwner(owner),
    mMessageRate(owner->MessageRateRule()),
    mHandlers(std::move(handlers))
{
}

YProtocolClient::~YProtocolClient() = default;

const logs::LogCategory& YProtocolClient::GetLogCategory() const { return LogYProtocol; }

void YProtocolClient::StartConnect() { mState.store(StateConnecting); }

void YProtocolClient::FailConnect() { mState.store(StateClosed); }

void YProtocolClient::OnConnectionOpened() { mState.store(StateConnected); }

// An empty handle counts as expired just like a dead one. The caller holds mHandle's mutex.
bool YProtocolClient::HandleGone_AssumesLocked() const { return mHandle->expired(); }

void YProtocolClient::Reconnect(std::weak_ptr<void> handle)
{
  if (mState.load() == StateConnected) {
    // Called before the mutex is taken: Disconnect copies the handle under that same non-recursive
    // mutex and would deadlock otherwise.
    Disconnect(CloseAlreadyConnected, "Already connected!");
    std::unique_lock<std::mutex> lock(mHandle.GetMutex());
    mHandleChanged.wait(lock, [this] { return HandleGone_AssumesLocked(); });
  }

  mServerContext.store(0);
  {
    ScopedLock lock(mHandle);
    *mHandle = std::move(handle);
  }

  // The handle has to be stored by now, because the owner checks the client's current one. The
  // state turns connected only afterwards, so until then SendMessage drops messages.
  if (!mOwner->Connect(this)) throw InternalError("Connection terminated");
  OnConnectionOpened();
}

void YProtocolClient::Disconnect(uint16_t code, const std::string& reason)
{
  // A failed exchange reloads the state and the test runs again, so of several threads closing at
  // once only one reaches DoDisconnect.
  int32_t state = mState.load();
  do {
    if (state == StateDisconnecting || state == StateClosed) return;
  } while (!mState.compare_exchange_weak(state, StateDisconnecting));

  mOwner->DoDisconnect(mHandle.getCopy(), code, reason);
}

void YProtocolClient::OnClose(std::weak_ptr<void> handle)
{
  mState.store(StateClosed);
  mPingOutstanding.store(false);
  mOwner->AddRemoveConnection(handle, /*add=*/false);

  {
    ScopedLock lock(mHandle);
    // Emptied under the mutex the waiters test with, so a close cannot slip in between a waiter's
    // test and its sleep.
    mHandle->reset();
  }
  mHandleChanged.notify_all();

  // The shared pointer keeps the client alive while the delegate runs, and being declared before
  // the lock it is released after it. Waiters were already woken, so they may go on before the
  // delegate has finished.
  if (const std::shared_ptr<YProtocolClient> self = mSelf.lock()) {
    ScopedLock<std::recursive_mutex> lock(*this);
    mOnClose();
  } else {
    Log(logs::EVerbosity::Error, "Connection did not close cleanly!");
  }
}

void YProtocolClient::WaitForConnectionEnd()
{
  std::unique_lock<std::mutex> lock(mHandle.GetMutex());
  mHandleChanged.wait(lock, [this] { return HandleGone_AssumesLocked(); });
}

void YProtocolClient::ProcessClientMessage(const std::string& text)
{
  // Reported before parsing, so malformed texts are included; a duration of 0 skips the rule.
  if (mMessageRate.DurationMs() != 0) mMessageRate.NewOccurance();
  mOwner->OnMessage(this, text);
}

void YProtocolClient::OnPong(std::weak_ptr<void>, std::string payload)
{
  mPingOutstanding.store(false);
  uint64_t sentMs = 0;
  if (!payload.empty()) {
    const char* end = payload.data() + payload.size();
    const auto [stop, error] = std::from_chars(payload.data(), end, sentMs);
    // A payload that is not wholly a decimal number in range, such as "12x", leaves the latency as
    // it was, though the ping already counts as answered.
    if (error != std::errc() || stop != end) return;
  }
  // A ping stamped 1000 whose pong arrives at 1080 gives a latency of 40.
  mLatencyMs.store((MonotonicMs() - sentMs) / 2);
}

void YProtocolClient::SendMessage(uint64_t contextID, EServerMessageType type, const Json::Value& payload,
                                  bool disconnect)
{
  if (mState.load() != StateConnected) {
    Log(logs::EVerbosity::Warning, "Cannot send message to disconnected client");
    return;
  }
  mOwner->SendMessage(mHandle.getCopy(), contextID, type, payload, disconnect);
}

void YProtocolClient::SendError(uint64_t contextID, const Json::Value& error, bool disconnect)
{
  // A refused message is echoed only in part, and its line is as long as that part at most.
  const Json::Value bounded = YProtocol::BoundedError(error);
  if (ErrorLoggedInFull(bounded))
    Log(logs::EVerbosity::Warning, "Error %d(%s): %s", bounded.get("code", 0).asInt(),
        bounded.get("type", "").asString().c_str(), bounded.get("message", "").asString().c_str());
  SendMessage(contextID, EServerMessageType::Error, bounded, disconnect);
}

bool YProtocolClient::ErrorLoggedInFull(const Json::Value&) { return true; }

void YProtocolClient::Reply(const Request& request, const Json::Value& payload)
{
  SendMessage(request.ContextID(), EServerMessageType::Response, payload, /*disconnect=*/false);
}

void YProtocolClient::ReplyError(const Request& request, const std::string& message, const Json::Value& context)
{
  SendError(
    request.ContextID(),
    YProtocol::make_error_object(YErrorRequestExecution, "request-execute", request.Method() + ": " + message, context),
    /*disconnect=*/false);
}

void YProtocolClient::SendNewServerMessage(EServerMessageType type, const Json::Value& payload)
{
  SendMessage(ServerContext(/*next=*/true), type, payload, /*disconnect=*/false);
}

uint64_t YProtocolClient::ServerContext(bool next)
{
  // fetch_add returns the value before the addition: after IDs 0 and 2 the counter holds 4, which
  // the engine compares with the even IDs a client echoes.
  return next ? mServerContext.fetch_add(2) : mServerContext.load();
}

void YProtocolClient::TriggerEvent(const Event& event)
{
  // Tested before an ID is taken, so an event for a disconnected peer uses up no number and logs
  // no warning.
  if (mState.load() != StateConnected) return;
  SendMessage(ServerContext(/*next=*/true), EServerMessageType::Event, event.AsJsonObject(),
              /*disconnect=*/false);
}

bool YProtocolClient::Ping(uint64_t intervalMs)
{
  const uint64_t now = MonotonicMs();
  // Held until the end, so two threads cannot both pass the interval test and ping twice.
  ScopedLock lock(mLastPingMs);
  // With the last ping at 1000 and an interval of 500, a call at 1500 still skips and one at 1501
  // sends.
  if (intervalMs != 0 && !(*mLastPingMs + intervalMs < now)) return true;
  // Marked before it goes out: the pong can come back on the transport's thread before
  // SendPing returns here, and must not find the mark still to be set.
  const bool previousUnanswered = mPingOutstanding.exchange(true);
  if (!mOwner->SendPing(mHandle.getCopy())) {
    // Nothing went out, so nothing new awaits an answer.
    if (!previousUnanswered) mPingOutstanding.store(false);
    // The last ping time stays unchanged, so the next call may try again without waiting out the
    // interval.
    return true;
  }
  *mLastPingMs = now;
  return !previousUnanswered;
}

void YProtocolClient::Ask(const std::shared_ptr<Question>& question, const QuestionCallback& callback)
{
  if (!question) return;

  std::shared_ptr<Question> head;
  uint64_t id = 0;
  {
    // The block ends before anything is sent, so the queue is not locked during the transport
    // call.
    ScopedLock lock(mQuestions);
    mQuestions->emplace(question, callback);
    head = mQuestions->front().first;
    id = ++mQuestionCounter;
  }

  // Only the head goes out, one question at a time, each time under a fresh ID.
  if (Connected() && !mAwaitingAnswer.exchange(true)) {
    Json::Value payload = head->AsJson();
    payload["ID"] = Json::UInt64(id);
    SendNewServerMessage(EServerMessageType::Question, payload);
  }
}

Json::Value YProtocolClient::AnswerReceived(const Response& response)
{
  if (!mAwaitingAnswer.exchange(false)) throw ResponseError(response, "No question was asked!");

  ScopedLock lock(mQuestions);
  if (mQuestions->empty()) throw ResponseError(response, "Internal question queuing error!");
  if (response.QuestionID() != mQuestionCounter.load())
    throw ResponseError(response, "Answered to an invalid question!");

  // Copies the pair, leaving the entry queued until the answer is accepted; a throw below keeps
  // the question at the head.
  const auto [question, callback] = mQuestions->front();
  if (!question->IsValidAnswer(response.Answer())) throw ResponseError(response, "Invalid answer!");

  Json::Value result;
  // A question asked without a callback has nobody to refuse its answer.
  if (callback && callback(*this, question, response.Answer(), result) != AnswerAccepted)
    throw ResponseError(response, "Try again!");

  mQuestions->pop();
  return result;
}

void YProtocolClient::ClearQuestions()
{
  // The counter and the awaiting flag stay as they are, so an answer still on its way then finds
  // an empty queue and is refused.
  ScopedLock lock(mQuestions);
  *mQuestions = QuestionQueue();
}

std::size_t YProtocolClient::QueuedQuestions() const
{
  ScopedLock lock(mQuestions);
  // Includes a question already sent whose answer has not been accepted yet.
  return mQuestions->size();
}
}  // namespace yserver
