// The registry of instances (the table INSTANCES).
#include "gamedb/TGameDBSrv.h"

#include "foundation/MyUtils.h"
#include "gamedb/SociValues.h"
#include "ground/FormatHelpers.h"

#include <algorithm>
#include <utility>

namespace
{
// LAST_UPDATE_EPOCH is the timestamp as milliseconds since 1970, so 1970-01-01 00:01 gives 60000.
// Users of this text append their own where or order by clause, so it has to end right after the
// table name.
const char* const SELECT_INSTANCES =
  "select INSTANCES.*, DATEDIFF(millisecond, TIMESTAMP'1970-01-01 00:00', INSTANCE_LAST_UPDATE_TIMESTAMP) as "
  "LAST_UPDATE_EPOCH from INSTANCES";

// A text bound as NULL when it is empty.
soci::indicator NullIfEmpty(const std::string& text) { return text.empty() ? soci::i_null : soci::i_ok; }
// A number bound as NULL when it is negative.
soci::indicator NullIfNegative(int number) { return number < 0 ? soci::i_null : soci::i_ok; }
}  // namespace

// Compares whole names and minds upper and lower case: "abc" does not match a stored "abcd" or
// "ABC".
bool TGameDBSrv::Instance::HasFeature(const std::string& name) const
{
  return std::find(supportedFeatures.begin(), supportedFeatures.end(), name) != supportedFeatures.end();
}

// The audio URL is printed before the video URL, the reverse of their order in the SQL statements.
// Features and the time of the last update are left out.
std::string TGameDBSrv::Instance::Print() const
{
  return yutils::Format<512>("%s %d [%s] (%s)| %d %d | %s | %s %s %s %s", type.c_str(), typeNumber, macAddress.c_str(),
                             id.c_str(), listenPort, sshPort, status.c_str(), physicalIp.c_str(), scpFolder.c_str(),
                             audioUrl.c_str(), videoUrl.c_str());
}

// Empty parts are dropped, so "a;;b;" gives "a" and "b". That is what lets the closing semicolon
// written by FeaturesText be read back without adding an empty feature.
std::vector<std::string> TGameDBSrv::Instance::SplitFeatures(const std::string& text)
{
  return MyUtils::string2vector(text, ";", /*skipEmpty=*/true);
}

// Puts a semicolon after each name, the last included: "a" and "b" become "a;b;", and no features
// give an empty text. A name must not contain a semicolon itself, or SplitFeatures would read it
// back as two.
std::string TGameDBSrv::Instance::FeaturesText() const
{
  std::string text;
  for (const std::string& feature : supportedFeatures) text += feature + ";";
  return text;
}

// Looks the row up by ID and MAC address together and returns 0, or -1 when no row has both. In
// the second case the record is not touched.
int TGameDBSrv::GetInstance(const std::string& id, const std::string& macAddress, Instance& record)
{
  std::string boundID = id;
  std::string boundMac = macAddress;
  soci::row row;
  session << std::string(SELECT_INSTANCES) + " where INSTANCE_ID=? and INSTANCE_MAC_ADDRESS=?", soci::use(boundID),
    soci::use(boundMac), soci::into(row);
  if (!session.got_data()) return -1;
  // Read into a copy, so that a failed read leaves the caller's record as it was.
  Instance read = record;
  read.id = id;
  read.macAddress = macAddress;
  // Type and type number have no fallback: a NULL in either makes SOCI throw, and the caller gets
  // the exception instead of a result code.
  read.type = row.get<std::string>("INSTANCE_TYPE");
  read.typeNumber = row.get<int>("INSTANCE_TYPE_NUMBER");
  read.status = row.get<std::string>("INSTANCE_STATUS", "");
  read.physicalIp = row.get<std::string>("INSTANCE_PHYSICAL_IP", "");
  read.listenPort = row.get<int>("INSTANCE_LISTEN_PORT", 0);
  read.sshPort = row.get<int>("INSTANCE_SSH_PORT", 0);
  // A NULL folder or URL keeps the value the caller's record came in with, while status, address
  // and ports above fall back to an empty text or 0.
  read.scpFolder = row.get<std::string>("INSTANCE_SCP_FOLDER", read.scpFolder);
  read.videoUrl = row.get<std::string>("INSTANCE_VIDEO_URL", read.videoUrl);
  read.audioUrl = row.get<std::string>("INSTANCE_AUDIO_URL", read.audioUrl);
  read.supportedFeatures = Instance::SplitFeatures(row.get<std::string>("INSTANCE_SUPPORTED_FEATURES", ""));
  read.lastUpdate = static_cast<int64_t>(gamedb::EpochMsOf(row, "LAST_UPDATE_EPOCH"));
  read.valid = true;
  record = std::move(read);
  return 0;
}

// Reads the whole table and filters here, not in SQL. An instance is kept when it has each
// required feature and none of the excluded ones: with "a;b" stored, requiring "a" keeps it, but
// also excluding "b" drops it. Two empty lists let each row through. Returns the number kept.
int TGameDBSrv::GetRegisteredInstances(std::list<Instance>& list, const std::vector<std::string>& required,
                                       const std::vector<std::string>& excluded)
{
  // Emptied before the query runs, so after an exception the list holds no entries of an earlier
  // call, just the rows accepted so far.
  list.clear();
  soci::rowset<soci::row> rows = (session.prepare << std::string(SELECT_INSTANCES) +
                                                       " order by INSTANCE_SUPPORTED_FEATURES desc, INSTANCE_TYPE "
                                                       "desc, INSTANCE_TYPE_NUMBER asc");
  for (const soci::row& row : rows) {
    Instance record;
    // The five columns from here to the listen port are read without a default, so a NULL in one
    // of them throws and ends the listing.
    record.id = row.get<std::string>("INSTANCE_ID");
    record.macAddress = row.get<std::string>("INSTANCE_MAC_ADDRESS");
    record.type = row.get<std::string>("INSTANCE_TYPE");
    record.typeNumber = row.get<int>("INSTANCE_TYPE_NUMBER");
    record.listenPort = row.get<int>("INSTANCE_LISTEN_PORT");
    record.lastUpdate = static_cast<int64_t>(gamedb::EpochMsOf(row, "LAST_UPDATE_EPOCH"));
    record.status = row.get<std::string>("INSTANCE_STATUS", record.status);
    record.physicalIp = row.get<std::string>("INSTANCE_PHYSICAL_IP", "");
    record.sshPort = row.get<int>("INSTANCE_SSH_PORT", 0);
    record.scpFolder = row.get<std::string>("INSTANCE_SCP_FOLDER", "");
    record.videoUrl = row.get<std::string>("INSTANCE_VIDEO_URL", "");
    record.audioUrl = row.get<std::string>("INSTANCE_AUDIO_URL", "");
    if (row.get_indicator("INSTANCE_SUPPORTED_FEATURES") != soci::i_null)
      record.supportedFeatures = Instance::SplitFeatures(row.get<std::string>("INSTANCE_SUPPORTED_FEATURES"));
    record.valid = true;
    const bool hasRequired = std::all_of(required.begin(), required.end(),
                                         [&record](const std::string& name) { return record.HasFeature(name); });
    const bool hasExcluded = std::any_of(excluded.begin(), excluded.end(),
                                         [&record](const std::string& name) { return record.HasFeature(name); });
    // The record is moved from here, so both feature checks have to be finished before this line.
    if (hasRequired && !hasExcluded) list.push_back(std::move(record));
  }
  return static_cast<int>(list.size());
}

// Calls INSTANCE_REGISTER, which returns the ID, the type index, a result code and a caption. For
// results 0 to 2 the full row is then read back into the record; for other results the record
// holds just the ID and the index.
int TGameDBSrv::RegisterInstance(const std::string& type, const std::string& macAddress, const std::string& physicalIp,
                                 int listenPort, int sshPort, const std::string& scpFolder, const std::string& videoUrl,
                                 const std::string& audioUrl, const std::string& features, int typeNumber,
                                 Instance& record, std::string& caption)
{
  record = Instance();
  std::string boundType = type;
  std::string boundMac = macAddress;
  std::string boundIp = physicalIp;
  std::string boundScp = scpFolder;
  std::string boundVideo = videoUrl;
  std::string boundAudio = audioUrl;
  std::string boundFeatures = features;
  int boundListen = listenPort;
  int boundSsh = sshPort;
  int boundTypeNumber = typeNumber;
  // Empty texts and negative numbers are sent as NULL, while a port of 0 is sent as 0. The type
  // has no indicator, so an empty type arrives as an empty text. Each indicator is bound together
  // with its value and must stay alive until the statement has run.
  soci::indicator macIndicator = NullIfEmpty(macAddress);
  soci::indicator ipIndicator = NullIfEmpty(physicalIp);
  soci::indicator listenIndicator = NullIfNegative(listenPort);
  soci::indicator sshIndicator = NullIfNegative(sshPort);
  soci::indicator scpIndicator = NullIfEmpty(scpFolder);
  soci::indicator videoIndicator = NullIfEmpty(videoUrl);
  soci::indicator audioIndicator = NullIfEmpty(audioUrl);
  soci::indicator featuresIndicator = NullIfEmpty(features);
  soci::indicator typeNumberIndicator = NullIfNegative(typeNumber);

  std::string id;
  int typeIndex = 0;
  int result = -4;
  std::string returnedCaption;
  session << "select RES_INSTANCE_ID, RES_INSTANCE_TYPE_INDEX, RES_RESULT, RES_CAPTION from "
             "INSTANCE_REGISTER(?,?,?,?,?,?,?,?,?,?)",
    soci::use(boundType), soci::use(boundMac, macIndicator), soci::use(boundIp, ipIndicator),
    soci::use(boundListen, listenIndicator), soci::use(boundSsh, sshIndicator), soci::use(boundScp, scpIndicator),
    soci::use(boundVideo, videoIndicator), soci::use(boundAudio, audioIndicator),
    soci::use(boundFeatures, featuresIndicator), soci::use(boundTypeNumber, typeNumberIndicator), soci::into(id),
    soci::into(typeIndex), soci::into(result), soci::into(returnedCaption);
  // Without a row the record stays freshly reset and the caption keeps what the caller had in it.
  if (!session.got_data()) return -4;
  // Set before the row is read back, so the caller has the ID and the index even if GetInstance
  // finds nothing.
  record.id = id;
  record.typeNumber = typeIndex;
  caption = returnedCaption;
  // The return value of GetInstance is dropped; on success it overwrites the type number with the
  // stored one and sets the record's valid flag.
  if (result >= 0 && result <= 2) GetInstance(id, macAddress, record);
  return result;
}

// The parameters reach the procedure in the order of this signature, with the number in third
// place. Returns the procedure's result, or -4 with the caption unchanged when no row comes back.
int TGameDBSrv::UpdateInstanceStatus(const std::string& first, const std::string& second, int number,
                                     const std::string& third, std::string& caption)
{
  std::string boundFirst = first;
  std::string boundSecond = second;
  std::string boundThird = third;
  int result = -4;
  std::string returnedCaption;
  session << "select RES_RESULT, RES_CAPTION from INSTANCE_UPDATE_STATUS(?,?,?,?)", soci::use(boundFirst),
    soci::use(boundSecond), soci::use(number), soci::use(boundThird), soci::into(result), soci::into(returnedCaption);
  if (!session.got_data()) return -4;
  caption = returnedCaption;
  return result;
}

// Sets the status unless the row's present one is listed in leaveAlone. With two names there, the
// statement ends in two "INSTANCE_STATUS != ?" conditions and five values are bound.
int TGameDBSrv::UpdateInstanceStatus2(const std::string& id, const std::string& macAddress, const std::string& status,
                                      const std::vector<std::string>& leaveAlone)
{
  std::string statement = "update INSTANCES set INSTANCE_STATUS=? WHERE INSTANCE_ID=? AND INSTANCE_MAC_ADDRESS=?";
  // Values are matched to the question marks by position: the new status belongs to SET, so it
  // comes before the two keys.
  std::vector<BoundValue> values = {BoundValue::Text(status), BoundValue::Text(id), BoundValue::Text(macAddress)};
  for (const std::string& kept : leaveAlone) {
    // In SQL a comparison with NULL is not true, so once a name is listed, a row whose status is
    // NULL is not updated either.
    statement += " AND INSTANCE_STATUS != ?";
    values.push_back(BoundValue::Text(kept));
  }
  return SQLExecute(statement, values) ? 0 : -1;
}

// With portFlag the listen port is written like the other columns; without it the port becomes a
// third key that the row has to match. ID and MAC address pick the row in both cases. Returns 0,
// or -1 when the statement fails.
int TGameDBSrv::UpdateInstance(const Instance& record, bool portFlag)
{
  std::string statement = "update INSTANCES set INSTANCE_STATUS=?, INSTANCE_PHYSICAL_IP=?, INSTANCE_SSH_PORT=?";
  std::vector<BoundValue> values = {BoundValue::Text(record.status), BoundValue::Text(record.physicalIp),
                                    BoundValue::Int64(record.sshPort)};
  if (portFlag) {
    statement += ", INSTANCE_LISTEN_PORT=?";
    // Has to be added here, between the SSH port and the folder, because its question mark stands
    // there in the statement.
    values.push_back(BoundValue::Int64(record.listenPort));
  }
  statement +=
    ", INSTANCE_SCP_FOLDER=?, INSTANCE_VIDEO_URL=?, INSTANCE_AUDIO_URL=?, INSTANCE_SUPPORTED_FEATURES=? "
    "WHERE INSTANCE_ID=? AND INSTANCE_MAC_ADDRESS=?";
  // The order folder, video, audio repeats the column order in the text above; swapping two would
  // store one URL in the other's column without an error.
  for (const std::string* text : {&record.scpFolder, &record.videoUrl, &record.audioUrl})
    values.push_back(BoundValue::Text(*text));
  values.push_back(BoundValue::Text(record.FeaturesText()));
  values.push_back(BoundValue::Text(record.id));
  values.push_back(BoundValue::Text(record.macAddress));
  if (!portFlag) {
    // The row must also have the record's listen port.
    statement += " AND INSTANCE_LISTEN_PORT=?";
    values.push_back(BoundValue::Int64(record.listenPort));
  }
  return SQLExecute(statement, values) ? 0 : -1;
}

// The time is taken by the database, not by the caller, so instances on different machines are
// stamped by one clock.
int TGameDBSrv::UpdateInstanceActive(const std::string& id, const std::string& macAddress)
{
  return SQLExecute(
           "UPDATE INSTANCES SET INSTANCE_LAST_UPDATE_TIMESTAMP = GETEXACTTIMESTAMPUTC() WHERE "
           "INSTANCE_ID=? AND INSTANCE_MAC_ADDRESS=?",
           {BoundValue::Text(id), BoundValue::Text(macAddress)})
           ? 0
           : -1;
}

// The old address is part of the key, so after the change this row is found only under the new
// one. The new address is bound first because SET stands before WHERE.
int TGameDBSrv::UpdateInstanceMAC(const std::string& id, const std::string& oldMac, const std::string& newMac)
{
  return SQLExecute("UPDATE INSTANCES SET INSTANCE_MAC_ADDRESS=? WHERE INSTANCE_ID=? AND INSTANCE_MAC_ADDRESS=?",
                    {BoundValue::Text(newMac), BoundValue::Text(id), BoundValue::Text(oldMac)})
           ? 0
           : -1;
}

int TGameDBSrv::RemoveInstance(const std::string& id, const std::string& macAddress)
{
  return SQLExecute("delete from INSTANCES where INSTANCE_ID=? AND INSTANCE_MAC_ADDRESS=?",
                    {BoundValue::Text(id), BoundValue::Text(macAddress)})
           ? 0
           : -1;
}

// Matches on ID and type and ignores the MAC address, so one call can delete several rows, unlike
// RemoveInstance.
int TGameDBSrv::RemoveAllInstances(const std::string& id, const std::string& type)
{
  return SQLExecute("delete from INSTANCES where INSTANCE_ID=? AND INSTANCE_TYPE=?",
                    {BoundValue::Text(id), BoundValue::Text(type)})
           ? 0
           : -1;
}

// With keepConfiguration both the configuration and the client's queued commands stay; credit
// transfers and digital counters are deleted either way. Returns 0, or -2 at the first failure.
int TGameDBSrv::ClearInstanceData(const std::string& clientIp, bool keepConfiguration)
{
  const BoundValue client = BoundValue::Text(clientIp);
  // The first statement that fails ends it: the caller's job must not commit half a clearing.
  if (!keepConfiguration && (!SQLExecute("delete from CONFIGURATION where CLIENT_IP=?", {client}) ||
                             !SQLExecute("delete from COMMAND_QUEUE where CMD_FOR=?", {client})))
    return -2;
  // The address is bound twice, once for each question mark, so transfers from and to the client
  // both go.
  if (!SQLExecute("delete from CREDIT_TRANSFERS where FROM_IP=? or TO_IP=?", {client, client}) ||
      !SQLExecute("delete from DIGITAL_COUNTERS where CLIENT_IP=?", {client}))
    return -2;
  return 0;
}
