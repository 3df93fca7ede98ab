// The per-peer client: connection states, numbering of server messages, adopting a new
// connection, pings, pongs and closes.

#include "YTestSupport.h"

#include <gtest/gtest.h>

#include <future>

namespace ytest
{
namespace
{
using yserver::YProtocolClient;

// Takes one client through adopting a connection, sending, pinging and closing, with the in-memory
// transport recording what the client asks of it. A close reaches the client on the test's own
// thread through CloseNow, or on the transport's thread after a disconnect. Tests that need to
// look at the client between the request to close and the close itself switch the second path off
// with SetCloseOnDisconnect(false). Ping and event times come from gFakeNowMs, so they can be
// compared exactly.
class ClientTest : public ProtocolFixture
{
 protected:
  // Takes the recorded messages out of the transport, so a second call sees just what was sent
  // since the first. A message of another type fails the test.
  std::vector<uint64_t> EventContextIDs()
  {
    std::vector<uint64_t> ids;
    for (const Json::Value& message : transport->TakeSentMessages()) {
      EXPECT_EQ(message["type"].asString(), "event");
      ids.push_back(message["contextID"].asUInt64());
    }
    return ids;
  }
};

TEST_F(ClientTest, NewClientIsClosedSendsNothingAndIgnoresDisconnect)
{
  EXPECT_EQ(client->ConnectionState(), YProtocolClient::StateClosed);
  EXPECT_FALSE(client->Connected());
  client->SendMessage(1, yserver::EServerMessageType::Response, Json::Value(1), false);
  EXPECT_TRUE(logLines.Has(logs::EVerbosity::Warning, "Cannot send message to disconnected client"));
  client->TriggerEvent("ignored", Json::Value());
  EXPECT_EQ(logLines.Count("Cannot send message to disconnected client"), 1u);  // events drop silently
  client->Disconnect(1000, "bye");
  EXPECT_TRUE(transport->TakeSent().empty());
  EXPECT_TRUE(transport->Closings().empty());
  EXPECT_EQ(client->ConnectionState(), YProtocolClient::StateClosed);
}

TEST_F(ClientTest, EventContextIDsCountBy2AndRestartAfterReconnect)
{
  transport->OpenAndAdopt(*client);
  EXPECT_EQ(client->ConnectionState(), YProtocolClient::StateConnected);
  client->TriggerEvent("a", Json::Value(1));
  client->TriggerEvent("b", Json::Value(2));
  client->TriggerEvent(yserver::Event("c"));
  EXPECT_EQ(EventContextIDs(), (std::vector<uint64_t>{0, 2, 4}));

  // The old connection closes (from the transport's thread) before the new one is adopted.
  transport->OpenAndAdopt(*client);
  // Numbering belongs to the connection, not to the client: adopting a new one sets the counter
  // back to 0, so the same IDs are used again.
  client->TriggerEvent("d", Json::Value());
  client->TriggerEvent("e", Json::Value());
  EXPECT_EQ(EventContextIDs(), (std::vector<uint64_t>{0, 2}));
}

TEST_F(ClientTest, EventPayloadIsNameDataAndTriggeredTime)
{
  transport->OpenAndAdopt(*client);
  gFakeNowMs = 123456;
  client->TriggerEvent("balance", ParseJson(R"({"credits":5})"));
  const std::vector<Json::Value> sent = transport->TakeSentMessages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["payload"], ParseJson(R"({"name":"balance","data":{"credits":5},"triggered":123456})"));
}

TEST_F(ClientTest, ReconnectWhileConnectedReturnsOnlyAfterTheOldConnectionsClose)
{
  transport->SetCloseOnDisconnect(false);  // the test delivers the close itself
  const auto first = transport->OpenAndAdopt(*client);
  const auto second = transport->Open();
  // Reconnect is called directly below, so the test has to register the connection itself, a step
  // OpenAndAdopt otherwise takes.
  transport->AddRemoveConnection(second, true);

  // Reconnect blocks until the first connection's close arrives, and this thread is the one that
  // delivers it. Called here directly, it would never return.
  auto adopted = std::async(std::launch::async, [&] { client->Reconnect(second); });
  ASSERT_TRUE(transport->WaitForClosings(1));
  const auto closings = transport->Closings();
  EXPECT_EQ(closings[0].connection, first->id);
  EXPECT_EQ(closings[0].code, 1000);
  EXPECT_EQ(closings[0].reason, "Already connected!");
  // Closing was asked for, but the old connection has not reported its close yet.
  EXPECT_EQ(adopted.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(client->ConnectionState(), YProtocolClient::StateDisconnecting);

  transport->CloseNow(first);
  ASSERT_EQ(adopted.wait_for(WaitDeadline), std::future_status::ready);
  adopted.get();
  EXPECT_EQ(client->ConnectionState(), YProtocolClient::StateConnected);
  EXPECT_EQ(client->ConnectionHandle().lock(), std::static_pointer_cast<void>(second));
  // The first connection left the set through its close, so the second is the one that remains.
  EXPECT_EQ(transport->Connections().size(), 1u);
}

TEST_F(ClientTest, ReconnectDoesNotWaitWhenTheOldConnectionIsAlreadyGone)
{
  transport->SetCloseOnDisconnect(false);
  auto first = transport->OpenAndAdopt(*client);
  transport->Vanish(first);  // gone without a close report
  // Vanish gives up the transport's reference, but this local one would still keep the connection
  // alive. The client's weak handle expires only after the reset.
  first.reset();
  const auto second = transport->Open();
  client->Reconnect(second);  // would hang if it waited for a close
  EXPECT_TRUE(client->Connected());
  // The close is still asked for once; just the wait for it is skipped.
  EXPECT_EQ(transport->Closings().size(), 1u);
}

TEST_F(ClientTest, ReconnectToADeadConnectionThrowsAndKeepsTheState)
{
  auto dead = transport->Open();
  std::weak_ptr<void> handle = dead;
  transport->Vanish(dead);
  dead.reset();
  // Puts the client in Connecting, as a transport does before Reconnect. The failed Reconnect
  // leaves it there, and it takes FailConnect to bring it back to Closed.
  client->StartConnect();
  try {
    client->Reconnect(handle);
    FAIL() << "no exception";
  } catch (const yserver::InternalError& e) {
    EXPECT_STREQ(e.what(), "Connection terminated");
  }
  EXPECT_EQ(client->ConnectionState(), YProtocolClient::StateConnecting);
  client->FailConnect();
  EXPECT_EQ(client->ConnectionState(), YProtocolClient::StateClosed);
}

TEST_F(ClientTest, DisconnectTwiceClosesOnceAndStaysDisconnectingUntilOnClose)
{
  transport->SetCloseOnDisconnect(false);
  const auto connection = transport->OpenAndAdopt(*client);
  client->Disconnect(4000, "first");
  // The client is already Disconnecting, so this call is ignored and the first code, 4000, stands.
  client->Disconnect(4001, "second");
  const auto closings = transport->Closings();
  ASSERT_EQ(closings.size(), 1u);
  EXPECT_EQ(closings[0].code, 4000);
  EXPECT_EQ(client->ConnectionState(), YProtocolClient::StateDisconnecting);
  // The connection still exists at this point, but a client that is Disconnecting no longer sends
  // on it.
  client->SendMessage(1, yserver::EServerMessageType::Response, Json::Value(), false);
  EXPECT_TRUE(transport->TakeSent().empty());

  transport->CloseNow(connection);
  EXPECT_EQ(client->ConnectionState(), YProtocolClient::StateClosed);
  EXPECT_TRUE(client->ConnectionHandle().expired());
  EXPECT_TRUE(transport->Connections().empty());
}

TEST_F(ClientTest, OnCloseFiresTheCloseDelegateUnderTheClientsLock)
{
  const auto connection = transport->OpenAndAdopt(*client);
  int fired = 0;
  bool lockHeld = false;
  // The delegate waits for the probe's result, so the lock is tested while the callback is still
  // running. The probe must use try_lock: a blocking lock would wait for the delegate, which is
  // itself waiting for the probe.
  auto subscription = client->OnCloseDelegate().bind([&] {
    ++fired;
    // Another thread cannot take a lock this thread holds.
    lockHeld = std::async(std::launch::async, [&] {
                 const bool free = client->GetMutex().try_lock();
                 if (free) client->GetMutex().unlock();
                 return !free;
               }).get();
  });
  // CloseNow runs the delegate on this thread, so the plain int and bool are settled when it
  // returns.
  transport->CloseNow(connection);
  EXPECT_EQ(fired, 1);
  EXPECT_TRUE(lockHeld);
}

TEST_F(ClientTest, OnCloseClearsTheHandleEvenForAnotherConnection)
{
  transport->OpenAndAdopt(*client);
  const auto stranger = transport->Open();
  // The stranger was opened without a client of its own, so its close goes to the transport's
  // default client. OnClose does not compare the closing connection with the adopted one: the
  // close ends the client's current connection all the same.
  transport->CloseNow(stranger);
  EXPECT_TRUE(client->ConnectionHandle().expired());
  EXPECT_EQ(client->ConnectionState(), YProtocolClient::StateClosed);
}

TEST_F(ClientTest, OnCloseWithoutSelfReferenceLogsAndStillUpdatesState)
{
  auto orphan = std::make_shared<YProtocolClient>(transport.get(), handlers);  // no self reference
  transport->SetClient(orphan.get());
  const auto connection = transport->OpenAndAdopt(*orphan);
  int fired = 0;
  auto subscription = orphan->OnCloseDelegate().bind([&] { ++fired; });
  transport->CloseNow(connection);
  EXPECT_TRUE(logLines.Has(logs::EVerbosity::Error, "Connection did not close cleanly!"));
  // The delegate is skipped without a self reference, while the state, the handle and the
  // connection set are still brought up to date.
  EXPECT_EQ(fired, 0);
  EXPECT_EQ(orphan->ConnectionState(), YProtocolClient::StateClosed);
  EXPECT_TRUE(orphan->ConnectionHandle().expired());
  EXPECT_TRUE(transport->Connections().empty());
  // The orphan dies with this scope, and the transport holds its default client as a raw pointer,
  // so the pointer has to be changed back first.
  transport->SetClient(client.get());
}

TEST_F(ClientTest, WaitForConnectionEndReturnsWhenTheCloseArrives)
{
  transport->OpenAndAdopt(*client);
  client->Disconnect(1000, "done");  // the transport's thread delivers the close
  // The close may arrive before this call or during it, as the transport's thread runs alongside;
  // the wait has to return in both cases.
  client->WaitForConnectionEnd();
  EXPECT_TRUE(client->ConnectionHandle().expired());
  client->WaitForConnectionEnd();  // nothing to wait for any more
}

// The result of Ping does not say whether a ping went out. A call held back by the interval
// returns true even with a ping outstanding; false comes from a send that finds the previous ping
// unanswered.
TEST_F(ClientTest, PingIsGatedByTheIntervalAndReportsAnUnansweredPing)
{
  transport->OpenAndAdopt(*client);
  gFakeNowMs = 20000;
  EXPECT_TRUE(client->Ping(15000));  // 0 + 15000 < 20000: sends
  EXPECT_EQ(transport->PingsSent(), 1);
  EXPECT_EQ(client->LastSentPing(), 20000u);
  EXPECT_TRUE(client->PingOutstanding());

  for (uint64_t t = 21000; t <= 35000; t += 1000) {
    gFakeNowMs = t;
    EXPECT_TRUE(client->Ping(15000)) << t;
  }
  EXPECT_EQ(transport->PingsSent(), 1);  // 20000 + 15000 is not earlier than 35000

  gFakeNowMs = 35001;
  EXPECT_FALSE(client->Ping(15000));  // sends, but the previous ping was never answered
  EXPECT_EQ(transport->PingsSent(), 2);

  client->OnPong(client->ConnectionHandle(), std::to_string(35001));
  gFakeNowMs = 50002;
  // 35001 + 15000 = 50001 is earlier than 50002, so this one is sent, and the pong above has
  // cleared the outstanding ping, hence true.
  EXPECT_TRUE(client->Ping(15000));
  EXPECT_EQ(transport->PingsSent(), 3);
}

TEST_F(ClientTest, APongThatOvertakesTheSendCountsAsTheAnswer)
{
  transport->OpenAndAdopt(*client);
  transport->SetPongBeforeSendReturns(true);
  // The answer arrives inside SendPing. Marking the ping as outstanding only after the send
  // returned would overwrite that answer, and the second Ping would report false.
  EXPECT_TRUE(client->Ping(0));
  EXPECT_FALSE(client->PingOutstanding());
  EXPECT_TRUE(client->Ping(0));
  EXPECT_EQ(transport->PingsSent(), 2);
}

TEST_F(ClientTest, PingWithIntervalZeroSendsEveryTime)
{
  transport->OpenAndAdopt(*client);
  EXPECT_TRUE(client->Ping(0));
  // The clock has not moved, so last ping + 0 is not earlier than now; an interval of zero has to
  // pass the gate regardless.
  EXPECT_FALSE(client->Ping(0));
  EXPECT_FALSE(client->Ping(0));
  EXPECT_EQ(transport->PingsSent(), 3);
}

TEST_F(ClientTest, PingThatDidNotGoOutChangesNothing)
{
  transport->OpenAndAdopt(*client);
  transport->SetPingResult(false);
  gFakeNowMs = 50000;
  // A ping that could not be sent is not reported as unanswered. With the last ping time left at
  // 0, the next call tries again instead of waiting out the interval.
  EXPECT_TRUE(client->Ping(15000));
  EXPECT_EQ(client->LastSentPing(), 0u);
  EXPECT_FALSE(client->PingOutstanding());
}

TEST_F(ClientTest, PongSetsLatencyToHalfTheRoundTrip)
{
  transport->OpenAndAdopt(*client);
  client->Ping(0);
  gFakeNowMs = 1400;
  // The payload is the time the ping was sent: (1400 - 1000) / 2 = 200.
  client->OnPong(client->ConnectionHandle(), "1000");
  EXPECT_EQ(client->Latency(), 200u);
  EXPECT_FALSE(client->PingOutstanding());

  struct
  {
    const char* payload;
  } ignored[] = {{"12ab"}, {"abc"}, {"-5"}, {" 12"}, {"99999999999999999999999"}};
  // None of these is a plain unsigned 64-bit number: they have trailing letters, no digits, a
  // sign, a leading space or too many digits. Such a pong still answers the ping, but the latency
  // keeps its earlier value.
  for (const auto& c : ignored) {
    client->Ping(0);
    client->OnPong(client->ConnectionHandle(), c.payload);
    EXPECT_EQ(client->Latency(), 200u) << c.payload;
    EXPECT_FALSE(client->PingOutstanding()) << c.payload;
  }

  client->OnPong(client->ConnectionHandle(), "");  // reads as 0
  // (1400 - 0) / 2 = 700.
  EXPECT_EQ(client->Latency(), 700u);
}

TEST_F(ClientTest, CloseClearsTheOutstandingPing)
{
  const auto connection = transport->OpenAndAdopt(*client);
  client->Ping(0);
  ASSERT_TRUE(client->PingOutstanding());
  transport->CloseNow(connection);
  // Were it kept, the first ping sent on the next connection would be reported as unanswered
  // because of a pong that can no longer come.
  EXPECT_FALSE(client->PingOutstanding());
}

TEST_F(ClientTest, ReplyAndReplyErrorAnswerUnderTheRequestsContext)
{
  transport->OpenAndAdopt(*client);
  const yserver::Request request(yserver::ClientMessage(ParseJson(RequestText("relay", Json::Value(1), 41))), client);
  client->Reply(request, Json::Value("done"));
  // The method name is put in front of the text, giving "relay: it broke", and the last argument
  // becomes the context.
  client->ReplyError(request, "it broke", Json::Value("why"));
  const std::vector<Json::Value> sent = transport->TakeSentMessages();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["type"].asString(), "response");
  EXPECT_EQ(sent[0]["contextID"].asUInt64(), 41u);
  EXPECT_EQ(sent[0]["payload"].asString(), "done");
  EXPECT_EQ(sent[1]["type"].asString(), "error");
  EXPECT_EQ(sent[1]["contextID"].asUInt64(), 41u);
  EXPECT_EQ(sent[1]["payload"],
            ParseJson(R"({"code":505,"type":"request-execute","message":"relay: it broke","context":"why"})"));
}

TEST_F(ClientTest, ServerContextReadsWithoutAdvancing)
{
  EXPECT_EQ(client->ServerContext(false), 0u);
  // Passing true returns the current ID and then moves the counter on by 2, so the calls give 0
  // and 2 and leave 4 as the next.
  EXPECT_EQ(client->ServerContext(true), 0u);
  EXPECT_EQ(client->ServerContext(true), 2u);
  EXPECT_EQ(client->ServerContext(false), 4u);
}

TEST_F(ClientTest, MessageRateRuleIsCopiedWhenTheClientIsBuilt)
{
  // The engine's rule is off: nothing is recorded.
  transport->OpenAndAdopt(*client);
  Exchange(RequestText("nosuch", Json::Value(), 1));
  EXPECT_TRUE(client->MessageRate().Occurrences().empty());

  // Switched on in the engine: only clients built afterwards take it.
  transport->MessageRateRule().LoadSubconfiguration(ParseJson(R"({"duration":60})"), "", ESchemaScopeType::Default);
  auto later = std::make_shared<YProtocolClient>(transport.get(), handlers);
  later->SetSelfReference(later);
  EXPECT_EQ(later->MessageRate().DurationMs(), 60000u);
  EXPECT_EQ(client->MessageRate().DurationMs(), 0u);
  // This client has adopted no connection, so the error replies are dropped; the occurrence is
  // counted regardless.
  later->ProcessClientMessage("not json");  // recorded even though it is refused
  later->ProcessClientMessage("not json");
  EXPECT_EQ(later->MessageRate().Occurrences().size(), 2u);
  EXPECT_EQ(later->MessageRate().Name(), "max-message-rate");
}
}  // namespace
}  // namespace ytest
