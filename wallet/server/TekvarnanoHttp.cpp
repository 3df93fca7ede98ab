// The HTTP side of the server. Until the resources are served every request is answered
// 404, so no client mistakes the server for one that took its request.
#include "wallet/server/Tekvarnano.h"

void Tekvarnano::on_http(websocketpp::connection_hdl hdl)
{
  websocketpp::lib::error_code error;
  const auto connection = endpoint.get_con_from_hdl(hdl, error);
  if (error || !connection) return;
  connection->set_status(websocketpp::http::status_code::not_found, "Not found");
}
