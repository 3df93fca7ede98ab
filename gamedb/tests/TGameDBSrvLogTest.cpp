// The game log, the open games and the statistics of TGameDBSrv, against the real server.
#include "gamedb/TGameDBSrv.h"

#include "gamedb/tests/GameDBSrvFixture.h"
#include "gamedb/tests/SqlRows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <string>
#include <utility>
#include <vector>

using gamedb::testing::Execute;
using gamedb::testing::Query;
using gamedb::testing::QueryInt;
using gamedb::testing::SrvOnFreshDatabase;
using LogList = std::list<std::pair<std::tm, std::string>>;

namespace
{
// Checks how TGameDBSrv cuts log texts into rows of LOG and joins them again on reading, and what
// its game and credit statistics return. Writes go through srv; the results are read back through
// srv or as raw rows through sql, mostly with no commit between. A piece ending in ^ is continued
// by the next one, which begins with MARK: Pieces shows these marks, Texts the joined result. The
// tests end with a rollback, which takes back only what was not committed before.
const std::string MARK = "\xCB\x87";  // U+02C7, a piece continuing an earlier one

class GameDBSrvLog : public ::testing::Test
{
 protected:
  SrvOnFreshDatabase fresh;
  TGameDBSrv& srv = fresh.srv;
  soci::session& sql = fresh.sql;

  // The stored pieces of a game, in LOG_ID order.
  std::vector<std::string> Pieces(long long game)
  {
    const auto rows = Query(sql, "select LOG_MESSAGE from LOG where GAME_ID=? order by LOG_ID", {game});
    std::vector<std::string> pieces;
    for (std::size_t i = 0; i < rows.rows.size(); ++i) pieces.push_back(rows.Text(i, "LOG_MESSAGE"));
    return pieces;
  }
  // Reads through GetLogByGameId, so continued pieces come back joined, and drops the times. A
  // return value other than 0 fails the test without stopping it.
  std::vector<std::string> Texts(long long game, const std::string& client = "TERMINAL_1")
  {
    LogList log;
    EXPECT_EQ(srv.GetLogByGameId(client, static_cast<uint64_t>(game), log), 0);
    std::vector<std::string> texts;
    for (const auto& [time, text] : log) texts.push_back(text);
    return texts;
  }
  // Puts a row into game 9 without WriteLog, so that a test can choose the marks, the order and
  // the times itself.
  void InsertRow(long long id, const std::string& text, const std::string& time = "2024-05-01 12:00:00")
  {
    // The inner cast makes the parameter a varchar, so the time can be bound as text; the outer
    // one turns it into a timestamp.
    Execute(sql, "insert into LOG values (?, 'TERMINAL_1', 9, 0, cast(cast(? as varchar(30)) as timestamp), ?)",
            {id, time, text});
  }
};

// Puts single blanks between the words and none at the end, the form WriteLog stores, so a text
// can be compared unchanged after reading. The length is count * (word length + 1) - 1.
std::string Words(int count, const std::string& word)
{
  std::string text;
  for (int i = 0; i < count; ++i) text += (i ? " " : "") + word;
  return text;
}

TEST_F(GameDBSrvLog, ShortTextsAreOneRowWithoutMarks)
{
  // 60 + 1 + 64 = 125 characters still fit into one row, so the blank is not used as a place to
  // cut.
  const std::string text125 = std::string(60, 'a') + " " + std::string(64, 'b');
  ASSERT_EQ(text125.size(), 125u);
  EXPECT_EQ(srv.WriteLog("TERMINAL_1", 1, 7, text125), 0);
  EXPECT_EQ(Pieces(1), std::vector<std::string>{text125});
  EXPECT_EQ(QueryInt(sql, "select LOG_TYPE from LOG where GAME_ID=1"), 7);

  // Runs of blanks become one; apostrophes are stored as given.
  EXPECT_EQ(srv.WriteLog("TERMINAL_1", 2, 0, "it's   a    'game'  "), 0);
  EXPECT_EQ(Pieces(2), std::vector<std::string>{"it's a 'game'"});  // pieces are words

  for (const char* empty : {"", "    "}) {
    // Without this the second text would find the first one's row too, and Pieces would return
    // two.
    Execute(sql, "delete from LOG");
    EXPECT_EQ(srv.WriteLog("TERMINAL_1", 3, 0, empty), 0);
    EXPECT_EQ(Pieces(3), std::vector<std::string>{""}) << "'" << empty << "'";
  }
  sql.rollback();
}

TEST_F(GameDBSrvLog, LongTextsAreCutBetweenWordsAndReadBackWhole)
{
  const std::string text = Words(40, "word");  // 199 characters, 40 words
  ASSERT_EQ(srv.WriteLog("TERMINAL_1", 4, 0, text), 0);
  const auto pieces = Pieces(4);
  // Another count must stop the test, since the lines below index both pieces.
  ASSERT_EQ(pieces.size(), 2u);
  // The blank after the last whole word stays in front of the ^, so no blank is lost when the
  // pieces are joined.
  EXPECT_EQ(pieces[0].substr(pieces[0].size() - 6), "word ^");
  EXPECT_EQ(pieces[1].compare(0, MARK.size(), MARK), 0);
  // A ^ here would announce a third piece.
  EXPECT_NE(pieces[1].back(), '^');
  EXPECT_EQ(Texts(4), std::vector<std::string>{text});
  sql.rollback();
}

TEST_F(GameDBSrvLog, AWordOf300LettersIsFourPiecesWithHyphensAtEachCut)
{
  std::string word;
  for (int i = 0; i < 300; ++i) word += static_cast<char>('a' + i % 26);
  ASSERT_EQ(srv.WriteLog("TERMINAL_1", 5, 0, word), 0);
  // A cut inside a word puts a hyphen on both sides of it. The letters add up: 100 + 99 + 99 + 2 =
  // 300.
  const std::vector<std::string> expected = {
    word.substr(0, 100) + "-^",
    MARK + "-" + word.substr(100, 99) + "-^",
    MARK + "-" + word.substr(199, 99) + "-^",
    MARK + "-" + word.substr(298, 2),
  };
  EXPECT_EQ(Pieces(5), expected);
  const auto texts = Texts(5);
  ASSERT_EQ(texts.size(), 1u);
  std::string letters = texts[0];
  // The word has no hyphens of its own, so removing them all leaves just its letters.
  letters.erase(std::remove(letters.begin(), letters.end(), '-'), letters.end());
  EXPECT_EQ(letters, word);  // no letter lost
  sql.rollback();
}

TEST_F(GameDBSrvLog, ALongWordOfNonAsciiLettersIsCutBetweenCharacters)
{
  std::string word;
  for (int i = 0; i < 150; ++i) word += "\xCE\xA9";  // Ω, two bytes
  ASSERT_EQ(srv.WriteLog("TERMINAL_1", 6, 0, "Ωμέγα " + word), 0);
  EXPECT_GT(Pieces(6).size(), 1u);
  const auto texts = Texts(6);
  ASSERT_EQ(texts.size(), 1u);
  std::string joined = texts[0];
  // Removing single bytes is possible here because no byte of a multi-byte UTF-8 character equals
  // a hyphen.
  joined.erase(std::remove(joined.begin(), joined.end(), '-'), joined.end());
  EXPECT_EQ(joined, "Ωμέγα " + word);
  sql.rollback();
}

TEST_F(GameDBSrvLog, TextsReadBackInTheOrderTheyWereWritten)
{
  // Long texts of several pieces stand around a short one, so a wrong order would mix up pieces as
  // well as texts.
  const std::vector<std::string> written = {Words(50, "first"), "second", Words(70, "third"), Words(30, "fourth")};
  for (const std::string& text : written) srv.WriteLog("TERMINAL_1", 7, 0, text);
  sql.commit();
  srv.WriteLog("TERMINAL_1", 7, 0, Words(45, "fifth"));  // another transaction
  std::vector<std::string> all = written;
  all.push_back(Words(45, "fifth"));
  EXPECT_EQ(Texts(7), all);
  // The log is selected by client as well as by game.
  EXPECT_TRUE(Texts(7, "TERMINAL_2").empty());
  sql.rollback();
}

TEST_F(GameDBSrvLog, ReadingJoinsOnlyMarkedPiecesAfterAContinuedOne)
{
  InsertRow(1, "start^", "2024-05-01 12:00:00");
  InsertRow(2, MARK + "end", "2024-05-01 12:00:09");
  InsertRow(3, "no continuation");
  InsertRow(4, MARK + "orphan");
  InsertRow(5, MARK);  // just the mark after a piece that is not continued

  LogList log;
  // The list is not empty beforehand: reading appends to it, and the entry already there is left
  // as it is, even with a ^ at its end.
  log.emplace_back(std::tm{}, "kept^");
  ASSERT_EQ(srv.GetLogByGameId("TERMINAL_1", 9, log), 0);
  std::vector<std::string> texts;
  for (const auto& [time, text] : log) texts.push_back(text);
  EXPECT_EQ(texts, (std::vector<std::string>{"kept^", "startend", "no continuation", MARK + "orphan", MARK}));
  // The second entry, behind the one that was there before the call. Its seconds are 0 from row 1,
  // not 9 from row 2.
  const std::tm& joined = std::next(log.begin())->first;
  EXPECT_EQ(joined.tm_sec, 0);  // the first piece's time
  EXPECT_EQ(joined.tm_hour, 12);
  // tm_year counts from 1900: 2024 - 1900 = 124.
  EXPECT_EQ(joined.tm_year, 124);
  sql.rollback();
}

TEST_F(GameDBSrvLog, OpenGamesAndTheirStates)
{
  uint64_t game = 0;
  EXPECT_EQ(srv.OpenGame(&game, "TERMINAL_1"), 0);
  EXPECT_GT(game, 0u);
  uint64_t second = 0;
  EXPECT_EQ(srv.OpenGame(&second, "TERMINAL_2"), 0);
  // The ID may be left out; the game is opened all the same and counts below.
  EXPECT_EQ(srv.OpenGame(nullptr, "TERMINAL_3"), 0);
  uint64_t untouched = 4242;
  // An empty client opens no game and leaves the caller's ID alone.
  EXPECT_EQ(srv.OpenGame(&untouched, ""), 1);
  EXPECT_EQ(untouched, 4242u);
  EXPECT_EQ(srv.CountOpenGames("ignored"), 3);
  EXPECT_EQ(srv.CloseGame("TERMINAL_1", game), 0);
  // A game that is closed already gives 1 and does not lower the count again.
  EXPECT_EQ(srv.CloseGame("TERMINAL_1", game), 1);
  EXPECT_EQ(srv.CountOpenGames(""), 2);

  // Negative second states are stored as -1, so -5 becomes -1; zero and positive ones stay as
  // sent.
  const std::pair<int16_t, int16_t> sentAndStored[] = {{-5, -1}, {-1, -1}, {0, 0}, {7, 7}};
  for (const auto& [sent, stored] : sentAndStored) {
    EXPECT_EQ(srv.SaveGameState(second, 3, sent), 0);
    EXPECT_EQ(QueryInt(sql, "select GAME_STATE2 from GAMES where GAME_ID=?", {static_cast<long long>(second)}), stored)
      << sent;
  }
  EXPECT_EQ(QueryInt(sql, "select GAME_STATE1 from GAMES where GAME_ID=?", {static_cast<long long>(second)}), 3);
  EXPECT_EQ(srv.SaveGameState(999999, 1, 1), 1);

  // Clients that moved credits in a game, and those of them holding credits now.
  Execute(sql, "insert into CREDIT_TRANSFERS values (1, 77, 'Bet', 'PLAYER_1', 'TERMINAL_1', 5, 1, 12, '2024-01-01')");
  Execute(sql, "insert into CREDIT_TRANSFERS values (2, 77, 'Bet', 'PLAYER_2', 'TERMINAL_1', 5, 1, 12, '2024-01-01')");
  // Only PLAYER_1 gets a credit counter, so the two clients become one when credits are asked for.
  Execute(sql, "execute procedure INC_DIGITAL_CNT('PLAYER_1', 12, 3)");
  EXPECT_EQ(srv.CountClientsInGame("TERMINAL_1", 77, false), 2);
  EXPECT_EQ(srv.CountClientsInGame("TERMINAL_1", 77, true), 1);
  sql.rollback();
}

TEST_F(GameDBSrvLog, ProceduresWithoutARowOrWithOtherResults)
{
  // The suspend that is never reached keeps the procedure selectable while it returns no row, so
  // the 1 set before it must not arrive.
  Execute(sql,
          "create or alter procedure SRV_C_C_IN_GAME (P_CLIENT_IP varchar(64), P_GAME_ID bigint) returns "
          "(RES_CLIENTS integer, RES_CLIENTS_WITH_CREDIT integer) as begin RES_CLIENTS = 1; if (1 = 0) then "
          "suspend; end");
  Execute(sql,
          "create or alter procedure SRV_OPEN_GAME (P_CLIENT_IP varchar(64)) returns (RES_GAME_ID bigint, "
          "RESULT integer) as begin RES_GAME_ID = 5; RESULT = 3; suspend; end");
  Execute(sql,
          "create or alter procedure SRV_CLOSE_GAME (P_CLIENT_IP varchar(64), P_GAME_ID bigint) returns "
          "(RESULT integer) as begin RESULT = 0; if (1 = 0) then suspend; end");
  Execute(sql,
          "create or alter procedure SRV_COUNT_OPEN_GAMES returns (RES_OPEN_GAMES integer) as begin "
          "RES_OPEN_GAMES = 0; if (1 = 0) then suspend; end");
  // Firebird carries out changes to procedures at commit. The rollback at the end therefore does
  // not bring the former ones back.
  sql.commit();
  EXPECT_EQ(srv.CountClientsInGame("TERMINAL_1", 1, false), 0);
  EXPECT_EQ(srv.CountClientsInGame("TERMINAL_1", 1, true), 0);
  uint64_t game = 4242;
  EXPECT_EQ(srv.OpenGame(&game, "TERMINAL_1"), 3);
  // With a result other than 0 the ID from the row, 5, is not handed on.
  EXPECT_EQ(game, 4242u);
  // Here a missing row is an error, -4, while CountClientsInGame takes it for 0.
  EXPECT_EQ(srv.CloseGame("TERMINAL_1", 1), -4);
  EXPECT_EQ(srv.CountOpenGames(""), -4);
  sql.rollback();
}

TEST_F(GameDBSrvLog, ProfitAndAverageBet)
{
  EXPECT_EQ(srv.GetProfitCredits("TERMINAL_1", 7), 0);
  const char* rows[] = {
    "(1, 0, 'Bet', 'TERMINAL_1', 'DORERUDA', 10, 1, 12, CURRENT_TIMESTAMP)",
    "(2, 0, 'Win', 'DORERUDA', 'TERMINAL_1', 4, 1, 12, CURRENT_TIMESTAMP)",
    "(3, 0, 'Win', 'DORERUDA', 'TERMINAL_1', 100, 0, 12, CURRENT_TIMESTAMP)",                      // not cachable
    "(4, 0, 'Win', 'DORERUDA', 'TERMINAL_1', 100, 1, 12, DATEADD(-30 DAY TO CURRENT_TIMESTAMP))",  // too old
    "(5, 0, 'Bet', 'TERMINAL_2', 'DORERUDA', 1000, 1, 12, CURRENT_TIMESTAMP)",
  };
  for (const char* row : rows) Execute(sql, std::string("insert into CREDIT_TRANSFERS values ") + row);
  // Wins received minus bets paid: 4 - 10 = -6.
  EXPECT_EQ(srv.GetProfitCredits("TERMINAL_1", 7), -6);
  // The pattern takes in the bet of TERMINAL_2 too: 4 - 10 - 1000 = -1006.
  EXPECT_EQ(srv.GetProfitCredits("TERMINAL_%", 7), -1006);  // a LIKE pattern
  // Sixty days reach back to the win of 30 days ago: 4 - 10 + 100 = 94.
  EXPECT_EQ(srv.GetProfitCredits("TERMINAL_1", 60), 94);
  EXPECT_EQ(srv.GetProfitCredits("it's", 7), 0);

  EXPECT_EQ(srv.GetLifetimeAverageBet(), 0.0);
  Execute(sql, "execute procedure INC_DIGITAL_CNT('TERMINAL_1', 53, 100)");
  EXPECT_EQ(srv.GetLifetimeAverageBet(), 100.0);  // no games counted: divided by 1
  Execute(sql, "execute procedure INC_DIGITAL_CNT('TERMINAL_1', 300, 4)");
  Execute(sql, "execute procedure INC_DIGITAL_CNT('TERMINAL_2', 53, 51)");
  Execute(sql, "execute procedure INC_DIGITAL_CNT('TERMINAL_2', 300, 2)");
  // The player's 1000 must not count. The terminals alone give (100 + 51) / (4 + 2) = 151 / 6, cut
  // after four decimals and not rounded up to 25.1667.
  Execute(sql, "execute procedure INC_DIGITAL_CNT('PLAYER_1', 53, 1000)");
  // The divisor is NUMERIC(18,4): Firebird's exact division keeps four decimals.
  EXPECT_DOUBLE_EQ(srv.GetLifetimeAverageBet(), 25.1666);
  sql.rollback();
}
}  // namespace
