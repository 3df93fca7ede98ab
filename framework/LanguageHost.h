#pragma once

// What the message catalogs need of the application: its current language, the way to
// change it, and the catalog set it holds. The application implements this and is the
// host while it exists; lookups reach it only through GetLanguageHost().

#include "framework/Language.h"

namespace duziv_sdl2
{
class TLangMessages;

class ILanguageHost
{
 public:
  virtual ELanguage Language() const = 0;
  // Refuses a value below 1 with std::runtime_error.
  virtual void SetLanguage(ELanguage language) = 0;
  virtual TLangMessages& LangMessages() = 0;

 protected:
  ~ILanguageHost() = default;
};

// Null while there is no application. Without one, lookups take English as the current
// language and an empty catalog set.
ILanguageHost* GetLanguageHost();
// Set together with pApp, and cleared when the application is destroyed.
void SetLanguageHost(ILanguageHost* host);
}  // namespace duziv_sdl2
