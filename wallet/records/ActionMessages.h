#pragma once

// The contexts of the player actions of the HTTP resource "action". Plain records, each
// built from the JSON context by a constructor that either fills every field or throws
// nano_parse_error with the text the client gets back; no partly filled record exists.

#include "wallet/records/CreditArray.h"
#include "wallet/records/NanoTypes.h"

#include <json/value.h>

#include <cstdint>
#include <set>
#include <string>

// Games are numbered below this.
constexpr uint32_t ActionGameIdLimit = 1000;
// Counter ids outside these cannot be updated by a client (nor the balance counters 10 to
// 19): ids below 1 are hidden counters or no counters, and a game offset could carry them
// onto a balance counter.
constexpr int32_t ClientCounterIdMin = 1;
constexpr int32_t ClientCounterIdMax = 899;

struct nano_action_auth
{
  explicit nano_action_auth(const Json::Value& context);
  std::string pass;
  std::string agent;
  std::string ip;
  bool claim = false;
  uint32_t gameID = 0;
};

struct nano_action_game_status
{
  explicit nano_action_game_status(const Json::Value& context);
  uint64_t gid = 0;  // 0: the session's current round
};

struct nano_action_counters
{
  explicit nano_action_counters(const Json::Value& context);
  std::set<int32_t> counterIDs;  // empty: every counter
};

struct nano_action_update_counters
{
  explicit nano_action_update_counters(const Json::Value& context);
  int64_t value = 0;
  bool incremental = false;
  std::set<int32_t> counterIDs;
  int32_t gameID = 0;  // -1: every game (a null "gameID")
  std::string source;
};

struct nano_action_transaction
{
  explicit nano_action_transaction(const Json::Value& context);
  ENanoTransactionType type = ENanoTransactionType::Bet;
  std::string tag;
  credit::CreditArray amount;
  uint64_t gameround = 0;
};

struct nano_action_rollback
{
  explicit nano_action_rollback(const Json::Value& context);
  uint64_t trid = 0;
  uint64_t gid = 0;
};

struct nano_action_game_end
{
  explicit nano_action_game_end(const Json::Value& context);
  bool isVoid = false;
  // "totalWin" is all zero.
  bool noWin = true;
  bool Won() const { return !noWin; }
};

struct nano_action_set_param
{
  explicit nano_action_set_param(const Json::Value& context);
  std::string name;
  std::string value;
};

struct nano_action_transfer_token
{
  explicit nano_action_transfer_token(const Json::Value& context);
  std::string targetSession;
};

struct nano_action_redeem_transfer_token
{
  explicit nano_action_redeem_transfer_token(const Json::Value& context);
  uint64_t token = 0;
};
