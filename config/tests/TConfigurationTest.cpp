/*
 * Checks how TConfiguration loads, merges, reads, edits and saves JSON settings under a schema.
 * Many tests write small files into a scratch directory, load them through SampleConfig and
 * compare the resulting tree, the paths and values its hooks recorded, and the exact error texts.
 * The fixture redirects log output into logLines for the length of a test, so a merge that skips a
 * value can be checked by its warning. One test forks a child to meet a permission error that root
 * would not get, and some tests build smaller schemas and use TConfiguration directly.
 */
#include "config/TConfiguration.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "config/tests/TestJson.h"

namespace
{
using configtest::ErrorOf;
using configtest::ParseJson;

// A scratch directory removed with the test.
class TempDir
{
 public:
  TempDir()
  {
    // mkdtemp overwrites the X characters in place, so it needs a writable buffer, and pattern
    // holds the real directory name only after the call.
    std::string pattern = (std::filesystem::temp_directory_path() / "cfgtest.XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    mPath = pattern;
  }
  ~TempDir()
  {
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::error_code ignored;
    std::filesystem::remove_all(mPath, ignored);
  }
  std::filesystem::path Write(const std::string& name, const std::string& text) const
  {
    const std::filesystem::path file = mPath / name;
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // path is returned and loaded.
    std::ofstream(file) << text;
    return file;
  }
  const std::filesystem::path& Path() const { return mPath; }

 private:
  std::filesystem::path mPath;
};

// Returns the whole file as one string, or an empty string if it can't be opened.
std::string ReadFile(const std::filesystem::path& path)
{
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The root "port" is the one member not declared optional, so {"port": 5} is already a complete
// file and defaults supply the rest.
JsonSchema SampleSchema()
{
  JsonSchema schema(Json::objectValue, "Sample service");
  schema.AddMember("port", JsonSchema(Json::uintValue, "The port to run the server on"));
  schema.AddMember("name", JsonSchema(Json::stringValue, "Name of the service", "node", /*required=*/false));
  // The default 1 meets its own limit. It has to, because defaults are checked too, as the request
  // body test shows with a default of 0.
  schema.AddMember("threads", JsonSchema(Json::uintValue, "Number of threads", 1, /*required=*/false)
                                .AddConstraint(ValueLimit(ELimitType::MoreThanOrEqual, 1)));
  schema.AddMember("db", JsonSchema({{"host", JsonSchema(Json::stringValue, "Database host", "localhost", false)},
                                     {"port", JsonSchema(Json::uintValue, "Database port", 3050, false)}},
                                    "Database", /*required=*/false));
  JsonSchema hosts(Json::arrayValue, "Peer hosts", Json::Value(Json::arrayValue), /*required=*/false);
  hosts.SetChildSchema(JsonSchema(Json::stringValue, "host"), 0, 0);
  schema.AddMember("hosts", hosts);
  schema.AddMember("amount", JsonSchema(Json::intValue, "Starting amount", 0, /*required=*/false));
  return schema;
}

// Records every OnConfigLoaded and what the document held at that moment.
class SampleConfig : public TConfiguration
{
 public:
  SampleConfig() : TConfiguration(SampleSchema()) {}

  // Runs inside a load, so throwing here makes that load fail. The path is recorded first and
  // stays in loadedPaths even when the load is refused.
  void OnConfigLoaded(const std::filesystem::path& path) override
  {
    loadedPaths.push_back(path);
    // Reading the port now shows which document is in place during the hook: 3060 means the main
    // file is visible, 3050 would be the schema default, and 3051 the merged user value.
    dbPortAtLoad = GetConfig("db.port").asUInt();
    if (refuse) throw ConfigError("refused by the holder");
  }
  void OnConfigChanged(const JsonPath& path, const Json::Value& value) override
  {
    changes.emplace_back(path.ToString(), value);
  }

  std::vector<std::filesystem::path> loadedPaths;
  unsigned dbPortAtLoad = 0;
  bool refuse = false;
  std::vector<std::pair<std::string, Json::Value>> changes;
};

class TConfigurationTest : public ::testing::Test
{
 protected:
  // The lambda captures this fixture, so it must not outlive it. An entry of any level but Warning
  // fails the test.
  void SetUp() override
  {
    LogConfig.Output = [this](const logs::LogEntry& entry) {
      EXPECT_EQ(entry.Level, +logs::EVerbosity::Warning);
      logLines.push_back(entry.Message);
    };
  }
  // The fixture is destroyed after this call. A hook left in place would push later messages into
  // a dead vector.
  void TearDown() override { LogConfig.Output = nullptr; }

  // GoogleTest builds a new fixture for each test, so names such as main.conf can repeat without
  // clashing.
  TempDir dir;
  std::vector<std::string> logLines;
};

// Leaves out name, threads, db.host and amount, so the defaults must fill them. Its db.port of
// 3060 differs from the default 3050, which tells a loaded value from a filled one.
const char* kMainFile = R"(// Sample service configuration
{
  /* the port clients use */
  "port": 10036,
  "db": {
    "port": 3060 // not the default
  },
  "hosts": ["a", "b", "c"]
}
)";

TEST_F(TConfigurationTest, LoadsAFileWithCommentsAndFillsDefaults)
{
  SampleConfig config;
  const auto main = dir.Write("main.conf", kMainFile);
  config.LoadConfiguration(main);

  Json::Value expected = ParseJson(R"({"name": "node", "db": {"host": "localhost"}, "hosts": ["a", "b", "c"],
                                       "amount": 0})");
  // jsoncpp treats signed and unsigned numbers as different types when comparing, so the uint
  // members are set as UInt here. The member amount has an int schema and can stay in the literal.
  expected["port"] = Json::UInt(10036);
  expected["threads"] = Json::UInt(1);
  expected["db"]["port"] = Json::UInt(3060);
  EXPECT_EQ(config.RootConfigNode(), expected);
  EXPECT_EQ(config.SettingsPath(), main);
  EXPECT_EQ(config.loadedPaths, std::vector<std::filesystem::path>{main});
  // Comments of the file are not kept; the generated ones are.
  EXPECT_EQ(config.RootConfigNode()["port"].getComment(Json::commentAfterOnSameLine),
            "// <uint> [REQUIRED] The port to run the server on");
  EXPECT_TRUE(logLines.empty());
}

// A member that fails is skipped with a warning while its neighbours still apply: of the five
// values, db.port, hosts and name are taken, db.bogus and threads are not.
TEST_F(TConfigurationTest, UserFileIsMergedMemberByMember)
{
  SampleConfig config;
  const auto main = dir.Write("main.conf", kMainFile);
  const auto user = dir.Write("user.conf", R"({
    "db": {"port": 3051, "bogus": 1},
    "threads": "many",
    "hosts": ["x"],
    "name": "user's"
  })");
  config.LoadSegmentedConfiguration(main, user);

  const Json::Value& root = config.RootConfigNode();
  // The merged number keeps the signed type it was parsed with, unlike "port" from the main file,
  // which was converted to UInt.
  EXPECT_EQ(root["db"]["port"], 3051);              // the nested member changed
  EXPECT_EQ(root["db"]["host"], "localhost");       // its sibling kept
  EXPECT_EQ(root["threads"], Json::UInt(1));        // wrong type: the old value stays
  EXPECT_EQ(root["hosts"], ParseJson(R"(["x"])"));  // an array is replaced whole
  EXPECT_EQ(root["name"], "user's");
  EXPECT_EQ(root["port"], Json::UInt(10036));

  // OnConfigLoaded ran once, for the main file, before the user values were merged.
  EXPECT_EQ(config.loadedPaths, std::vector<std::filesystem::path>{main});
  EXPECT_EQ(config.dbPortAtLoad, 3060u);
  EXPECT_EQ(config.SettingsPath(), main);

  // The whole list is compared, so the order of warnings counts and accepted members must leave no
  // line.
  EXPECT_EQ(logLines, (std::vector<std::string>{
                        "Could not merge member db.bogus, because it doesn't exist in the schema",
                        "Could not merge member threads, because it doesn't conform with schema: Root value type "
                        "'string' is not convertible to type 'uint'",
                      }));
}

TEST_F(TConfigurationTest, UserFileValuesMeetTheLimits)
{
  SampleConfig config;
  const auto user = dir.Write("user.conf", R"({"threads": 0, "amount": 9007199254740993})");
  config.LoadSegmentedConfiguration(dir.Write("main.conf", kMainFile), user);
  EXPECT_EQ(config.RootConfigNode()["threads"], Json::UInt(1));
  // The number is 2^53 + 1, which a double would round to 9007199254740992. Equality shows that
  // the merge keeps it as an integer.
  EXPECT_EQ(config.RootConfigNode()["amount"].asInt64(), 9007199254740993);
  ASSERT_EQ(logLines.size(), 1u);
  // The member name is empty because the value is checked on its own, as the root of its own
  // schema.
  EXPECT_EQ(logLines[0],
            "Could not merge member threads, because it doesn't conform with schema: Member '' doesn't satisfy "
            "limits: Value 0 is invalid [>=1] // Value 0 is invalid [>=1] // none of the conditions were satisfied");
}

// An empty path or an absent file is passed over without a log line, while a file that doesn't
// parse gives one warning. The values of the main file stand in each case.
TEST_F(TConfigurationTest, MissingOrBrokenUserFileLeavesTheMainFile)
{
  const auto main = dir.Write("main.conf", kMainFile);
  for (const std::filesystem::path& user : {std::filesystem::path(), dir.Path() / "absent.conf"}) {
    SampleConfig config;
    config.LoadSegmentedConfiguration(main, user);
    EXPECT_EQ(config.RootConfigNode()["db"]["port"], Json::UInt(3060));
  }
  EXPECT_TRUE(logLines.empty());

  SampleConfig config;
  // The single closing brace ends "db" and leaves the outer object open. The port 1 read before
  // the error must not reach the result.
  config.LoadSegmentedConfiguration(main, dir.Write("user.conf", "{\n  \"db\": {\"port\": 1\n}\n"));
  EXPECT_EQ(config.RootConfigNode()["db"]["port"], Json::UInt(3060));
  ASSERT_EQ(logLines.size(), 1u);
  const std::string prefix = "User-space configuration file could not load: * Line ";
  EXPECT_EQ(logLines[0].substr(0, prefix.size()), prefix);
}

// Five loads fail at different stages on an object that already holds good.conf. The comparison at
// the end shows that neither the tree nor the settings path moved.
TEST_F(TConfigurationTest, RefusedFilesNameTheReasonAndChangeNothing)
{
  SampleConfig config;
  const auto good = dir.Write("good.conf", kMainFile);
  config.LoadConfiguration(good);
  // This is a copy, since a reference would follow later changes and make the final comparison
  // pointless.
  const Json::Value before = config.RootConfigNode();

  const auto missing = dir.Path() / "missing.conf";
  EXPECT_EQ(ErrorOf<ConfigError>([&] { config.LoadConfiguration(missing); }),
            "Configuration file \"" + missing.string() + "\" doesn't exist!");

  // A directory passes the existence check but can't be read as a file, which leads to the second
  // message without touching permissions.
  const auto directory = dir.Path() / "folder.conf";
  std::filesystem::create_directory(directory);
  EXPECT_EQ(ErrorOf<ConfigError>([&] { config.LoadConfiguration(directory); }),
            "Can't open file \"" + directory.string() + "\", but it does exist (permissions maybe?)");

  // The colon after "name" is left out on the third line of the text, which is the line the parser
  // must report.
  const auto broken = dir.Write("broken.conf", "{\n  \"port\": 1,\n  \"name\" \"x\"\n}\n");
  const std::string parseError = ErrorOf<ConfigError>([&] { config.LoadConfiguration(broken); });
  EXPECT_NE(parseError.find("Line 3, Column"), std::string::npos) << parseError;

  const auto wrongType = dir.Write("wrong.conf", R"({"port": 1, "db": {"port": "x"}})");
  EXPECT_EQ(ErrorOf<SchemaError>([&] { config.LoadConfiguration(wrongType); }),
            "Value type 'string' of member 'db.port' is not convertible to type 'uint'");

  // The document is valid this time and the hook refuses it. Since the hook already sees the new
  // document, a refusal has to bring back the old tree and path.
  config.refuse = true;
  EXPECT_EQ(ErrorOf<ConfigError>([&] { config.LoadConfiguration(dir.Write("other.conf", R"({"port": 5})")); }),
            "refused by the holder");

  EXPECT_EQ(config.RootConfigNode(), before);
  EXPECT_EQ(config.SettingsPath(), good);
}

TEST_F(TConfigurationTest, UnreadableFileAsksAboutPermissions)
{
  const auto locked = dir.Write("locked.conf", "{}");
  std::filesystem::permissions(locked, std::filesystem::perms::none);
  const std::string expected = "Can't open file \"" + locked.string() + "\", but it does exist (permissions maybe?)";
  // Returns the message instead of asserting, because a failure recorded in the forked child would
  // be lost with that process. A load that succeeds gives an empty string, which can't equal the
  // expected text.
  const auto messageOfLoad = [&locked] {
    try {
      SampleConfig config;
      config.LoadConfiguration(locked);
    } catch (const ConfigError& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  if (geteuid() != 0) {
    EXPECT_EQ(messageOfLoad(), expected);
    return;
  }
  // Root reads any file: try it as an unprivileged user in a child process.
  std::filesystem::permissions(dir.Path(), std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
  // The rights on the directory had to be widened first: mkdtemp creates it with mode 0700, and
  // without the execute bit for others the child could not reach the file at all.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    constexpr uid_t kNobody = 65534;
    // The group goes first, because after setuid the process has no right left to change it. Exit
    // code 2 tells a failed switch from a wrong message, which gives 1.
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
    // _exit skips destructors and exit handlers, so the child neither deletes the directory its
    // parent still uses nor runs on into the remaining tests.
    _exit(messageOfLoad() == expected ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The exit status has a meaning only if the child ended normally and not by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

struct BodyCase
{
  const char* name;
  const char* body;
  const char* error;
};

TEST_F(TConfigurationTest, RequestBodiesAreCheckedLikeFiles)
{
  JsonSchema schema(Json::objectValue, "");
  schema.AddMember("id", JsonSchema(Json::uintValue, "Round"));
  // The default 0 lies below the limit of 1, so in effect a body must supply count although it is
  // declared optional.
  schema.AddMember("count", JsonSchema(Json::uintValue, "Count", 0, /*required=*/false)
                              .AddConstraint(ValueLimit(ELimitType::MoreThanOrEqual, 1)));
  schema.AddMember("amount", JsonSchema(Json::intValue, "Amount", 1, /*required=*/false));

  // Each body breaks a single rule, so the expected text doesn't depend on the order of the
  // checks.
  const std::vector<BodyCase> cases = {
    {"missing member", R"({"count": 1})", "Missing required member 'id' of type 'uint'"},
    {"null member", R"({"count": 1, "id": null})", "Value of member 'id' is null, but the schema demands 'uint'"},
    {"default outside its limits", R"({"id": 1})",
     "Member 'count' doesn't satisfy limits: Value 0 is invalid [>=1] // Value 0 is invalid [>=1] // none of the "
     "conditions were satisfied"},
    {"fraction for an integer", R"({"id": 1, "count": 2, "amount": 2.5})",
     "Value type 'real' of member 'amount' is not convertible to type 'int'"},
  };
  for (const BodyCase& c : cases) {
    // A fresh object starts with a null root, so finding null after the failure shows that nothing
    // of the refused body was kept.
    TConfiguration body(schema);
    EXPECT_EQ(ErrorOf<SchemaError>([&] { body.LoadSubconfiguration(ParseJson(c.body), {}); }), c.error) << c.name;
    EXPECT_TRUE(body.RootConfigNode().isNull()) << c.name;
  }

  // 18446744073709551615 is 2^64 - 1, the largest 64-bit unsigned value, and the amount is -(2^53
  // + 1). A detour through double would change both.
  TConfiguration body(schema);
  body.LoadSubconfiguration(ParseJson(R"({"id": 18446744073709551615, "count": 3, "amount": -9007199254740993})"), {},
                            ESchemaScopeType::Uncommented);
  EXPECT_EQ(body.GetConfig("id").asUInt64(), 18446744073709551615ull);
  EXPECT_EQ(body.GetConfig("amount").asInt64(), -9007199254740993);
  EXPECT_TRUE(body.SettingsPath().empty());
}

// The unchecked load fills in no defaults and calls no hook, so "db" stays empty. ConfigExists
// looks at the tree alone, while GetConfig goes on to the schema.
TEST_F(TConfigurationTest, ReadsByPathWithSchemaDefaults)
{
  SampleConfig config;
  config.LoadSubconfigurationUnchecked(ParseJson(R"({"port": 1, "db": {}})"), "x.conf");
  EXPECT_TRUE(config.loadedPaths.empty());
  EXPECT_EQ(config.SettingsPath(), "x.conf");

  EXPECT_TRUE(config.ConfigExists("db"));
  EXPECT_FALSE(config.ConfigExists("db.port"));
  EXPECT_EQ(config.GetConfig("db.port"), Json::UInt(3050));  // the schema's default
  EXPECT_EQ(config.GetConfig("port"), 1);
  // The message names the step that failed, "user", and not the whole path.
  EXPECT_EQ(ErrorOf<ConfigError>([&] { config.GetConfig("db.user"); }), "Member 'user' doesn't exist!");
  try {
    config.GetConfig("nothing");
  } catch (const ConfigError& e) {
    EXPECT_TRUE(e.Context().isNull());
  }

  // The order is stored value, then schema default, then fallback. An empty array counts as a
  // default, so "hosts" doesn't take the fallback.
  EXPECT_EQ(config.GetConfigOptional("port", 9), 1);
  EXPECT_EQ(config.GetConfigOptional("db.host", "fallback"), "localhost");
  EXPECT_EQ(config.GetConfigOptional("hosts", "fallback"), Json::Value(Json::arrayValue));
  EXPECT_EQ(config.GetConfigOptional("unknown.path", "fallback"), "fallback");
  TConfiguration plain(JsonSchema({{"n", JsonSchema(Json::intValue, "")}}, "", true));
  EXPECT_EQ(plain.GetConfigOptional("n", 7), 7);  // a null default gives way to the fallback
}

TEST_F(TConfigurationTest, SetAndRemoveByPath)
{
  SampleConfig config;
  config.SetConfig("db.port", 1);  // a null root becomes an object
  EXPECT_EQ(config.RootConfigNode(), ParseJson(R"({"db": {"port": 1}})"));
  ASSERT_EQ(config.changes.size(), 1u);
  EXPECT_EQ(config.changes[0].first, "db.port");

  // db.port holds the number 1, which can't have a member. The throw comes before any change is
  // reported, so the count below is still one.
  EXPECT_THROW(config.SetConfig("db.port.x", 1), JsonPathError);
  config.RemoveConfig("db.nothing");
  EXPECT_EQ(config.changes.size(), 1u);
  config.RemoveConfig("db.port");
  ASSERT_EQ(config.changes.size(), 2u);
  EXPECT_TRUE(config.changes[1].second.isNull());

  // An array is a root that can't take named members. The unchecked load is what lets it in, as
  // the schema demands an object.
  SampleConfig array;
  array.LoadSubconfigurationUnchecked(ParseJson("[1]"), {});
  try {
    array.SetConfig("a", "value");
    FAIL();
  } catch (const ConfigError& e) {
    EXPECT_STREQ(e.what(), "Could not set config because settings aren't a valid object!");
    EXPECT_EQ(e.Context(), "value");
  }
  // Unlike SetConfig, which turns a null root into an object, RemoveConfig refuses one.
  SampleConfig empty;
  EXPECT_EQ(ErrorOf<ConfigError>([&] { empty.RemoveConfig("a"); }),
            "Could not remove config because settings aren't a valid object!");
}

TEST_F(TConfigurationTest, ResetSaveAndReload)
{
  JsonSchema schema(Json::objectValue, "Blank");
  schema.AddMember("threads", JsonSchema(Json::uintValue, "Number of threads", 1, /*required=*/false)
                                .AddConstraint(ValueLimit(ELimitType::MoreThanOrEqual, 1)));
  // The null default is saved as null and accepted again on reload, whereas a null for a required
  // member is an error.
  schema.AddMember("name", JsonSchema(Json::stringValue, "Name", Json::Value(), /*required=*/false));
  schema.AddMember("ratio", JsonSchema(Json::realValue, "Ratio", 0.5, /*required=*/false));
  TConfiguration config(schema);
  config.SetSettingsPath("old.conf");
  config.ResetToDefault();
  EXPECT_TRUE(config.SettingsPath().empty());

  const auto saved = dir.Path() / "saved.conf";
  config.Save(saved);
  // Members come out sorted by name, and each comment is built from the schema: type, optional or
  // required, description and limits. There is no newline at the end.
  EXPECT_EQ(ReadFile(saved),
            "{\n"
            "\t\"name\" : null, // <string> [optional] Name\n"
            "\t\"ratio\" : 0.5, // <real> [optional] Ratio\n"
            "\t\"threads\" : 1 // <uint> [optional] Number of threads [>=1]\n"
            "} // <object> [REQUIRED] Blank");

  TConfiguration reloaded(schema);
  reloaded.LoadConfiguration(saved);
  EXPECT_EQ(reloaded.RootConfigNode(), config.RootConfigNode());

  config.Clear();
  EXPECT_TRUE(config.RootConfigNode().isNull());
  EXPECT_EQ(config.GetSchema(), schema);
}

TEST_F(TConfigurationTest, ExportedScopeDropsUnmarkedMembers)
{
  JsonSchema schema(Json::objectValue, "");
  // The ! operator returns a schema marked for the Exported scope. It is not a test for emptiness.
  schema.AddMember("shared", !JsonSchema(Json::uintValue, "Shared", 5, /*required=*/false));
  schema.AddMember("local", JsonSchema(Json::uintValue, "Local", 6, /*required=*/false));
  TConfiguration config(schema);
  // The file gives a valid value for "local" and none for "shared". The first is still dropped,
  // and the second appears with its default 5.
  config.LoadConfiguration(dir.Write("e.conf", R"({"local": 7})"), ESchemaScopeType::Exported);
  Json::Value expected(Json::objectValue);
  expected["shared"] = Json::UInt(5);
  EXPECT_EQ(config.RootConfigNode(), expected);
}
}  // namespace
