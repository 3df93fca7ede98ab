#pragma once

// A Vudide Zuz of the tests' own, on the real wire format: one TLS port on 127.0.0.1 that
// answers POST /reg with a node ID and accepts the link on "/link/<id>", where it speaks the
// Y protocol as the client side in binary frames. The hub is the remote peer the node relies
// on; only what the node relies on is here.

#include "TestCert.h"
#include "TestDeadline.h"

#include <json/value.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nodetest
{
using namespace std::chrono_literals;

struct HubRegistration
{
  std::string method;
  std::string resource;
  std::string contentType;
  std::string body;
};

struct HubFrame
{
  bool binary = false;
  std::string payload;
  Json::Value message;  // parsed payload; null when it is not JSON
};

class FakeHub
{
 public:
  // Serves with the certificate; a second certificate, when given, is used for every TLS
  // connection after the first (so the registration passes and the link meets it). The
  // offers say which protocols the first connection and those after it are offered.
  explicit FakeHub(const TestCert& cert, std::optional<TestCert> laterCert = std::nullopt,
                   TlsOffer firstOffer = TlsOffer::Modern, TlsOffer laterOffer = TlsOffer::Modern);
  ~FakeHub();
  FakeHub(const FakeHub&) = delete;
  FakeHub& operator=(const FakeHub&) = delete;

  // The hub hangs: its event loop stops until Thaw, so it answers nothing, neither pings
  // nor a closing handshake. The destructor thaws it.
  void Freeze();
  void Thaw();
  // The hub stops reading the link until ResumeReading, while it goes on sending: what the node
  // sends waits for it.
  void StopReading();
  void ResumeReading();
  // The most of what the node sends on the link that can still leave it once the hub has stopped
  // reading (PeerBuffers.h); known once a link has opened.
  std::size_t BytesLeavingWhileNotReadingMax() const;

  uint16_t Port() const;
  // "127.0.0.1:<port>", the form of the node's "server-hub".
  std::string Address() const;

  // ---- Registration ----
  // Replies to the next registrations; by default 200 with a fresh ID "node-<n>".
  void SetRegistrationReply(int status, const std::string& reason, std::optional<std::string> body);
  void ResetRegistrationReply();
  int Registrations() const;
  std::vector<HubRegistration> RegistrationLog() const;
  // The ID issued by the last successful registration.
  std::string IssuedId() const;
  // The link handshake is refused (403) while set.
  void SetRefuseLink(bool refuse);

  // ---- Link ----
  bool WaitForLinks(int count, std::chrono::milliseconds deadline = WaitDeadline) const;
  int LinksOpened() const;
  bool LinkOpen() const;
  std::string LinkResource() const;
  bool WaitForLinkClosed(std::chrono::milliseconds deadline = WaitDeadline) const;
  // The close code and reason the node sent on the last link that closed.
  std::pair<int, std::string> LastCloseFromNode() const;
  void SetAnswerPings(bool answer);
  int PingsReceived() const;
  std::vector<std::string> PingPayloads() const;
  bool WaitForPings(int count, std::chrono::milliseconds deadline = WaitDeadline) const;
  // Pings the node and waits for its pong.
  bool PingNode(std::chrono::milliseconds deadline = WaitDeadline);

  // ---- Y protocol, as the client ----
  // A request with the next odd context ID, in one binary frame; returns the ID.
  uint64_t SendRequest(const std::string& method, const Json::Value& data);
  void SendRaw(const std::string& text, bool binary);
  void CloseLink(uint16_t code, const std::string& reason);
  // The answer (type "response" or "error") to a request.
  std::optional<Json::Value> WaitForAnswer(uint64_t contextID, std::chrono::milliseconds deadline = WaitDeadline);
  // The first event of that name (and passing the filter) not yet taken by this call.
  std::optional<Json::Value> WaitForEvent(const std::string& name,
                                          const std::function<bool(const Json::Value&)>& filter = {},
                                          std::chrono::milliseconds deadline = WaitDeadline);
  std::vector<HubFrame> Frames() const;
  std::vector<Json::Value> Events(const std::string& name) const;

 private:
  struct FImpl;
  std::unique_ptr<FImpl> impl;
};
}  // namespace nodetest
