#include "wallet/http/WsHttpConnection.h"

#include <boost/asio/executor_work_guard.hpp>

namespace
{
// The reason phrase of an answer not made because the data waiting to be sent to all the
// server's clients would have passed its bound.
const char* const AnswerOverBoundText = "Too much data waiting to be sent";

// The exchange may be answered on a thread other than the server's (a request worker): its
// send then runs on the connection's strand, where websocketpp's own handlers of the
// connection run. While the exchange lives, the event loop counts it as work, so a stopping
// server lets it answer (within its stop grace) and no connection outlives the loop that
// serves it.
class WsHttpExchange : public HttpConnection
{
 public:
  WsHttpExchange(WSServer& server_, WSServer::Endpoint& endpoint, WSServer::Endpoint::connection_ptr connection_) :
      server(server_),
      loopBusy(boost::asio::make_work_guard(endpoint.get_io_service())),
      connection(std::move(connection_))
  {
  }

  std::string Target() const override { return connection->get_resource(); }
  std::string Header(const std::string& name) const override { return connection->get_request_header(name); }
  const std::string& Body() const override { return connection->get_request_body(); }
  // Keyed as the server's admission keys it, so that one host's refusals are counted together
  // whichever address of its network it takes.
  std::string SourceAddress() const override { return connection->notes ? connection->notes->source : std::string(); }
  // Once the answer is sent, the response belongs to the connection's strand, which writes it:
  // nothing changes it from here (the front's 500 after a handler that failed once it had
  // answered, on a request worker).
  void ReplaceHeader(const std::string& name, const std::string& value) override
  {
    if (!sent) connection->replace_header(name, value);
  }
  void AppendHeader(const std::string& name, const std::string& value) override
  {
    if (!sent) connection->append_header(name, value);
  }
  void SetBody(const std::string& body) override
  {
    if (sent) return;
    // Made only when it keeps what waits for all the server's clients within its bound (others
    // give way to it, and it may wait for them to go: the exchange answers on a request worker):
    // many clients that do not read would otherwise each be handed a copy of a large answer.
    overBound = !server.TakeRoomForHttpAnswer(*connection, body.size());
    if (!overBound) connection->set_body(body);
  }
  void SetStatus(int code) override
  {
    if (!sent) connection->set_status(static_cast<websocketpp::http::status_code::value>(code));
  }
  void SetStatus(int code, const std::string& reason) override
  {
    if (!sent) connection->set_status(static_cast<websocketpp::http::status_code::value>(code), reason);
  }
  void CountRefusal() override { server.CountRefusal(*connection); }
  bool Defer() override { return !connection->defer_http_response(); }
  void Send() override
  {
    if (sent) return;
    sent = true;
    if (overBound) {
      // An error travels without a body and unsigned.
      connection->remove_header("Content-Type");
      connection->remove_header("Expires");
      connection->remove_header("Authorization");
      connection->set_status(websocketpp::http::status_code::service_unavailable, AnswerOverBoundText);
    }
    // Counted as unsent, and given its write deadline, from here on.
    WSServer::NoteHttpAnswer(*connection);
    const auto send = [answered = connection] {
      websocketpp::lib::error_code ignored;
      answered->send_http_response(ignored);
    };
    // Inside the connection's handler (on the strand) it is sent at once, as before.
    const auto strand = connection->get_strand();
    if (strand)
      strand->dispatch(send);
    else
      send();
  }

 private:
  // Serves the endpoint: it outlives the exchange, whose work guard keeps its event loop.
  WSServer& server;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> loopBusy;
  WSServer::Endpoint::connection_ptr connection;
  // The body set would have passed the bound of what waits for all clients: not made.
  bool overBound = false;
  // Send was called. Only the thread using the exchange reads or writes it.
  bool sent = false;
};
}  // namespace

HttpConnectionPtr WsHttpConnection(WSServer& server, WSServer::Endpoint& endpoint, const std::weak_ptr<void>& handle)
{
  websocketpp::lib::error_code error;
  WSServer::Endpoint::connection_ptr connection = endpoint.get_con_from_hdl(handle, error);
  if (error || !connection) return nullptr;
  return std::make_shared<WsHttpExchange>(server, endpoint, std::move(connection));
}
