// The jackpot database's procedures and tables.
#include "gamedb/TGameDBSrv.h"

#include "foundation/MyUtils.h"
#include "gamedb/SociValues.h"

#include <utility>

using ekvar::jackpot::EJackpotLevelStatus;
using ekvar::jackpot::JackpotHistoryEntry;
using ekvar::jackpot::JackpotValues;

namespace
{
// The procedure's preset result: no row came back.
constexpr int NO_ROW = -4;
// Levels the jackpot database keeps ("LEVEL1" to "LEVEL4").
constexpr uint32_t JACKPOT_LEVEL_COUNT = 4;

// What a procedure call reads: RES_RESULT (preset to "no row"), RES_CAPTION and, for some,
// one 64-bit value more.
struct ProcedureRow
{
  int result = NO_ROW;
  std::string caption;
  // Receives RES_WIN_CENTS in the two gamble calls; the other procedures leave it at 0.
  long long value = 0;
};
}  // namespace

// Texts are compared exactly, upper case included. Whatever is not listed, such as "COMPLETED" or
// an empty text, counts as Disabled, so a new status in the database has to be added here to be
// seen.
EJackpotLevelStatus TGameDBSrv::ParseJackpotStatus(const std::string& status)
{
  if (status == "RESET" || status == "COUNTING") return EJackpotLevelStatus::Counting;
  if (status == "WON" || status == "WIN") return EJackpotLevelStatus::Won;
  return EJackpotLevelStatus::Disabled;
}

// Returns the procedure's own result code, or -4 when no row comes back; in that case the caption
// keeps its old text. An exception from SOCI goes on to the caller.
int64_t TGameDBSrv::jBet(const std::string& level, const std::string& player, int64_t cents, std::string& caption)
{
  std::string boundLevel = level;
  std::string boundPlayer = player;
  long long boundCents = cents;
  ProcedureRow row;
  session << "select RES_RESULT, RES_CAPTION from J_BET(?,?,?)", soci::use(boundLevel), soci::use(boundPlayer),
    soci::use(boundCents), soci::into(row.result), soci::into(row.caption);
  if (!session.got_data()) return NO_ROW;
  caption = row.caption;
  return row.result;
}

int64_t TGameDBSrv::jGamble2(const std::string& level, const std::string& player, int16_t number, double chance,
                             int64_t& winCents, std::string& caption)
{
  // Cleared before the call, so neither an exception nor a missing row can leave the win of an
  // earlier gamble in the caller's variable.
  winCents = 0;
  std::string boundLevel = level;
  std::string boundPlayer = player;
  short boundNumber = number;
  ProcedureRow row;
  session << "select RES_RESULT, RES_CAPTION, RES_WIN_CENTS from J_GAMBLE2(?,?,?,?)", soci::use(boundLevel),
    soci::use(boundPlayer), soci::use(boundNumber), soci::use(chance), soci::into(row.result), soci::into(row.caption),
    soci::into(row.value);
  if (!session.got_data()) return NO_ROW;
  caption = row.caption;
  winCents = row.value;
  return row.result;
}

// Follows the same path as jGamble2 but calls J_GAMBLE, whose fourth input is a 64-bit integer in
// place of the floating-point chance.
int64_t TGameDBSrv::jGamble(const std::string& level, const std::string& player, int16_t number, int64_t value,
                            int64_t& winCents, std::string& caption)
{
  winCents = 0;
  std::string boundLevel = level;
  std::string boundPlayer = player;
  short boundNumber = number;
  long long boundValue = value;
  ProcedureRow row;
  session << "select RES_RESULT, RES_CAPTION, RES_WIN_CENTS from J_GAMBLE(?,?,?,?)", soci::use(boundLevel),
    soci::use(boundPlayer), soci::use(boundNumber), soci::use(boundValue), soci::into(row.result),
    soci::into(row.caption), soci::into(row.value);
  if (!session.got_data()) return NO_ROW;
  caption = row.caption;
  winCents = row.value;
  return row.result;
}

// The number is handed to J_ON_OFF as given; it is not reduced to 0 or 1 here.
int64_t TGameDBSrv::jOnOff(const std::string& level, int16_t on, std::string& caption)
{
  std::string boundLevel = level;
  short boundOn = on;
  ProcedureRow row;
  session << "select RES_RESULT, RES_CAPTION from J_ON_OFF(?,?)", soci::use(boundLevel), soci::use(boundOn),
    soci::into(row.result), soci::into(row.caption);
  if (!session.got_data()) return NO_ROW;
  caption = row.caption;
  return row.result;
}

int64_t TGameDBSrv::jReset(const std::string& level, std::string& caption)
{
  // Set first, so that the caption tells what happened when the statement throws.
  caption = "jReset: Statement execute error";
  std::string boundLevel = level;
  ProcedureRow row;
  session << "select RES_RESULT, RES_CAPTION from J_RESET(?)", soci::use(boundLevel), soci::into(row.result),
    soci::into(row.caption);
  if (!session.got_data()) {
    // Replaces the text set at the start, so the caller can tell a missing row from a statement
    // that threw. With a row, the procedure's caption takes its place.
    caption = "jReset: Statement fetch error";
    return NO_ROW;
  }
  caption = row.caption;
  return row.result;
}

// Handles the caption as jReset does: one text stands if the statement throws, another if no row
// comes, otherwise the procedure's own.
int64_t TGameDBSrv::jReload(const std::string& level, uint64_t cents, std::string& caption)
{
  caption = "jReload: Statement execute error";
  std::string boundLevel = level;
  // The database value is signed, so the amount must not exceed 9223372036854775807.
  long long boundCents = static_cast<long long>(cents);
  ProcedureRow row;
  session << "select RES_RESULT, RES_CAPTION from J_RELOAD_TO_VALUE(?, ?)", soci::use(boundLevel),
    soci::use(boundCents), soci::into(row.result), soci::into(row.caption);
  if (!session.got_data()) {
    caption = "jReload: Fetch error";
    return NO_ROW;
  }
  caption = row.caption;
  return row.result;
}

// The two amounts are passed on unchanged and in this order; the procedure alone decides what each
// does to the pot.
int64_t TGameDBSrv::jAddToPot(const std::string& level, int64_t first, int64_t second, std::string& caption)
{
  std::string boundLevel = level;
  long long boundFirst = first;
  long long boundSecond = second;
  ProcedureRow row;
  session << "select RES_RESULT, RES_CAPTION from J_ADD_TO_POT(?,?,?)", soci::use(boundLevel), soci::use(boundFirst),
    soci::use(boundSecond), soci::into(row.result), soci::into(row.caption);
  if (!session.got_data()) return NO_ROW;
  caption = row.caption;
  return row.result;
}

// Reads the state of one level in a single row. Just the pot is cleared beforehand; the status,
// the four client numbers and the caption keep their old values when -4 is returned.
int64_t TGameDBSrv::jGetStatus(const std::string& level, int64_t& potCents, std::string& status, int64_t& clientsIn,
                               int64_t& clientsOut, int64_t& clientsWin, int64_t& clientsTimeout, std::string& caption)
{
  potCents = 0;
  std::string boundLevel = level;
  long long pot = 0;
  std::string statusText;
  long long in = 0;
  long long out = 0;
  long long win = 0;
  long long timeout = 0;
  ProcedureRow row;
  session << "select RES_POT_VALUE_CENTS, RES_JACKPOT_STATUS, RES_CLIENTS_IN, RES_CLIENTS_OUT, RES_CLIENTS_WIN, "
             "RES_CLIENTS_TIMEOUT, RES_RESULT, RES_CAPTION from J_STATUS(?)",
    soci::use(boundLevel), soci::into(pot), soci::into(statusText), soci::into(in), soci::into(out), soci::into(win),
    soci::into(timeout), soci::into(row.result), soci::into(row.caption);
  if (!session.got_data()) return NO_ROW;
  potCents = pot;
  status = statusText;
  clientsIn = in;
  clientsOut = out;
  clientsWin = win;
  clientsTimeout = timeout;
  caption = row.caption;
  return row.result;
}

// Fills eight parallel vectors, one place per row, so the same index in each belongs to the same
// row.
int64_t TGameDBSrv::jGetStatus2(int32_t level, std::vector<int64_t>& pots, std::vector<int64_t>& reloadPots,
                                std::vector<std::string>& statuses, std::vector<int32_t>& clientsIn,
                                std::vector<int32_t>& clientsOut, std::vector<int32_t>& clientsWin,
                                std::vector<int32_t>& clientsTimeout, std::vector<std::string>& captions)
{
  // SOCI binds by reference and the rowset fetches while the loop runs, so this copy has to live
  // as long as the rows are read.
  int boundLevel = level;
  soci::rowset<soci::row> rows =
    (session.prepare << "select RES_POT_VALUE_CENTS, RES_RELOAD_POT_VALUE_CENTS, RES_JACKPOT_STATUS, RES_CLIENTS_IN, "
                        "RES_CLIENTS_OUT, RES_CLIENTS_WIN, RES_CLIENTS_TIMEOUT, RES_RESULT, RES_CAPTION from "
                        "J_STATUS2(?)",
     soci::use(boundLevel));
  bool any = false;
  for (const soci::row& row : rows) {
    // The clearing waits for the first row: when none comes, the caller's vectors keep their
    // contents and -4 is returned.
    if (!any) {
      pots.clear();
      reloadPots.clear();
      statuses.clear();
      clientsIn.clear();
      clientsOut.clear();
      clientsWin.clear();
      clientsTimeout.clear();
      captions.clear();
      any = true;
    }
    // Columns are read by position, so these numbers have to follow the select list. Position 7,
    // RES_RESULT, is not read, which is why the caption is number 8.
    pots.push_back(gamedb::Int64Of(row, 0));
    reloadPots.push_back(gamedb::Int64Of(row, 1));
    statuses.push_back(row.get<std::string>(2));
    clientsIn.push_back(static_cast<int32_t>(gamedb::Int64Of(row, 3)));
    clientsOut.push_back(static_cast<int32_t>(gamedb::Int64Of(row, 4)));
    clientsWin.push_back(static_cast<int32_t>(gamedb::Int64Of(row, 5)));
    clientsTimeout.push_back(static_cast<int32_t>(gamedb::Int64Of(row, 6)));
    captions.push_back(row.get<std::string>(8));
  }
  return any ? 0 : NO_ROW;
}

int64_t TGameDBSrv::jGetStatus(std::map<std::string, JackpotValues>& levels)
{
  // "LEVEL%\_%": an escaped underscore is a literal one, so the finished phases ("LEVEL1_7")
  // are left out and the live levels remain.
  soci::rowset<soci::row> rows =
    (session.prepare << "select STATUS, POT_VALUE_MONEY, POT_RELOAD_MONEY, DESCRIPTION, DATEDIFF(millisecond, "
                        "TIMESTAMP'1970-01-01 00:00', LAST_UPDATE), JACKPOT_ID from JACKPOT_PHASE_DATA where "
                        "JACKPOT_ID not like 'LEVEL%\\_%' escape '\\' order by JACKPOT_ID");
  for (const soci::row& row : rows) {
    JackpotValues values;
    values.status = ParseJackpotStatus(row.get<std::string>(0));
    values.pot = gamedb::DoubleOf(row, 1);
    values.backPot = gamedb::DoubleOf(row, 2);
    values.desc = row.get<std::string>(3);
    values.lastActive = gamedb::EpochMsOf(row, 4);
    // An entry already in the map is not replaced, so the caller needs to pass an empty map to get
    // fresh values. The returned size counts older entries as well.
    levels.emplace(row.get<std::string>(5), std::move(values));
  }
  return static_cast<int64_t>(levels.size());
}

// Returns the completed phases of one level, newest first. The index counts from 0 while the names
// in the table count from 1, so index 0 looks for "LEVEL1". A maximum of 0 means no limit.
std::list<JackpotHistoryEntry> TGameDBSrv::jGetHistory(uint32_t index, uint32_t maximum)
{
  std::list<JackpotHistoryEntry> history;
  // The level number is written into the text itself, being a plain number. It is widened to 64
  // bits before 1 is added, so the highest 32-bit index does not wrap round to 0.
  soci::rowset<soci::row> rows =
    (session.prepare << "SELECT POT_VALUE_MONEY, JACKPOT_ID, DATEDIFF(millisecond, TIMESTAMP'1970-01-01 00:00', "
                        "LAST_UPDATE), DESCRIPTION, POT_RELOAD_MONEY FROM JACKPOT_PHASE_DATA WHERE "
                        "STATUS='COMPLETED' AND JACKPOT_ID like 'LEVEL"
                     << (static_cast<uint64_t>(index) + 1) << "_%' ORDER BY LAST_UPDATE DESC");
  for (const soci::row& row : rows) {
    JackpotHistoryEntry entry;
    // Keeps the index counted from 0, not the number that stands in the phase's ID.
    entry.level = index;
    entry.pot = gamedb::DoubleOf(row, 0);
    entry.phaseID = row.get<std::string>(1);
    entry.time = gamedb::EpochMsOf(row, 2);
    entry.desc = row.get<std::string>(3);
    history.push_back(std::move(entry));
    // Checked after the entry is added, so a maximum of 1 gives one entry; the remaining rows are
    // then not fetched into the list.
    if (maximum != 0 && history.size() >= maximum) break;
  }
  return history;
}

// Runs one query per level, and the maximum holds for each list by itself: 10 can give up to 40
// entries in total. Place 0 of the array belongs to "LEVEL1".
std::array<std::list<JackpotHistoryEntry>, 4> TGameDBSrv::jGetHistory2(uint32_t maximum)
{
  static_assert(JACKPOT_LEVEL_COUNT == 4, "one history list per level");
  std::array<std::list<JackpotHistoryEntry>, 4> histories;
  for (uint32_t index = 0; index < JACKPOT_LEVEL_COUNT; ++index) histories[index] = jGetHistory(index, maximum);
  return histories;
}

// Lists completed phases, newest first, with pots in cents. A prefix limits the list to matching
// IDs; an empty one takes each level. The prefix also decides which part of the description is
// returned.
int64_t TGameDBSrv::jGetHistory(const std::string& prefix, std::vector<int64_t>& pots,
                                std::vector<std::string>& descriptions, std::vector<std::string>& times)
{
  // The SQL does the formatting: a pot of 12.34 comes back as 1234, and lpad fills single digits,
  // so the fifth of March at 7:04 reads "03-05 07:04" after the year.
  std::string statement =
    "select cast(POT_VALUE_MONEY*100 as bigint) as POT_VALUE, (extract(year from LAST_UPDATE)||'-'||lpad(extract("
    "month from LAST_UPDATE), 2, '0')||'-'||lpad(extract(day from LAST_UPDATE), 2, '0')||' '||lpad(extract(hour from "
    "LAST_UPDATE), 2, '0')||':'||lpad(extract(minute from LAST_UPDATE), 2, '0')) as LAST_UPDATE2";
  // The prefix is bound as part of the LIKE pattern.
  std::string pattern = prefix + "_%";
  // Here the description is cut down to what stands between "by" and "with": from "won by T7 with
  // 5" the six characters less two after "by" give " T7 ", trimmed to "T7".
  if (!prefix.empty()) {
    statement +=
      ", trim(substring(DESCRIPTION FROM position('by' in DESCRIPTION) + 2 FOR(position('with' in DESCRIPTION) - "
      "position('by' in DESCRIPTION)) - 2)) \t\t  as DESCRIPTION from JACKPOT_PHASE_DATA where STATUS = 'COMPLETED' "
      "and JACKPOT_ID like ? ORDER BY LAST_UPDATE descending;";
  } else {
    // Here the description is kept up to its second full stop, and the part from "Players" on is
    // added if there is one: "A. B. C. Players 3" becomes "A. B. Players 3".
    statement +=
      ", substring(DESCRIPTION FROM 1 FOR position('.', DESCRIPTION, position('.' in DESCRIPTION)+1))||' '|| iif "
      "(position('Players' in DESCRIPTION) > 0,substring(DESCRIPTION FROM position('Players' in DESCRIPTION)), '') "
      "as DESCRIPTION from JACKPOT_PHASE_DATA where STATUS='COMPLETED' ORDER BY LAST_UPDATE descending;";
  }
  // Emptied before the query, so an exception or an empty result leaves no older entries behind.
  pots.clear();
  descriptions.clear();
  times.clear();
  // Shared by both branches, which therefore have to select pot, time and description in this
  // order. The time is column 1 although its vector is the last parameter.
  auto collect = [&](soci::rowset<soci::row>& rows) {
    for (const soci::row& row : rows) {
      pots.push_back(gamedb::Int64Of(row, 0));
      times.push_back(row.get<std::string>(1));
      descriptions.push_back(row.get<std::string>(2));
    }
  };
  // The two statements differ in their number of question marks, so the pattern may be bound only
  // where the text has a place for it.
  if (!prefix.empty()) {
    soci::rowset<soci::row> rows = (session.prepare << statement, soci::use(pattern));
    collect(rows);
  } else {
    soci::rowset<soci::row> rows = (session.prepare << statement);
    collect(rows);
  }
  // An empty history is also a success; the caller sees it by the empty vectors.
  return 0;
}

// Finds the most recently updated phase with status WIN and the client marked WIN for the same
// jackpot ID. The outputs are written only when such a pair exists; otherwise they stay as they
// were and -4 is returned.
int64_t TGameDBSrv::jGetWinData(const std::string& /*unused*/, int32_t& potCents, std::string& clientIp,
                                std::string& jackpotID)
{
  long long pot = 0;
  std::string client;
  std::string id;
  session << "SELECT jd.POT_VALUE, jc.CLIENT_IP, jc.JACKPOT_ID FROM JACKPOT_CLIENTS jc, (SELECT FIRST 1 JACKPOT_ID, "
             "cast(POT_VALUE_MONEY*100 as bigint) as POT_VALUE FROM JACKPOT_PHASE_DATA WHERE STATUS='WIN' ORDER BY "
             "LAST_UPDATE descending) jd WHERE jc.JACKPOT_ID = jd.JACKPOT_ID AND jc.STATUS='WIN'",
    soci::into(pot), soci::into(client), soci::into(id);
  if (!session.got_data()) return NO_ROW;
  // The output has 32 bits, so it can hold a pot of up to 2147483647 cents, that is 21474836.47.
  potCents = static_cast<int32_t>(pot);
  clientIp = client;
  jackpotID = id;
  return 0;
}

// Writes the pot straight into the table, without a procedure, so no caption is produced. Returns
// 0, or -2 when the statement fails. Dividing by 100.0 and not by 100 keeps the cents: 12345
// becomes 123.45.
int64_t TGameDBSrv::jSetToValue(const std::string& jackpotID, int64_t cents, std::string& /*caption*/)
{
  // The pot as decimal text (not a binary double), bound like the level's ID.
  const std::string pot = MyUtils::dtos(static_cast<double>(cents) / 100.0, 12);
  return SQLExecute("update JACKPOT_PHASE_DATA set POT_VALUE_MONEY=? where JACKPOT_ID=?;",
                    {BoundValue::Text(pot), BoundValue::Text(jackpotID)})
           ? 0
           : -2;
}
