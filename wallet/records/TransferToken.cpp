/*
 * Turns a transfer token into a JSON object and back, using the same four member names both ways.
 */
#include "wallet/records/TransferToken.h"

Json::Value TransferToken::ToJSON() const
{
  Json::Value json(Json::objectValue);
  // Kept as a 64-bit unsigned number, since ids up to IdMax do not fit 32 bits.
  json["token"] = Json::UInt64(token);
  json["player"] = player;
  json["owner"] = owner;
  json["session"] = session;
  return json;
}

TransferToken TransferToken::FromJSON(const Json::Value& json)
{
  TransferToken result;
  result.token = json["token"].asUInt64();
  result.player = json["player"].asString();
  result.owner = json["owner"].asString();
  result.session = json["session"].asString();
  return result;
}
