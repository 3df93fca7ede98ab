#pragma once

// The wallet's enumerations with name tables, and the exception of request and action
// bodies whose content does not fit.

#include "ground/YEnum.h"

#include <cstdint>
#include <stdexcept>
#include <string>

YENUM(ENanoTransactionType, int32_t, Deposit, Withdraw, Win, Bet, Rollback, Bonus);
YENUM(ENanoPlayerType, int32_t, Temp, Persistent, Kiosk);
YENUM(ENanoMessageType, int32_t, Ping, List);
YENUM(ENanoPlayerAction, int32_t, Authenticate, Logout, History, Transaction, Rollback, Balance, GameStart, VoidGame,
      GameEnd, GameStatus, RequestPayout, UpdateCounters, Counters, SetParam, TransferToken, RedeemTransferToken);
YENUM(EHandpayBehavior, int32_t, OnlyAdjustHandpay, HandpayMustMatch, AdjustHandpayOrDoTransfer,
      AdjustHandpayAndDoTransfer);
YENUM(ERamClearMode, int32_t, ClearCounters, Full, FactoryReset);

// Which sessions an event of NanoPlayer::TriggerEvent reaches besides the player's streams.
// ToSession and ExceptSession act as AllSessions when no session is named.
enum EPlayerEventPropagation : int32_t
{
  StreamsOnly = 0,
  ToSession = 1,
  ExceptSession = 2,
  AllSessions = 3
};

// Thrown by every request and action body type whose JSON does not fit; what() is the text
// that the interfaces send back.
class nano_parse_error : public std::runtime_error
{
 public:
  explicit nano_parse_error(const std::string& text) : std::runtime_error(text) {}
};
