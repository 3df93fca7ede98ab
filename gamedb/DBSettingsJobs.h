#pragma once

// The work of the database module's settings and language-provider operations: what each
// of them runs inside its database job, on the DB thread, in the job's transaction. The
// module wraps these into jobs (synchronous or not) and supplies the defaults when a job
// does not return.

#include "config/Parameters.h"
#include "framework/Language.h"

#include <map>
#include <string>

class TGameDBSrv;
class TLangDescriptor;

namespace soci
{
class session;
}

namespace gamedb::jobs
{
// Parameters of a client address, in English (language 11).
Parameter GetSpecificParam(TGameDBSrv& srv, const std::string& client, const std::string& name);
// The value the database returned. withoutChangeLog writes no change-log entry.
std::string SetSpecificParam(TGameDBSrv& srv, const std::string& client, const std::string& changeLog,
                             const std::string& name, const std::string& value, const std::string& caption,
                             const std::string& description, bool withoutChangeLog);
void DeleteSpecificParam(TGameDBSrv& srv, const std::string& client, const std::string& name);

// Stores the text as the English text (sub-ID 0) of the message ID. Bound, so stored as
// given. A row already there fails the statement.
void SetMessage(soci::session& sql, int id, const std::string& text);
// The visible languages above 10 that the language enumeration knows, with their captions.
std::map<ELanguage, std::string> GetLanguages(soci::session& sql);
// Hands every stored text of the descriptor's language to the descriptor.
void LoadMessages(soci::session& sql, TLangDescriptor& descriptor);
}  // namespace gamedb::jobs
