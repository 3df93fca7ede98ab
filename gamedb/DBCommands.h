#pragma once

// Commands that one client of the game database addresses to another (the command queue,
// read with CMD_GET_ALL and written with CMD_NEW_2), and TDBEventHandler, through which an
// application reacts to the database event that announces new commands.
//
// Threads: ProcessCommands runs on the DB thread inside a database job, so that
// OnDBCommand_DBThread may use the connection; the commands it does not handle there go
// to the main thread, where OnDBCommand runs and must not touch the connection.

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <string>

class TGameDBSrv;

class DBCommandParameters
{
 public:
  void SetIntParam(long value);
  void SetString1Param(const std::string& value);
  void SetString2Param(const std::string& value);
  bool HasIntParam() const { return !intAbsent; }
  bool HasString1Param() const { return !string1Absent; }
  bool HasString2Param() const { return !string2Absent; }
  // The stored value (0 and empty texts when never set).
  long GetIntParam() const { return static_cast<long>(intParam); }
  const std::string& GetString1Param() const { return string1Param; }
  const std::string& GetString2Param() const { return string2Param; }

  std::string from;    // sender address
  std::string target;  // the address the command is for
  std::string name;
  int64_t intParam = 0;
  std::string string1Param;
  std::string string2Param;
  // True where a parameter has no value (the database's NULL).
  bool intAbsent = true;
  bool string1Absent = true;
  bool string2Absent = true;
};

class DBCommand : public DBCommandParameters
{
 public:
  // Sender and target are the application's own parameter address.
  DBCommand();
  explicit DBCommand(const std::string& commandName);

  std::string print() const;

  int64_t id = -1;  // the row's ID; -1 in a new command
  int32_t executeCount = 0;
};

class TDBEventHandler
{
 public:
  // Queues a call for the owner's main thread, for its next main-loop pass, without waiting
  // for it: false when refused (the main loop has ended).
  using FMainThreadQueue = std::function<bool(const std::function<void()>&)>;

  // `mainThread`: where the commands left for the main thread go (the program hands its
  // application's deferred calls); without one, none can be handed over.
  explicit TDBEventHandler(FMainThreadQueue mainThread = {});
  virtual ~TDBEventHandler() = default;

  // On the DB thread: true when the command was handled and goes no further.
  virtual bool OnDBCommand_DBThread(TGameDBSrv* srv, const DBCommand& command, const std::string& target);
  // On the main thread, for the commands not handled on the DB thread.
  virtual void OnDBCommand(const DBCommand& command, const std::string& target);
  // A name longer than "NEW_CMD" that begins with it processes the commands for the
  // application's own address; any other name is an unknown event (0).
  virtual long OnDBEvent(TGameDBSrv* srv, const std::string& name, unsigned long count);

  // Reads the commands for the target newer than the last one seen (the first time from the
  // target's parameter LAST_DB_COMMAND), offers each to OnDBCommand_DBThread and hands the
  // rest to the main thread. The number handed on.
  long ProcessCommands(TGameDBSrv* srv, const std::string& target, bool logEach);

  // Whether OnDBEvent logs every command it reads.
  bool logCommands = true;

 protected:
  // Queues a call for the next main-loop pass without waiting for it (through the queue given at
  // construction). Throws when there is no main thread to hand it to, or its main loop has
  // ended and refuses the call.
  virtual void DeferToMainThread(std::function<void()> call);

 private:
  const FMainThreadQueue mainThreadQueue;
  // Target address to the ID of the last command read for it; used by the thread that
  // calls ProcessCommands only.
  std::map<std::string, int64_t> lastCommandIDs;
  // Target address to the commands above its last read ID that were already handled on the
  // DB thread: a refused hand-over leaves the commands to be read again, and these must not
  // be handled twice. Same thread as lastCommandIDs.
  std::map<std::string, std::set<int64_t>> handledOnDBThread;
};
