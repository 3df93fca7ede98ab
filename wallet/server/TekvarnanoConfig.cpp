/*
 * Turns the loaded configuration into the server's working state, in one pass that must end before
 * the wallet is used. Input limits come first: they are gathered in one struct, with the
 * connection total fitted to the descriptors the process gets, and handed over together. Database,
 * jackpot and player settings follow, with times turned into milliseconds for the clock
 * comparisons made later. The signature salt is checked before anything is created on disk, and
 * the wallet is built and opened last. A ConfigError thrown on the way ends the load there and
 * leaves the values already assigned in place.
 */
#include "wallet/server/Tekvarnano.h"

#include "config/JsonPath.h"
#include "config/TConfiguration.h"
#include "foundation/ConnectionAdmission.h"
#include "wallet/records/WalletConstants.h"

#include <filesystem>

namespace
{
// 64 bits wide, so that products with configured values are formed in 64 bits: 30 minutes become
// 1,800,000 ms.
constexpr uint64_t MsPerMinute = 60000;
constexpr uint64_t MsPerSecond = 1000;
// The Firebird port added to an address that names none.
const char* const DefaultDBPortSuffix = "/3050";

// Descriptors the program holds besides its connections (database connections, the store's
// files, log files, pipes): it ran within the system's usual 1,024 before connections were
// counted.
constexpr std::size_t DescriptorsBesideConnections = 1024;

// Returns one of the two pointers it was given, so both texts must outlive the use of the result;
// the callers pass literals.
const char* OnOff(bool value, const char* on, const char* off) { return value ? on : off; }

// Reads one whole number for a limit. JSON null reads as 0, while a negative number or a text
// makes the JSON library throw; what a 0 means is left to the code that applies the limit.
std::size_t SizeSetting(const TConfiguration& config, const char* path)
{
  return static_cast<std::size_t>(config.GetConfig(JsonPath(path)).asUInt64());
}
}  // namespace

// Fills one FInputLimits and hands it over whole, then sets the limits this object keeps in its
// own members, and last logs the values in force. A new limit needs its read here and, to be
// visible to an operator, its place in both the log text and the argument list.
void Tekvarnano::ReadInputLimits()
{
  FInputLimits limits;
  limits.messageBytesMax = SizeSetting(*this, "limits.stream-message-bytes");
  limits.httpBodyBytesMax = SizeSetting(*this, "limits.http-body-bytes");
  limits.unsentBytesMax = SizeSetting(*this, "limits.stream-unsent-bytes");
  limits.socketUnsentBytes = SizeSetting(*this, "limits.socket-unsent-bytes");
  limits.connections.perAddressMax = SizeSetting(*this, "limits.connections-per-address");
  limits.connections.refusedRequestsPerSecondMax = SizeSetting(*this, "limits.refused-requests-per-second");
  std::size_t connections = SizeSetting(*this, "limits.connections");
  // Asks for room for the connections and for everything else the process opens: 2,000 connections
  // ask for 3,024 descriptors. The result, not the request, is what the code below counts with.
  const std::size_t descriptors = RaiseDescriptorLimit(connections + DescriptorsBesideConnections);
  if (descriptors < connections + DescriptorsBesideConnections) {
    // Above 2,048 descriptors, 1,024 are set aside and the rest go to connections: 4,096 give
    // 3,072. Up to 2,048 they are split in half: 1,000 give 500. Subtracting there could leave
    // nothing, or wrap round to a huge unsigned number below 1,024. The two rules meet without a
    // jump, as 2,048 gives 1,024 and 2,049 gives 1,025.
    const std::size_t fit =
      descriptors > 2 * DescriptorsBesideConnections ? descriptors - DescriptorsBesideConnections : descriptors / 2;
    Log(logs::EVerbosity::Warning,
        "The process may open only %zu descriptors: it takes at most %zu connections instead of %zu.", descriptors, fit,
        connections);
    connections = fit;
  }
  // Assigned only now, because the configured number may have been replaced above; the log line
  // below reports this final value.
  limits.connections.totalMax = connections;
  limits.ipv6PrefixBits = static_cast<unsigned>(SizeSetting(*this, "limits.ipv6-prefix-bits"));
  limits.unsentBytesTotalMax = SizeSetting(*this, "limits.all-streams-unsent-bytes");
  limits.messagesPerSecondMax = SizeSetting(*this, "limits.stream-messages-per-second");
  limits.controlFramesPerSourcePerSecondMax = SizeSetting(*this, "limits.stream-pings-per-address-per-second");
  // The file gives plain seconds; the duration type carries the unit from here on, so no factor is
  // applied.
  limits.idleBeforePing = std::chrono::seconds(SizeSetting(*this, "limits.stream-idle-seconds"));
  limits.pongWait = std::chrono::seconds(SizeSetting(*this, "limits.stream-pong-seconds"));
  limits.answerWriteMax = std::chrono::seconds(SizeSetting(*this, "limits.http-answer-seconds"));
  limits.answerBytesPerSecondMin = SizeSetting(*this, "limits.http-answer-bytes-per-second");
  limits.answersSharePercent = SizeSetting(*this, "limits.answers-per-address-percent");
  limits.requestBytesPerSourceMax = SizeSetting(*this, "limits.request-bytes-per-address");
  limits.requestBytesTotalMax = SizeSetting(*this, "limits.all-requests-bytes");
  limits.requestsSharePercent = SizeSetting(*this, "limits.requests-per-address-percent");
  limits.requestBodyStallMax = std::chrono::seconds(SizeSetting(*this, "limits.http-body-seconds"));
  limits.requestBodyBytesPerSecondMin = SizeSetting(*this, "limits.http-body-bytes-per-second");
  // Every field of the struct has to be set before this call. The limits read after it are not
  // part of the struct.
  SetInputLimits(limits);
  jsonDepthMax = SizeSetting(*this, "limits.json-depth");
  requestsWaitingMax = SizeSetting(*this, "limits.requests-waiting");
  refusalsLoggedPerAddress = SizeSetting(*this, "limits.refusals-logged-per-address");
  refusalLogAddressesMax = SizeSetting(*this, "limits.refusal-log-addresses");
  refusalLogLinesPerMinuteMax = SizeSetting(*this, "limits.refusal-log-lines-per-minute");
  uncheckedRequestsPerSourceMax = SizeSetting(*this, "limits.unchecked-requests-per-address");
  streamsPerPlayerMax = SizeSetting(*this, "limits.streams-per-player");
  playerStreamsPerAddressMax = SizeSetting(*this, "limits.player-streams-per-address");
  sessionsPerPlayerMax = SizeSetting(*this, "limits.sessions-per-player");
  expiresAheadSecondsMax = GetConfig(JsonPath("limits.expires-ahead-seconds")).asUInt64();
  // Arguments are matched to the text by position alone, and most are of the same type, so a
  // swapped pair would compile and log wrong figures. The four times are read from the
  // configuration again because the struct holds them as durations, which cannot be printed with a
  // number format.
  Log(logs::EVerbosity::Info,
      "Limits: messages %zu bytes, bodies %zu bytes, nesting %zu levels, %zu connections (%zu per address, IPv6 per "
      "/%u; an address's new connections held for the rest of a second after %zu refused requests in it), %zu bytes "
      "unsent per stream (%zu of "
      "them in the system) and %zu for all streams, %zu messages a second "
      "per stream and %zu pings and pongs a second per address, %zu streams (%zu from one address) and %zu sessions "
      "per player, %zu requests waiting, %zu refusals "
      "logged in full per "
      "address (%zu addresses apart), Expires at most %llu s ahead; a stream silent %lld s is pinged and closed "
      "without a pong within %lld s; an HTTP answer of which its client takes nothing for %lld s, or that it does not "
      "take whole within that and its size at %zu bytes a second, ends its connection, and the answers of one address "
      "hold at most %zu %% of the unsent data while another's find no room; requests hold at most %zu bytes per "
      "address (and %zu %% of all) and %zu in all, and a body of which nothing comes for %lld s, or that does not come "
      "whole within that "
      "and its size at %zu bytes a second, ends its connection.",
      limits.messageBytesMax, limits.httpBodyBytesMax, jsonDepthMax, limits.connections.totalMax,
      limits.connections.perAddressMax, limits.ipv6PrefixBits, limits.connections.refusedRequestsPerSecondMax,
      limits.unsentBytesMax, limits.socketUnsentBytes, limits.unsentBytesTotalMax, limits.messagesPerSecondMax,
      limits.controlFramesPerSourcePerSecondMax, streamsPerPlayerMax, playerStreamsPerAddressMax, sessionsPerPlayerMax,
      requestsWaitingMax, refusalsLoggedPerAddress, refusalLogAddressesMax,
      static_cast<unsigned long long>(expiresAheadSecondsMax),
      static_cast<long long>(SizeSetting(*this, "limits.stream-idle-seconds")),
      static_cast<long long>(SizeSetting(*this, "limits.stream-pong-seconds")),
      static_cast<long long>(SizeSetting(*this, "limits.http-answer-seconds")), limits.answerBytesPerSecondMin,
      limits.answersSharePercent, limits.requestBytesPerSourceMax, limits.requestsSharePercent,
      limits.requestBytesTotalMax, static_cast<long long>(SizeSetting(*this, "limits.http-body-seconds")),
      limits.requestBodyBytesPerSecondMin);

  // Emptied first, so that the set holds the origins of this configuration and nothing from
  // before.
  streamOrigins.clear();
  for (const Json::Value& origin : GetConfig(JsonPath("stream-origins"))) {
    // Checked by hand because asString would quietly turn a number or a boolean into text: 5 would
    // become the origin "5".
    if (!origin.isString()) throw ConfigError("stream-origins must hold texts", origin);
    streamOrigins.insert(origin.asString());
  }
  if (!streamOrigins.empty())
    Log(logs::EVerbosity::Info, "Streams are refused to browser pages of other origins than the %zu allowed.",
        streamOrigins.size());
}

// Runs the whole load in a fixed order: base class, limits, plain settings, salt, storage
// directory, wallet. The wallet's constructor takes this object and the settings struct, so
// whatever it may read has to be assigned before that step.
void Tekvarnano::OnConfigLoaded(const std::filesystem::path& file)
{
  WSServer::OnConfigLoaded(file);
  ReadInputLimits();

  // The address is kept as written here and gets its port further down. None of the database or
  // jackpot values read in this method is logged, which keeps the passwords out of the log.
  dbAddress = GetConfig(JsonPath("db.address")).asString();
  dbName = GetConfig(JsonPath("db.name")).asString();
  dbUser = GetConfig(JsonPath("db.username")).asString();
  dbPassword = GetConfig(JsonPath("db.password")).asString();
  // Two constants in different headers state the same default, one in seconds and one in
  // milliseconds. The build stops when they drift apart, or when the least bound allowed in the
  // configuration falls below the database manager's own minimum.
  static_assert(wallet_settings::CommitBoundSecondsDefault * MsPerSecond == TDBManager::DEFAULT_COMMIT_BOUND_MS);
  static_assert(wallet_settings::CommitBoundSecondsLeast * MsPerSecond >= TDBManager::COMMIT_BOUND_MIN_MS);
  // Configured in seconds, kept in milliseconds: 20 becomes 20,000.
  dbCommitBoundMs = static_cast<uint32_t>(GetConfig(JsonPath("db.commit-bound-seconds")).asUInt64() * MsPerSecond);
  {
    // Each jackpot text has its own lock, held for one assignment and released at the closing
    // brace. Two of them are never held together here, so no locking order has to be kept.
    ScopedLock lock(jackpotAddress);
    *jackpotAddress = GetConfig(JsonPath("jackpot.address")).asString();
  }
  {
    ScopedLock lock(jackpotDbName);
    *jackpotDbName = GetConfig(JsonPath("jackpot.db-name")).asString();
  }
  {
    ScopedLock lock(jackpotDbUser);
    *jackpotDbUser = GetConfig(JsonPath("jackpot.db-user")).asString();
  }
  {
    ScopedLock lock(jackpotDbPass);
    *jackpotDbPass = GetConfig(JsonPath("jackpot.db-pass")).asString();
  }
  jackpotLevelCount = GetConfig(JsonPath("jackpot.available")).asUInt();
  // A slash marks an address that already names its port: "dbhost" becomes "dbhost/3050", while
  // "dbhost/3051" stays as it is.
  if (dbAddress.rfind('/') == std::string::npos) dbAddress += DefaultDBPortSuffix;

  demoCredits = GetConfig(JsonPath("demo.credits")).asUInt64();
  Log(logs::EVerbosity::Info, "Demo players will be given %lu credits.", static_cast<unsigned long>(demoCredits));
  authRequired = GetConfig(JsonPath("player.authRequired")).asBool();
  Log(logs::EVerbosity::Info, "Authentication required: %s", OnOff(authRequired, "TRUE", "FALSE"));
  payoutEnabled = GetConfig(JsonPath("player.payoutEnabled")).asBool();
  Log(logs::EVerbosity::Info, "Payout enabled: %s", OnOff(payoutEnabled, "TRUE", "FALSE"));
  // Kept in milliseconds because CheckDeadPlayers adds it to a player's last update and compares
  // the sum with the system time. With 0 that check deletes no temporary player. The log divides
  // it back into minutes.
  deleteTimeout = GetConfig(JsonPath("player.deleteTimeout")).asUInt64() * MsPerMinute;
  Log(logs::EVerbosity::Info, "Dead player removal set to %lu minutes.",
      static_cast<unsigned long>(deleteTimeout / MsPerMinute));
  checkDeleteInterval = GetConfig(JsonPath("player.checkDeleteInterval")).asUInt64() * MsPerSecond;
  Log(logs::EVerbosity::Info, "Dead player removal check will be done every %lu seconds.",
      static_cast<unsigned long>(checkDeleteInterval / MsPerSecond));
  // Also compared in milliseconds by CheckDeadPlayers, where 0 means that no session is ended for
  // being idle.
  sessionTimeout = GetConfig(JsonPath("player.sessionTimeout")).asUInt64() * MsPerMinute;
  Log(logs::EVerbosity::Info, "Session timeout set to %lu minutes.",
      static_cast<unsigned long>(sessionTimeout / MsPerMinute));
  const std::filesystem::path storage = GetConfig(JsonPath("storage-dir")).asString();
  Log(logs::EVerbosity::Info, "Storage directory for player data: %s", storage.c_str());
  // Stays in days, unlike the timeouts above.
  archiveLifetime = GetConfig(JsonPath("archive-lifetime")).asUInt();
  Log(logs::EVerbosity::Info, "Will delete gameround archive entries older than %u days.", archiveLifetime);
  // Collected here and passed to the wallet's constructor at the end, so a new wallet setting has
  // to be filled in before that call.
  FWalletSettings settings;
  settings.historyEntryBytesMax = GetConfig(JsonPath("history.entry-bytes-max")).asUInt64();
  settings.sessionHistoryEntriesMax = GetConfig(JsonPath("history.session-entries-max")).asUInt64();
  settings.transactionsInMemoryMax = GetConfig(JsonPath("memory.transactions-max")).asUInt64();
  settings.archivedGameroundsInMemoryMax = GetConfig(JsonPath("memory.archived-gamerounds-max")).asUInt64();
  settings.manageKioskPassword = GetConfig(JsonPath("player.manage-kiosk-password")).asBool();
  Log(logs::EVerbosity::Info, "Kiosk player password management: %s", OnOff(settings.manageKioskPassword, "ON", "OFF"));

  const std::string salt = GetConfig(JsonPath("signature-salt")).asString();
  // Thrown before the storage directory is made, so a configuration without a salt leaves no new
  // folders behind.
  if (salt.empty()) throw ConfigError("signature-salt must not be empty");
  SetSignatureSalt(salt);
  // The built-in value ships with every copy of the program: anyone holding one can sign.
  if (salt == SALT_KEY) Log(logs::EVerbosity::Warning, "The built-in signature salt is in use!");

  if (!std::filesystem::exists(std::filesystem::status(storage))) {
    Log(logs::EVerbosity::Warning, "Storage directory doesn't exist, will create necessary folders to reach %s",
        storage.c_str());
    std::error_code error;
    // The form with an error code does not throw for a file system failure, so it reaches the
    // caller as a ConfigError naming the path, like the other configuration errors here. Missing
    // parent folders are made too.
    if (!std::filesystem::create_directories(storage, error))
      throw ConfigError("Could not create storage directories required to reach " + storage.string());
    Log(logs::EVerbosity::Info, "Successfully created storage directory");
  }
  // The sub-folders, then the transaction store (ConfigError when it cannot be opened). The
  // configuration is loaded once, by Init, before anything works on the wallet.
  wallet = std::make_unique<TNanoWallet>(*this, settings);
  // The wallet pointer is already set when this runs, so a non-null pointer alone does not show
  // that the storage is open. CheckDeadPlayers uses the pointer without testing it and must not
  // run before this method has returned.
  wallet->OpenStorage(storage);
  // The joined path is a temporary that lives until the call ends, long enough for its text to be
  // logged.
  Log(logs::EVerbosity::Info, "Successfully opened database at %s.", (storage / "Transactions").c_str());
}
