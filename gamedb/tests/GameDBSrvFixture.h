#pragma once

// Test support: a TGameDBSrv connected to a fresh database, the way the database module
// connects it (credential texts made from the configuration values the credentials tool
// writes), and helpers to look at what was logged.

#include "gamedb/TGameDBSrv.h"
#include "gamedb/tests/FreshDatabase.h"

#include <string>
#include <vector>

namespace gamedb::testing
{
// The credential text a database module hands to TGameDBSrv for a plain credential: the
// configuration value (db.username / db.password) turned into hex by HashKey.
std::string CredentialText(const std::string& plain);

// Every log line the logger still holds, oldest first.
std::vector<std::string> LoggedLines();
// Log lines that hold the text (an empty text matches none).
std::vector<std::string> LinesHolding(const std::string& text);

// A fresh database with a connection to it. The connection goes before the database.
class SrvOnFreshDatabase
{
public:
  // Throws std::runtime_error when the database cannot be made or connected.
  explicit SrvOnFreshDatabase(EDatabaseKind kind = EDatabaseKind::Game);

  FreshDatabase db;
  TGameDBSrv srv;
  soci::session& sql = srv.session;
};
}  // namespace gamedb::testing
