// The jackpot's HTTP resources.
#include "wallet/http/JackpotHttp.h"

#include "wallet/http/TNanoHttp.h"
#include "wallet/records/RequestMessages.h"

#include <cstdint>
#include <cstdio>
#include <limits>

namespace
{
using EAdmin = TNanoJackpot::EAdmin;
using FAdminResult = TNanoJackpot::FAdminResult;

// What a resource's answers say where the resources differ, as the operator's tools know them:
// a level that is not there, a jackpot database that did not run the request, and a refusal
// of that database (its caption alone, or with its result).
struct FWording
{
  const char* noSuchLevel;
  const char* unavailable;
  bool refusalWithResult;
};
// "configure-jackpot", "configure-jackpot-level" and "toggle-jackpot-level".
constexpr FWording SetupWording{"No such jackpot level exists!", "Jackpot database is not available!",
                                /*refusalWithResult=*/false};
// "set-jackpot-level-value".
constexpr FWording ValueWording{"No such jackpot level", "Database error -4 ()", /*refusalWithResult=*/true};

// Without a jackpot the answer is still 200, with an empty JSON array as its body.
void SendLevels(const TNanoHttp& http, const HttpConnectionPtr& connection, TNanoJackpot* jackpot)
{
  http.set_signed_body(connection, jackpot ? jackpot->LevelsJSON() : Json::Value(Json::arrayValue));
  // The body is set before this call because a response that has been sent ignores any further
  // change.
  TNanoHttp::send_with_status(connection, 200, "");
}

// The request's outcome as its status and reason phrase. The jackpot database's captions become
// reason phrases (cleaned by send_with_status).
void Send(const HttpConnectionPtr& connection, const FAdminResult& result, const FWording& wording)
{
  // An outcome without a case here would leave the switch with no answer sent, so a new EAdmin
  // value needs its own case.
  switch (result.outcome) {
    case EAdmin::Done: return TNanoHttp::send_with_status(connection, 200, result.caption);
    case EAdmin::NoSuchLevel: return TNanoHttp::send_with_status(connection, 404, wording.noSuchLevel);
    case EAdmin::IncrementsOutOfBounds:
      return TNanoHttp::send_with_status(connection, 406, "Jackpot increment percent out of bounds!");
    case EAdmin::LevelWon: return TNanoHttp::send_with_status(connection, 400, "Can't disable/enable a won jackpot!");
    case EAdmin::NotSaved:
      return TNanoHttp::send_with_status(connection, 500, "Could not save jackpot level configuration!");
    case EAdmin::Unavailable: return TNanoHttp::send_with_status(connection, 500, wording.unavailable);
    case EAdmin::Refused: {
      // The setup resources pass on the caption alone, so the database's result number does not
      // reach their caller.
      if (!wording.refusalWithResult) return TNanoHttp::send_with_status(connection, 500, result.caption);
      char reason[512];
      // Result 7 with the caption "locked" becomes "Database error 7 (locked)". ValueWording's
      // text for an unavailable database has the same form, with -4 as the number and nothing
      // between the parentheses.
      std::snprintf(reason, sizeof reason, "Database error %d (%s)", static_cast<int>(result.result),
                    result.caption.c_str());
      return TNanoHttp::send_with_status(connection, 500, reason);
    }
    case EAdmin::SetupUnreadable:
      return TNanoHttp::send_with_status(connection, 500, "Jackpot setup could not be read!");
  }
}

// The levels after a change of the setup, or why there was none.
void SendSetup(const TNanoHttp& http, const HttpConnectionPtr& connection, const FAdminResult& result,
               TNanoJackpot* jackpot)
{
  // Any outcome but Done is answered by its status and reason phrase. On Done the caption is
  // dropped and the signed list of levels is the answer.
  if (result.outcome != EAdmin::Done) return Send(connection, result, SetupWording);
  SendLevels(http, connection, jackpot);
}
}  // namespace

// The registered handlers hold http and owner by reference, so both must exist for as long as a
// handler can run. Each outer handler receives the raw exchange and has handle_http pass the inner
// one a request of the named type.
void AddJackpotResources(TNanoHttp& http, IJackpotResourceOwner& owner)
{
  http.AddResource("configure-jackpot", [&http, &owner](const HttpConnectionPtr& connection) {
    http.handle_http<nano_request_configure_jackpot>(
      connection, [&http, &owner](HttpConnectionPtr exchange, nano_request_configure_jackpot& request) {
        const FAdminResult result = owner.Reconfigure(request.address, request.user, request.pass);
        // The jackpot is asked for after Reconfigure has returned, so the reply lists the levels
        // of whatever jackpot the owner has by then. A pointer taken before the call could be null
        // or out of date.
        SendSetup(http, exchange, result, owner.Jackpot());
      });
  });

  http.AddResource("configure-jackpot-level", [&http, &owner](const HttpConnectionPtr& connection) {
    http.handle_http<nano_request_configure_jackpot_level>(
      connection, [&http, &owner](HttpConnectionPtr exchange, nano_request_configure_jackpot_level& request) {
        // The pointer is fetched once and serves the null check, the change and the reply, so all
        // three concern the same jackpot.
        TNanoJackpot* jackpot = owner.Jackpot();
        // With no jackpot there is no level to find, so the answer is the 404 of an unknown level
        // and not the 500 of an unavailable database.
        if (!jackpot) return Send(exchange, {EAdmin::NoSuchLevel}, SetupWording);
        // ConfigureLevel runs while the arguments are evaluated, before SendSetup is entered, so
        // the levels in the reply are read after the change.
        SendSetup(http, exchange,
                  jackpot->ConfigureLevel(request.level, request.potIncrement, request.backPotIncrement, request.minPot,
                                          request.maxPot, request.minBet),
                  jackpot);
      });
  });

  http.AddResource("toggle-jackpot-level", [&http, &owner](const HttpConnectionPtr& connection) {
    http.handle_http<nano_request_toggle_jackpot_level>(
      connection, [&owner](HttpConnectionPtr exchange, nano_request_toggle_jackpot_level& request) {
        TNanoJackpot* jackpot = owner.Jackpot();
        if (!jackpot) return Send(exchange, {EAdmin::NoSuchLevel}, SetupWording);
        // Done is answered with the result's caption as reason phrase and without the levels,
        // unlike the two configure resources. A caller that wants the new state has to read
        // "jackpot".
        Send(exchange, jackpot->ToggleLevel(request.level, request.enabled), SetupWording);
      });
  });

  http.AddResource("set-jackpot-level-value", [&http, &owner](const HttpConnectionPtr& connection) {
    http.handle_http<nano_request_set_jackpot>(
      connection, [&owner](HttpConnectionPtr exchange, nano_request_set_jackpot& request) {
        // Kept at 64 bits until it has been checked: cut to 32 bits at once, 4294967297 would
        // become 1 and the pot of level 1 would be set.
        const uint64_t level = request.GetConfig("level").asUInt64();
        TNanoJackpot* jackpot = owner.Jackpot();
        // An ID past 32 bits names no level either.
        if (!jackpot || level > std::numeric_limits<uint32_t>::max())
          return Send(exchange, {EAdmin::NoSuchLevel}, ValueWording);
        Send(exchange, jackpot->SetLevelValue(static_cast<uint32_t>(level), request.GetConfig("pot").asUInt64()),
             ValueWording);
      });
  });

  http.AddResource("get-target-jackpot", [&http, &owner](const HttpConnectionPtr& connection) {
    http.handle_http<nano_http_request>(connection, [&http, &owner](HttpConnectionPtr exchange, nano_http_request&) {
      // The reply holds the address alone, without the user and password that "configure-jackpot"
      // takes along with it.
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
