#pragma once

// Parsed request bodies of the wallet's HTTP resources and the messages of its WebSocket
// streams. Each is a TConfiguration: LoadSubconfiguration checks the JSON against the
// class's schema (SchemaError), fills in the defaults, then OnConfigLoaded reads the members
// into typed fields and applies the checks a schema cannot express (nano_parse_error, or the
// enumerations' conversion errors). Built and used by one thread, never shared.

#include "config/TConfiguration.h"
#include "wallet/records/CreditArray.h"
#include "wallet/records/NanoTypes.h"
#include "wallet/records/PlayerCreateInfo.h"

#include <cstdint>
#include <set>
#include <string>

// A message of a WebSocket stream. Its time must lie within the message skew of the server
// clock.
class nano_message : public TConfiguration
{
 public:
  // A stamp more than this far from the server clock is refused.
  static constexpr uint64_t ClockSkewMaxMs = 1000;

  nano_message();
  void OnConfigLoaded(const std::filesystem::path& path) override;

  ENanoMessageType type = ENanoMessageType::Ping;
  uint64_t time = 0;
  Json::Value body;
};

// Base of every HTTP request body; its own schema is empty, so any body passes.
class nano_http_request : public TConfiguration
{
 public:
  nano_http_request() = default;
};

class nano_player_based_request : public nano_http_request
{
 public:
  nano_player_based_request();
  void OnConfigLoaded(const std::filesystem::path& path) override;

  std::string username;
};

class nano_request_session : public nano_player_based_request
{
 public:
  nano_request_session();
  void OnConfigLoaded(const std::filesystem::path& path) override;

  std::string pass;
  std::string agent;
  std::string ip;
  bool allowUnfinished = false;
  bool timeout = true;
};

class nano_request_credit_transfer : public nano_player_based_request
{
 public:
  // Games are numbered below this.
  static constexpr uint64_t GameIdLimit = 1000;

  nano_request_credit_transfer();
  void OnConfigLoaded(const std::filesystem::path& path) override;

  // True when the amounts came as "money-cents" (cents of currency, not credits).
  bool isMoney = false;
  credit::CreditArray amounts;
  uint64_t time = 0;
  std::string source;
  std::string owner;
  EHandpayBehavior handpayBehavior = EHandpayBehavior::HandpayMustMatch;
  uint32_t game = 0;
  std::string description;
};

class nano_request_void_gameround : public nano_player_based_request
{
 public:
  nano_request_void_gameround();
  void OnConfigLoaded(const std::filesystem::path& path) override;

  uint64_t gameroundID = 0;
};

class nano_request_counter_reset : public nano_player_based_request
{
 public:
  nano_request_counter_reset();
  void OnConfigLoaded(const std::filesystem::path& path) override;

  std::string source;
};

class nano_request_counters : public nano_player_based_request
{
 public:
  nano_request_counters();
  void OnConfigLoaded(const std::filesystem::path& path) override;

  // True when "counterID" was an array.
  bool isList = false;
  std::set<int32_t> counterIDs;
};

class nano_request_delete_player : public nano_player_based_request
{
 public:
  nano_request_delete_player();
  void OnConfigLoaded(const std::filesystem::path& path) override;

  std::string source;
};

class nano_request_new_player : public nano_http_request, public PlayerCreateInfo
{
 public:
  // Kiosk players may bring a user name of at most this many bytes.
  static constexpr std::size_t UsernameLengthMax = 15;

  nano_request_new_player();
  void OnConfigLoaded(const std::filesystem::path& path) override;
};

class nano_request_configure_jackpot : public nano_http_request
{
 public:
  nano_request_configure_jackpot();
  void OnConfigLoaded(const std::filesystem::path& path) override;

  std::string address;
  std::string user;
  std::string pass;
};

class nano_request_configure_jackpot_level : public nano_http_request
{
 public:
  nano_request_configure_jackpot_level();
  void OnConfigLoaded(const std::filesystem::path& path) override;

  uint32_t level = 0;
  double potIncrement = 0;      // percent of the bet
  double backPotIncrement = 0;  // percent of the bet
  uint64_t minPot = 0;          // cents
  uint64_t maxPot = 0;          // cents
  uint64_t minBet = 0;          // cents
};

class nano_request_toggle_jackpot_level : public nano_http_request
{
 public:
  nano_request_toggle_jackpot_level();
  void OnConfigLoaded(const std::filesystem::path& path) override;

  uint32_t level = 0;
  bool enabled = false;
};

// Its handler reads "level" and "pot" from the document.
class nano_request_set_jackpot : public nano_http_request
{
 public:
  nano_request_set_jackpot();
};

// Its handler reads "mode" from the document.
class nano_request_ram_clear : public nano_http_request
{
 public:
  nano_request_ram_clear();
};
