#pragma once

// A language provider and an application stand-in for the catalog tests.

#include "framework/LangMessages.h"
#include "framework/LanguageHost.h"

#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace langtest
{
// Keeps its languages and texts in memory and records every registration.
class TestLanguageProvider : public LanguageProvider
{
 public:
  struct Stored
  {
    int subId;
    std::string text;
  };

  void SetMessage(int id, const std::string& text) override
  {
    registered.emplace_back(id, text);
    texts[ELanguage::English][id] = {0, text};
  }

  std::map<ELanguage, std::string> GetLanguages() override { return languages; }

  void LoadMessages(TLangDescriptor& descriptor) override
  {
    loadOrder.push_back(descriptor.Language());
    const auto found = texts.find(descriptor.Language());
    if (found == texts.end()) return;
    for (const auto& [id, stored] : found->second) descriptor.AddLangMessage(id, stored.subId, stored.text);
  }

  std::map<ELanguage, std::string> languages;
  std::map<ELanguage, std::map<int, Stored>> texts;
  std::vector<std::pair<int, std::string>> registered;
  std::vector<ELanguage> loadOrder;
};

// What the application gives the catalogs: the language (with SetLanguage's refusal of
// values below 1) and its catalog set. It is the host while it lives.
class TestApplication : public duziv_sdl2::ILanguageHost
{
 public:
  TestApplication() { duziv_sdl2::SetLanguageHost(this); }
  ~TestApplication() { duziv_sdl2::SetLanguageHost(nullptr); }
  TestApplication(const TestApplication&) = delete;
  TestApplication& operator=(const TestApplication&) = delete;

  ELanguage Language() const override { return language; }
  void SetLanguage(ELanguage value) override
  {
    if (value._to_integral() < 1) throw std::runtime_error("Cannot set the language to an invalid value");
    if (value == language) return;
    language = value;
    ++changes;
  }
  duziv_sdl2::TLangMessages& LangMessages() override { return messages; }

  ELanguage language = ELanguage::English;
  int changes = 0;
  duziv_sdl2::TLangMessages messages;
};
}  // namespace langtest
