#pragma once

// A message that renders in any language through the application's catalogs: its ID,
// its English text, and an optional transform applied after the lookup (so a prefix or
// suffix joins the text in whatever language it is rendered).
//
// A constructor with a non-zero ID reads (and may register into) the application's
// catalogs, as Get does for a language other than English: hold the application lock
// when other threads use the catalogs too.

#include "framework/Language.h"

#include <cstdint>
#include <functional>
#include <string>

class LocalizedMessage
{
 public:
  using Transform = std::function<std::string(const std::string&)>;

  // A plain text of no catalog (ID 0).
  explicit LocalizedMessage(std::string text = {});
  // The text is the English catalog's text for the ID; an ID English lacks registers the
  // given text. ID 0 keeps the given text.
  LocalizedMessage(int32_t messageId, const std::string& text, Transform transform);
  // The text is the English catalog's text for the ID ("?" when it has none).
  LocalizedMessage(int32_t messageId, Transform transform);

  int32_t MessageID() const { return mMessageId; }
  const std::string& Text() const { return mText; }
  bool empty() const { return mText.empty() && mMessageId == 0; }

  // A side with a transform equals nothing, itself included. Otherwise the right-hand
  // side decides: with an ID the IDs are compared, without one the texts.
  bool operator==(const LocalizedMessage& other) const;

  // The asked language's text for the ID (through the catalogs' fallbacks), or the
  // English text for English and for ID 0; then the transform.
  std::string Get(ELanguage language) const;

  // The joined text is rendered at Get time, after the lookup, in every language.
  friend LocalizedMessage operator+(const LocalizedMessage& message, const std::string& suffix);
  friend LocalizedMessage operator+(const std::string& prefix, const LocalizedMessage& message);

 private:
  Transform mTransform;
  std::string mText;
  int32_t mMessageId = 0;
};
