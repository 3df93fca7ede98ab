// The game log, the register of open games and two statistics.
#include "gamedb/TGameDBSrv.h"

#include "foundation/MyUtils.h"
#include "gamedb/SociValues.h"

#include <cmath>
#include <cstddef>

namespace
{
// A stored log row holds at most about this many characters of text.
constexpr float LOG_PIECE_LENGTH = 125.0f;
// Marks the pieces of a text cut into several rows: a piece continued later ends with
// "^", a piece continuing an earlier one begins with U+02C7 in UTF-8.
const std::string CONTINUED_LATER = "^";
const std::string CONTINUES_EARLIER = "\xCB\x87";

bool IsUtf8Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The words of a log text and where its pieces begin (word indices, the first 0). A piece
// that begins at a word of the text (not inside one) has its entry in `atWord` set.
struct LogPieces
{
  std::vector<std::string> words;
  std::vector<std::size_t> starts;
  std::vector<bool> atWord;
};

LogPieces CutIntoPieces(const std::string& text)
{
  LogPieces cut;
  cut.words = MyUtils::string2vector(text, " ", /*skipEmpty=*/true);
  cut.starts.push_back(0);
  cut.atWord.push_back(true);
  if (cut.words.empty()) return cut;
  // Targets in single precision, as the rows written by other clients are cut.
  const float length = static_cast<float>(text.size());
  const float pieces = std::ceil(length / LOG_PIECE_LENGTH);
  const float target = (length + 1.0f - static_cast<float>(cut.words.size())) / pieces;
  float sum = 0.0f;
  for (std::size_t i = 0; i < cut.words.size(); ++i) {
    const float wordLength = static_cast<float>(cut.words[i].size());
    if (sum + wordLength <= target) {
      sum += wordLength;
    } else if (wordLength <= target) {
      cut.starts.push_back(i);
      cut.atWord.push_back(true);
      sum = wordLength;
    } else {
      // The word alone is longer than a piece: keep what fits here and carry the rest as a
      // new word of its own. The cut never splits a UTF-8 character: a piece must stay
      // valid text for the UTF-8 column.
      std::size_t keep = static_cast<std::size_t>(std::floor(target - sum));
      while (keep > 0 && keep < cut.words[i].size() && IsUtf8Continuation(cut.words[i][keep])) --keep;
      std::string rest = "-" + cut.words[i].substr(keep);
      cut.words[i].resize(keep);
      cut.words[i] += "-";
      cut.words.insert(cut.words.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::move(rest));
      cut.starts.push_back(i + 1);
      cut.atWord.push_back(false);
      sum = 0.0f;
    }
  }
  return cut;
}
}  // namespace

int TGameDBSrv::WriteLog(const std::string& client, uint64_t first, uint64_t second, const std::string& text)
{
  // Pieces are bound values, stored as given: apostrophes are not doubled.
  std::string collapsed = text;
  for (std::size_t before = collapsed.size() + 1; collapsed.size() != before;) {
    before = collapsed.size();
    MyUtils::StringReplace(collapsed, "  ", " ");
  }
  const LogPieces cut = CutIntoPieces(collapsed);

  std::string boundClient = client;
  long long boundFirst = static_cast<long long>(first);
  long long boundSecond = static_cast<long long>(second);
  std::string piece;
  soci::statement write = (session.prepare << "EXECUTE PROCEDURE WRITE_LOG(?,?,?,?)", soci::use(boundClient),
                           soci::use(boundFirst), soci::use(boundSecond), soci::use(piece));
  // Written last piece first: WRITE_LOG numbers the rows of one text so that they read back
  // in order.
  const std::size_t count = cut.starts.size();
  for (std::size_t c = count; c-- > 0;) {
    const std::size_t begin = cut.starts[c];
    const std::size_t end = c + 1 < count ? cut.starts[c + 1] : cut.words.size();
    piece = c > 0 ? CONTINUES_EARLIER : std::string();
    for (std::size_t w = begin; w < end; ++w) {
      if (w > begin) piece += ' ';
      piece += cut.words[w];
    }
    if (c + 1 < count) {
      // Cut between two words: the blank between them stays with this piece, so that the
      // pieces joined back give the text again instead of running the words together.
      if (cut.atWord[c + 1]) piece += ' ';
      piece += CONTINUED_LATER;
    }
    write.execute(/*withDataExchange=*/true);
  }
  return 0;
}

int TGameDBSrv::GetLogByGameId(const std::string& client, uint64_t game,
                               std::list<std::pair<std::tm, std::string>>& log)
{
  std::string boundClient = client;
  long long boundGame = static_cast<long long>(game);
  soci::rowset<soci::row> rows =
    (session.prepare << "select LOG_TIME, LOG_MESSAGE from LOG WHERE CLIENT_IP=? AND GAME_ID=? ORDER BY LOG_ID asc",
     soci::use(boundClient), soci::use(boundGame));
  std::string previous;
  bool first = true;
  for (const soci::row& row : rows) {
    const std::tm time = row.get<std::tm>(0);
    const std::string message = row.get<std::string>(1);
    const bool continues = !first && message.size() >= CONTINUES_EARLIER.size() &&
                           message.compare(0, CONTINUES_EARLIER.size(), CONTINUES_EARLIER) == 0 && !previous.empty() &&
                           previous.back() == CONTINUED_LATER.back();
    if (continues) {
      std::string& joined = log.back().second;
      joined.pop_back();
      joined += message.substr(CONTINUES_EARLIER.size());
    } else {
      log.emplace_back(time, message);
    }
    previous = message;
    first = false;
  }
  return 0;
}

int TGameDBSrv::OpenGame(uint64_t* game, std::string client)
{
  long long gameID = 0;
  int result = -4;
  session << "select RES_GAME_ID, RESULT from SRV_OPEN_GAME(?)", soci::use(client), soci::into(gameID),
    soci::into(result);
  if (!session.got_data()) return -4;
  if (result == 0 && game != nullptr) *game = static_cast<uint64_t>(gameID);
  return result;
}

int TGameDBSrv::CloseGame(const std::string& client, uint64_t game)
{
  std::string boundClient = client;
  long long boundGame = static_cast<long long>(game);
  int result = -4;
  session << "select RESULT from SRV_CLOSE_GAME(?,?)", soci::use(boundClient), soci::use(boundGame), soci::into(result);
  return session.got_data() ? result : -4;
}

int TGameDBSrv::CountClientsInGame(const std::string& client, uint64_t game, bool withCredit)
{
  std::string boundClient = client;
  long long boundGame = static_cast<long long>(game);
  int clients = 0;
  int clientsWithCredit = 0;
  session << "select RES_CLIENTS, RES_CLIENTS_WITH_CREDIT from SRV_C_C_IN_GAME(?,?)", soci::use(boundClient),
    soci::use(boundGame), soci::into(clients), soci::into(clientsWithCredit);
  if (!session.got_data()) return 0;
  return withCredit ? clientsWithCredit : clients;
}

int TGameDBSrv::SaveGameState(uint64_t game, int16_t firstState, int16_t secondState)
{
  long long boundGame = static_cast<long long>(game);
  short boundFirst = firstState;
  short boundSecond = secondState < -1 ? static_cast<short>(-1) : secondState;
  int result = -4;
  session << "select RESULT from SRV_SAVE_STATE(?,?,?)", soci::use(boundGame), soci::use(boundFirst),
    soci::use(boundSecond), soci::into(result);
  return session.got_data() ? result : -4;
}

int TGameDBSrv::CountOpenGames(const std::string& /*client*/)
{
  int openGames = -4;
  // Firebird 3 refuses empty parentheses after a procedure without inputs.
  session << "select RES_OPEN_GAMES from SRV_COUNT_OPEN_GAMES", soci::into(openGames);
  return session.got_data() ? openGames : -4;
}

int64_t TGameDBSrv::GetProfitCredits(const std::string& client, int32_t days)
{
  // The client key is a LIKE pattern, bound like the number of days.
  std::string paidPattern = client;
  std::string receivedPattern = client;
  int paidDays = days;
  int receivedDays = days;
  soci::rowset<soci::row> rows =
    (session.prepare << " select * from("
                        "select case when (sum(CREDIT_VALUE) is NULL) then 0 else sum(CREDIT_VALUE) end as x "
                        "from CREDIT_TRANSFERS\t\twhere to_ip like 'DORERUDA' and from_ip like ? "
                        "and is_cachable=1\t\tand time_stamp > current_timestamp - cast(? as integer)"
                        "\t\tunion all\t\t"
                        "select case when (sum(CREDIT_VALUE) is NULL) then 0 else sum(CREDIT_VALUE) end as x "
                        "from CREDIT_TRANSFERS\t\twhere to_ip like ? and from_ip like 'DORERUDA' "
                        "and is_cachable=1\t\tand time_stamp > current_timestamp - cast(? as integer))",
     soci::use(paidPattern), soci::use(paidDays), soci::use(receivedPattern), soci::use(receivedDays));
  auto it = rows.begin();
  if (it == rows.end()) return 0;
  const int64_t paid = gamedb::Int64Of(*it, 0);
  ++it;
  const int64_t received = it != rows.end() ? gamedb::Int64Of(*it, 0) : 0;
  return received - paid;
}

double TGameDBSrv::GetLifetimeAverageBet()
{
  double averageBet = 0;
  session << "select coalesce((select RES_COUNTER_VALUE from GET_DIGITAL_CNT('TERMINAL%', 53)), 0) / "
             "cast(coalesce(nullif((select RES_COUNTER_VALUE from GET_DIGITAL_CNT('TERMINAL%', 300)), 0), 1) as "
             "NUMERIC(18,4)) as average_bet from RDB$DATABASE",
    soci::into(averageBet);
  return session.got_data() ? averageBet : 0;
}
