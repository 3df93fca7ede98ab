/*
 * Parses JSON, records log lines, and drives a protocol client over an in-memory transport under a
 * fake clock. SetUp wires handlers, transport and client together; Exchange then feeds in one text
 * and collects what the transport holds.
 */
#include "YTestSupport.h"

#include <json/reader.h>

#include <stdexcept>

namespace ytest
{
Json::Value ParseJson(const std::string& text)
{
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors))
    throw std::runtime_error("bad JSON in test: " + errors);
  return value;
}

// mHandle is declared last, so the mutex and list exist before the callback can run and outlive
// the handle.
LogCapture::LogCapture(logs::LogCategory& category) :
    mHandle(category.Subscribers.bind([this](const logs::LogEntry& entry) {
      std::lock_guard<std::mutex> lock(mMutex);
      mLines.emplace_back(entry.Level, entry.Message);
    }))
{
}

bool LogCapture::Has(logs::EVerbosity level, const std::string& text) const
{
  std::lock_guard<std::mutex> lock(mMutex);
  for (const auto& [lineLevel, line] : mLines)
    if (lineLevel == level && line == text) return true;
  return false;
}

// Matches at any level, so the same text logged once as two levels counts 2.
std::size_t LogCapture::Count(const std::string& text) const
{
  std::lock_guard<std::mutex> lock(mMutex);
  std::size_t count = 0;
  for (const auto& line : mLines)
    if (line.second == text) ++count;
  return count;
}

void ProtocolFixture::SetUp()
{
  yserver::SetMonotonicClock(&FakeClock);
  handlers = std::make_shared<yserver::YRequestHandler>();
  RegisterMethods(*handlers);
  transport = std::make_unique<InMemoryTransport>();
  client = std::make_shared<yserver::YProtocolClient>(transport.get(), handlers);
  client->SetSelfReference(client);
  // Client and transport hold raw pointers to each other, so this link must wait until both exist.
  transport->SetClient(client.get());
}

void ProtocolFixture::TearDown()
{
  transport.reset();
  client.reset();
  yserver::SetMonotonicClock(nullptr);
}

std::vector<Json::Value> ProtocolFixture::Exchange(const std::string& text)
{
  client->ProcessClientMessage(text);
  return transport->TakeSentMessages();
}

Json::Value ProtocolFixture::ExchangeOne(const std::string& text)
{
  const std::vector<Json::Value> sent = Exchange(text);
  EXPECT_EQ(sent.size(), 1u) << "for: " << text;
  // EXPECT_EQ does not stop the test, so no messages yields a null value and two yield the first.
  return sent.empty() ? Json::Value() : sent.front();
}
}  // namespace ytest
