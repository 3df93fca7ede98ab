#pragma once

// The transfer tokens' files, inside this library only: storage-dir/"Tokens"/<id>".token",
// the token's JSON in the styled form, each replaced whole (DurableFiles.h).

#include "wallet/records/TransferToken.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace token_files
{
std::filesystem::path Path(const std::filesystem::path& storageDir, uint64_t token);
// False when the file could not be written (logged).
bool Save(const std::filesystem::path& storageDir, const TransferToken& token);
// A failure is logged.
void Remove(const std::filesystem::path& storageDir, uint64_t token);
// The file write queue of one token's file: its writing and its removal run in the order
// queued, so that a token redeemed at once never sees its file written again after the
// removal.
std::string Queue(uint64_t token);
}  // namespace token_files
