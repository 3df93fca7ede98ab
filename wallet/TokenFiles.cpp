/*
 * Keeps each transfer token as a JSON file of its own, named by the token's number, in the Tokens
 * folder of the storage directory. Saving replaces the file and removal deletes it. Loading hands
 * each token to its owner and then to the wallet's token map, so the players must be in memory
 * first.
 */
#include "wallet/TNanoWallet.h"

#include "wallet/NanoPlayer.h"
#include "wallet/WalletConstants.h"

#include <json/reader.h>
#include <json/writer.h>

#include <fstream>

std::filesystem::path TNanoWallet::TokenFilePath(uint64_t token) const
{
  return storageDir / "Tokens" / (std::to_string(token) + TOKEN_FILE_EXTENSION);
}

bool TNanoWallet::SaveTokenFile(const TransferToken& token) const
{
  std::ofstream out(TokenFilePath(token.token), std::ios::binary | std::ios::trunc);
  if (!out) {
    logs::Logger::Log(LogNano, logs::EVerbosity::Error, "Transfer token %lu could not be saved!",
                      static_cast<unsigned long>(token.token));
    return false;
  }
  Json::StyledStreamWriter writer;
  writer.write(out, token.ToJSON());
  out.close();
  // Output is buffered, so a failed write may show only at the close; the state is read after it.
  return static_cast<bool>(out);
}

void TNanoWallet::RemoveTokenFile(uint64_t token) const
{
  std::error_code error;
  std::filesystem::remove(TokenFilePath(token), error);
}

void TNanoWallet::LoadTokenFiles()
{
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(storageDir / "Tokens", error)) {
    std::error_code kind;
    // extension() returns the dot as well, so the constant must begin with it.
    if (!entry.is_regular_file(kind) || entry.path().extension() != TOKEN_FILE_EXTENSION) continue;
    const std::string file = entry.path().string();
    std::ifstream in(entry.path(), std::ios::binary);
    Json::CharReaderBuilder builder;
    Json::Value json;
    std::string errors;
    std::shared_ptr<TransferToken> token;
    try {
      // An unreadable file and bad JSON both end in the catch below, which skips this file alone.
      if (!in || !Json::parseFromStream(builder, in, &json, &errors)) throw std::runtime_error(errors);
      token = std::make_shared<TransferToken>(TransferToken::FromJSON(json));
    } catch (const std::exception& failure) {
      logs::Logger::Log(LogNano, logs::EVerbosity::Warning, "Transfer token file %s could not be read: %s",
                        file.c_str(), failure.what());
      continue;
    }
    std::shared_ptr<NanoPlayer> owner;
    {
      SharedScopedLock lock(players);
      const auto found = players->find(token->owner);
      if (found != players->end()) owner = found->second;
    }
    if (!owner) {
      // Kept on disk: the credits it stands for are still with the token's player.
      logs::Logger::Log(LogNano, logs::EVerbosity::Warning, "Transfer token file %s names a non existing owner (%s)!",
                        file.c_str(), token->owner.c_str());
      continue;
    }
    {
      ScopedLock lock(*owner);
      owner->LoadTransferToken(token);
      // Both maps must share one object, so a second file with the same id yields the token the
      // owner already holds.
      token = owner->tokens.at(token->token);  // the first of an id is kept
    }
    ScopedLock lock(tokens);
    (*tokens)[token->token] = token;
  }
}
