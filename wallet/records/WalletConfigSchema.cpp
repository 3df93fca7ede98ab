/*
 * Describes the settings that the wallet server's configuration may hold: their JSON types, help
 * texts, defaults and limits. Small helpers make the single settings: Optional gives one a
 * default, Bounded adds inclusive limits to that, and Limit is Bounded from 1 upwards. A function
 * run once during static initialisation collects them into groups, and the groups into one root
 * object. The defaults of the limits, the histories and the memory windows are constants of the
 * headers, where other code can use the same numbers.
 */
#include "wallet/records/WalletConfigSchema.h"

#include "config/ValueLimits.h"
#include "wallet/records/WalletConstants.h"

#include <map>
#include <string>

namespace
{
// The default's JSON kind should match `type`. Text and booleans convert by themselves, but a bare
// 60 would become a signed intValue, which is why number defaults are wrapped in Json::UInt or
// Json::UInt64 before they come here.
JsonSchema Optional(Json::ValueType type, const char* description, const Json::Value& defaultValue)
{
  return JsonSchema(type, description, defaultValue, /*required=*/false);
}

// The number of jackpot levels the server knows how to run.
constexpr unsigned JackpotLevelCountMax = 4;

// A bounded unsigned setting: default and inclusive limits.
JsonSchema Bounded(const char* description, uint64_t defaultValue, uint64_t least, uint64_t most)
{
  // Constraints are added by calls on a finished schema, so it is built first and limited
  // afterwards. The default has to be 64 bits wide: that of "expires-ahead-seconds" is 300 * 36525
  // * 864 = 9,467,280,000, more than 32 bits hold.
  JsonSchema schema = Optional(Json::uintValue, description, Json::Value(Json::UInt64(defaultValue)));
  // Both ends belong to the range. "commit-bound-seconds" has the limits 6 and 86400, so 6 meets
  // this constraint and 5 does not. A least of 0 admits every unsigned value.
  schema.AddConstraint(ValueLimit(ELimitType::MoreThanOrEqual, Json::Value(Json::UInt64(least))));
  // Nothing here compares the three numbers with each other, so the caller has to pass least <=
  // defaultValue <= most. The last two may be equal, as for "expires-ahead-seconds", which can
  // then be lowered but not raised.
  schema.AddConstraint(ValueLimit(ELimitType::LessThanOrEqual, Json::Value(Json::UInt64(most))));
  return schema;
}

// What the histories and the in-memory windows keep. The lowest values still hold a game-end
// context ({"void": false, "totalWin": [...]}, 40 bytes) and the 100 archived rounds that
// "gamerounds" lists; the highest keep a wallet of thousands of players within a few
// gigabytes at worst.
using namespace wallet_settings;
// More than six times the 40 bytes of the context above, which leaves room for a longer totalWin
// list.
constexpr uint64_t HistoryEntryBytesLeast = 256;
constexpr uint64_t HistoryEntryBytesMost = 1u << 20;
// Fifty times the default of 200. It has no lower partner because the setting starts at 0, which
// is accepted.
constexpr uint64_t SessionHistoryEntriesMost = 10000;
constexpr uint64_t TransactionsInMemoryMost = 1000000;
// Has to stay at or above what "gamerounds" lists: a window of 50 would hold only half of that
// list.
constexpr uint64_t ArchivedRoundsInMemoryLeast = 100;
constexpr uint64_t ArchivedRoundsInMemoryMost = 100000;

// A bound of the "limits" settings: at least 1 (0 would refuse everything) and at most `max`.
JsonSchema Limit(const char* description, std::size_t defaultValue, std::size_t max)
{
  // For "json-depth" this gives 1 to 1000 with 64 as the default, so 0 and 1001 are both outside.
  // A setting for which 0 makes sense has to call Bounded directly, as
  // "refusals-logged-per-address" does.
  return Bounded(description, defaultValue, /*least=*/1, max);
}

// Sizes beyond this are no bound on a machine the server runs on.
constexpr std::size_t BytesMax = std::size_t(1) << 40;
// Descriptors for more connections than this are beyond what a Linux system gives a process.
constexpr std::size_t ConnectionsMax = 1'000'000;
// The socket option that takes it is an int.
constexpr std::size_t SocketBytesMax = std::size_t(1) << 30;
// An IPv6 address has 128 bits, so no prefix can be longer. At the default of 64, addresses that
// share their first 64 bits count as one client.
constexpr std::size_t Ipv6BitsMax = 128;
// A day: longer than any sensible idle or answer time.
constexpr std::size_t SecondsMax = 86400;
}  // namespace

// The lambda is called where it stands, so the schema can be put together from local groups and
// still be const. The order of static initialisation between units is not fixed, so the code in it
// should rely on compile-time constants such as SaltKeyDefault and not on SALT_KEY, a std::string
// that may not be built yet. For the same reason other units must not read EkvarnanoConf while
// their own static objects are built. The extern declaration in the header makes this const object
// visible outside the unit.
const JsonSchema EkvarnanoConf = [] {
  // Made without Bounded because it needs only an upper limit: 0 passes too. The default is the
  // same constant as the limit, so raising the number of levels raises both together.
  JsonSchema available =
    Optional(Json::uintValue, "The number of jackpot levels available", Json::Value(Json::UInt(JackpotLevelCountMax)));
  // Inclusive: 4 passes and 5 does not. It is added before `available` goes into the jackpot
  // group, since the map there takes a copy.
  available.AddConstraint(ValueLimit(ELimitType::LessThanOrEqual, Json::Value(Json::UInt(JackpotLevelCountMax))));

  // "username" and "password" are made without Optional: they name no default, and whether they
  // may be missing is left to what JsonSchema's constructor assumes. The map's keys are the names
  // used in the configuration file. A map holds each key once, so a second entry of the same name,
  // here or in the groups below, would be dropped without a compile error.
  const JsonSchema db(
    std::map<std::string, JsonSchema>{
      {"address", Optional(Json::stringValue, "Database address", "127.0.0.1/3050")},
      {"name", Optional(Json::stringValue, "Database file name", "DORERUDA_DATA.GDB")},
      {"username", JsonSchema(Json::stringValue, "The username hash to use for authenticating to the database")},
      {"password", JsonSchema(Json::stringValue, "The password hash to use for authenticating to the database")},
      {"commit-bound-seconds",
       Bounded("How long a commit that the database server may still be writing is waited for, for work without a "
               "bound of its own such as the RAM clear (seconds); past it its link is taken for dead and the commit "
               "is in doubt",
               CommitBoundSecondsDefault, CommitBoundSecondsLeast, SecondsMax)},
    },
    "", /*required=*/true);

  // The group may be missing as a whole and each member is Optional as well, so a file can set
  // "available" alone. The connection settings fall back on the database one by one: a file may
  // name the address and leave the user and password to the database.
  const JsonSchema jackpot(
    std::map<std::string, JsonSchema>{
      {"address",
       Optional(Json::stringValue, "The address of the jackpot server (if empty will get param from DB)", "")},
      {"available", available},
      {"db-name",
       Optional(Json::stringValue,
                "The database name to use when connecting to the server (if empty will get param from DB)", "")},
      {"db-user",
       Optional(Json::stringValue,
                "The database username to use when connecting to the server (if empty will get param from DB)", "")},
      {"db-pass",
       Optional(Json::stringValue,
                "The database password to use when connecting to the server (if empty will get param from DB)", "")},
    },
    "Jackpot configuration", /*required=*/false);

  // The units differ: "deleteTimeout" and "sessionTimeout" count minutes, "checkDeleteInterval"
  // seconds. With the defaults, dead players are looked for every 60 seconds and removed after 60
  // minutes, so a removal may come about a minute late. These numbers get no limits here, so code
  // that converts them has to expect 0 and very large values. The group is required although all
  // its members are Optional.
  const JsonSchema player(
    std::map<std::string, JsonSchema>{
      {"authRequired",
       Optional(Json::booleanValue, "Are users required to authenticate when connecting to their session", false)},
      {"payoutEnabled", Optional(Json::booleanValue, "Are payout requests from sessions allowed?", true)},
      {"deleteTimeout", Optional(Json::uintValue, "How long to wait before removing dead players (minutes)?",
                                 Json::Value(Json::UInt(60)))},
      {"checkDeleteInterval",
       Optional(Json::uintValue, "How often to check for invalid players and purge them (seconds)?",
                Json::Value(Json::UInt(60)))},
      {"sessionTimeout",
       Optional(Json::uintValue, "How long to wait before timing out an inactive session (minutes, 0 means never)",
                Json::Value(Json::UInt(20)))},
      {"manage-kiosk-password",
       Optional(Json::booleanValue,
                "True if kiosk player password should be managed (reset after reaching 0 or required after payin at 0)",
                false)},
    },
    "", /*required=*/true);

  using namespace input_limits;
  // Each constraint looks at one value alone, so settings that work together must be chosen
  // together. By default one address may hold 8 MiB of request data under
  // "request-bytes-per-address" and 16 MiB as its 25 percent of the 64 MiB in
  // "all-requests-bytes", so the first bound is reached first. With "all-requests-bytes" at 16 MiB
  // the share is 4 MiB and becomes the tighter one. Percentages use Bounded to end at 100.
  // "socket-unsent-bytes" ends at 2^30 because 2^31 no longer fits a 32-bit int.
  const JsonSchema limits(
    std::map<std::string, JsonSchema>{
      {"stream-message-bytes",
       Limit("The largest WebSocket message a client may send (bytes); a larger one closes its stream with 1009",
             StreamMessageBytesDefault, BytesMax)},
      {"http-body-bytes", Limit("The largest HTTP request body (bytes); a larger one is answered 413 before it is read",
                                HttpBodyBytesDefault, BytesMax)},
      {"json-depth",
       Limit("The deepest nesting of a request body or stream message (the outermost value is level 1); a deeper "
             "body is answered 400 \"Context is invalid: \", a deeper message closes its stream with 1007",
             JsonDepthDefault, JsonDepthMax)},
      {"connections-per-address",
       Limit("The most connections (streams included) open from one source address; a proxy in front needs more",
             ConnectionsPerAddressDefault, ConnectionsMax)},
      {"connections", Limit("The most connections (streams included) open in all", ConnectionsDefault, ConnectionsMax)},
      {"stream-unsent-bytes",
       Limit("The most data waiting to be sent to one stream (bytes); past it the stream is closed with 1008",
             StreamUnsentBytesDefault, BytesMax)},
      {"socket-unsent-bytes",
       Limit("The most data the system holds unsent for one connection (bytes), which a client that does not read "
             "fills first",
             SocketUnsentBytesDefault, SocketBytesMax)},
      {"requests-waiting",
       Limit("The most requests waiting for a request worker; past it a request is answered 503 at once",
             RequestsWaitingDefault, ConnectionsMax)},
      {"unchecked-requests-per-address",
       Limit("The most requests of one source address waiting for their signature to be checked; past it a request "
             "is answered 503 at once and counts as a refusal of its address",
             UncheckedRequestsPerSourceDefault, ConnectionsMax)},
      {"refusals-logged-per-address",
       Bounded("Requests refused before their work (a bad signature, the queue full) logged in full per source "
               "address; past it they are counted, and the count logged once a minute, until the address has been "
               "quiet for a minute",
               RefusalsLoggedPerAddressDefault, /*least=*/0, ConnectionsMax)},
      {"refusal-log-addresses",
       Limit("Source addresses whose refused requests are counted apart; the refusals of further addresses are "
             "counted together as \"other addresses\"",
             RefusalLogAddressesDefault, ConnectionsMax)},
      {"refusal-log-lines-per-minute",
       Limit("Lines the refused requests of all source addresses together may write to the log in a minute (in full "
             "or counted); past it they are only counted, and the counts of further addresses are logged together",
             RefusalLogLinesPerMinuteDefault, ConnectionsMax)},
      {"ipv6-prefix-bits",
       Limit("IPv6 clients count against connections-per-address by their network of this many leading bits (128: "
             "each address on its own)",
             Ipv6PrefixBitsDefault, Ipv6BitsMax)},
      {"all-streams-unsent-bytes",
       Limit("The most data waiting to be sent to all streams and HTTP answers together (bytes; a message sent to "
             "many streams counted once); past it the streams holding most are closed with 1008, then the answers "
             "holding most, and a large answer that would pass it makes the streams holding most give way",
             AllStreamsUnsentBytesDefault, BytesMax)},
      {"stream-messages-per-second",
       Limit("The most messages (pings and pongs included) a stream may send in a second; past it the stream is "
             "closed with 1008",
             StreamMessagesPerSecondDefault, ConnectionsMax)},
      {"stream-pings-per-address-per-second",
       Limit("The most pings and pongs the streams of one source address may send together in a second; past it "
             "the stream that sends one is closed with 1008 and the close counts as a refused request of the address",
             StreamPingsPerAddressPerSecondDefault, ConnectionsMax)},
      {"stream-idle-seconds",
       Limit("A stream that sent nothing for this long is pinged", StreamIdleSecondsDefault, SecondsMax)},
      {"stream-pong-seconds", Limit("A pinged stream that does not answer within this time is closed with 1001",
                                    StreamPongSecondsDefault, SecondsMax)},
      {"streams-per-player", Limit("The most \"player\" streams of one player; past it a handshake is answered 503",
                                   StreamsPerPlayerDefault, ConnectionsMax)},
      {"http-answer-seconds",
       Limit("An HTTP answer of which its client takes nothing for this time (seconds) ends its connection; until "
             "it is written it counts against all-streams-unsent-bytes",
             HttpAnswerSecondsDefault, SecondsMax)},
      {"http-answer-bytes-per-second",
       Limit("The least rate (bytes a second) at which a client must take an HTTP answer: one not taken whole within "
             "http-answer-seconds plus its size at this rate ends its connection, and one taken slower gives way to "
             "another answer that all-streams-unsent-bytes has no room for",
             HttpAnswerBytesPerSecondDefault, BytesMax)},
      {"answers-per-address-percent",
       Bounded("The most (percent of all-streams-unsent-bytes) that the HTTP answers of one source address may "
               "hold while another address's answer finds no room: past it they give way to that answer, and an "
               "answer of the address that does not fit is answered 503",
               AnswersPerAddressPercentDefault, /*least=*/1, /*most=*/100)},
      {"request-bytes-per-address",
       Limit("The most data (bytes) the requests of one source address may hold while they are read and until they "
             "are answered (heads and bodies); past it a request is answered 503 \"Too much request data from one "
             "address\"",
             RequestBytesPerAddressDefault, BytesMax)},
      {"all-requests-bytes",
       Limit("The most data (bytes) all requests may hold while they are read and until they are answered; past it "
             "the requests of the addresses holding more than the request's own are cut (the address holding most "
             "first, whatever their progress), then other requests without progress, and a request that still finds "
             "no room is answered 503 \"Too much request data held\"",
             AllRequestsBytesDefault, BytesMax)},
      {"requests-per-address-percent",
       Bounded("The most (percent of all-requests-bytes) that the requests of one source address may hold; past it a "
               "request is answered 503 \"Too much request data from one address\"",
               RequestsPerAddressPercentDefault, /*least=*/1, /*most=*/100)},
      {"http-body-seconds",
       Limit("A request body of which nothing comes for this time (seconds) from the end of its head, or from its "
             "last byte, ends its connection",
             HttpBodySecondsDefault, SecondsMax)},
      {"http-body-bytes-per-second",
       Limit("The least rate (bytes a second) at which a request body must come: one not whole within "
             "http-body-seconds plus its size at this rate from the end of its head ends its connection",
             HttpBodyBytesPerSecondDefault, BytesMax)},
      {"expires-ahead-seconds",
       Limit("How far ahead of the server's clock a request's Expires may lie (seconds; -1 means never and "
             "is always taken); further is answered 401 \"Expire time is too far ahead!\"",
             ExpiresAheadSecondsDefault, ExpiresAheadSecondsDefault)},
      {"player-streams-per-address",
       Limit("The most \"player\" streams of one player from one source address (an IPv6 client by its network, "
             "ipv6-prefix-bits); past it a handshake is answered 503",
             PlayerStreamsPerAddressDefault, ConnectionsMax)},
      {"refused-requests-per-second",
       Limit("Requests of one source address (an IPv6 client by its network, ipv6-prefix-bits) refused as they "
             "arrive (a WebSocket handshake not taken, a head or body over its bound, text that is no HTTP) within a "
             "second past which its new connections are held unread until the second ends",
             RefusedRequestsPerSecondDefault, ConnectionsMax)},
      {"sessions-per-player",
       Limit("The most sessions of one player; a login past it ends the player's session idle longest among those "
             "without a stream or a round in progress, or is answered 503 when none may end",
             SessionsPerPlayerDefault, ConnectionsMax)},
    },
    "Bounds on what clients may send and make the server hold", /*required=*/false);

  // Of the groups, only "db" and "player" are required. "demo.credits" is one key with a dot in
  // it, entered beside the groups and not inside a "demo" group. The default of "stream-origins"
  // is built as an empty array, so code that walks it finds no entries instead of a null.
  // "archive-lifetime" counts days and has no limits here. "history" and "memory" are made in
  // place, and a file may give one of their members without the other. The local groups are copied
  // into the map, so they may end with the lambda.
  return JsonSchema(
    std::map<std::string, JsonSchema>{
      {"db", db},
      {"limits", limits},
      {"jackpot", jackpot},
      {"demo.credits",
       Optional(Json::uintValue, "Amount of credits to give demo players", Json::Value(Json::UInt64(0)))},
      {"player", player},
      {"storage-dir",
       Optional(Json::stringValue,
                "The directory to use (or create if nonexistent) as a writable root directory for Nano data",
                "/home/DORERUDA/terminal_home/nano-data")},
      {"stream-origins",
       Optional(Json::arrayValue,
                "The Origin values a stream's handshake may carry (a browser's page, \"http://host:port\"); empty: "
                "any. A handshake without Origin (no browser) is not refused",
                Json::Value(Json::arrayValue))},
      {"signature-salt",
       Optional(Json::stringValue,
                "The secret that signs requests and replies and salts stored password hashes (the game clients and "
                "operator tools hold the same value)",
                SaltKeyDefault)},
      {"archive-lifetime",
       Optional(Json::uintValue, "How old do archived gamerounds have to be before deleting them (days)?",
                Json::Value(Json::UInt(30)))},
      {"history",
       JsonSchema(
         std::map<std::string, JsonSchema>{
           {"entry-bytes-max",
            Bounded("The longest GameEnd context the session and player histories keep (bytes of its compact JSON); "
                    "a GameEnd with a longer one is refused",
                    HistoryEntryBytesDefault, HistoryEntryBytesLeast, HistoryEntryBytesMost)},
           {"session-entries-max",
            Bounded("How many GameEnd contexts a session's history keeps (the newest; the History action's answer)",
                    SessionHistoryEntriesDefault, 0, SessionHistoryEntriesMost)},
         },
         "Game histories", /*required=*/false)},
      {"memory",
       JsonSchema(
         std::map<std::string, JsonSchema>{
           {"transactions-max",
            Bounded("How many of the newest transactions memory keeps (the \"transactions\" answer); older ones are "
                    "read from the transaction store when asked for",
                    TransactionsInMemoryDefault, 1, TransactionsInMemoryMost)},
           {"archived-gamerounds-max",
            Bounded("How many of the newest finished gamerounds memory keeps; older ones are read from their archive "
                    "files when asked for",
                    ArchivedRoundsInMemoryDefault, ArchivedRoundsInMemoryLeast, ArchivedRoundsInMemoryMost)},
         },
         "What memory keeps of the books", /*required=*/false)},
    },
    "", /*required=*/true);
}();
