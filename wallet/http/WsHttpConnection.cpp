#include "wallet/http/WsHttpConnection.h"

namespace
{
class WsHttpExchange : public HttpConnection
{
 public:
  explicit WsHttpExchange(WSServer::Endpoint::connection_ptr connection_) : connection(std::move(connection_)) {}

  std::string Target() const override { return connection->get_resource(); }
  std::string Header(const std::string& name) const override { return connection->get_request_header(name); }
  const std::string& Body() const override { return connection->get_request_body(); }
  void ReplaceHeader(const std::string& name, const std::string& value) override
  {
    connection->replace_header(name, value);
  }
  void AppendHeader(const std::string& name, const std::string& value) override
  {
    connection->append_header(name, value);
  }
  void SetBody(const std::string& body) override { connection->set_body(body); }
  void SetStatus(int code) override
  {
    connection->set_status(static_cast<websocketpp::http::status_code::value>(code));
  }
  void SetStatus(int code, const std::string& reason) override
  {
    connection->set_status(static_cast<websocketpp::http::status_code::value>(code), reason);
  }
  bool Defer() override { return !connection->defer_http_response(); }
  void Send() override
  {
    websocketpp::lib::error_code ignored;
    connection->send_http_response(ignored);
  }

 private:
  WSServer::Endpoint::connection_ptr connection;
};
}  // namespace

HttpConnectionPtr WsHttpConnection(WSServer::Endpoint& endpoint, const std::weak_ptr<void>& handle)
{
  websocketpp::lib::error_code error;
  WSServer::Endpoint::connection_ptr connection = endpoint.get_con_from_hdl(handle, error);
  if (error || !connection) return nullptr;
  return std::make_shared<WsHttpExchange>(std::move(connection));
}
