#include "framework/LangMessages.h"

#include "framework/LanguageHost.h"
#include "framework/detail/BuiltinCatalogs.h"

#include <iterator>

std::atomic<LanguageProvider*> staticLangProvider{nullptr};

LanguageProvider::~LanguageProvider()
{
  LanguageProvider* self = this;
  staticLangProvider.compare_exchange_strong(self, nullptr);
}

namespace
{
// The caption of the asked language answers this ID in the set's GetMessage, never a
// stored message.
constexpr int32_t kCaptionMessageId = 3;
const std::string kUnknownText = "?";
const std::string kNoLanguageCaption = "SELECT LANGUAGE";
const std::string kEnglishCaption = "English";

// The provider learns the text first, so it is known on the next Load; the English
// catalog takes it with sub ID 0. Without a provider (no Load has succeeded yet) the text
// still enters the English catalog, so later lookups find it.
void RegisterEnglishText(TLangDescriptor& english, int32_t messageId, const std::string& text)
{
  if (LanguageProvider* provider = staticLangProvider.load()) {
    provider->SetMessage(messageId, text);
  }
  english.AddLangMessage(messageId, /*subId=*/0, text);
}

bool IsEnglish(ELanguage language) { return language == ELanguage::English; }

ELanguage ApplicationLanguage()
{
  const duziv_sdl2::ILanguageHost* host = duziv_sdl2::GetLanguageHost();
  return host != nullptr ? host->Language() : ELanguage(ELanguage::English);
}

// Current becomes the application's language; then anything not set (0 or below) is
// English.
ELanguage ResolveLanguage(ELanguage language)
{
  if (language == ELanguage::Current) language = ApplicationLanguage();
  if (language._to_integral() <= 0) return ELanguage::English;
  return language;
}
}  // namespace

void TLangDescriptor::AddLangMessage(int32_t messageId, int32_t subId, const std::string& text)
{
  const auto found = mMessages.find(messageId);
  if (found != mMessages.end()) {
    found->second.text = text;
    return;
  }
  mMessages.emplace(messageId, TLangMessage(messageId, subId, text));
}

std::string TLangDescriptor::GetMessage(int32_t messageId) const
{
  if (messageId < 0) return {};
  const auto found = mMessages.find(messageId);
  return found != mMessages.end() ? found->second.text : kUnknownText;
}

std::string TLangDescriptor::GetMessage2(int32_t messageId, const std::string& defaultText)
{
  if (messageId < 0) return {};
  const auto found = mMessages.find(messageId);
  if (found != mMessages.end()) return found->second.text;
  if (IsEnglish(mLanguage)) RegisterEnglishText(*this, messageId, defaultText);
  return defaultText;
}

namespace duziv_sdl2
{
int TLangMessages::Load(LanguageProvider* provider)
{
  mProvider = provider;
  if (provider == nullptr) return -1;
  // The steps' own results do not stop a load: each already copes with what is missing.
  (void)LoadLangDescriptions();
  // Built-in texts go in before the provider's, so the provider's win for shared IDs.
  (void)InsertRussian();
  (void)InsertRomanian();
  (void)LoadLangMessages();
  staticLangProvider.store(provider);
  return 0;
}

int TLangMessages::LoadLangDescriptions()
{
  if (mProvider == nullptr) return -1;
  std::map<ELanguage, std::string> languages = mProvider->GetLanguages();
  if (languages.empty()) languages.emplace(ELanguage::English, kEnglishCaption);
  for (const auto& [language, caption] : languages) AddDescriptor(language, caption);
  return 0;
}

int TLangMessages::LoadLangMessages()
{
  if (mProvider == nullptr) return -1;
  // One language at a time: each LoadMessages returns before the next starts.
  for (auto& entry : mDescriptors) mProvider->LoadMessages(entry.second);
  return 0;
}

namespace
{
int InsertBuiltin(TLangDescriptor* descriptor, const detail::FBuiltinCatalog& catalog)
{
  if (descriptor == nullptr) return -1;
  for (const detail::FBuiltinEntry& entry : catalog) {
    descriptor->AddLangMessage(entry.id, /*subId=*/0, entry.text);
  }
  return 0;
}
}  // namespace

int TLangMessages::InsertRussian()
{
  return InsertBuiltin(GetDescriptor(ELanguage::Russian), detail::BuiltinRussianCatalog());
}

int TLangMessages::InsertRomanian()
{
  return InsertBuiltin(GetDescriptor(ELanguage::Romanian), detail::BuiltinRomanianCatalog());
}

void TLangMessages::AddDescriptor(ELanguage language, const std::string& caption)
{
  mDescriptors.try_emplace(language, language, caption);
}

TLangDescriptor* TLangMessages::GetDescriptor(ELanguage language)
{
  const auto found = mDescriptors.find(language);
  return found != mDescriptors.end() ? &found->second : nullptr;
}

const TLangDescriptor* TLangMessages::GetDescriptor(ELanguage language) const
{
  const auto found = mDescriptors.find(language);
  return found != mDescriptors.end() ? &found->second : nullptr;
}

std::string TLangMessages::GetMessage(int32_t messageId, ELanguage language)
{
  if (messageId == 0) return {};
  const ELanguage resolved = ResolveLanguage(language);
  const TLangDescriptor* descriptor = GetDescriptor(resolved);
  if (descriptor == nullptr) return kUnknownText;
  if (messageId == kCaptionMessageId) return GetLangCaption(resolved);
  if (messageId < 0) return {};
  std::string text = descriptor->GetMessage(messageId);
  // Only a text of exactly "?" falls back; an empty stored text is an answer. English asks
  // itself again, which changes nothing.
  if (text != kUnknownText) return text;
  const TLangDescriptor* english = GetDescriptor(ELanguage::English);
  return english != nullptr ? english->GetMessage(messageId) : text;
}

std::string TLangMessages::GetMessage2(int32_t messageId, const std::string& defaultText, ELanguage language)
{
  if (messageId == 0) return defaultText;
  const ELanguage resolved = ResolveLanguage(language);
  TLangDescriptor* descriptor = GetDescriptor(resolved);
  if (descriptor == nullptr) return defaultText;
  if (messageId == kCaptionMessageId) return descriptor->Caption();
  if (messageId < 0) return {};
  std::string text = descriptor->GetMessage(messageId);
  if (text != kUnknownText) return text;
  if (IsEnglish(resolved)) {
    // Also replaces a stored "?".
    RegisterEnglishText(*descriptor, messageId, defaultText);
    return defaultText;
  }
  TLangDescriptor* english = GetDescriptor(ELanguage::English);
  return english != nullptr ? english->GetMessage2(messageId, defaultText) : defaultText;
}

std::string TLangMessages::GetLangCaption(ELanguage language) const
{
  if (language == ELanguage::Current) language = ApplicationLanguage();
  if (language._to_integral() < 1) return kNoLanguageCaption;
  const TLangDescriptor* descriptor = GetDescriptor(language);
  return descriptor != nullptr ? descriptor->Caption() : std::string();
}

ELanguage TLangMessages::GetNextLangID() const
{
  const ELanguage language = ApplicationLanguage();
  if (language._to_integral() <= 0 || mDescriptors.empty()) return ELanguage::None;
  const auto current = mDescriptors.find(language);
  if (current != mDescriptors.end()) {
    const auto next = std::next(current);
    if (next != mDescriptors.end()) return next->first;
  }
  return mDescriptors.begin()->first;
}

void TLangMessages::NextLanguage()
{
  ILanguageHost* host = GetLanguageHost();
  if (host == nullptr || host->Language()._to_integral() <= 0) return;
  host->SetLanguage(GetNextLangID());
}
}  // namespace duziv_sdl2
