/*
 * Runs the credentials tool through the shell and checks its printed JSON and its exit status.
 * RunTool gathers both, and ExpectForwardPathAccepts puts the printed values through the two
 * HashKey steps that must give back the plain user name and password.
 */
#include "foundation/MyUtils.h"
#include "foundation/THash.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace
{
struct ToolRun
{
  std::string output;
  // Stays -1, which no test expects, when no exit line was seen.
  int exitStatus = -1;
};

// stdinSource: a command whose output becomes the tool's standard input, or empty.
ToolRun RunTool(const std::string& arguments, const std::string& stdinSource = "")
{
  std::vector<std::string> lines;
  const std::string tool = std::string("'") + EKVAR_DB_CREDENTIALS_TOOL + "' ";
  const std::string pipeIn = stdinSource.empty() ? "" : stdinSource + " | ";
  // The status travels as an extra output line, since the lines are all this call hands back.
  // After a pipe, $? is the status of the last command, the tool, not of the source feeding it.
  MyUtils::SystemExec(pipeIn + tool + arguments + "; echo \"exit=$?\"", lines);
  ToolRun run;
  for (const std::string& line : lines) {
    if (line.rfind("exit=", 0) == 0)
      run.exitStatus = std::stoi(line.substr(5));
    else
      run.output += line + "\n";
  }
  return run;
}

Json::Value ParseJson(const std::string& text)
{
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << errors << text;
  return root;
}

void ExpectForwardPathAccepts(const ToolRun& run, const std::string& user, const std::string& password)
{
  ASSERT_EQ(run.exitStatus, 0) << run.output;
  const Json::Value root = ParseJson(run.output);
  const std::string username = root["db"]["username"].asString();
  const std::string pass = root["db"]["password"].asString();
  // The wallet's start-up scrambles once into hex; the database connection once more.
  EXPECT_EQ(HashKey(HashKey(username, true), false), user);
  EXPECT_EQ(HashKey(HashKey(pass, true), false), password);
  // Searches the whole output, so a password repeated outside the JSON fields' expected form would
  // fail too.
  EXPECT_EQ(run.output.find(password), std::string::npos) << "plain password printed";
}

TEST(DbCredentialsTool, ArgumentsGiveValuesTheForwardPathAccepts)
{
  ExpectForwardPathAccepts(RunTool("SYSDBA masterkey"), "SYSDBA", "masterkey");
  // The single quotes are for the shell: the blank, the exclamation mark and the double quote
  // reach the tool inside one argument.
  ExpectForwardPathAccepts(RunTool("'game user' 'p@ss w0rd!\"x'"), "game user", "p@ss w0rd!\"x");
}

TEST(DbCredentialsTool, PasswordFromStandardInput)
{
  ExpectForwardPathAccepts(RunTool("SYSDBA", "printf 'secret-pw\\n'"), "SYSDBA", "secret-pw");
  ExpectForwardPathAccepts(RunTool("SYSDBA", "printf 'no-line-end'"), "SYSDBA", "no-line-end");
}

TEST(DbCredentialsTool, UsageErrors)
{
  EXPECT_EQ(RunTool("2>/dev/null").exitStatus, 2);
  EXPECT_EQ(RunTool("a b c 2>/dev/null").exitStatus, 2);
  // One argument makes the tool read the password from standard input, and an input without any
  // data counts as a usage error.
  EXPECT_EQ(RunTool("SYSDBA < /dev/null 2>/dev/null").exitStatus, 2);
}
}  // namespace
