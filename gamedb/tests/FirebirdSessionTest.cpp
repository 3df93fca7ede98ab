// The Firebird transaction and event additions, against the real server.
#include "gamedb/FirebirdSession.h"

#include "gamedb/tests/FreshDatabase.h"
#include "gamedb/tests/SqlRows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

using gamedb::FirebirdBackend;
using gamedb::FirebirdBackendOf;
using gamedb::FirebirdSessionBackend;
using gamedb::testing::EDatabaseKind;
using gamedb::testing::Execute;
using gamedb::testing::FreshDatabase;
using gamedb::testing::Query;
using gamedb::testing::QueryInt;

namespace
{
// Neither block carries the version byte, since set_transaction_flags puts it in front. With
// nowait a conflicting write fails at once. A waiting transaction would hang the conflict test,
// where one thread drives both connections and so could never end the first.
const std::vector<char> READ_WRITE_SNAPSHOT_NOWAIT = {isc_tpb_write, isc_tpb_concurrency, isc_tpb_nowait};
const std::vector<char> READ_ONLY_SNAPSHOT_NOWAIT = {isc_tpb_read, isc_tpb_concurrency, isc_tpb_nowait};
// How long a test waits for the server to deliver an event.
constexpr auto EVENT_DEADLINE = std::chrono::seconds(10);

// Gives each test a new database and one connection to it. The member order matters: db is
// declared first, so it is destroyed last, after sql has closed its connection. The database
// cannot be dropped while a session is attached.
class FirebirdSession : public ::testing::Test
{
 protected:
  FreshDatabase db{EDatabaseKind::Game};
  soci::session sql{FirebirdBackend(), db.ConnectString()};
  // Refers to the backend that sql owns, so statements run through sql and calls made through fb
  // act on the same connection and the same transaction.
  FirebirdSessionBackend& fb = FirebirdBackendOf(sql);

  // The count is a statement too: with no transaction open, soci begins one for it. That is why
  // tests commit once more after counting.
  long long CountCounters(soci::session& on) { return QueryInt(on, "select count(*) from DIGITAL_COUNTERS"); }
  void InsertCounter(soci::session& on, int index)
  {
    // Only the index varies, so tests tell their rows apart by it, as with 12, 13 and 14 in the
    // retaining test.
    Execute(on, "insert into DIGITAL_COUNTERS values ('P', ?, 1, NULL)", {index});
  }
};

bool IsReadOnlyRefusal(const soci::firebird_soci_error& e)
{
  // Looks for the code anywhere in the status vector instead of matching message text. This tells
  // a refused write from an insert that failed for another reason.
  return std::find(e.status_.begin(), e.status_.end(), isc_read_only_trans) != e.status_.end();
}

TEST_F(FirebirdSession, ParameterBlocksGetTheVersionByteInFront)
{
  struct Case
  {
    std::vector<char> given;
    std::vector<char> stored;
  };
  // The 3 in front is isc_tpb_version3. An empty block stays empty and does not become a lone
  // version byte.
  const Case cases[] = {
    {{9, 2, 7}, {3, 9, 2, 7}},
    {{8, 15, 18, 6}, {3, 8, 15, 18, 6}},
    {{}, {}},
  };
  for (const Case& c : cases) {
    // The same backend takes all the blocks in turn, so the comparison also shows that a new block
    // replaces the stored one and is not appended to it.
    fb.set_transaction_flags(c.given);
    EXPECT_EQ(fb.transaction_flags(), c.stored);
  }
}

TEST_F(FirebirdSession, ReadOnlyBlockRefusesAWrite)
{
  fb.set_transaction_flags(READ_ONLY_SNAPSHOT_NOWAIT);
  fb.begin();
  try {
    InsertCounter(sql, 12);
    ADD_FAILURE() << "a read-only transaction took a write";
  } catch (const soci::firebird_soci_error& e) {
    EXPECT_TRUE(IsReadOnlyRefusal(e)) << e.what();
  }
  // The refused insert leaves the read-only transaction open. Without this rollback the next
  // insert would run in it again and would not show what soci begins by itself.
  sql.rollback();
  // soci begins by itself for a statement, with the same stored block.
  EXPECT_THROW(InsertCounter(sql, 12), soci::firebird_soci_error);
  // Ends the read-only transaction before the block changes, because a stored block takes effect
  // only at the next begin.
  sql.rollback();
  fb.set_transaction_flags(READ_WRITE_SNAPSHOT_NOWAIT);
  InsertCounter(sql, 12);
  sql.commit();
  // One row and not three: the two refused inserts left nothing behind.
  EXPECT_EQ(CountCounters(sql), 1);
  sql.commit();
}

TEST_F(FirebirdSession, BeginKeepsAnOpenTransactionWhateverBlockIsStored)
{
  fb.set_transaction_flags(READ_WRITE_SNAPSHOT_NOWAIT);
  fb.begin();
  const isc_tr_handle handle = fb.transaction_handle();
  fb.set_transaction_flags(READ_ONLY_SNAPSHOT_NOWAIT);
  fb.begin();
  // An equal handle shows that the second begin neither replaced the transaction nor started
  // another beside it, although the stored block had changed in between.
  EXPECT_EQ(fb.transaction_handle(), handle);
  InsertCounter(sql, 12);  // still the read-write transaction
  sql.commit();
  EXPECT_FALSE(fb.is_in_transaction());
  fb.begin();  // the new block applies from here
  // The same kind of insert that passed before the commit is refused now, which proves that the
  // read-only block stored earlier was kept and used by this begin.
  EXPECT_THROW(InsertCounter(sql, 13), soci::firebird_soci_error);
  sql.rollback();
}

TEST_F(FirebirdSession, InTransactionFollowsBeginsCommitsAndRollbacks)
{
  EXPECT_FALSE(fb.is_in_transaction());  // a new connection has none open
  fb.commit_retain();                    // nothing to do, no error
  fb.rollback_retain();
  EXPECT_FALSE(fb.is_in_transaction());
  fb.begin();
  EXPECT_TRUE(fb.is_in_transaction());
  // Both retaining calls end the work so far but keep the transaction open, unlike the plain
  // commit and rollback below.
  fb.commit_retain();
  EXPECT_TRUE(fb.is_in_transaction());
  fb.rollback_retain();
  EXPECT_TRUE(fb.is_in_transaction());
  sql.commit();
  EXPECT_FALSE(fb.is_in_transaction());
  fb.begin();
  sql.rollback();
  EXPECT_FALSE(fb.is_in_transaction());
  QueryInt(sql, "select count(*) from RDB$DATABASE");  // soci begins by itself
  EXPECT_TRUE(fb.is_in_transaction());
  sql.commit();
}

TEST_F(FirebirdSession, RollbackRetainUndoesOnlyTheWorkAfterTheRetainingPoint)
{
  fb.set_transaction_flags(READ_WRITE_SNAPSHOT_NOWAIT);
  fb.begin();
  const isc_tr_handle handle = fb.transaction_handle();
  // Row 12 is made permanent by commit_retain and row 13 is undone by rollback_retain, so the
  // count below is 1. Row 14 then goes in through the same handle and makes it 2.
  InsertCounter(sql, 12);
  fb.commit_retain();
  InsertCounter(sql, 13);
  fb.rollback_retain();
  EXPECT_TRUE(fb.is_in_transaction());
  EXPECT_EQ(fb.transaction_handle(), handle);
  EXPECT_EQ(CountCounters(sql), 1);
  // The retained commit is permanent: another connection sees it while this one stays open.
  {
    soci::session other(soci::firebird, db.ConnectString());
    EXPECT_EQ(QueryInt(other, "select COUNTER_INDEX from DIGITAL_COUNTERS"), 12);
  }
  InsertCounter(sql, 14);  // the handle still works
  sql.commit();
  EXPECT_EQ(CountCounters(sql), 2);
  sql.commit();
}

// A commit of the open transaction carries whatever ran in it since its begin or its last
// retaining commit or rollback: any statement run, any row fetched (a selectable block writes as
// its rows come), one that failed, a savepoint. Only a retaining end with nothing after it
// leaves it empty.
TEST_F(FirebirdSession, WorkInTheOpenTransactionIsMarkedUntilARetainingCommitOrRollback)
{
  fb.set_transaction_flags(READ_WRITE_SNAPSHOT_NOWAIT);
  fb.begin();
  EXPECT_TRUE(fb.may_hold_work()) << "a transaction just begun";
  // The two counters start apart so that the rows are easy to tell: over the two rounds the plain
  // insert uses 21 and 22, the prepared one 41 and 42.
  int inserted = 20;
  int index = 40;
  // Prepared once, ahead of the loop, because its case needs a statement older than the retaining
  // commit. soci binds index by reference, so raising the variable changes the row that the next
  // execute writes.
  soci::statement insert = (sql.prepare << "insert into DIGITAL_COUNTERS values ('W', ?, 1, NULL)", soci::use(index));
  int row = 0;
  // Selects the 'W' rows, which only the prepared insert writes. That case must therefore stay
  // ahead of the fetching one in the list, or there would be no row to fetch.
  soci::statement rows =
    (sql.prepare << "select COUNTER_INDEX from DIGITAL_COUNTERS where CLIENT_IP = 'W'", soci::into(row));
  struct Case
  {
    const char* what;
    std::function<void()> work;
  };
  const Case cases[] = {
    {"a statement", [&] { InsertCounter(sql, ++inserted); }},
    {"a statement prepared before the retaining commit",
     [&] {
       ++index;
       insert.execute(true);
     }},
    {"a read", [&] { CountCounters(sql); }},
    {"a row fetched of a statement run before the retaining commit", [&] { EXPECT_TRUE(rows.fetch()); }},
    {"a statement that failed", [&] { EXPECT_THROW(QueryInt(sql, "select 1/0 from RDB$DATABASE"), soci::soci_error); }},
    {"a savepoint", [&] { fb.savepoint("MARK"); }},
  };
  // The committing round has to come first. It makes row 41 permanent, while in the second round
  // row 42 is rolled back by the next step, so the fetch there still finds 41.
  for (const bool committed : {true, false}) {
    for (const Case& step : cases) {
      // Opens the cursor before the retaining end, without fetching, so that the fetch alone is
      // the work done after it. The case is recognised by the word "fetched" in its description,
      // which a rewording has to keep.
      if (std::string(step.what).find("fetched") != std::string::npos) rows.execute(false);
      committed ? fb.commit_retain() : fb.rollback_retain();
      // Checked before each step as well as after it; otherwise a mark left by the previous step
      // could pass for one set by this step.
      EXPECT_FALSE(fb.may_hold_work()) << "after a retaining " << (committed ? "commit" : "rollback");
      step.work();
      EXPECT_TRUE(fb.may_hold_work()) << step.what << " after a retaining " << (committed ? "commit" : "rollback");
    }
  }
  sql.commit();
  // Unlike a retaining end, a plain commit followed by begin gives a transaction that is marked
  // from the start, although nothing has run in it.
  fb.begin();
  EXPECT_TRUE(fb.may_hold_work()) << "a transaction begun after a commit";
  sql.rollback();
}

TEST_F(FirebirdSession, ConflictingWritesSurfaceWithTheirStatusVector)
{
  // Committed first, so that both connections see the row and then compete for it.
  Execute(sql, "insert into DIGITAL_COUNTERS values ('P', 12, 1, NULL)");
  sql.commit();
  // Opened with FirebirdBackend and not soci::firebird, because FirebirdBackendOf throws for a
  // plain session.
  soci::session other(FirebirdBackend(), db.ConnectString());
  fb.set_transaction_flags(READ_WRITE_SNAPSHOT_NOWAIT);
  FirebirdBackendOf(other).set_transaction_flags(READ_WRITE_SNAPSHOT_NOWAIT);
  // Left uncommitted on purpose: the open update holds the row, and the same call on the other
  // connection must run into it.
  Execute(sql, "execute procedure INC_DIGITAL_CNT('P',12,1)");
  try {
    Execute(other, "execute procedure INC_DIGITAL_CNT('P',12,1)");
    ADD_FAILURE() << "a concurrent update went through";
  } catch (const soci::firebird_soci_error& e) {
    // Which of these codes the server reports depends on how it meets the conflict, so finding one
    // of them anywhere in the vector is enough.
    const std::vector<ISC_STATUS> conflicts = {isc_deadlock, isc_update_conflict, isc_lock_conflict};
    EXPECT_TRUE(std::find_first_of(e.status_.begin(), e.status_.end(), conflicts.begin(), conflicts.end()) !=
                e.status_.end())
      << e.what();
  }
  other.rollback();
  sql.commit();
}

TEST_F(FirebirdSession, ValuesWithApostrophesAreStoredAndReadBackUnchanged)
{
  // The last value would end a quoted literal and drop LOG if it were pasted into the statement
  // text. The count of LOG at the end fails if the table is gone.
  const std::vector<std::string> values = {"O'Brien", "''", "it's ''quoted'' '", "'; drop table LOG; --"};
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    // The value serves as lookup key and as content, so reading it back needs it to survive
    // unchanged in both roles.
    Query(sql, "SELECT RES_STR_VALUE FROM SET_PARAM(?,?,?,?,?,?,NULL,?)",
          {value, value, std::string("NICKNAME"), value, nullptr, 11LL, value});
    const auto got = Query(sql, "SELECT * from GET_PARAM(?,?,?)", {value, std::string("NICKNAME"), 11});
    ASSERT_EQ(got.rows.size(), 1u);
    EXPECT_EQ(got.Text(0, "RESULT"), "0");
    EXPECT_EQ(got.Text(0, "RES_STR_VALUE"), value);
    EXPECT_EQ(got.Text(0, "RES_PARAM_CAPTION"), value);
    // Lets the server count the characters, so a doubling or halving of apostrophes shows even if
    // reading reversed it: the value of two apostrophes must count 2. All values are ASCII, so
    // size() gives characters as well as bytes.
    EXPECT_EQ(QueryInt(sql, "select char_length(ATTR_STRING_VALUE) from CONFIGURATION where CLIENT_IP=?", {value}),
              static_cast<long long>(value.size()));
  }
  sql.commit();
  EXPECT_EQ(QueryInt(sql, "select count(*) from LOG"), 0);
  sql.commit();
}

TEST_F(FirebirdSession, AnExecuteBlockKeepsItsOwnColonVariablesAndTakesPositionalParameters)
{
  // Its variables would be taken for named parameters by soci; a colon inside a literal and a
  // lower-case, line-broken keyword pair must not change that either.
  long long doubled = 0;
  std::string text;
  // The bound text holds a colon and ends in a space; both must come back, so the block returns
  // "a:b :x".
  const std::string prefix = "a:b ";
  long long value = 21;
  soci::statement block = (sql.prepare << "execute\n  block (P_VALUE BIGINT = ?, P_PREFIX VARCHAR(16) = ?)\n"
                                          "RETURNS (DOUBLED BIGINT, TEXT VARCHAR(32))\nAS\n"
                                          "DECLARE VARIABLE V_TWICE BIGINT;\nBEGIN\n"
                                          "  V_TWICE = :P_VALUE * 2;\n  DOUBLED = :V_TWICE;\n"
                                          "  TEXT = :P_PREFIX || ':x';\n  SUSPEND;\nEND",
                           soci::into(doubled), soci::into(text), soci::use(value), soci::use(prefix));
  for (const long long input : {21LL, -4LL}) {
    // The statement is bound to the variable, so a new input needs no new prepare. The outputs are
    // 42 for 21 and -8 for -4.
    value = input;
    ASSERT_TRUE(block.execute(true));
    EXPECT_EQ(doubled, input * 2);
    EXPECT_EQ(text, "a:b :x");
  }
  // Other statements still bind by name.
  long long named = 0;
  const long long base = 41;
  sql << "select cast(:v as bigint) + 1 from RDB$DATABASE", soci::use(base, "v"), soci::into(named);
  EXPECT_EQ(named, 42);
  sql.commit();
}

TEST_F(FirebirdSession, EventBlockLayout)
{
  std::vector<unsigned char> events;
  std::vector<unsigned char> results;
  gamedb::isc_event_block_from_vector(events, results, {"A", "BC"});
  // A version byte comes first, then for each name a length byte, its letters and four count
  // bytes: 1 + (1+1+4) + (1+2+4) = 14. The results buffer has the same size, zeroed.
  EXPECT_EQ(events, (std::vector<unsigned char>{1, 1, 65, 0, 0, 0, 0, 2, 66, 67, 0, 0, 0, 0}));
  EXPECT_EQ(results, std::vector<unsigned char>(14, 0));

  gamedb::event_iterator it(events.data());
  std::vector<std::string> names;
  // Each step must cover length, name and count exactly. From byte 1 it goes to 7 and then to 14,
  // the end; a step of another size would miss the end and run past the block.
  for (; it != events.data() + events.size(); ++it) names.push_back(it.get_name());
  EXPECT_EQ(names, (std::vector<std::string>{"A", "BC"}));
}

TEST_F(FirebirdSession, NotificationsAddTheDifferenceOfEachCount)
{
  std::vector<unsigned char> seen;
  std::vector<unsigned char> scratch;
  gamedb::isc_event_block_from_vector(seen, scratch, {"A", "BC"});
  seen[10] = 3;  // BC seen 3 times (count bytes 10 to 13)
  std::vector<unsigned char> update = seen;
  update[10] = 5;  // BC now 5, A unchanged
  std::map<std::string, unsigned long> triggered;
  // BC rises from 3 to 5 and is entered with 2. A has not moved and gets no entry at all, not even
  // a zero.
  EXPECT_TRUE(gamedb::accumulate_event_counts(seen, update.data(), update.size(), triggered));
  EXPECT_EQ(triggered, (std::map<std::string, unsigned long>{{"BC", 2}}));
  EXPECT_EQ(seen, update);  // the new counts are the ones seen now
  // The first call moved the seen counts forward, so the same delivery again adds nothing and
  // returns false.
  EXPECT_FALSE(gamedb::accumulate_event_counts(seen, update.data(), update.size(), triggered));
  EXPECT_EQ(triggered["BC"], 2u);
  // A delivery cut short is read no further than it goes.
  update[4] = 1;  // A (count bytes 3 to 6): 256 in VAX order
  update[10] = 9;
  // Seven bytes end just after the count of A, so A adds 256 while the 9 set for BC lies beyond
  // the length and its total stays 2.
  EXPECT_TRUE(gamedb::accumulate_event_counts(seen, update.data(), 7, triggered));
  EXPECT_EQ(triggered["A"], 256u);
  EXPECT_EQ(triggered["BC"], 2u);
}

TEST_F(FirebirdSession, EventNamesAreRegisteredOnceAndBounded)
{
  // The event block keeps a name's length in a single byte, so 255 characters is the longest name
  // and 256 is refused, as is an empty one.
  EXPECT_THROW(fb.register_event(""), std::invalid_argument);
  EXPECT_THROW(fb.register_event(std::string(256, 'E')), std::invalid_argument);
  fb.register_event(std::string(255, 'E'));
  fb.register_event("NEW_CMD_A");
  fb.register_event("NEW_CMD_A");
  EXPECT_EQ(fb.registered_events().size(), 2u);
  fb.unregister_event(std::string(255, 'E'));
  EXPECT_EQ(fb.registered_events(), (std::vector<std::string>{"NEW_CMD_A"}));
}

TEST_F(FirebirdSession, ListenerStartsOnlyWithNamesAndOnlyOnce)
{
  EXPECT_FALSE(fb.start_event_listener());
  fb.register_event("NEW_CMD_A");
  EXPECT_TRUE(fb.start_event_listener());
  EXPECT_TRUE(fb.is_listening());
  // A second start while one is running is refused with false and leaves the listener as it is;
  // after a stop it may start again.
  EXPECT_FALSE(fb.start_event_listener());
  fb.stop_event_listener();
  EXPECT_FALSE(fb.is_listening());
  EXPECT_TRUE(fb.start_event_listener());
  // Clearing the names also stops the running listener, with no separate stop call.
  fb.clear_registered_events();
  EXPECT_FALSE(fb.is_listening());
  EXPECT_TRUE(fb.registered_events().empty());
}

// Collects what trigger_events hands over until `done` says enough, or the deadline passes.
std::map<std::string, unsigned long> CollectEvents(
  FirebirdSessionBackend& fb, const std::function<bool(const std::map<std::string, unsigned long>&)>& done)
{
  std::map<std::string, unsigned long> total;
  const auto deadline = std::chrono::steady_clock::now() + EVENT_DEADLINE;
  while (!done(total) && std::chrono::steady_clock::now() < deadline) {
    // A new map each round: entries already in a map stay there, so a reused one would be added to
    // the total again.
    std::map<std::string, unsigned long> got;
    fb.trigger_events(got);
    for (const auto& [name, count] : got) total[name] += count;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // At the deadline this returns what has come so far, and the caller's own expectations report
  // what is missing.
  return total;
}

TEST_F(FirebirdSession, EventsPostedOnAnotherConnectionAreCounted)
{
  // Names are registered before the listener starts, and it starts before anything is posted, so
  // that the posts count as new. The second name is never posted and shows that silent events stay
  // out of the result.
  fb.register_event("NEW_CMD_PLAYER_3");
  fb.register_event("NEW_CMD_NOBODY");
  ASSERT_TRUE(fb.start_event_listener());
  {
    soci::session other(soci::firebird, db.ConnectString());
    const std::string queue = "SELECT RES_RESULT FROM CMD_NEW_2(?,?,?,?,?,?,?,NULL)";
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(QueryInt(other, queue,
                         {std::string("ADMIN"), std::string("PLAYER_3"), std::string("RELOAD"), nullptr, nullptr,
                          nullptr, nullptr}),
                0);
    other.commit();  // events are delivered at commit
  }
  // Waits for a count of 2 and not just for the name, since the first delivery need not carry both
  // posts.
  const auto events = CollectEvents(fb, [](const auto& got) {
    const auto it = got.find("NEW_CMD_PLAYER_3");
    return it != got.end() && it->second >= 2;
  });
  EXPECT_EQ(events.count("NEW_CMD_PLAYER_3") ? events.at("NEW_CMD_PLAYER_3") : 0u, 2u);
  // Firebird's first answer to a new request carries its baseline counts, never reported.
  EXPECT_EQ(events.count("NEW_CMD_NOBODY"), 0u);
  // Nothing new: the map handed in stays as it was.
  std::map<std::string, unsigned long> untouched = {{"x", 1}};
  fb.trigger_events(untouched);
  EXPECT_EQ(untouched, (std::map<std::string, unsigned long>{{"x", 1}}));
  fb.stop_event_listener();
}

TEST_F(FirebirdSession, ClosingWithAListenerAndAnOpenTransactionCommitsIt)
{
  {
    soci::session other(FirebirdBackend(), db.ConnectString());
    auto& ext = FirebirdBackendOf(other);
    ext.register_event("NEW_CMD_PLAYER_3");
    ASSERT_TRUE(ext.start_event_listener());
    ext.begin();
    // Nothing commits this row explicitly. Only the closing of the session at the end of the scope
    // can, while the listener is still running.
    InsertCounter(other, 12);
  }
  EXPECT_EQ(CountCounters(sql), 1);
  sql.commit();
}

TEST_F(FirebirdSession, OnlySessionsOfThisBackendHaveTheAdditions)
{
  soci::session plain(soci::firebird, db.ConnectString());
  // A plain soci session lacks this backend, so the lookup throws instead of returning a reference
  // to the wrong type.
  EXPECT_THROW(FirebirdBackendOf(plain), std::logic_error);
}
}  // namespace
