/*
 * Creates a Firebird database in a private temporary directory for one test and drops it through
 * the server afterwards. Setup goes through scripts fed to an isql-fb child process, while the
 * final drop uses the client library directly. The server's address and login are read from the
 * environment once per database and then used in every script and connect string. A second login
 * with limited rights is created only when first asked for and is dropped before the database,
 * since the script that drops it connects there. Sessions on the database must be closed before
 * the object is destroyed.
 */
#include "gamedb/tests/FreshDatabase.h"

#include <ibase.h>

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace gamedb::testing
{
namespace
{
std::string EnvOr(const char* name, const char* fallback)
{
  // A variable that is set but empty counts as unset and gives the fallback.
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

// As scripts/common.sh finds it.
std::string SysdbaPassword()
{
  const std::string given = EnvOr("FB_PASSWORD", "");
  if (!given.empty()) return given;
  // Asked only when FB_PASSWORD is empty. A file that cannot be opened reads as empty text, which
  // leads to the default below.
  std::ifstream kept(EnvOr("EKVAR_SYSDBA_SECRET_FILE", "/var/lib/ekvar/sysdba.secret"), std::ios::binary);
  std::string password((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
  return password.empty() ? "masterkey" : password;
}

std::string SqlQuote(const std::string& text)
{
  // Doubles each apostrophe, as SQL literals need: O'Brien becomes 'O''Brien'.
  std::string quoted = "'";
  for (char c : text) {
    quoted += c;
    if (c == '\'') quoted += '\'';
  }
  return quoted + "'";
}

// The server runs as the user "firebird" and must create files in the directory: as root
// the directory is handed to that user, otherwise it is opened to everyone (it is private
// to one test and removed afterwards).
void OpenDirectoryToServer(const std::string& directory)
{
  // mkdtemp makes the directory with mode 0700, which shuts the server's user out. If that user is
  // unknown or the handover fails, root goes on to the open mode below too.
  if (geteuid() == 0) {
    if (const passwd* fb = getpwnam("firebird")) {
      if (chown(directory.c_str(), fb->pw_uid, fb->pw_gid) == 0 && chmod(directory.c_str(), 0770) == 0) return;
    }
  }
  if (chmod(directory.c_str(), 0777) != 0)
    throw std::runtime_error("cannot open test database directory " + directory + ": " + std::strerror(errno));
}

void WriteAll(int fd, const std::string& text)
{
  size_t done = 0;
  while (done < text.size()) {
    // write may take only part of the text, so the loop goes on from what was accepted; a call
    // interrupted by a signal is repeated.
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // isql stopped reading (it bailed out); its exit status tells.
    }
    done += static_cast<size_t>(n);
  }
}
}  // namespace

FirebirdServer FirebirdServer::FromEnvironment()
{
  return FirebirdServer{EnvOr("EKVAR_FB_HOST", "127.0.0.1"), "SYSDBA", SysdbaPassword()};
}

// Returns isql's exit status, or -1 if a signal ended it. The script goes in through standard
// input, so the passwords in it do not appear among the program's arguments.
int RunIsqlScript(const std::string& script)
{
  int pipeFds[2];
  // Close-on-exec keeps the child from inheriting the write end, with which it would never see the
  // end of its input. The copy made on its standard input does not carry the flag and stays open.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[0], STDIN_FILENO);
  char program[] = "isql-fb";
  char quiet[] = "-q";
  char* argv[] = {program, quiet, nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[0]);
  if (spawned != 0) {
    close(pipeFds[1]);
    throw std::runtime_error(std::string("cannot start isql-fb: ") + std::strerror(spawned));
  }
  // A bailing isql closes its end early; the write must not kill the test with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  // With BAIL ON isql stops at the first error and exits with a nonzero status, which is how
  // callers learn of a failed statement.
  WriteAll(pipeFds[1], "SET BAIL ON;\n" + script + "\n");
  // Must come before the wait: isql reads until its input ends, so the two processes would
  // otherwise wait for each other.
  close(pipeFds[1]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

FreshDatabase::FreshDatabase(EDatabaseKind kind) : server(FirebirdServer::FromEnvironment())
{
  char pattern[] = "/tmp/ekvar-test-db-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  directory = pattern;
  OpenDirectoryToServer(directory);
  const char* manifest = kind == EDatabaseKind::Game ? "game.sql" : "jackpot.sql";
  path = directory + (kind == EDatabaseKind::Game ? "/game.fdb" : "/jackpot.fdb");

  const std::string script = "CREATE DATABASE " + SqlQuote(Service()) + " USER " + SqlQuote(server.user) +
                             " PASSWORD " + SqlQuote(server.password) +
                             " PAGE_SIZE 8192 DEFAULT CHARACTER SET UTF8;\n" + "INPUT " +
                             SqlQuote(std::string(EKVAR_SOURCE_DIR) + "/sql/" + manifest) + ";\nCOMMIT;\n";
  if (RunIsqlScript(script) != 0) {
    rmdir(directory.c_str());
    throw std::runtime_error("creating test database " + path + " from sql/" + manifest + " failed");
  }
}

FreshDatabase::~FreshDatabase()
{
  // Users belong to the server, not to the database.
  if (!programsUser.user.empty() &&
      RunIsqlScript("CONNECT " + SqlQuote(Service()) + " USER " + SqlQuote(server.user) + " PASSWORD " +
                    SqlQuote(server.password) + ";\nDROP USER " + programsUser.user + ";\nCOMMIT;\n") != 0)
    std::fprintf(stderr, "could not drop test user %s\n", programsUser.user.c_str());
  // Dropped through the server, which owns the file.
  ISC_STATUS_ARRAY status;
  isc_db_handle db = 0;
  std::vector<char> dpb = {isc_dpb_version1};
  // Appends a tag, one length byte and the text: SYSDBA gives the tag, 6 and its six letters. The
  // single length byte limits a text to 255 bytes.
  auto addText = [&dpb](char tag, const std::string& text) {
    dpb.push_back(tag);
    dpb.push_back(static_cast<char>(text.size()));
    dpb.insert(dpb.end(), text.begin(), text.end());
  };
  addText(isc_dpb_user_name, server.user);
  addText(isc_dpb_password, server.password);
  const std::string service = Service();
  // Both calls return nonzero on failure, so the drop is tried only after a successful attach.
  if (isc_attach_database(status, 0, service.c_str(), &db, static_cast<short>(dpb.size()), dpb.data()) ||
      isc_drop_database(status, &db)) {
    std::fprintf(stderr, "could not drop test database %s (a connection still open?)\n", path.c_str());
    // The handle is nonzero here when the attach worked but the drop did not.
    if (db != 0) isc_detach_database(status, &db);
    return;
  }
  // rmdir removes only an empty directory, so it has to follow the drop that deletes the file.
  rmdir(directory.c_str());
}

std::string FreshDatabase::Service() const { return server.host + ":" + path; }

std::string FreshDatabase::ConnectString() const
{
  return "service=" + Service() + " user=" + server.user + " password=" + server.password + " charset=UTF8";
}

const FirebirdServer& FreshDatabase::ProgramsUser()
{
  if (!programsUser.user.empty()) return programsUser;
  // Each database a user of its own: tests run side by side on one server.
  std::random_device random;
  char name[32];
  // Seven characters and 16 hex digits make 23, within the buffer. Upper case matches how Firebird
  // stores a name written without quotes.
  std::snprintf(name, sizeof name, "EKVAR_T%08X%08X", random(), random());
  char password[32];
  std::snprintf(password, sizeof password, "%08x%08x", random(), random());
  std::ifstream file(std::string(EKVAR_SOURCE_DIR) + "/sql/programs-user.sql", std::ios::binary);
  std::string rights((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (rights.empty()) throw std::runtime_error("sql/programs-user.sql cannot be read");
  const std::string placeholder = "PROGRAMS_USER";
  for (std::size_t at = rights.find(placeholder); at != std::string::npos; at = rights.find(placeholder, at))
    rights.replace(at, placeholder.size(), name);
  // The user is created and committed before the rights that name it are granted.
  RunIsql("CREATE USER " + std::string(name) + " PASSWORD " + SqlQuote(password) + ";\nCOMMIT;\n" + rights);
  // Stored only after the script succeeded, so after a failure the destructor has no user to drop.
  programsUser = FirebirdServer{server.host, name, password};
  return programsUser;
}

std::string FreshDatabase::ProgramsUserConnectString()
{
  const FirebirdServer& login = ProgramsUser();
  return "service=" + Service() + " user=" + login.user + " password=" + login.password + " charset=UTF8";
}

void FreshDatabase::RevokeAttachmentEnding()
{
  // ProgramsUser() creates the login first if the test has not asked for it yet.
  RunIsql("REVOKE DELETE ON MON$ATTACHMENTS FROM USER " + ProgramsUser().user + ";");
}

void FreshDatabase::RunIsql(const std::string& script) const
{
  const std::string connect = "CONNECT " + SqlQuote(Service()) + " USER " + SqlQuote(server.user) + " PASSWORD " +
                              SqlQuote(server.password) + ";\n";
  if (RunIsqlScript(connect + script + "\nCOMMIT;\n") != 0) throw std::runtime_error("isql script failed on " + path);
}
}  // namespace gamedb::testing
