// The WebSocket streams: sending to, closing and broadcasting over the connections of the
// "all", "player" and "session" streams.
#include "wallet/Tekvarnano.h"

#include "foundation/WebUtils.h"
#include "framework/Timing.h"
#include "wallet/CreditJson.h"

void Tekvarnano::SendStreamText(const StreamHandle& stream, const std::string& text, std::error_code& error)
{
  endpoint.send(stream, text, websocketpp::frame::opcode::text, error);
}

void Tekvarnano::CloseStream(const StreamHandle& stream, uint16_t code, const std::string& reason,
                             std::error_code& error)
{
  endpoint.close(stream, code, reason, error);
}

bool Tekvarnano::IsStreamOpen(const StreamHandle& stream) const
{
  websocketpp::lib::error_code error;
  // The cast is needed because get_con_from_hdl is not const. A handle does not keep its
  // connection alive, so looking up one already destroyed sets the error and gives false.
  const auto connection = const_cast<Endpoint&>(endpoint).get_con_from_hdl(stream, error);
  return !error && connection && connection->get_state() == websocketpp::session::state::open;
}

void Tekvarnano::BroadcastEvent(const std::string& event, const Json::Value& context)
{
  Json::Value frame(Json::objectValue);
  frame["event"] = event;
  frame["context"] = context;
  frame["time"] = Json::UInt64(ytime::GetSystemTimeMsec());
  // Written out once, before the lock, so every stream gets the same text and time.
  const std::string text = writeJSON(frame);
  SharedScopedLock lock(generalStreams);
  for (const auto& stream : *generalStreams) {
    std::error_code error;
    SendStreamText(stream, text, error);
    // A failed send is only logged, so one broken stream does not keep the event from the others.
    if (error) Log(logs::EVerbosity::Warning, "Error sending message: %s", error.message().c_str());
  }
}

// Goes to the same general streams as BroadcastEvent; the added "player" field tells receivers
// whose event it is.
void Tekvarnano::BroadcastPlayerEvent(const std::string& player, const std::string& event, const Json::Value& context)
{
  Json::Value frame(Json::objectValue);
  frame["player"] = player;
  frame["event"] = event;
  frame["context"] = context;
  frame["time"] = Json::UInt64(ytime::GetSystemTimeMsec());
  const std::string text = writeJSON(frame);
  SharedScopedLock lock(generalStreams);
  for (const auto& stream : *generalStreams) {
    std::error_code error;
    SendStreamText(stream, text, error);
    if (error) Log(logs::EVerbosity::Warning, "Error sending message: %s", error.message().c_str());
  }
}

bool Tekvarnano::validate(websocketpp::connection_hdl hdl)
{
  websocketpp::lib::error_code error;
  const auto connection = endpoint.get_con_from_hdl(hdl, error);
  if (error || !connection) return false;
  std::string path = connection->get_resource();
  // Drops the query: "/all?x=1" becomes "/all", which splits into the single piece "all". Without
  // a '?' the whole path is kept.
  path = path.substr(0, path.find('?'));
  const std::vector<std::string> pieces = yutils::Split(path, "/", /*skipEmpty=*/true);
  if (pieces.size() == 1 && pieces[0] == "all") {
    {
      ScopedLock lock(generalStreams);
      generalStreams->insert(hdl);
    }
    // Takes the handle out again at the close. The handler captures this, so the object must
    // outlive the connection.
    connection->set_close_handler([this](websocketpp::connection_hdl closed) { on_close_general(std::move(closed)); });
    return true;
  }
  return false;
}

void Tekvarnano::on_close_general(websocketpp::connection_hdl hdl)
{
  // The exclusive lock waits for a broadcast under way, whose loop must not see the set change.
  ScopedLock lock(generalStreams);
  generalStreams->erase(hdl);
}

void Tekvarnano::on_message(websocketpp::connection_hdl, WSServer::Endpoint::message_ptr) {}
