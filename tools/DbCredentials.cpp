// Prints the db.username and db.password configuration values for a plain database user
// name and password, as the wallet server's configuration file holds them.
//
//   ekvar-db-credentials USER [PASSWORD]
//
// Without PASSWORD the password is read from the first line of standard input (not echoed
// when that is a terminal), so it need not appear in the process list or shell history.
// The values are obfuscated, not encrypted: protect the configuration file by its permissions.

#include "foundation/THash.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

namespace
{
constexpr int kExitUsage = 2;
constexpr int kExitFailure = 1;

void PrintUsage()
{
  std::cerr << "usage: ekvar-db-credentials USER [PASSWORD]\n"
               "Prints the \"db\" settings of the configuration file for a plain database user\n"
               "and password. Without PASSWORD, the password is read from standard input.\n";
}

bool ReadPasswordLine(std::string& password)
{
  const bool terminal = isatty(STDIN_FILENO) == 1;
  termios saved{};
  if (terminal && tcgetattr(STDIN_FILENO, &saved) == 0) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    std::cerr << "Password: " << std::flush;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    const bool ok = static_cast<bool>(std::getline(std::cin, password));
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::cerr << "\n";
    return ok;
  }
  if (!std::getline(std::cin, password)) return false;
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return true;
}
}  // namespace

int main(int argc, char** argv)
{
  if (argc < 2 || argc > 3) {
    PrintUsage();
    return kExitUsage;
  }
  const std::string user = argv[1];
  std::string password;
  if (argc == 3) {
    password = argv[2];
  } else if (!ReadPasswordLine(password)) {
    std::cerr << "No password given on standard input.\n";
    return kExitUsage;
  }
  try {
    std::cout << "{\n"
              << "  \"db\": {\n"
              << "    \"username\": \"" << CredentialConfigValue(user) << "\",\n"
              << "    \"password\": \"" << CredentialConfigValue(password) << "\"\n"
              << "  }\n"
              << "}\n";
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return kExitFailure;
  }
  return 0;
}
