#pragma once

// Test support: a TGameDBSrv connected to a fresh database, the way the database module
// connects it (credential texts made from the configuration values the credentials tool
// writes), and helpers to look at what was logged.

#include "framework/TLogManager.h"
#include "gamedb/TGameDBSrv.h"
#include "gamedb/tests/FreshDatabase.h"

#include <mutex>
#include <string>
#include <utility>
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

// Collects the application log lines (logman::WriteLog) while it lives.
class CapturedAppLog : public duziv_sdl2::TLogManager
{
 public:
  CapturedAppLog();
  ~CapturedAppLog() override;
  void _WriteLog(char color, unsigned type, unsigned long value, const std::string& text,
                 const logs::LogCategory* category) override;
  // Line types and texts, in order.
  std::vector<std::pair<unsigned, std::string>> Lines() const;
  // The texts of the lines of one type.
  std::vector<std::string> Texts(unsigned type) const;

 private:
  mutable std::mutex mutex;  // guards lines
  std::vector<std::pair<unsigned, std::string>> lines;
};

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
