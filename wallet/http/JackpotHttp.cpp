// The jackpot's HTTP resources.
#include "wallet/http/JackpotHttp.h"

#include "wallet/http/TNanoHttp.h"
#include "wallet/records/RequestMessages.h"

#include <cstdint>
#include <limits>

namespace
{
void SendLevels(const TNanoHttp& http, const HttpConnectionPtr& connection, TNanoJackpot* jackpot)
{
  http.set_signed_body(connection, jackpot ? jackpot->LevelsJSON() : Json::Value(Json::arrayValue));
  TNanoHttp::send_with_status(connection, 200, "");
}

void Send(const HttpConnectionPtr& connection, const TNanoJackpot::FReply& reply)
{
  // The jackpot database's captions become reason phrases (cleaned by send_with_status).
  TNanoHttp::send_with_status(connection, reply.status, reply.reason);
}
}  // namespace

void AddJackpotResources(TNanoHttp& http, IJackpotResourceOwner& owner)
{
  http.AddResource("configure-jackpot", [&http, &owner](const HttpConnectionPtr& connection) {
    http.handle_http<nano_request_configure_jackpot>(
      connection, [&http, &owner](HttpConnectionPtr exchange, nano_request_configure_jackpot& request) {
        const TNanoJackpot::FReply reply = owner.Reconfigure(request.address, request.user, request.pass);
        if (reply.status != 200) return Send(exchange, reply);
        SendLevels(http, exchange, owner.Jackpot());
      });
  });

  http.AddResource("configure-jackpot-level", [&http, &owner](const HttpConnectionPtr& connection) {
    http.handle_http<nano_request_configure_jackpot_level>(
      connection, [&http, &owner](HttpConnectionPtr exchange, nano_request_configure_jackpot_level& request) {
        TNanoJackpot* jackpot = owner.Jackpot();
        if (!jackpot) return Send(exchange, {404, "No such jackpot level exists!"});
        const TNanoJackpot::FReply reply =
          jackpot->ConfigureLevel(request.level, request.potIncrement, request.backPotIncrement, request.minPot,
                                  request.maxPot, request.minBet);
        if (reply.status != 200) return Send(exchange, reply);
        SendLevels(http, exchange, jackpot);
      });
  });

  http.AddResource("toggle-jackpot-level", [&http, &owner](const HttpConnectionPtr& connection) {
    http.handle_http<nano_request_toggle_jackpot_level>(
      connection, [&owner](HttpConnectionPtr exchange, nano_request_toggle_jackpot_level& request) {
        TNanoJackpot* jackpot = owner.Jackpot();
        if (!jackpot) return Send(exchange, {404, "No such jackpot level exists!"});
        Send(exchange, jackpot->ToggleLevel(request.level, request.enabled));
      });
  });

  http.AddResource("set-jackpot-level-value", [&http, &owner](const HttpConnectionPtr& connection) {
    http.handle_http<nano_request_set_jackpot>(
      connection, [&owner](HttpConnectionPtr exchange, nano_request_set_jackpot& request) {
        const uint64_t level = request.GetConfig("level").asUInt64();
        TNanoJackpot* jackpot = owner.Jackpot();
        // An ID past 32 bits names no level either.
        if (!jackpot || level > std::numeric_limits<uint32_t>::max())
          return Send(exchange, {404, "No such jackpot level"});
        Send(exchange, jackpot->SetLevelValue(static_cast<uint32_t>(level), request.GetConfig("pot").asUInt64()));
      });
  });

  http.AddResource("get-target-jackpot", [&http, &owner](const HttpConnectionPtr& connection) {
    http.handle_http<nano_http_request>(connection, [&http, &owner](HttpConnectionPtr exchange, nano_http_request&) {
      http.set_signed_body(exchange, owner.TargetAddress());
      TNanoHttp::send_with_status(exchange, 200, "");
    });
  });

  http.AddResource("jackpot", [&http, &owner](const HttpConnectionPtr& connection) {
    http.handle_http<nano_http_request>(connection, [&http, &owner](HttpConnectionPtr exchange, nano_http_request&) {
      SendLevels(http, exchange, owner.Jackpot());
    });
  });
}
