#pragma once

// Constants and small tables that several wallet operations share. All are built before
// main runs and never change, so any thread reads them without a lock.

#include "ground/Logger.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>

// The wallet server's log category ("nano", default verbosity Debug).
DECLARE_LOG_CATEGORY(LogNano, VeryVerbose);

// Salt of the request and reply signatures and of the stored password hashes. The game
// clients and operator tools hold the same value, so it is a deployment secret that ships
// with the program.
extern const std::string SALT_KEY;
// Its text, usable while other units' static objects are built (the configuration schema's
// default of "signature-salt").
inline constexpr char SaltKeyDefault[] = "silver-kettle-garden";
// The salt in effect: SALT_KEY until the configuration's "signature-salt" is read. Set only
// during start-up, before any server thread runs; read without a lock afterwards.
const std::string& SignatureSalt();
void SetSignatureSalt(const std::string& salt);

// The language the wallet's own settings in the game database are read and written in (the
// framework's English).
constexpr int SettingLanguage = 11;

// The wallet's version and build number: the online banner, the version that the "config"
// query shows, the "Server" header of the HTTP answers and the user agent of the WebSocket
// handshakes all read them.
constexpr const char* WalletVersion = "1.24";
constexpr int WalletBuildNumber = 0;
// "1.24.0": the version and the build number as the headers show them.
std::string WalletVersionText();

// Counter bases that only the server counts: clients may not update them, and a decrease of
// one of them may not take its database counter below zero.
extern const std::set<int> RESERVED_COUNTER_IDS;
// Reserved among them, the meters of the rounds a game ended unvoided: each counts among the
// games played, and among the games won (a win of any credits) or lost.
constexpr int GamesPlayedCounterId = 300;
constexpr int GamesWonCounterId = 301;
constexpr int GamesLostCounterId = 302;
// Counter base id to the hidden counter that a change outside the games also changes.
extern const std::map<int, int> HiddenCounterMap;

// The DIGITAL_COUNTERS index that holds the balance of credit types 0 to 5.
constexpr std::array<int, 6> CREDIT_TYPE_COUNTER_IDS = {12, 10, 11, 13, 14, 15};

// Registry type of every player and the stem of numbered player names ("PLAYER_12").
extern const std::string PLAYER_ID;
// The counter owner that collects the counters of deleted players.
extern const std::string DEAD_PLAYER_CLIENT_IP;
// The account of the installation's global parameters.
extern const std::string GlobalAccount;
// Accounts of the money records of the older system.
extern const std::string MoneyInAccount;
extern const std::string MoneyOutAccount;
// Whether a user name would name an account that is not a player's own: the global
// parameters, the dead players' pool, the money records, the machine, a numbered player
// ("PLAYER_" and digits) or any all-digit name (the form of a player number being reserved).
// Database rows are keyed by these names, so a player under one of them would read or wipe
// the account's rows as its own.
bool IsReservedAccountName(const std::string& username, const std::string& machineName);
// A player's status while a handpay is pending.
extern const std::string HANDPAY_STATUS;
extern const std::string GAMEROUND_FILE_EXTENSION;
// The name of a round's file, in the rounds folder and in its archive.
std::string GameroundFileName(uint64_t gid);
extern const std::string TOKEN_FILE_EXTENSION;
// The game-round history file in each player's folder.
extern const std::filesystem::path HistoryFilename;
