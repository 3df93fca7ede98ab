#pragma once

#include <string>

// Test support: a database made from the project's SQL (sql/game.sql or sql/jackpot.sql) on
// the real Firebird server, in a temporary directory of its own, dropped again when the
// object goes. Every connection to it must be closed before then, or the drop fails (the
// failure is reported on stderr and the file is left behind).
//
// The server and its SYSDBA login come from the environment, as scripts/test.sh sets it:
// EKVAR_FB_HOST (default 127.0.0.1) and FB_PASSWORD. Without FB_PASSWORD the password is the
// one the scripts keep for a server they installed (the file EKVAR_SYSDBA_SECRET_FILE, default
// /var/lib/ekvar/sysdba.secret, readable by root only), else "masterkey".
namespace gamedb::testing
{
enum class EDatabaseKind
{
  Game,
  Jackpot
};

struct FirebirdServer
{
  std::string host;
  std::string user;
  std::string password;

  static FirebirdServer FromEnvironment();
};

class FreshDatabase
{
 public:
  // Throws std::runtime_error when the database cannot be made (no server, bad SQL).
  explicit FreshDatabase(EDatabaseKind kind = EDatabaseKind::Game);
  ~FreshDatabase();
  FreshDatabase(const FreshDatabase&) = delete;
  FreshDatabase& operator=(const FreshDatabase&) = delete;

  const FirebirdServer& Server() const { return server; }
  // Absolute path of the database file on the server.
  const std::string& Path() const { return path; }
  // The server's name for the database: host, ':' and path.
  std::string Service() const;
  // A soci connection text for the SYSDBA login.
  std::string ConnectString() const;

  // Runs an isql script against the database as SYSDBA (for set-ups that need PSQL or DDL);
  // throws std::runtime_error when isql reports a failure.
  void RunIsql(const std::string& script) const;

  // A login with the rights that scripts/create-databases.sh gives the programs' user
  // (sql/programs-user.sql), for the tests whose code paths depend on those rights: a user of
  // its own, made the first time it is asked for and dropped with the database. Throws
  // std::runtime_error when it cannot be made.
  const FirebirdServer& ProgramsUser();
  // A soci connection text for that login.
  std::string ProgramsUserConnectString();
  // Takes back the programs' user's right to end its own attachments, as on a database made
  // before our scripts gave it.
  void RevokeAttachmentEnding();

 private:
  FirebirdServer server;
  FirebirdServer programsUser;
  std::string directory;
  std::string path;
};

// Runs an isql script fed on its standard input (the password never reaches a command line);
// returns isql's exit status.
int RunIsqlScript(const std::string& script);
}  // namespace gamedb::testing
