#pragma once

// The schema of the wallet server's configuration file (beside the WebSocket server's own
// "port-wss" and "threads"). Built during static initialisation and never changed.

#include "config/JsonSchema.h"

#include <cstddef>

extern const JsonSchema EkvarnanoConf;

#include <cstdint>

// Defaults of the settings of what the game histories and the in-memory windows keep, for
// the code that holds them before the configuration is read.
namespace wallet_settings
{
inline constexpr uint64_t HistoryEntryBytesDefault = 64u << 10;
inline constexpr uint64_t SessionHistoryEntriesDefault = 200;
inline constexpr uint64_t TransactionsInMemoryDefault = 10000;
inline constexpr uint64_t ArchivedRoundsInMemoryDefault = 1000;
// "db.commit-bound-seconds": how long the database modules wait on a commit that the server may
// still be writing, for work without a bound of its own (the RAM clear). Its commit of a few
// million rows took 12-24 s with a 1 GB page cache and forced writes; minutes leave room for
// larger books. The least: a few of the link watch's looks (2 s apart), or every slow commit
// would be taken for a dead link.
inline constexpr uint64_t CommitBoundSecondsDefault = 300;
inline constexpr uint64_t CommitBoundSecondsLeast = 6;
}  // namespace wallet_settings

// The "limits" settings: bounds on what clients may send the server and make it hold. Their
// defaults, each with its reason; a client that passes one is refused and nothing else changes.
namespace input_limits
{
// One WebSocket message: the streams' clients send "Ping" and "List" requests of a few dozen
// bytes.
constexpr std::size_t StreamMessageBytesDefault = 64 * 1024;
// One HTTP request body: the largest requests (a round's end with its history entry, a
// counter update) are a few kilobytes.
constexpr std::size_t HttpBodyBytesDefault = 1024 * 1024;
// Nesting of a JSON body or message, the outermost value being level 1: the requests nest
// three or four levels; the parser recurses once per level.
constexpr std::size_t JsonDepthDefault = 64;
// The HTTP body reader refuses nesting past 1,000 levels whatever is set.
constexpr std::size_t JsonDepthMax = 1000;
// Connections open from one source address, streams included: a terminal holds a stream or
// two and a request at a time, and an operator's tools a few more. One client cannot take the
// places of the others; a proxy in front, through which every client comes from one
// address, needs this raised.
constexpr std::size_t ConnectionsPerAddressDefault = 256;
// Connections open in all: a site's terminals and tools with room to spare. The program
// raises its descriptor limit to fit them.
constexpr std::size_t ConnectionsDefault = 10000;
// Data waiting to be sent to one stream: above the largest single frame (a "List" answer for
// ten thousand players is about 3 MB); a client that stops reading is closed with 1008 here.
constexpr std::size_t StreamUnsentBytesDefault = 4 * 1024 * 1024;
// Data the system may hold unsent for one connection: a few dozen frames, and a reply's next
// part. A client that stops reading fills it before anything waits in the server; left to
// itself the system takes up to 4 MB per connection, with a write of every frame until then.
constexpr std::size_t SocketUnsentBytesDefault = 16 * 1024;
// Requests waiting for a request worker: over it a request is answered 503 at once rather
// than waiting behind a backlog that would outlast its "Expires".
constexpr std::size_t RequestsWaitingDefault = 1000;
// Requests of one source address waiting for their signature's check (checked in microseconds
// each, apart from the requests waiting for a worker): a site's busiest host, a proxy or a node
// in front of many terminals, sends far fewer at one instant; a source that sends more in a
// loop takes no more of the places that others' requests wait in.
constexpr std::size_t UncheckedRequestsPerSourceDefault = 64;
// Requests refused at the front (a bad signature, a full queue) logged in full per source
// address before the rest are counted (a line a minute): enough to see what a misconfigured
// client sends, about a kilobyte each.
constexpr std::size_t RefusalsLoggedPerAddressDefault = 5;
// Source addresses whose refused requests are counted apart: a site's terminals and tools;
// further addresses are counted together.
constexpr std::size_t RefusalLogAddressesDefault = 1024;
// Lines the refusals of all sources together may write in a minute, in full or counted: a few
// sources' first refusals in full; past it refusals are only counted, and the counts of further
// addresses are logged together.
constexpr std::size_t RefusalLogLinesPerMinuteDefault = 120;
// IPv6 clients count against the per-address bound by their /64 network: a host picks any
// address of its network (link-local ones without any right), and a site's network is a /64.
constexpr std::size_t Ipv6PrefixBitsDefault = 64;
// Data waiting to be sent to all streams together: some tens of the largest answers (a
// "List" of ten thousand players) on their way to slow readers, far below what the machine
// holds. Past it the streams holding most are closed with 1008.
constexpr std::size_t AllStreamsUnsentBytesDefault = 128 * 1024 * 1024;
// Frames (messages, pings and pongs) one stream may send in a second: a client asks for the
// player list now and then and answers the server's pings; each "List" costs the server work
// in proportion to the players.
constexpr std::size_t StreamMessagesPerSecondDefault = 20;
// Pings and pongs the streams of one source may send together in a second: a site's terminals
// behind one address answer the server's pings once a minute each and ping now and then; an
// address whose streams do not read and ping costs the server an answer for each.
constexpr std::size_t StreamPingsPerAddressPerSecondDefault = 100;
// A stream silent this long is pinged, and closed when no pong comes within the second time:
// a terminal that lost power sends no FIN, and would otherwise hold its place for ever.
constexpr std::size_t StreamIdleSecondsDefault = 60;
constexpr std::size_t StreamPongSecondsDefault = 30;
// "player" streams of one player: a terminal's and a few tools'. Each event of the player is
// sent to every one of them.
constexpr std::size_t StreamsPerPlayerDefault = 16;
// "player" streams of one player from one source (an address, or an IPv6 network): they need
// no signature, and from one address every place of a player could be taken, the terminal's
// own stream then refused. A terminal's and a tool's on one machine need one or two.
constexpr std::size_t PlayerStreamsPerAddressDefault = 4;
// Requests of one source refused as they arrive within a second past which its connections
// are closed unread until the second ends: a client refused (an old WebSocket draft, a stream
// it may not open) tries again after a pause, and a site's terminals behind one address stay
// far below; a loop that connects, is refused and connects again would keep the server's
// threads answering it.
constexpr std::size_t RefusedRequestsPerSecondDefault = 32;
// Sessions of one player: every login makes one, and a kiosk's or one made with "timeout":
// false never times out.
constexpr std::size_t SessionsPerPlayerDefault = 64;
// An HTTP answer of which its client takes nothing for this long ends its connection: a client
// that reads, however slowly, takes some every moment, and one that does not read held its
// answer for ever.
constexpr std::size_t HttpAnswerSecondsDefault = 30;
// The least rate at which a client must take an HTTP answer: a slow link (64 kbit/s) takes the
// largest answers within their time plus their size at it, while a client that takes a little
// now and then (to keep its answer from the deadline above) holds it for a minute at most for
// an answer of 200 kB, and gives way sooner to another client's answer that needs the room.
constexpr std::size_t HttpAnswerBytesPerSecondDefault = 8 * 1024;
// The share of all-streams-unsent-bytes that the HTTP answers of one source may hold while
// another source's answer finds no room: a site's terminals ask for small answers, and a
// client that asks for large ones again and again and never reads them (a request it captured,
// asked again as soon as it is cut) cannot hold the room of all.
constexpr std::size_t AnswersPerAddressPercentDefault = 25;
// What the requests of one source may hold while they are read and until they are answered
// (heads and bodies): eight of the largest bodies at once, for the terminals behind one
// address; a terminal sends one request of a few kilobytes at a time.
constexpr std::size_t RequestBytesPerAddressDefault = 8 * 1024 * 1024;
// What all the requests may hold together: many addresses at their bound, far below what the
// machine holds (every connection allowed sending the largest body would hold 10 GB).
constexpr std::size_t AllRequestsBytesDefault = 64 * 1024 * 1024;
// The share of all-requests-bytes the requests of one source may hold: a few addresses that
// hold heads or bodies without end cannot take all of it.
constexpr std::size_t RequestsPerAddressPercentDefault = 25;
// A request body of which nothing comes for this long from the end of its head ends its
// connection: a client sends its body with its head, on the site's network at once.
constexpr std::size_t HttpBodySecondsDefault = 10;
// The least rate at which a body must come (after the seconds above): a slow link (64 kbit/s)
// sends the largest body within its time, while a client that sends a byte now and then holds
// a megabyte for two minutes at most, within the bounds above.
constexpr std::size_t HttpBodyBytesPerSecondDefault = 8 * 1024;
// How far ahead of the server's clock a request's Expires may lie: 300 years of 365.25 days.
// An Expires far in the future is part of the interface, and every date a client may mean
// stays within it (thirteen nines are the year 2286); a signed reply's Expires followed by
// its body of digits is at least ten times the reply's own time, centuries further out.
// Operators may set it lower, never higher: much higher would take such forgeries.
constexpr uint64_t ExpiresAheadSecondsDefault = 300ull * 36525 * 864;
// How long a request waits at the gate of a RAM clear under way before it is answered 503: a
// clear usually ends within it, and a client hears of one that does not well within its own
// time-out (15 s), instead of waiting with no answer while the clear waits for the database.
constexpr uint64_t ClearGateWaitSecondsDefault = 10;
}  // namespace input_limits
