// The wallet's configuration file: its schema, the values the server takes from it and the
// storage tree it opens. No database is needed: nothing here connects.
#include "gamedb/tests/DBManagerFixture.h"
#include "wallet/records/WalletConstants.h"
#include "wallet/server/tests/ServerFixture.h"

#include <gtest/gtest.h>
#include <rocksdb/db.h>

#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace wallet_testing
{
namespace
{
// Turns a case's JSON text into a value. Text that does not parse throws the reader's own message,
// so a mistyped row stops the test instead of being merged in as a null or half-read value.
Json::Value Parse(const std::string& text)
{
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) throw std::runtime_error(errors);
  return value;
}

// One row for the schema test. The removal comes after the merge, so it wins when extra and remove
// name the same member.
struct SchemaCase
{
  const char* name;
  const char* extra;   // merged over the minimal file
  const char* remove;  // a top-level member removed afterwards, or ""
  bool loads;
};

// Asks the schema alone, through GenerateConfig, whether a file is acceptable.
// LoadSegmentedConfiguration is not called, so no setting of the server is compared here and one
// server can serve the whole table.
TEST(ServerConfig, SchemaAcceptsAndRefuses)
{
  // Several rows sit on either side of a boundary: a commit bound of 6 loads and 5 does not, a
  // json-depth of 1000 loads and 1001 does not. The prefix of 129 is one more than the 128 bits of
  // an IPv6 address. When a boundary moves in the schema, both rows of its pair have to move with
  // it.
  const SchemaCase cases[] = {
    {"minimal", "{}", "", true},
    {"without port-wss", "{}", "port-wss", false},
    {"without player", "{}", "player", false},
    {"without db", "{}", "db", false},
    {"without jackpot and demo", "{}", "jackpot", true},
    {"db without username", R"({"db": {"username": null}})", "", false},
    {"a commit bound of a few looks", R"({"db": {"commit-bound-seconds": 6}})", "", true},
    {"a commit bound shorter than a few looks", R"({"db": {"commit-bound-seconds": 5}})", "", false},
    {"jackpot.available 5", R"({"jackpot": {"available": 5}})", "", false},
    {"jackpot.available 0", R"({"jackpot": {"available": 0}})", "", true},
    {"threads 0", R"({"threads": 0})", "", false},
    {"negative archive-lifetime", R"({"archive-lifetime": -1})", "", false},
    {"negative sessionTimeout", R"({"player": {"sessionTimeout": -1}})", "", false},
    {"negative demo.credits", R"({"demo": {"credits": -1}})", "", false},
    {"text for a bool", R"({"player": {"authRequired": [1]}})", "", false},
    {"unknown keys", R"({"whatever": 1, "player": {"other": true}})", "", true},
    {"limits set", R"({"limits": {"connections": 50, "json-depth": 1000, "stream-unsent-bytes": 1}})", "", true},
    {"a limit of 0", R"({"limits": {"connections-per-address": 0}})", "", false},
    {"a negative limit", R"({"limits": {"http-body-bytes": -1}})", "", false},
    {"a depth the body reader cannot honour", R"({"limits": {"json-depth": 1001}})", "", false},
    {"a text limit", R"({"limits": {"requests-waiting": "many"}})", "", false},
    {"a prefix longer than an address", R"({"limits": {"ipv6-prefix-bits": 129}})", "", false},
    {"origins listed", R"({"stream-origins": ["http://10.0.0.5:8080"]})", "", true},
    {"origins as one text", R"({"stream-origins": "http://10.0.0.5:8080"})", "", false},
  };
  TempDir dir;
  ServerFixture server;
  for (const SchemaCase& c : cases) {
    // Built anew for each row, because the merge and the removal below change it and one row's
    // change must not reach the next.
    Json::Value config = MinimalConfig(dir.Path());
    // The merge goes into nested objects: a row that gives db only a commit bound still loads,
    // although db without its username is refused, so the other members of db have to survive.
    MergeInto(config, Parse(c.extra));
    // The first character of an empty text is its terminator, so rows with "" remove nothing.
    if (*c.remove) config.removeMember(c.remove);
    // EXPECT_THROW wants a SchemaError: an unrelated exception, such as one thrown by the JSON
    // library on a wrong type, fails the row. The row's name is streamed because the line number
    // is the same for the whole table.
    if (c.loads)
      EXPECT_NO_THROW(server.app->GetSchema().GenerateConfig(config, ESchemaScopeType::Default)) << c.name;
    else
      EXPECT_THROW(server.app->GetSchema().GenerateConfig(config, ESchemaScopeType::Default), SchemaError) << c.name;
  }
}

// Takes the minimal file through the full load and checks three results of it: the values the
// server holds, the lines it logs and the folders it leaves on disk. A changed default has to be
// changed here as well as in the limits and conversion tests where they repeat it.
TEST(ServerConfig, MinimalFileTakesTheDefaults)
{
  ServerFixture server;
  // Has to exist before the load, because the assertions below count lines that the load writes.
  gamedb::testing::CategoryLog log(LogNano);
  const auto file = WriteJsonFile(server.Dir() / "ekvarnano.conf", MinimalConfig(server.Storage()));
  // The empty second argument means that there is no user file.
  server.app->LoadSegmentedConfiguration(file, "", ESchemaScopeType::Default);
  Tekvarnano& app = *server.app;
  EXPECT_EQ(app.Threads(), 1u);
  EXPECT_EQ(app.Port(), 0);
  EXPECT_EQ(app.dbAddress, "127.0.0.1/3050");
  EXPECT_EQ(app.dbName, "DORERUDA_DATA.GDB");
  // The file gives this bound in seconds and the server keeps milliseconds, so 300 seconds become
  // 300000.
  EXPECT_EQ(app.dbCommitBoundMs, 300000u);
  EXPECT_EQ(app.jackpotLevelCount, 4u);
  EXPECT_EQ(app.jackpotAddress.getCopy(), "");
  EXPECT_EQ(app.demoCredits, 0u);
  EXPECT_FALSE(app.authRequired);
  EXPECT_TRUE(app.payoutEnabled);
  // Times are held in milliseconds while the log speaks of minutes: 3600000 is the 60 minutes and
  // 1200000 the 20 minutes of the log lines checked below.
  EXPECT_EQ(app.deleteTimeout, 3600000u);
  EXPECT_EQ(app.checkDeleteInterval, 60000u);
  EXPECT_EQ(app.sessionTimeout, 1200000u);
  EXPECT_FALSE(app.wallet->Settings().manageKioskPassword);
  EXPECT_EQ(app.archiveLifetime, 30u);
  EXPECT_EQ(app.wallet->StorageDir(), server.Storage());
  // A lower bound only, so that a new log line does not break the test. The lines that matter are
  // counted one by one below, and a count of exactly 1 also catches a line written twice.
  EXPECT_EQ(log.Texts(logs::EVerbosity::Info).size() >= 10, true);
  EXPECT_EQ(log.Starting("Dead player removal set to 60 minutes.").size(), 1u);
  EXPECT_EQ(log.Starting("Session timeout set to 20 minutes.").size(), 1u);
  EXPECT_EQ(log.Starting("Payout enabled: TRUE").size(), 1u);
  EXPECT_EQ(log.Starting("Kiosk player password management: OFF").size(), 1u);
  // The storage tree: created with its sub-folders, and the store opened.
  EXPECT_EQ(log.Starting("Storage directory doesn't exist, will create necessary folders to reach ").size(), 1u);
  EXPECT_EQ(log.Starting("Successfully created storage directory").size(), 1u);
  // Archive lies inside Gamerounds, so this one check covers both levels.
  EXPECT_TRUE(std::filesystem::is_directory(server.Storage() / "Gamerounds" / "Archive"));
  EXPECT_TRUE(std::filesystem::is_directory(server.Storage() / "Tokens"));
  EXPECT_TRUE(std::filesystem::is_directory(server.Storage() / "Transactions"));
  EXPECT_EQ(app.wallet->GameroundsDir(), server.Storage() / "Gamerounds");
  // The load itself opens the store; Init is not needed for it. A load that cannot open it throws,
  // as AStoreHeldByAnotherOwnerFailsTheLoad shows.
  EXPECT_NE(app.wallet->TransactionStore(), nullptr);
  EXPECT_EQ(
    log.Starting("Successfully opened database at " + (server.Storage() / "Transactions").string() + ".").size(), 1u);
}

// The bounds on what clients send: the defaults when the file names none, which the sample
// configuration shows as they are, and the values a file sets.
TEST(ServerConfig, LimitsAreSettingsWithTheirDefaults)
{
  // One set of limits to load. The expected values are not in the row: they are chosen in the loop
  // by whether the row is the one with all limits set.
  struct Case
  {
    const char* name;
    Json::Value limits;  // merged over the minimal file as "limits"
  };
  // Each value here differs from its default and from the other values in the set. Several
  // defaults are equal, so only this row can show two settings swapped: the pong wait and the
  // answer's write time are both 30 seconds by default, but 13 and 17 here. Keep a new setting's
  // value distinct too.
  Json::Value set;
  set["stream-message-bytes"] = 1000;
  set["http-body-bytes"] = 2000;
  set["json-depth"] = 3;
  set["connections-per-address"] = 4;
  set["connections"] = 50;
  set["stream-unsent-bytes"] = 6000;
  set["socket-unsent-bytes"] = 8000;
  set["requests-waiting"] = 7;
  // Zero is a legal value for this setting, unlike connections-per-address, which the schema test
  // sees refused at 0.
  set["refusals-logged-per-address"] = 0;
  set["refusal-log-addresses"] = 9;
  set["ipv6-prefix-bits"] = 48;
  set["all-streams-unsent-bytes"] = 9000;
  set["stream-messages-per-second"] = 11;
  set["stream-idle-seconds"] = 12;
  set["stream-pong-seconds"] = 13;
  set["streams-per-player"] = 14;
  set["sessions-per-player"] = 15;
  set["expires-ahead-seconds"] = 16;
  set["http-answer-seconds"] = 17;
  set["player-streams-per-address"] = 18;
  set["refused-requests-per-second"] = 19;
  set["http-answer-bytes-per-second"] = 20;
  set["answers-per-address-percent"] = 21;
  set["request-bytes-per-address"] = 22;
  set["all-requests-bytes"] = 23;
  set["http-body-seconds"] = 24;
  set["http-body-bytes-per-second"] = 25;
  set["requests-per-address-percent"] = 26;
  set["stream-pings-per-address-per-second"] = 27;
  set["unchecked-requests-per-address"] = 28;
  set["refusal-log-lines-per-minute"] = 29;
  // Read from the source tree, so the sample that is checked is the one kept beside the server's
  // code. If it cannot be opened the text stays empty, Parse throws and the test fails.
  std::ifstream sampleFile(std::string(EKVAR_SOURCE_DIR) + "/wallet/server/ekvarnano.sample.conf");
  const std::string sample((std::istreambuf_iterator<char>(sampleFile)), std::istreambuf_iterator<char>());
  const Case cases[] = {
    {"none", Json::Value()},
    {"the sample's", Parse(sample)["limits"]},
    {"all set", set},
  };
  for (const Case& c : cases) {
    // A new server for each row, with its own directory and store, so no limit of the row before
    // can remain and pass for a default.
    ServerFixture server;
    Json::Value config = MinimalConfig(server.Storage());
    // A null value leaves the member out of the file altogether, which is how the row "none"
    // reaches the built-in defaults.
    if (!c.limits.isNull()) config["limits"] = c.limits;
    server.app->LoadSegmentedConfiguration(WriteJsonFile(server.Dir() / "ekvarnano.conf", config), "",
                                           ESchemaScopeType::Default);
    const Tekvarnano& app = *server.app;
    const WSServer::FInputLimits& limits = app.InputLimits();
    // Compared by content, so both "none" and the sample's row expect the defaults. Changing a
    // default in the code but not in the sample, or the other way round, therefore fails one of
    // these two rows.
    const bool isSet = c.limits == set;
    EXPECT_EQ(limits.messageBytesMax, isSet ? 1000u : 64u * 1024) << c.name;
    EXPECT_EQ(limits.httpBodyBytesMax, isSet ? 2000u : 1024u * 1024) << c.name;
    EXPECT_EQ(app.jsonDepthMax, isSet ? 3u : 64u) << c.name;
    EXPECT_EQ(limits.connections.perAddressMax, isSet ? 4u : 256u) << c.name;
    EXPECT_EQ(limits.connections.refusedRequestsPerSecondMax, isSet ? 19u : 32u) << c.name;
    // Where the system allows fewer descriptors than the connections need, fewer are taken.
    rlimit descriptors{};
    // Reads the soft limit of the test process, which differs from machine to machine and decides
    // which expectation holds for the default number of connections.
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &descriptors), 0);
    // The threshold is 11024 descriptors: the 10000 default connections and 1024 more. With a soft
    // limit of 1024 the default rows only check that fewer than 1024 connections were taken, while
    // the row with all limits set still expects exactly 50.
    if (isSet || descriptors.rlim_cur >= 10000 + 1024)
      EXPECT_EQ(limits.connections.totalMax, isSet ? 50u : 10000u) << c.name;
    else
      EXPECT_LT(limits.connections.totalMax, descriptors.rlim_cur) << c.name;
    EXPECT_EQ(limits.unsentBytesMax, isSet ? 6000u : 4u * 1024 * 1024) << c.name;
    EXPECT_EQ(limits.socketUnsentBytes, isSet ? 8000u : 16u * 1024) << c.name;
    EXPECT_EQ(app.requestsWaitingMax, isSet ? 7u : 1000u) << c.name;
    EXPECT_EQ(app.refusalsLoggedPerAddress, isSet ? 0u : 5u) << c.name;
    EXPECT_EQ(app.refusalLogAddressesMax, isSet ? 9u : 1024u) << c.name;
    EXPECT_EQ(app.uncheckedRequestsPerSourceMax, isSet ? 28u : 64u) << c.name;
    EXPECT_EQ(app.refusalLogLinesPerMinuteMax, isSet ? 29u : 120u) << c.name;
    EXPECT_EQ(limits.ipv6PrefixBits, isSet ? 48u : 64u) << c.name;
    EXPECT_EQ(limits.unsentBytesTotalMax, isSet ? 9000u : 128u * 1024 * 1024) << c.name;
    EXPECT_EQ(limits.messagesPerSecondMax, isSet ? 11u : 20u) << c.name;
    // Compared as durations, so the check holds whatever unit the field itself uses.
    EXPECT_EQ(limits.idleBeforePing, std::chrono::seconds(isSet ? 12 : 60)) << c.name;
    EXPECT_EQ(limits.pongWait, std::chrono::seconds(isSet ? 13 : 30)) << c.name;
    EXPECT_EQ(limits.answerWriteMax, std::chrono::seconds(isSet ? 17 : 30)) << c.name;
    EXPECT_EQ(limits.answerBytesPerSecondMin, isSet ? 20u : 8u * 1024) << c.name;
    EXPECT_EQ(limits.answersSharePercent, isSet ? 21u : 25u) << c.name;
    EXPECT_EQ(limits.requestBytesPerSourceMax, isSet ? 22u : 8u * 1024 * 1024) << c.name;
    EXPECT_EQ(limits.requestBytesTotalMax, isSet ? 23u : 64u * 1024 * 1024) << c.name;
    EXPECT_EQ(limits.requestBodyStallMax, std::chrono::seconds(isSet ? 24 : 10)) << c.name;
    EXPECT_EQ(limits.requestBodyBytesPerSecondMin, isSet ? 25u : 8u * 1024) << c.name;
    EXPECT_EQ(limits.requestsSharePercent, isSet ? 26u : 25u) << c.name;
    EXPECT_EQ(limits.controlFramesPerSourcePerSecondMax, isSet ? 27u : 100u) << c.name;
    EXPECT_EQ(app.streamsPerPlayerMax, isSet ? 14u : 16u) << c.name;
    EXPECT_EQ(app.playerStreamsPerAddressMax, isSet ? 18u : 4u) << c.name;
    EXPECT_EQ(app.sessionsPerPlayerMax, isSet ? 15u : 64u) << c.name;
    // The default is above 4294967295, the largest 32-bit value, so both the field and the code
    // that reads it have to be 64 bits wide. A narrower type would cut the number off.
    EXPECT_EQ(app.expiresAheadSecondsMax, isSet ? 16u : 9467280000u) << c.name;
  }
}

// Checks the values that are not taken over as written. An address without a slash gets "/3050"
// appended, even an empty one, while "db.local/3051" already names its port and stays as it is.
// Timeouts go from minutes to milliseconds, so 3 becomes 180000, and the commit bound from
// seconds, so 1800 becomes 1800000. A timeout of 0 stays 0.
TEST(ServerConfig, ValuesAreConverted)
{
  struct Case
  {
    const char* extra;
    std::string address;
    uint64_t sessionTimeoutMs;
    uint64_t deleteTimeoutMs;
    // Rows that do not set the commit bound leave this out and so expect the default, which means
    // each row also checks that its change left the other settings alone.
    uint32_t commitBoundMs = 300000;
  };
  const Case cases[] = {
    {R"({"db": {"address": "10.0.0.5"}})", "10.0.0.5/3050", 1200000, 3600000},
    {R"({"db": {"address": ""}})", "/3050", 1200000, 3600000},
    {R"({"db": {"address": "db.local/3051"}})", "db.local/3051", 1200000, 3600000},
    {R"({"player": {"sessionTimeout": 0, "deleteTimeout": 0}})", "127.0.0.1/3050", 0, 0},
    {R"({"player": {"sessionTimeout": 3, "deleteTimeout": 1}})", "127.0.0.1/3050", 180000, 60000},
    {R"({"db": {"commit-bound-seconds": 1800}})", "127.0.0.1/3050", 1200000, 3600000, 1800000},
  };
  for (const Case& c : cases) {
    ServerFixture server;
    Json::Value config = MinimalConfig(server.Storage());
    MergeInto(config, Parse(c.extra));
    server.app->LoadSegmentedConfiguration(WriteJsonFile(server.Dir() / "ekvarnano.conf", config), "",
                                           ESchemaScopeType::Default);
    EXPECT_EQ(server.app->dbAddress, c.address) << c.extra;
    EXPECT_EQ(server.app->sessionTimeout, c.sessionTimeoutMs) << c.extra;
    EXPECT_EQ(server.app->deleteTimeout, c.deleteTimeoutMs) << c.extra;
    EXPECT_EQ(server.app->dbCommitBoundMs, c.commitBoundMs) << c.extra;
  }
}

// The counterpart of the minimal file's test, where the root is missing. Here the root exists but
// is empty: the load must not announce that it creates it, yet must still add the sub-folders.
TEST(ServerConfig, AnExistingStorageDirectoryIsUsedAsItIs)
{
  ServerFixture server;
  // The fixture only names this path and does not create it, so the test has to do so before the
  // load.
  std::filesystem::create_directories(server.Storage());
  gamedb::testing::CategoryLog log(LogNano);
  server.app->LoadSegmentedConfiguration(
    WriteJsonFile(server.Dir() / "ekvarnano.conf", MinimalConfig(server.Storage())), "", ESchemaScopeType::Default);
  EXPECT_TRUE(log.Starting("Storage directory doesn't exist").empty());
  EXPECT_TRUE(std::filesystem::is_directory(server.Storage() / "Gamerounds" / "Archive"));
}

// Both files name a storage directory and the main file's must win. The other path must not even
// be created, since a folder there would mean that the load had acted on it before settling on the
// main one.
TEST(ServerConfig, TheUserFileDoesNotMoveTheStorage)
{
  ServerFixture server;
  Json::Value user(Json::objectValue);
  user["storage-dir"] = (server.Dir() / "elsewhere").string();
  const auto userFile = WriteJsonFile(server.Dir() / "user.conf", user);
  server.app->LoadSegmentedConfiguration(
    WriteJsonFile(server.Dir() / "ekvarnano.conf", MinimalConfig(server.Storage())), userFile,
    ESchemaScopeType::Default);
  EXPECT_EQ(server.app->wallet->StorageDir(), server.Storage());
  EXPECT_FALSE(std::filesystem::exists(server.Dir() / "elsewhere"));
}

// RocksDB lets one owner at a time open a store for writing and guards it with a LOCK file, which
// also refuses a second open from the same process. That is why the test can play the other owner
// itself.
TEST(ServerConfig, AStoreHeldByAnotherOwnerFailsTheLoad)
{
  ServerFixture server;
  const auto store = server.Storage() / "Transactions";
  // RocksDB makes the store's own folder but not the folders above it, so the root has to be there
  // before the open.
  std::filesystem::create_directories(server.Storage());
  rocksdb::Options options;
  options.create_if_missing = true;
  rocksdb::DB* held = nullptr;
  ASSERT_TRUE(rocksdb::DB::Open(options, store.string(), &held).ok());
  // Keeps the store open, and so locked, until the test ends. Being declared after the server, it
  // is destroyed first and the store is closed before the fixture is torn down.
  std::unique_ptr<rocksdb::DB> holder(held);
  gamedb::testing::CategoryLog log(LogNano);
  // A try block rather than EXPECT_THROW, because the message is compared too. FAIL is reached
  // only if the load returns without throwing.
  try {
    server.app->LoadSegmentedConfiguration(
      WriteJsonFile(server.Dir() / "ekvarnano.conf", MinimalConfig(server.Storage())), "", ESchemaScopeType::Default);
    FAIL() << "the store opened twice";
  } catch (const ConfigError& error) {
    EXPECT_EQ(std::string(error.what()), "Unable to open or create transaction database at " + store.string());
  }
  // The store's own reason, the lock the other owner holds, is logged.
  const auto reasons = log.Starting("The transaction database at " + store.string() + " could not be opened: ");
  ASSERT_EQ(reasons.size(), 1u);
  EXPECT_NE(reasons[0].find((store / "LOCK").string()), std::string::npos) << reasons[0];
  // Equality with the one line found above means that nothing else was logged as an error during
  // the load.
  EXPECT_EQ(log.Texts(logs::EVerbosity::Error), reasons);
}

TEST(ServerConfig, AStorageRootThatCannotBeCreatedFailsTheLoad)
{
  ServerFixture server;
  // A regular file in the way of the root's parent.
  WriteJsonFile(server.Dir() / "blocker", Json::Value(1));
  // No directory can be made below a regular file, whatever rights the test runs with, so this
  // failure does not depend on the user or the machine.
  const auto root = server.Dir() / "blocker" / "storage";
  try {
    server.app->LoadSegmentedConfiguration(WriteJsonFile(server.Dir() / "ekvarnano.conf", MinimalConfig(root)), "",
                                           ESchemaScopeType::Default);
    FAIL() << "a storage root under a file was accepted";
  } catch (const ConfigError& error) {
    EXPECT_EQ(std::string(error.what()), "Could not create storage directories required to reach " + root.string());
  }
}

// The order of precedence for the configuration file's name: the argument, then CONFIGURATION,
// then the fixed name. The first row sets both sources to show that the argument wins.
TEST(ServerConfig, ConfigurationFileNamedByArgumentThenEnvironmentThenDefault)
{
  struct Case
  {
    const char* argument;     // "" for none
    const char* environment;  // nullptr for unset
    const char* expected;
  };
  const Case cases[] = {
    {"/etc/first.conf", "/etc/from-env.conf", "/etc/first.conf"},
    {"", "/etc/from-env.conf", "/etc/from-env.conf"},
    {"", nullptr, "ekvarnano.conf"},
  };
  for (const Case& c : cases) {
    ServerFixture server;
    // Has to follow the fixture's constructor, which clears both variables.
    if (c.environment)
      setenv("CONFIGURATION", c.environment, 1);
    else
      unsetenv("CONFIGURATION");
    setenv("CONFIGURATION_USER", "/etc/user.conf", 1);
    // The argument is put in place as the Config parameter before the environment is read, because
    // the rule under test is that the environment does not replace a name already given.
    if (*c.argument) server.app->SetParam("Config", std::string(c.argument), ParameterDomainCache, "", "", false);
    EXPECT_EQ(server.app->LoadEnvironmentVariables(), 0);
    EXPECT_EQ(server.app->GetParam("Config", 15)->AsString(), c.expected);
    EXPECT_EQ(server.app->GetParam("UserConfig", 15)->AsString(), "/etc/user.conf");
    // Only checked for being present, since the value depends on the machine that runs the test.
    EXPECT_FALSE(server.app->GetParam("MACAddress", 15)->IsNull());
    EXPECT_FALSE(server.app->GetParam("realClientIP", 15)->IsNull());
    // The environment belongs to the whole process, so the variables are cleared again before the
    // next row or test.
    unsetenv("CONFIGURATION");
    unsetenv("CONFIGURATION_USER");
  }
}

// Follows the salt from the file to SignatureSalt, and checks that the warning appears for the
// built-in salt and for no other accepted one.
TEST(ServerConfig, SignatureSaltIsASetting)
{
  struct Case
  {
    const char* extra;
    std::string salt;  // empty: the load is refused
  };
  const Case cases[] = {
    {"{}", SALT_KEY},
    {R"({"signature-salt": "amber-lantern-field"})", "amber-lantern-field"},
    {R"({"signature-salt": ""})", ""},
  };
  for (const Case& c : cases) {
    ServerFixture server;
    gamedb::testing::CategoryLog log(LogNano);
    // The salt is set and read through free functions, not through the server, so it outlives a
    // row's server. Without this reset the first row could see a salt left by an earlier test, and
    // the third would start with the second row's.
    SetSignatureSalt(SALT_KEY);
    Json::Value config = MinimalConfig(server.Storage());
    MergeInto(config, Parse(c.extra));
    const auto file = WriteJsonFile(server.Dir() / "ekvarnano.conf", config);
    if (c.salt.empty()) {
      EXPECT_THROW(server.app->LoadSegmentedConfiguration(file, "", ESchemaScopeType::Default), ConfigError);
      continue;
    }
    server.app->LoadSegmentedConfiguration(file, "", ESchemaScopeType::Default);
    // Read back through the global function to show that the load hands the setting on.
    EXPECT_EQ(SignatureSalt(), c.salt) << c.extra;
    // Only the built-in salt is warned about.
    const std::vector<std::string> warnings = log.Texts(logs::EVerbosity::Warning);
    const bool warned =
      std::find(warnings.begin(), warnings.end(), "The built-in signature salt is in use!") != warnings.end();
    EXPECT_EQ(warned, c.salt == SALT_KEY) << c.extra;
  }
}

// Looks at a server that has been constructed but has loaded no file, so the port is still the
// preset one.
TEST(ServerConfig, VersionAndCategory)
{
  ServerFixture server;
  const std::string version = server.app->Version();
  // Searching backwards from position 0 can only match at the start, which makes this a prefix
  // test. The prefix has 7 characters, so the length of 18 checked next leaves 11 for the rest.
  EXPECT_EQ(version.rfind("1.24 - ", 0), 0u) << version;
  EXPECT_EQ(version.size(), 18u) << version;
  // Addresses are compared: it has to be the very same category object, the one the log captures
  // in these tests listen to.
  EXPECT_EQ(&server.app->GetLogCategory(), &LogNano);
  EXPECT_EQ(server.app->Port(), Tekvarnano::PresetPort);
  EXPECT_EQ(server.app->LogicInterval(), 2u);
}
}  // namespace
}  // namespace wallet_testing
