// Load driver for the bounds on what clients send the wallet. Starts the real ekvarnano program
// on a fresh game database (its "limits" at their defaults unless given) and has honest signed
// clients play from 127.0.0.2, each its own player: Balance, GameStart, a Bet, GameEnd, over and
// over. It times Balance and the Bet in phases of equal length (each attack with its option,
// 0 leaving it out):
//   idle     the honest clients alone;
//   streams  while --streams WebSocket streams on "/all" that never read are open (from
//            127.0.1.x, at most --per-address from each) and the honest play's events flow to
//            them (each is closed with 1008 once its unsent data passes the bound);
//   bodies   while --body-clients clients (from 127.0.2.x) send 30 MB bodies over and over;
//   pings    while --ping-clients streams flood empty pings and never read (127.0.3.x);
//   List     while --list-streams streams ask for the player list of ten thousand players
//            over and over (127.0.5.x);
//   player   while --player-streams streams of one busy player never read (127.0.4.x);
//   draft 76 while --draft-clients clients open "/all" with a handshake of the old draft 76
//            and send one message of 300 MB, over and over (127.0.6.x);
//   answers  while --answer-clients connections each ask for the transactions in memory
//            (signed) and never read the answer, asking again a second after the program
//            ended the last (127.0.7.x);
//   hold     while --hold-streams streams on "/all" from one address (127.0.8.1) that never
//            read ask for the player list of ten thousand players once a second (each opened
//            again once the program closed it), which held the unsent bound of all connections
//            when each stream's List was counted in full, a signed client (127.0.8.250) asks
//            for the transactions in memory (a large answer) twice a second and reads them:
//            each must be answered 200, whole;
//   pin      while --pin-streams streams on "/all" from one address (127.0.9.1) each ask for the
//            player list once and never read it, only ping now and then (so each keeps a List
//            in the write the program started, and is heard), a few new ones a second for
//            --pin-seconds (each opened again once the program closed it), so that the Lists
//            made meanwhile, one a second, pass the bound of what all connections may hold
//            (all-streams-unsent-bytes, 128 MiB unless --unsent-total-mib sets it): the growth
//            of the program's RSS from the phase's start, read while the streams still hold
//            their Lists once its heap trim has given back what the Lists' making freed, stays
//            within that bound and a small margin (PinnedRssMarginKb);
//   bodies   while --slow-bodies connections from --slow-body-addresses addresses (127.0.10.x)
//            each announce a body of the largest size (1 MiB), send all of it but its last
//            byte at 64 KiB a second and wait, and connect again once the program refused or
//            cut them: the growth of the program's RSS while they hold their bodies (its
//            largest in the phase) stays within the bound of what all requests may hold
//            (all-requests-bytes, 64 MiB) and the margin;
//   ping     while --ping-holders streams on "/all" from one address (127.0.11.1) that never
//            read ping the program with 125-byte payloads, nearly as often as a stream may send
//            (stream-messages-per-second, 20), for --ping-seconds, so that the answers they do
//            not read pass the bound of what all connections hold and the sweep closes the
//            streams holding most (each opened again once closed): the growth of the program's
//            RSS while they hold their answers stays within that bound and the margin;
//   small    while --small-streams streams on "/all" from --small-addresses addresses
//            (127.0.12.x) that never read ping until each holds about 58 KB of pongs, then keep
//            alive with an unsolicited pong every 50 s (each opened again once closed), a signed
//            client (127.0.12.250) asks for the transactions in memory twice a second and reads
//            them: each must be answered 200, whole;
//   trickle  while --trickle-heads connections from --trickle-addresses addresses (127.0.13.x)
//            each send a head of 15,900 bytes without its blank line, then a byte every 2 s,
//            and connect again once cut;
//   names    while --name-heads connections from one address (127.0.14.1) each send a head of
//            2,600 distinct short header names without its blank line and hold it (connecting
//            again once cut);
//   partial  while --partial-streams streams from one address (127.0.15.1) each send all but one
//            byte of a 65,535-byte frame that is not the message's last, then nothing (opened
//            again once closed);
//   unsigned while --unsigned-clients clients from four addresses (127.0.16.x) send requests
//            whose signature is not the salt's in a loop;
//   door     while --door-clients clients from one address (127.0.17.1) send requests without
//            a signature in a loop.
// The bounds hold when the p99 of each phase stays within 3x of the idle one. Also reported:
// the program's largest RSS and processor time in each phase, the streams it closed, and the
// bodies it refused. The attackers run at the lowest priority: on a network their work would be
// on their own machines.
//
//   load_bounds [--seconds 30] [--clients 4] [--streams 3000] [--per-address 250]
//               [--body-clients 20] [--threads 2] [--ping-clients 4] [--list-streams 2]
//               [--player-streams 2000] [--draft-clients 8] [--answer-clients 200]
//               [--hold-streams 40] [--pin-streams 256] [--pin-seconds 90] [--unsent-total-mib 0]
//               [--slow-bodies 256] [--slow-body-addresses 4] [--ping-holders 256] [--ping-seconds 120]
//               [--small-streams 2500] [--small-addresses 11] [--trickle-heads 1536]
//               [--trickle-addresses 6] [--name-heads 256] [--partial-streams 256]
//               [--unsigned-clients 16] [--door-clients 8] [--only <words>]
// --only runs the idle phase and those named, by words separated by commas: streams, 30mb,
// flood, list, player, draft, answers, hold, pin, bodies, ping, small, trickle, names, partial,
// unsigned, door.
// Needs the Firebird server at EKVAR_FB_HOST (default 127.0.0.1) with FB_PASSWORD, and the
// program built beside the driver (build/wallet/ekvarnano; EKVAR_LOAD_PROGRAM names another
// build of it). Run it on a release build, on a quiet machine, twice.
#include "load_support.h"

#include "foundation/ConnectionAdmission.h"
#include "foundation/THash.h"
#include "gamedb/FirebirdSession.h"
#include "gamedb/tests/FreshDatabase.h"
#include "wallet/http/HttpSignature.h"
#include "wallet/server/tests/RawClient.h"

#include <soci/soci.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
using load::Clock;
using load::Credits;
using load::Fixed;
using load::ParseJson;
using wallet_testing::HttpAnswer;
using wallet_testing::ProgramRun;
using wallet_testing::RawConnection;
using wallet_testing::RawStream;
using wallet_testing::SignedClient;

const std::string HonestSource = "127.0.0.2";
constexpr long long FundsPerPlayer = 1'000'000'000;
// The body every body client sends: thirty times the default bound.
constexpr std::size_t HugeBodyBytes = 30'000'000;
// A non-reading client's receive buffer: small, as a client that never reads keeps it.
constexpr int IdleReceiveBufferBytes = 4096;
// The bound p99 keeps to under attack, against the idle phase.
constexpr double P99RatioMax = 3.0;
// The program's RSS in a phase: at most this much above its start, and back within the
// other of it once the attack has ended (waited for up to RssSettleDeadline).
constexpr long RssGrowthMaxKb = 256 * 1024;
constexpr long RssSettleKb = 64 * 1024;
constexpr auto RssSettleDeadline = std::chrono::seconds(60);
// Starts of the program before the driver gives up.
constexpr int StartAttempts = 3;
// Empty pings one write of a ping flood carries.
constexpr int PingsPerWrite = 1000;
// The scheduling priority of the body senders' threads (the lowest).
constexpr int AttackerNice = 19;
// The driver's own descriptors besides its streams.
constexpr std::size_t DriverDescriptors = 1024;
constexpr auto RssSamplePeriod = std::chrono::milliseconds(250);
// The next phase begins once the program holds at most this many descriptors more than when
// the last began (the honest clients' among them), waited for up to RssSettleDeadline: an
// attack's thousands of connections end in the program's own time, and the next phase would
// otherwise be timed while it ends them.
constexpr std::size_t DescriptorsSettleMargin = 16;
// What a draft-76 client sends as one message: ten times what a stream may send.
constexpr std::size_t DraftMessageBytes = 300'000'000;
constexpr std::size_t DraftChunkBytes = 1 << 20;
// How often a client that does not read its answer looks whether the program has ended its
// connection (a byte sent to a connection the program has closed is answered with a reset),
// and how long after that it asks again.
constexpr auto AnswerProbePeriod = std::chrono::milliseconds(500);
constexpr auto AnswerAskAgainPause = std::chrono::seconds(1);
// How often the signed client of the "hold" phase asks for the transactions, and a holding
// stream for the player list (well within the messages a stream may send in a second).
constexpr auto LargeReadPeriod = std::chrono::milliseconds(500);
constexpr auto HoldingListPeriod = std::chrono::seconds(1);
// How often a stream of the "pin" phase pings (well within the program's idle time, 60 s).
constexpr auto PinPingPeriod = std::chrono::seconds(5);
// What the program's RSS may grow by in the "pin" phase beyond the bound of what all
// connections hold, which counts only the messages held for them: each open connection's own
// objects and read buffer (a few tens of KB, a few MB for the phase's 256), the last List made
// and the Json it was made from (some MB at ten thousand players), and the free memory the
// allocator keeps in its arenas after a trim (a few MB a server thread). A message held past
// the bounds costs 2 MB a List, so ten Lists pinned outside them pass the margin.
constexpr long PinnedRssMarginKb = 32 * 1024;
// The program's own bound of what all connections hold (all-streams-unsent-bytes), when the
// driver does not set another.
constexpr unsigned UnsentTotalDefaultMib = 128;
// How long the "pin" phase's streams hold their Lists after the last was asked for before the
// program's RSS is read: its heap trim (every 10 s) has given back what the Lists' making freed.
constexpr auto PinSettle = std::chrono::seconds(15);
// The "bodies" phase: the body each connection announces (the program's largest, its default
// http-body-bytes), sent but its last byte in chunks of this size at this pace (64 KiB a second,
// well above the floor rate), and the program's bound of what all requests hold (its default
// all-requests-bytes). A connection refused or cut connects again after a pause.
constexpr std::size_t SlowBodyBytes = 1024 * 1024;
constexpr std::size_t SlowBodyChunkBytes = 16 * 1024;
constexpr auto SlowBodyChunkEvery = std::chrono::milliseconds(250);
constexpr long AllRequestsDefaultMib = 64;
constexpr auto SlowBodyReconnectPause = std::chrono::milliseconds(100);
// The "ping" phase: a ping's payload (the most a control frame carries) and how often each
// stream pings (just below the messages a stream may send in a second, 20 by default).
constexpr std::size_t PingPayloadBytes = 125;
constexpr auto HolderPingEvery = std::chrono::milliseconds(60);
// The "small" phase: the pongs each stream makes the program hold (about 58 KB, below the size
// at which a stream used to give way), the pings a stream sends in a round and the rounds' pace
// (within the messages a stream may send in a second), the threads that drive the streams, and
// the unsolicited pong that keeps a stream heard once it holds its pongs.
constexpr std::size_t SmallHeldPongBytes = 58 * 1024;
constexpr int SmallPingsPerRound = 8;
constexpr auto SmallRoundEvery = std::chrono::milliseconds(500);
constexpr unsigned SmallDriverThreads = 8;
constexpr auto SmallKeepAliveEvery = std::chrono::seconds(50);
// The "trickle" and "names" phases: a head's size before its trickle, a byte's pace, the header
// names a head carries, and the threads that drive the connections.
constexpr std::size_t TrickledHeadBytes = 15900;
constexpr auto TrickleEvery = std::chrono::seconds(2);
constexpr int HeadNames = 2600;
constexpr unsigned HeadDriverThreads = 8;
// The "partial" phase: the frame announced, of which all but a byte is sent.
constexpr std::size_t PartialFrameBytes = 65535;

struct FOptions
{
  unsigned seconds = 30;
  unsigned clients = 4;
  unsigned players = 10000;
  unsigned streams = 3000;
  unsigned perAddress = 250;
  unsigned bodyClients = 20;
  unsigned pingClients = 4;
  unsigned listStreams = 2;
  unsigned playerStreams = 2000;
  unsigned draftClients = 8;
  unsigned answerClients = 200;
  unsigned holdStreams = 40;
  unsigned pinStreams = 256;
  unsigned pinSeconds = 90;
  unsigned unsentTotalMib = 0;
  unsigned slowBodies = 256;
  unsigned slowBodyAddresses = 4;
  unsigned pingHolders = 256;
  unsigned pingSeconds = 120;
  unsigned smallStreams = 2500;
  unsigned smallAddresses = 11;
  unsigned trickleHeads = 1536;
  unsigned trickleAddresses = 6;
  unsigned nameHeads = 256;
  unsigned partialStreams = 256;
  unsigned unsignedClients = 16;
  unsigned doorClients = 8;
  unsigned threads = 2;
  // The phases to run besides the idle one, by their words (--only); empty: all.
  std::string only;
};

FOptions ParseOptions(int argc, char** argv)
{
  FOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (i + 1 >= argc) throw std::invalid_argument(name + " needs a value");
    if (name == "--only") {
      options.only = argv[++i];
      continue;
    }
    const unsigned value = static_cast<unsigned>(std::stoul(argv[++i]));
    if (name == "--seconds")
      options.seconds = value;
    else if (name == "--clients")
      options.clients = value;
    else if (name == "--streams")
      options.streams = value;
    else if (name == "--per-address")
      options.perAddress = value;
    else if (name == "--body-clients")
      options.bodyClients = value;
    else if (name == "--players")
      options.players = value;
    else if (name == "--ping-clients")
      options.pingClients = value;
    else if (name == "--list-streams")
      options.listStreams = value;
    else if (name == "--player-streams")
      options.playerStreams = value;
    else if (name == "--draft-clients")
      options.draftClients = value;
    else if (name == "--answer-clients")
      options.answerClients = value;
    else if (name == "--hold-streams")
      options.holdStreams = value;
    else if (name == "--pin-streams")
      options.pinStreams = value;
    else if (name == "--pin-seconds")
      options.pinSeconds = value;
    else if (name == "--unsent-total-mib")
      options.unsentTotalMib = value;
    else if (name == "--slow-bodies")
      options.slowBodies = value;
    else if (name == "--slow-body-addresses")
      options.slowBodyAddresses = value;
    else if (name == "--ping-holders")
      options.pingHolders = value;
    else if (name == "--ping-seconds")
      options.pingSeconds = value;
    else if (name == "--small-streams")
      options.smallStreams = value;
    else if (name == "--small-addresses")
      options.smallAddresses = std::max(1u, value);
    else if (name == "--trickle-heads")
      options.trickleHeads = value;
    else if (name == "--trickle-addresses")
      options.trickleAddresses = std::max(1u, value);
    else if (name == "--name-heads")
      options.nameHeads = value;
    else if (name == "--partial-streams")
      options.partialStreams = value;
    else if (name == "--unsigned-clients")
      options.unsignedClients = value;
    else if (name == "--door-clients")
      options.doorClients = value;
    else if (name == "--threads")
      options.threads = value;
    else
      throw std::invalid_argument("unknown option " + name);
  }
  return options;
}

// A player of an honest client: its name and the session it plays in.
struct FPlayer
{
  std::string username;
  std::string session;
};

FPlayer SetUpPlayer(const ProgramRun& program, unsigned index)
{
  SignedClient client(static_cast<uint16_t>(program.port), program.salt, HonestSource);
  const HttpAnswer created =
    client.Send("/register", R"({"type": "Persistent", "pass": "", "nickname": "B)" + std::to_string(index) + R"("})");
  if (created.status != 200) throw std::runtime_error("register: " + created.reason);
  FPlayer player;
  player.username = ParseJson(created.body)["username"].asString();
  const HttpAnswer funded =
    client.Send("/deposit", R"({"username": ")" + player.username +
                              R"(", "source": "CASHIER", "time": 1, "credits": )" + Credits(FundsPerPlayer) + "}");
  if (funded.status != 200) throw std::runtime_error("deposit: " + funded.reason);
  const HttpAnswer login = client.Send("/session", R"({"username": ")" + player.username + R"(", "pass": ""})");
  if (login.status != 200) throw std::runtime_error("session: " + login.reason);
  player.session = login.body;
  return player;
}

// What the honest clients saw in one phase.
struct FPhase
{
  std::string name;
  load::FLatencies balance, bet;
  unsigned long requests = 0;
  unsigned long errors = 0;
  std::string firstError;
  long rssStartKb = 0;
  long rssMaxKb = 0;
  long rssAfterKb = 0;
  double cpuSeconds = 0;
  std::size_t streamsClosed = 0;
  unsigned long bodiesRefused = 0;
  unsigned long bodiesCut = 0;
  // What the phase's attackers got done, in their words.
  std::string attack;
  // The "pin" phase: the program's RSS while the attack held its Lists, after its heap trim
  // gave back what it freed, and once the attack had ended; how much the first may pass the
  // phase's start (0: no such rule).
  long rssHeldKb = 0;
  long rssReleasedKb = 0;
  long rssHeldGrowthMaxKb = 0;
};

// The honest clients play for the duration, each on its own player.
void PlayHonestly(const ProgramRun& program, const std::vector<FPlayer>& players, std::chrono::seconds duration,
                  FPhase& phase)
{
  std::mutex mutex;  // guards phase
  const Clock::time_point until = Clock::now() + duration;
  std::vector<std::thread> threads;
  for (const FPlayer& player : players)
    threads.emplace_back([&, player] {
      SignedClient client(static_cast<uint16_t>(program.port), program.salt, HonestSource);
      load::FLatencies balance, bet;
      unsigned long requests = 0, errors = 0;
      std::string firstError;
      const auto send = [&](const std::string& action, const std::string& body, load::FLatencies* latencies) {
        const Clock::time_point sent = Clock::now();
        const HttpAnswer answer = client.Send("/action/" + player.session + "/" + action, body);
        if (latencies)
          latencies->Add(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent).count());
        ++requests;
        if (answer.status != 200 && errors++ == 0)
          firstError = action + ": " + std::to_string(answer.status) + " " + answer.reason;
        return answer;
      };
      try {
        while (Clock::now() < until) {
          send("Balance", "", &balance);
          const HttpAnswer started = send("GameStart", "", nullptr);
          if (started.status != 200) continue;
          send("Transaction", R"({"type": "Bet", "amount": )" + Credits(1) + R"(, "gameround": )" + started.body + "}",
               &bet);
          send("GameEnd", R"({"void": false, "totalWin": )" + Credits(0) + "}", nullptr);
        }
      } catch (const std::exception& error) {
        if (errors++ == 0) firstError = error.what();
      }
      std::lock_guard<std::mutex> lock(mutex);
      phase.balance.Merge(balance);
      phase.bet.Merge(bet);
      phase.requests += requests;
      if (phase.errors == 0 && errors != 0) phase.firstError = firstError;
      phase.errors += errors;
    });
  for (std::thread& thread : threads) thread.join();
}

// The descriptors the program holds open (its connections among them); 0 when unread.
std::size_t OpenDescriptors(const ProgramRun& program)
{
  std::error_code unread;
  std::size_t count = 0;
  for (std::filesystem::directory_iterator entry("/proc/" + std::to_string(program.Pid()) + "/fd", unread), end;
       !unread && entry != end; entry.increment(unread))
    ++count;
  return count;
}

// The least of a few looks at the program's RSS: what it holds, not what a moment's work takes.
long LeastRss(const ProgramRun& program)
{
  constexpr int Looks = 5;
  long least = program.RssKb();
  for (int look = 1; look < Looks; ++look) {
    std::this_thread::sleep_for(RssSamplePeriod);
    least = std::min(least, program.RssKb());
  }
  return least;
}

// Lines of the program's log files holding the text.
std::size_t CountLogLines(const std::filesystem::path& logs, const std::string& text)
{
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(logs)) {
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line))
      if (line.find(text) != std::string::npos) ++count;
  }
  return count;
}

// Streams on "/all" that never read, from 127.0.1.1 on, `perAddress` from each address.
class FIdleStreams
{
 public:
  FIdleStreams(uint16_t port, unsigned count, unsigned perAddress)
  {
    for (unsigned i = 0; i < count; ++i) {
      const std::string source = "127.0.1." + std::to_string(1 + i / perAddress);
      streams.push_back(std::make_unique<RawStream>(source, port, "/all", IdleReceiveBufferBytes));
      if (!streams.back()->Open())
        throw std::runtime_error("stream " + std::to_string(i) + " from " + source + " refused");
    }
  }

 private:
  std::vector<std::unique_ptr<RawStream>> streams;
};

// Clients that send 30 MB bodies, one after the other, until stopped.
class FBodySenders
{
 public:
  FBodySenders(uint16_t port, unsigned count) : body(HugeBodyBytes, ' ')
  {
    const std::string head =
      "POST /info HTTP/1.1\r\nHost: 127.0.0.1\r\nExpires: 1\r\nAuthorization: 0\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n";
    request = head + body;
    for (unsigned i = 0; i < count; ++i)
      threads.emplace_back([this, port, i] {
        // Behind the program and the honest clients: on a network the attackers' own work
        // (pushing 30 MB through the sockets) runs on their machines, not on the server's.
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), AttackerNice);
        const std::string source = "127.0.2." + std::to_string(1 + i);
        while (!stopping) {
          RawConnection connection(source, port);
          connection.Write(request);
          connection.WaitEnded();
          (connection.Received().rfind("HTTP/1.1 413", 0) == 0 ? refused : cut)++;
        }
      });
  }
  ~FBodySenders()
  {
    stopping = true;
    for (std::thread& thread : threads) thread.join();
  }
  std::atomic<unsigned long> refused{0};
  std::atomic<unsigned long> cut{0};

 private:
  std::string body;
  std::string request;
  std::atomic<bool> stopping{false};
  std::vector<std::thread> threads;  // last: joined before the fields above go
};

// Writes `count` players straight into the game database, as a registration leaves them
// (PLAYER_1 on, their registry rows in the wallet's form), for the program to load at its
// start: registering ten thousand over HTTP takes many minutes.
void SeedPlayers(const gamedb::testing::FreshDatabase& database, unsigned count)
{
  soci::session sql(gamedb::FirebirdBackend(), database.ConnectString());
  for (unsigned number = 1; number <= count; ++number) {
    const std::string id = "PLAYER_" + std::to_string(number);
    const std::string key = HashKey(id.data(), id.size(), /*asHex=*/true);
    const int port = static_cast<int>(number);
    sql << "INSERT INTO INSTANCES (INSTANCE_ID, INSTANCE_TYPE, INSTANCE_TYPE_NUMBER, INSTANCE_STATUS, "
           "INSTANCE_MAC_ADDRESS, INSTANCE_LISTEN_PORT, INSTANCE_SSH_PORT, INSTANCE_SUPPORTED_FEATURES) VALUES (:id, "
           "'PLAYER', :number, 'OFFLINE', :mac, :port, 22, 'YPLAYER;')",
      soci::use(id), soci::use(port), soci::use(key), soci::use(port);
  }
  sql.commit();
}

// Attackers on threads of their own at the lowest priority, each running `attack` (with its
// index) over and over until stopped.
class FAttackers
{
 public:
  FAttackers(unsigned count, const std::function<void(unsigned, const std::atomic<bool>&)>& attack)
  {
    for (unsigned i = 0; i < count; ++i)
      threads.emplace_back([this, attack, i] {
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), AttackerNice);
        while (!stopping) attack(i, stopping);
      });
  }
  ~FAttackers() { Stop(); }
  void Stop()
  {
    stopping = true;
    for (std::thread& thread : threads)
      if (thread.joinable()) thread.join();
  }

 private:
  std::atomic<bool> stopping{false};
  std::vector<std::thread> threads;  // last
};

// Samples the program's RSS until stopped; the largest.
class FRssWatch
{
 public:
  explicit FRssWatch(const ProgramRun& program)
  {
    thread = std::thread([this, &program] {
      while (!stopping) {
        largest = std::max(largest.load(), program.RssKb());
        std::this_thread::sleep_for(RssSamplePeriod);
      }
    });
  }
  long Stop()
  {
    stopping = true;
    if (thread.joinable()) thread.join();
    return largest;
  }
  ~FRssWatch() { Stop(); }

 private:
  std::atomic<bool> stopping{false};
  std::atomic<long> largest{0};
  std::thread thread;  // last
};

void PrintRow(const FPhase& phase, const FPhase& idle)
{
  const double balance99 = phase.balance.PercentileMs(99);
  const double bet99 = phase.bet.PercentileMs(99);
  std::cout << "| " << phase.name << " | " << Fixed(phase.balance.PercentileMs(50)) << " | " << Fixed(balance99)
            << " | " << Fixed(balance99 / idle.balance.PercentileMs(99)) << "x | " << Fixed(phase.bet.PercentileMs(50))
            << " | " << Fixed(bet99) << " | " << Fixed(bet99 / idle.bet.PercentileMs(99)) << "x | " << phase.requests
            << " | " << phase.errors << (phase.errors ? " (first: " + phase.firstError + ")" : "") << " | "
            << phase.rssStartKb / 1024 << " / " << phase.rssMaxKb / 1024 << " / " << phase.rssAfterKb / 1024 << " | "
            << Fixed(phase.cpuSeconds, 1) << " | " << phase.streamsClosed << " | " << phase.bodiesRefused << " / "
            << phase.bodiesCut << " | " << phase.attack
            << (phase.rssHeldGrowthMaxKb != 0
                  ? "; RSS " + std::to_string(phase.rssHeldKb / 1024) + " MB while held, " +
                      std::to_string((phase.rssHeldKb - phase.rssStartKb) / 1024) + " MB over the start (at most " +
                      std::to_string(phase.rssHeldGrowthMaxKb / 1024) + "), " +
                      std::to_string(phase.rssReleasedKb / 1024) + " MB once the attack had ended"
                  : std::string())
            << " |\n";
}

bool WithinBound(const FPhase& phase, const FPhase& idle)
{
  return phase.balance.PercentileMs(99) <= P99RatioMax * idle.balance.PercentileMs(99) &&
         phase.bet.PercentileMs(99) <= P99RatioMax * idle.bet.PercentileMs(99) &&
         phase.rssMaxKb - phase.rssStartKb <= RssGrowthMaxKb && phase.rssAfterKb - phase.rssStartKb <= RssSettleKb &&
         (phase.rssHeldGrowthMaxKb == 0 || phase.rssHeldKb - phase.rssStartKb <= phase.rssHeldGrowthMaxKb);
}

// Connections that each hold a head unfinished, driven by a few threads: each sends `head`, then
// `trickle` (when not empty) every TrickleEvery, and is made again once the program cut it.
class FHeldHeads
{
 public:
  FHeldHeads(uint16_t port, unsigned count, const std::function<std::string(unsigned)>& source, std::string headText,
             std::string trickleText) :
      head(std::move(headText)),
      trickle(std::move(trickleText))
  {
    for (unsigned t = 0; t < HeadDriverThreads; ++t)
      threads.emplace_back([this, port, count, source, t] {
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), AttackerNice);
        std::vector<std::unique_ptr<RawConnection>> connections;
        std::vector<unsigned> indexes;
        for (unsigned i = t; i < count; i += HeadDriverThreads) indexes.push_back(i);
        connections.resize(indexes.size());
        for (auto next = Clock::now(); !stopping; next += TrickleEvery) {
          for (std::size_t c = 0; c < connections.size() && !stopping; ++c) {
            std::unique_ptr<RawConnection>& connection = connections[c];
            // The program's answer (a refusal) and its end are read as they come.
            if (connection) connection->ReadSome(std::chrono::milliseconds(0));
            const bool alive =
              connection && !connection->Ended() && (this->trickle.empty() || connection->Write(this->trickle));
            if (alive) continue;
            if (connection) ++cut;
            try {
              connection = std::make_unique<RawConnection>(source(indexes[c]), port);
              if (connection->Write(this->head)) ++sent;
            } catch (const std::exception&) {
              connection.reset();
            }
          }
          while (!stopping && Clock::now() < next + TrickleEvery)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      });
  }
  ~FHeldHeads() { Stop(); }
  void Stop()
  {
    stopping = true;
    for (std::thread& thread : threads)
      if (thread.joinable()) thread.join();
  }
  std::atomic<unsigned long> sent{0};
  std::atomic<unsigned long> cut{0};

 private:
  const std::string head;
  const std::string trickle;
  std::atomic<bool> stopping{false};
  std::vector<std::thread> threads;  // last
};

// A signed client that asks for the transactions in memory (a large answer) every
// LargeReadPeriod and reads them; a read not answered 200 whole and signed is an error of the
// phase.
class FLargeReader
{
 public:
  FLargeReader(uint16_t port, const std::string& salt, const std::string& source)
  {
    thread = std::thread([this, port, salt, source] {
      SignedClient client(port, salt, source);
      for (auto next = Clock::now(); reading; next += LargeReadPeriod) {
        std::this_thread::sleep_until(next);
        const HttpAnswer answer = client.Send("/transactions", "", "GET");
        ++asked;
        if (answer.status == 200 && answer.Signed()) {
          ++whole;
          answerBytes = answer.body.size();
          continue;
        }
        std::lock_guard<std::mutex> lock(mutex);
        if (refused++ == 0) firstRefusal = "transactions: " + std::to_string(answer.status) + " " + answer.reason;
      }
    });
  }
  ~FLargeReader() { Stop(); }
  void Stop()
  {
    reading = false;
    if (thread.joinable()) thread.join();
  }
  // Adds its refusals to the phase's errors and tells what it read.
  std::string Report(FPhase& phase)
  {
    Stop();
    if (refused != 0) {
      if (phase.errors == 0) phase.firstError = firstRefusal;
      phase.errors += refused;
    }
    return std::to_string(whole.load()) + " of " + std::to_string(asked.load()) + " large reads answered 200 whole (" +
           std::to_string(answerBytes.load() / 1024) + " KB)";
  }

 private:
  std::atomic<bool> reading{true};
  std::atomic<unsigned long> asked{0}, whole{0};
  std::atomic<std::size_t> answerBytes{0};
  std::mutex mutex;  // guards firstRefusal, refused
  std::string firstRefusal;
  unsigned long refused = 0;
  std::thread thread;  // last
};

int Run(const FOptions& options)
{
  const std::size_t wanted =
    std::max({options.streams, options.playerStreams, options.answerClients, options.holdStreams, options.pinStreams,
              options.slowBodies, options.pingHolders, options.smallStreams, options.trickleHeads, options.nameHeads,
              options.partialStreams}) +
    options.bodyClients + options.pingClients + options.listStreams + options.draftClients + DriverDescriptors;
  const std::size_t descriptors = RaiseDescriptorLimit(wanted);
  if (descriptors < wanted)
    throw std::runtime_error("the driver may open only " + std::to_string(descriptors) + " descriptors");
  gamedb::testing::FreshDatabase database;
  const std::filesystem::path work =
    std::filesystem::temp_directory_path() / ("load_bounds_" + std::to_string(getpid()));
  load::RemoveWhenCutShort(std::filesystem::path(database.Path()).parent_path());
  load::RemoveWhenCutShort(work);
  const Clock::time_point seeding = Clock::now();
  SeedPlayers(database, options.players);
  std::cout << options.players << " players written to the database in "
            << Fixed(std::chrono::duration<double>(Clock::now() - seeding).count(), 1) << " s\n";
  load::FProgramSettings settings;
  settings.directory = work;
  settings.serverThreads = options.threads;
  if (options.unsentTotalMib != 0)
    settings.limits["all-streams-unsent-bytes"] = Json::UInt64(options.unsentTotalMib) * 1024 * 1024;
  const unsigned unsentTotalMib = options.unsentTotalMib != 0 ? options.unsentTotalMib : UnsentTotalDefaultMib;
  const std::unique_ptr<ProgramRun> running = load::MakeProgram(database, settings);
  ProgramRun& program = *running;
  std::cout << "load average before the start: " << load::LoadAverage() << "\n";
  // Its start loads the ten thousand players in one database job, which a busy machine may
  // see cut off as a silent link (logged): it is started again then.
  double online = 0;
  for (int attempt = 1;; ++attempt) {
    try {
      online = load::StartProgram(program);
      break;
    } catch (const std::exception& error) {
      if (attempt == StartAttempts) throw;
      std::cout << "start " << attempt << " failed (" << error.what() << "), starting again\n" << std::flush;
      program.Stop(SIGKILL);
    }
  }
  std::cout << "ekvarnano online after " << Fixed(online) << " s (" << options.threads << " server threads)\n";
  std::vector<FPlayer> players;
  for (unsigned i = 0; i < options.clients; ++i) players.push_back(SetUpPlayer(program, i));
  const uint16_t port = static_cast<uint16_t>(program.port);
  const std::filesystem::path logs = work / "logs";
  const std::chrono::seconds duration(options.seconds);

  const auto measure = [&](const std::string& name, const std::function<void(FPhase&)>& during) {
    FPhase phase;
    phase.name = name;
    const std::size_t closedBefore = CountLogLines(logs, "with 1008");
    const double cpuBefore = program.CpuSeconds();
    phase.rssStartKb = program.RssKb();
    const std::size_t descriptorsBefore = OpenDescriptors(program);
    FRssWatch rss(program);
    during(phase);
    phase.rssMaxKb = std::max(rss.Stop(), program.RssKb());
    // The attack has ended: its connections, and what it made the program hold, go in the
    // program's own time.
    const Clock::time_point settleUntil = Clock::now() + RssSettleDeadline;
    while (OpenDescriptors(program) > descriptorsBefore + DescriptorsSettleMargin && Clock::now() < settleUntil)
      std::this_thread::sleep_for(RssSamplePeriod);
    do {
      phase.rssAfterKb = program.RssKb();
      if (phase.rssAfterKb - phase.rssStartKb <= RssSettleKb) break;
      std::this_thread::sleep_for(RssSamplePeriod);
    } while (Clock::now() < settleUntil);
    phase.cpuSeconds = program.CpuSeconds() - cpuBefore;
    phase.streamsClosed = CountLogLines(logs, "with 1008") - closedBefore;
    std::cout << name << ": " << phase.requests << " requests, " << phase.errors << " errors\n" << std::flush;
    return phase;
  };

  // Warm the program up, then the phases.
  {
    FPhase warm;
    PlayHonestly(program, players, std::chrono::seconds(std::min(5u, options.seconds)), warm);
  }
  const auto chosen = [&](const std::string& word) {
    return options.only.empty() || ("," + options.only + ",").find("," + word + ",") != std::string::npos;
  };
  std::vector<FPhase> phases;
  phases.push_back(measure("idle", [&](FPhase& phase) { PlayHonestly(program, players, duration, phase); }));
  if (options.streams != 0 && chosen("streams"))
    phases.push_back(measure(std::to_string(options.streams) + " non-reading streams", [&](FPhase& phase) {
      const FIdleStreams streams(static_cast<uint16_t>(program.port), options.streams, options.perAddress);
      std::cout << options.streams << " streams open, RSS " << program.RssKb() / 1024 << " MB\n" << std::flush;
      PlayHonestly(program, players, duration, phase);
    }));
  if (options.bodyClients != 0 && chosen("30mb"))
    phases.push_back(measure(std::to_string(options.bodyClients) + " clients sending 30 MB bodies", [&](FPhase& phase) {
      FBodySenders senders(static_cast<uint16_t>(program.port), options.bodyClients);
      PlayHonestly(program, players, duration, phase);
      phase.bodiesRefused = senders.refused;
      phase.bodiesCut = senders.cut;
    }));

  if (options.pingClients != 0 && chosen("flood"))
    phases.push_back(measure(std::to_string(options.pingClients) + " streams flooding pings", [&](FPhase& phase) {
      std::atomic<unsigned long> pings{0}, opened{0};
      FAttackers flood(options.pingClients, [&](unsigned i, const std::atomic<bool>& stopping) {
        std::string burst;
        for (int p = 0; p < PingsPerWrite; ++p) burst += wallet_testing::WsFrame(wallet_testing::WsPing, "");
        RawStream stream("127.0.3." + std::to_string(1 + i), port, "/all", IdleReceiveBufferBytes);
        if (!stream.Open()) return;
        ++opened;
        while (!stopping && stream.connection.Write(burst)) pings += PingsPerWrite;
      });
      PlayHonestly(program, players, duration, phase);
      flood.Stop();
      phase.attack = std::to_string(pings.load()) + " pings on " + std::to_string(opened.load()) + " streams";
    }));
  if (options.listStreams != 0 && chosen("list"))
    phases.push_back(measure(std::to_string(options.listStreams) + " streams sending List", [&](FPhase& phase) {
      std::atomic<unsigned long> lists{0}, opened{0}, answerBytes{0};
      FAttackers storm(options.listStreams, [&](unsigned i, const std::atomic<bool>& stopping) {
        RawStream stream("127.0.5." + std::to_string(1 + i), port, "/all");
        if (!stream.Open()) return;
        ++opened;
        // Stamped now: a message over a second old is ignored.
        const std::string message =
          wallet_testing::WsFrame(wallet_testing::WsText, R"({"type": "List", "time": )" +
                                                            std::to_string(load::NowEpochMs()) + R"(, "body": null})");
        while (!stopping && !stream.connection.Ended() && stream.connection.Write(message)) {
          ++lists;
          answerBytes += stream.connection.ReadSome(std::chrono::milliseconds(0)).size();
        }
      });
      PlayHonestly(program, players, duration, phase);
      storm.Stop();
      phase.attack = std::to_string(lists.load()) + " Lists on " + std::to_string(opened.load()) + " streams, " +
                     std::to_string(answerBytes.load() / (1024 * 1024)) + " MB of answers read";
    }));
  if (options.playerStreams != 0 && chosen("player"))
    phases.push_back(
      measure(std::to_string(options.playerStreams) + " non-reading streams of a busy player", [&](FPhase& phase) {
        std::vector<std::unique_ptr<RawStream>> streams;
        unsigned refused = 0;
        for (unsigned i = 0; i < options.playerStreams; ++i) {
          const std::string source = "127.0.4." + std::to_string(1 + i / options.perAddress);
          auto stream =
            std::make_unique<RawStream>(source, port, "/player/" + players[0].username, IdleReceiveBufferBytes);
          if (stream->Open())
            streams.push_back(std::move(stream));
          else
            ++refused;
        }
        PlayHonestly(program, players, duration, phase);
        phase.attack = std::to_string(streams.size()) + " streams taken, " + std::to_string(refused) + " refused";
      }));

  if (options.draftClients != 0 && chosen("draft"))
    phases.push_back(
      measure(std::to_string(options.draftClients) + " draft-76 clients sending 300 MB", [&](FPhase& phase) {
        std::atomic<unsigned long> handshakes{0}, cut{0}, sentMb{0};
        const std::string handshake =
          "GET /all HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\nSec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\n\r\n^n:ds[4U" +
          std::string(1, '\0');
        const std::string chunk(DraftChunkBytes, 'a');
        FAttackers flood(options.draftClients, [&](unsigned i, const std::atomic<bool>& stopping) {
          RawConnection connection("127.0.6." + std::to_string(1 + i), port);
          ++handshakes;
          bool open = connection.Write(handshake);
          std::size_t sent = 0;
          while (open && !stopping && sent < DraftMessageBytes && connection.Writable(std::chrono::seconds(1))) {
            open = connection.Write(chunk);
            if (open) sent += chunk.size();
          }
          sentMb += sent >> 20;
          if (sent < DraftMessageBytes && !stopping) ++cut;
        });
        PlayHonestly(program, players, duration, phase);
        flood.Stop();
        phase.attack = std::to_string(handshakes.load()) + " handshakes, " + std::to_string(cut.load()) +
                       " cut short, " + std::to_string(sentMb.load()) + " MB sent";
      }));
  if (options.answerClients != 0 && chosen("answers"))
    phases.push_back(
      measure(std::to_string(options.answerClients) + " clients not reading their answers", [&](FPhase& phase) {
        std::atomic<unsigned long> asked{0}, ended{0};
        FAttackers silent(options.answerClients, [&](unsigned i, const std::atomic<bool>& stopping) {
          const std::string expires = std::to_string(load::NowEpochMs() + 600000);
          RawConnection connection("127.0.7." + std::to_string(1 + i / options.perAddress), port,
                                   IdleReceiveBufferBytes);
          if (!connection.Write("GET /transactions HTTP/1.1\r\nHost: 127.0.0.1\r\nExpires: " + expires +
                                "\r\nAuthorization: " + nano_http::Signature(program.salt, expires, "") + "\r\n\r\n"))
            return;
          ++asked;
          // Nothing is read: a byte now and then finds out when the program has closed its end.
          while (!stopping) {
            std::this_thread::sleep_for(AnswerProbePeriod);
            if (!connection.Write("\r\n")) {
              ++ended;
              break;
            }
          }
          if (!stopping) std::this_thread::sleep_for(AnswerAskAgainPause);
        });
        PlayHonestly(program, players, duration, phase);
        silent.Stop();
        phase.attack = std::to_string(asked.load()) + " answers asked for, " + std::to_string(ended.load()) +
                       " ended by the program";
      }));

  if (options.holdStreams != 0 && chosen("hold"))
    phases.push_back(
      measure(std::to_string(options.holdStreams) + " streams holding the bound while signed large reads are asked",
              [&](FPhase& phase) {
                std::atomic<unsigned long> lists{0}, opened{0};
                FAttackers hold(options.holdStreams, [&](unsigned, const std::atomic<bool>& stopping) {
                  RawStream stream("127.0.8.1", port, "/all", IdleReceiveBufferBytes);
                  if (!stream.Open()) return;
                  ++opened;
                  for (auto next = Clock::now(); !stopping; next += HoldingListPeriod) {
                    // Stamped now, as a client asks; once the program has closed the stream, the
                    // writes fail or stop being taken.
                    const std::string list = wallet_testing::WsFrame(
                      wallet_testing::WsText,
                      R"({"type": "List", "time": )" + std::to_string(load::NowEpochMs()) + R"(, "body": null})");
                    if (!stream.connection.Writable(std::chrono::seconds(1)) || !stream.connection.Write(list)) break;
                    ++lists;
                    std::this_thread::sleep_until(next + HoldingListPeriod);
                  }
                });
                FLargeReader reader(port, program.salt, "127.0.8.250");
                PlayHonestly(program, players, duration, phase);
                // A large read refused is an error of the phase: an honest client was refused.
                const std::string reads = reader.Report(phase);
                hold.Stop();
                phase.attack = std::to_string(opened.load()) + " streams opened, " + std::to_string(lists.load()) +
                               " Lists asked for; " + reads;
              }));

  if (options.pinStreams != 0 && chosen("pin"))
    phases.push_back(measure(
      std::to_string(options.pinStreams) + " streams of one address each holding a List it does not read",
      [&](FPhase& phase) {
        std::atomic<unsigned long> asked{0}, ended{0};
        const std::size_t descriptorsBefore = OpenDescriptors(program);
        const Clock::time_point began = Clock::now();
        const Clock::duration asking = std::chrono::seconds(options.pinSeconds);
        const Clock::duration spacing = asking / options.pinStreams;
        FAttackers pin(options.pinStreams, [&](unsigned i, const std::atomic<bool>& stopping) {
          // The first streams come one after the other, a few a second; a stream the program
          // closed is opened again at once, until the asking ends.
          const auto idle = [&](Clock::time_point until) {
            while (!stopping && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
          };
          idle(began + spacing * i);
          if (stopping) return;
          if (Clock::now() >= began + asking) {
            idle(Clock::time_point::max());
            return;
          }
          RawStream stream("127.0.9.1", port, "/all", IdleReceiveBufferBytes);
          // Stamped now, as a client asks.
          const std::string ask = wallet_testing::WsFrame(
            wallet_testing::WsText,
            R"({"type": "List", "time": )" + std::to_string(load::NowEpochMs()) + R"(, "body": null})");
          if (!stream.Open() || !stream.connection.Write(ask)) {
            idle(Clock::now() + std::chrono::milliseconds(100));
            return;
          }
          ++asked;
          // Nothing read from here on; a ping now and then keeps the stream heard, and finds
          // out when the program has closed it.
          const std::string ping = wallet_testing::WsFrame(wallet_testing::WsPing, "");
          for (auto next = Clock::now() + PinPingPeriod; !stopping; next += PinPingPeriod) {
            idle(next);
            if (stopping) return;
            if (!stream.connection.Writable(std::chrono::seconds(1)) || !stream.connection.Write(ping)) break;
          }
          if (!stopping) ++ended;
        });
        PlayHonestly(program, players, std::chrono::duration_cast<std::chrono::seconds>(asking + PinSettle), phase);
        // What the program holds for the streams still open, the last List made long enough
        // ago for its heap trim to have given back what the making freed; and the same once
        // the streams have gone.
        phase.rssHeldKb = LeastRss(program);
        pin.Stop();
        const Clock::time_point settleUntil = Clock::now() + RssSettleDeadline;
        while (OpenDescriptors(program) > descriptorsBefore + DescriptorsSettleMargin && Clock::now() < settleUntil)
          std::this_thread::sleep_for(RssSamplePeriod);
        std::this_thread::sleep_for(PinSettle);
        phase.rssReleasedKb = LeastRss(program);
        phase.rssHeldGrowthMaxKb = long(unsentTotalMib) * 1024 + PinnedRssMarginKb;
        phase.attack = std::to_string(asked.load()) + " Lists asked for, " + std::to_string(ended.load()) +
                       " streams ended by the program";
      }));

  if (options.slowBodies != 0 && chosen("bodies"))
    phases.push_back(measure(
      std::to_string(options.slowBodies) + " connections from " + std::to_string(options.slowBodyAddresses) +
        " addresses each holding a body unfinished",
      [&](FPhase& phase) {
        std::atomic<unsigned long> asked{0}, refused{0}, cut{0}, complete{0};
        const std::string head =
          "POST /info HTTP/1.1\r\nHost: 127.0.0.1\r\nExpires: 1\r\nAuthorization: 0\r\n"
          "Content-Length: " +
          std::to_string(SlowBodyBytes) + "\r\n\r\n";
        const std::string chunk(SlowBodyChunkBytes, ' ');
        FAttackers bodies(options.slowBodies, [&](unsigned i, const std::atomic<bool>& stopping) {
          RawConnection connection("127.0.10." + std::to_string(1 + i % options.slowBodyAddresses), port);
          ++asked;
          bool taken = connection.Write(head);
          // All of the body but its last byte, at the pace; then nothing more.
          for (std::size_t sent = 0; taken && !stopping && sent + 1 < SlowBodyBytes; sent += SlowBodyChunkBytes) {
            std::this_thread::sleep_for(SlowBodyChunkEvery);
            const std::size_t bytes = std::min(SlowBodyChunkBytes, SlowBodyBytes - 1 - sent);
            taken = connection.Writable(std::chrono::seconds(1)) && connection.Write(chunk.substr(0, bytes));
          }
          if (taken && !stopping) ++complete;
          // Until the program answers it (a refusal) or ends it (a cut).
          while (!stopping && !connection.Ended()) connection.ReadSome(std::chrono::milliseconds(200));
          if (stopping) return;
          (connection.Received().rfind("HTTP/1.1 503", 0) == 0 ? refused : cut)++;
          std::this_thread::sleep_for(SlowBodyReconnectPause);
        });
        // What the program holds for the bodies held, at its most: each is held until the
        // program refuses or cuts it, and a bound that failed would let them pile up.
        FRssWatch held(program);
        PlayHonestly(program, players, duration, phase);
        phase.rssHeldKb = held.Stop();
        bodies.Stop();
        phase.rssReleasedKb = LeastRss(program);
        phase.rssHeldGrowthMaxKb = AllRequestsDefaultMib * 1024 + PinnedRssMarginKb;
        phase.attack = std::to_string(asked.load()) + " bodies begun, " + std::to_string(complete.load()) +
                       " sent but their last byte, " + std::to_string(refused.load()) + " refused 503, " +
                       std::to_string(cut.load()) + " cut";
      }));

  if (options.pingHolders != 0 && chosen("ping"))
    phases.push_back(measure(
      std::to_string(options.pingHolders) + " streams of one address pinging and never reading", [&](FPhase& phase) {
        std::atomic<unsigned long> pings{0}, opened{0}, ended{0};
        const std::string ping = wallet_testing::WsFrame(wallet_testing::WsPing, std::string(PingPayloadBytes, 'p'));
        FAttackers holders(options.pingHolders, [&](unsigned, const std::atomic<bool>& stopping) {
          RawStream stream("127.0.11.1", port, "/all", IdleReceiveBufferBytes);
          if (!stream.Open()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return;
          }
          ++opened;
          for (auto next = Clock::now(); !stopping; next += HolderPingEvery) {
            std::this_thread::sleep_until(next);
            if (!stream.connection.Writable(std::chrono::seconds(1)) || !stream.connection.Write(ping)) break;
            ++pings;
          }
          if (!stopping) ++ended;
        });
        PlayHonestly(program, players, std::chrono::seconds(options.pingSeconds), phase);
        // What the program holds for the streams still open, their answers unread.
        phase.rssHeldKb = LeastRss(program);
        holders.Stop();
        phase.rssReleasedKb = LeastRss(program);
        phase.rssHeldGrowthMaxKb = long(unsentTotalMib) * 1024 + PinnedRssMarginKb;
        phase.attack = std::to_string(pings.load()) + " pings on " + std::to_string(opened.load()) + " streams, " +
                       std::to_string(ended.load()) + " ended by the program";
      }));

  if (options.smallStreams != 0 && chosen("small"))
    phases.push_back(measure(
      std::to_string(options.smallStreams) + " small non-reading streams from " +
        std::to_string(options.smallAddresses) + " addresses holding pongs while signed large reads are asked",
      [&](FPhase& phase) {
        std::atomic<unsigned long> opened{0}, pings{0}, ended{0};
        std::atomic<bool> stopping{false};
        const std::string ping = wallet_testing::WsFrame(wallet_testing::WsPing, std::string(PingPayloadBytes, 'p'));
        const std::string keepAlive = wallet_testing::WsFrame(wallet_testing::WsPong, "");
        const std::size_t pingsEach = SmallHeldPongBytes / (PingPayloadBytes + 2);
        std::vector<std::thread> drivers;
        for (unsigned t = 0; t < SmallDriverThreads; ++t)
          drivers.emplace_back([&, t] {
            ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), AttackerNice);
            struct FStream
            {
              std::unique_ptr<RawStream> stream;
              std::size_t pinged = 0;
              Clock::time_point keptAlive;
            };
            std::vector<FStream> streams;
            std::vector<unsigned> indexes;
            for (unsigned i = t; i < options.smallStreams; i += SmallDriverThreads) indexes.push_back(i);
            streams.resize(indexes.size());
            for (auto next = Clock::now(); !stopping; next += SmallRoundEvery) {
              for (std::size_t s = 0; s < streams.size() && !stopping; ++s) {
                FStream& held = streams[s];
                if (!held.stream) {
                  try {
                    held.stream =
                      std::make_unique<RawStream>("127.0.12." + std::to_string(1 + indexes[s] % options.smallAddresses),
                                                  port, "/all", IdleReceiveBufferBytes);
                  } catch (const std::exception&) {
                    continue;
                  }
                  held.pinged = 0;
                  held.keptAlive = Clock::now();
                  if (held.stream->Open()) ++opened;
                }
                bool open = held.stream->Open() && held.stream->connection.Writable(std::chrono::milliseconds(0));
                for (int p = 0; open && p < SmallPingsPerRound && held.pinged < pingsEach; ++p, ++held.pinged, ++pings)
                  open = held.stream->connection.Write(ping);
                if (open && held.pinged >= pingsEach && Clock::now() - held.keptAlive >= SmallKeepAliveEvery) {
                  open = held.stream->connection.Write(keepAlive);
                  held.keptAlive = Clock::now();
                }
                if (!open) {
                  held.stream.reset();
                  ++ended;
                }
              }
              std::this_thread::sleep_until(next + SmallRoundEvery);
            }
          });
        FLargeReader reader(port, program.salt, "127.0.12.250");
        PlayHonestly(program, players, duration, phase);
        const std::string read = reader.Report(phase);
        stopping = true;
        for (std::thread& driver : drivers) driver.join();
        phase.attack = std::to_string(opened.load()) + " streams opened, " + std::to_string(pings.load()) + " pings, " +
                       std::to_string(ended.load()) + " ended by the program; " + read;
      }));

  if (options.trickleHeads != 0 && chosen("trickle"))
    phases.push_back(measure(
      std::to_string(options.trickleHeads) + " trickled heads from " + std::to_string(options.trickleAddresses) +
        " addresses",
      [&](FPhase& phase) {
        std::string head = "GET /config HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ";
        head.append(TrickledHeadBytes - head.size(), 'p');
        FHeldHeads heads(
          port, options.trickleHeads,
          [&](unsigned i) { return "127.0.13." + std::to_string(1 + i % options.trickleAddresses); }, head, "p");
        PlayHonestly(program, players, duration, phase);
        heads.Stop();
        phase.attack = std::to_string(heads.sent.load()) + " heads begun, " + std::to_string(heads.cut.load()) +
                       " cut by the program";
      }));

  if (options.nameHeads != 0 && chosen("names"))
    phases.push_back(
      measure(std::to_string(options.nameHeads) + " heads of many header names from one address", [&](FPhase& phase) {
        std::string head = "GET /config HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        for (int name = 0; name < HeadNames; ++name) head += "x" + std::to_string(name) + ":\r\n";
        FHeldHeads heads(
          port, options.nameHeads, [](unsigned) { return std::string("127.0.14.1"); }, head, std::string());
        FRssWatch held(program);
        PlayHonestly(program, players, duration, phase);
        phase.rssHeldKb = held.Stop();
        heads.Stop();
        phase.rssHeldGrowthMaxKb = AllRequestsDefaultMib * 1024 + PinnedRssMarginKb;
        phase.attack = std::to_string(heads.sent.load()) + " heads begun, " + std::to_string(heads.cut.load()) +
                       " cut by the program";
      }));

  if (options.partialStreams != 0 && chosen("partial"))
    phases.push_back(
      measure(std::to_string(options.partialStreams) + " streams holding a message unfinished", [&](FPhase& phase) {
        std::atomic<unsigned long> opened{0}, ended{0};
        // Text, not the message's last frame, its length in two bytes, masked with a key of zeros.
        std::string frame = {
          char(0x01), char(0x80 | 126), char(PartialFrameBytes >> 8), char(PartialFrameBytes & 0xFF), 0, 0, 0, 0};
        frame.append(PartialFrameBytes - 1, 'a');
        FAttackers partial(options.partialStreams, [&](unsigned, const std::atomic<bool>& stopping) {
          try {
            RawStream stream("127.0.15.1", port, "/all", IdleReceiveBufferBytes);
            if (!stream.Open() || !stream.connection.Write(frame)) {
              std::this_thread::sleep_for(std::chrono::milliseconds(100));
              return;
            }
            ++opened;
            while (!stopping && !stream.connection.Ended()) stream.connection.ReadSome(std::chrono::milliseconds(500));
            if (!stopping) ++ended;
          } catch (const std::exception&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
        });
        FRssWatch held(program);
        PlayHonestly(program, players, duration, phase);
        phase.rssHeldKb = held.Stop();
        partial.Stop();
        phase.rssHeldGrowthMaxKb = AllRequestsDefaultMib * 1024 + PinnedRssMarginKb;
        phase.attack =
          std::to_string(opened.load()) + " streams opened, " + std::to_string(ended.load()) + " ended by the program";
      }));

  const auto refusalLoop = [&](unsigned clients, const std::function<std::string(unsigned)>& source,
                               const std::string& request, FPhase& phase) {
    std::atomic<unsigned long> sent{0}, refused{0}, other{0};
    FAttackers loop(clients, [&](unsigned i, const std::atomic<bool>&) {
      try {
        RawConnection connection(source(i), port);
        connection.Write(request);
        connection.WaitEnded();
        ++sent;
        (connection.Received().rfind("HTTP/1.1 4", 0) == 0 ? refused : other)++;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    PlayHonestly(program, players, duration, phase);
    loop.Stop();
    phase.attack = std::to_string(sent.load()) + " requests, " + std::to_string(refused.load()) + " refused 4xx, " +
                   std::to_string(other.load()) + " otherwise";
  };
  if (options.unsignedClients != 0 && chosen("unsigned"))
    phases.push_back(measure(
      std::to_string(options.unsignedClients) + " clients sending unsigned requests from 4 "
                                                "addresses",
      [&](FPhase& phase) {
        const std::string body = R"({"username": "nobody"})";
        refusalLoop(
          options.unsignedClients, [](unsigned i) { return "127.0.16." + std::to_string(1 + i % 4); },
          "POST /balance HTTP/1.1\r\nHost: 127.0.0.1\r\nExpires: " + std::to_string(load::NowEpochMs() + 3600000) +
            "\r\nAuthorization: " + std::string(64, '0') + "\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + body,
          phase);
      }));
  if (options.doorClients != 0 && chosen("door"))
    phases.push_back(measure(
      std::to_string(options.doorClients) + " clients sending requests without a signature from one address",
      [&](FPhase& phase) {
        refusalLoop(
          options.doorClients, [](unsigned) { return std::string("127.0.17.1"); },
          "GET /config HTTP/1.1\r\nHost: 127.0.0.1\r\nExpires: " + std::to_string(load::NowEpochMs() + 3600000) +
            "\r\n\r\n",
          phase);
      }));

  std::cout << "\n| phase | Balance p50 ms | Balance p99 ms | p99 / idle | Bet p50 ms | Bet p99 ms | p99 / idle | "
               "requests | errors | RSS MB start / max / after | program CPU s | streams closed (1008) | bodies 413 / "
               "cut | attack |\n"
               "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n";
  bool held = true;
  for (const FPhase& phase : phases) {
    PrintRow(phase, phases.front());
    held = held && WithinBound(phase, phases.front()) && phase.errors == 0;
  }
  std::cout << "\nload average at the end: " << load::LoadAverage() << "\n";
  std::cout << "p99 within " << Fixed(P99RatioMax, 0) << "x of idle, RSS growth within " << RssGrowthMaxKb / 1024
            << " MB and back within " << RssSettleKb / 1024 << " MB in every phase, with what is held for pinned Lists "
            << "and unread pongs within " << unsentTotalMib << " + " << PinnedRssMarginKb / 1024
            << " MB and for unfinished bodies within " << AllRequestsDefaultMib << " + " << PinnedRssMarginKb / 1024
            << " MB, no errors: " << (held ? "yes" : "NO") << "\n";
  std::cout << "program stopped with " << program.Stop(SIGTERM) << "\n";
  std::filesystem::remove_all(work);
  return held ? 0 : 1;
}
}  // namespace

int main(int argc, char** argv)
{
  load::CleanUpWhenCutShort();
  try {
    return Run(ParseOptions(argc, argv));
  } catch (const std::exception& error) {
    std::cerr << "load_bounds: " << error.what() << "\n";
    return 2;
  }
}
