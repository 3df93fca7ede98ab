#pragma once

// Message catalogs: numbered texts per language, looked up by message ID with a fallback
// to English. An English text that code supplies for an ID no catalog knows is
// registered: added to the English catalog and handed to the language provider, so the
// provider knows it on the next Load.
//
// Threads: nothing here takes a lock, and a lookup may write (registration), so every
// operation on a set is a writer. A set is used from one thread at a time; a program
// that uses the application's set from several threads holds the application lock
// around each call.

#include "framework/Language.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

struct TLangMessage
{
  TLangMessage(int32_t messageId, int32_t messageSubId, std::string messageText) :
      id(messageId),
      subId(messageSubId),
      text(std::move(messageText))
  {
  }

  int32_t id;
  int32_t subId;  // carried along, never interpreted by the catalogs
  std::string text;
};

// One language's catalog.
class TLangDescriptor
{
 public:
  TLangDescriptor(ELanguage language, std::string caption) : mLanguage(language), mCaption(std::move(caption)) {}

  ELanguage Language() const { return mLanguage; }
  const std::string& Caption() const { return mCaption; }
  const std::map<int32_t, TLangMessage>& Messages() const { return mMessages; }

  // An existing ID only takes the new text; its sub ID stays.
  void AddLangMessage(int32_t messageId, int32_t subId, const std::string& text);

  // "" for a negative ID, "?" for an absent one.
  std::string GetMessage(int32_t messageId) const;

  // "" for a negative ID; a stored text as it is (a stored "?" too). For an absent ID the
  // default text is returned, and in the English catalog it is registered first.
  std::string GetMessage2(int32_t messageId, const std::string& defaultText);

 private:
  ELanguage mLanguage;
  std::string mCaption;
  std::map<int32_t, TLangMessage> mMessages;
};

// Where languages and texts come from (the game database module is one). The catalogs
// never own or delete a provider.
class LanguageProvider
{
 public:
  // Store the text as the English text of the ID, so a later LoadMessages for English
  // returns it.
  virtual void SetMessage(int id, const std::string& text) = 0;
  // The languages to offer, with their display captions.
  virtual std::map<ELanguage, std::string> GetLanguages() = 0;
  // Add the stored texts of the descriptor's language through its AddLangMessage, and
  // return when done (it may fill the descriptor on a thread of its own meanwhile).
  virtual void LoadMessages(TLangDescriptor& descriptor) = 0;

  // A provider that dies stops being the registration target, so a later registration
  // never calls through a dangling pointer.
  virtual ~LanguageProvider();
};

// The provider of the last successful Load, process-wide; registrations go to it. Null
// until a Load succeeds; no later Load and no set's destruction resets it.
extern std::atomic<LanguageProvider*> staticLangProvider;

namespace duziv_sdl2
{
// The set of catalogs, one per language. The application holds one.
class TLangMessages
{
 public:
  TLangMessages() = default;
  TLangMessages(const TLangMessages&) = delete;
  TLangMessages& operator=(const TLangMessages&) = delete;

  // Descriptors from the provider's languages, the built-in catalogs, then the provider's
  // texts (which win over built-in ones). 0, or -1 for a null provider (nothing changes).
  int Load(LanguageProvider* provider);
  // -1 without a provider; a provider that offers no language gives English alone.
  int LoadLangDescriptions();
  // -1 without a provider.
  int LoadLangMessages();
  // The built-in catalogs; -1 when the set has no descriptor for their language.
  int InsertRussian();
  int InsertRomanian();

  // A language that already has a descriptor keeps it as it is.
  void AddDescriptor(ELanguage language, const std::string& caption);
  // Null when the language has none; Current and None are plain keys here.
  TLangDescriptor* GetDescriptor(ELanguage language);
  const TLangDescriptor* GetDescriptor(ELanguage language) const;
  const std::map<ELanguage, TLangDescriptor>& Descriptors() const { return mDescriptors; }
  LanguageProvider* Provider() const { return mProvider; }

  // ID 0 gives "", a missing language or text "?" (after asking English).
  std::string GetMessage(int32_t messageId, ELanguage language);
  // ID 0 gives the default text; a text missing in English is registered.
  std::string GetMessage2(int32_t messageId, const std::string& defaultText, ELanguage language);
  std::string GetLangCaption(ELanguage language) const;

  // The loaded language after the application's one, wrapping to the first; None when the
  // application's language is not set or nothing is loaded.
  ELanguage GetNextLangID() const;
  // Switches the application to GetNextLangID(); passes on SetLanguage's refusal of None.
  void NextLanguage();

 private:
  LanguageProvider* mProvider = nullptr;  // not owned
  std::map<ELanguage, TLangDescriptor> mDescriptors;
};
}  // namespace duziv_sdl2
