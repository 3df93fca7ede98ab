/*
 * Binds a message to its English text when it is built and looks other languages up when it is
 * rendered. Both paths go through the language host, and without one they answer with the default
 * text or a question mark. Joining adds no text to the message: it wraps the old transform in a
 * new one, which Get applies last.
 */
#include "framework/LocalizedMessage.h"

#include "framework/LangMessages.h"
#include "framework/LanguageHost.h"

#include <utility>

namespace
{
// Without an application there are no catalogs: the lookups answer as an empty set does.
std::string LookUp(int32_t messageId, ELanguage language)
{
  duziv_sdl2::ILanguageHost* host = duziv_sdl2::GetLanguageHost();
  if (host == nullptr) return messageId == 0 ? std::string() : std::string("?");
  return host->LangMessages().GetMessage(messageId, language);
}

std::string LookUpOrRegister(int32_t messageId, const std::string& defaultText, ELanguage language)
{
  duziv_sdl2::ILanguageHost* host = duziv_sdl2::GetLanguageHost();
  if (host == nullptr) return defaultText;
  return host->LangMessages().GetMessage2(messageId, defaultText, language);
}

ELanguage ApplicationLanguage()
{
  const duziv_sdl2::ILanguageHost* host = duziv_sdl2::GetLanguageHost();
  return host != nullptr ? host->Language() : ELanguage(ELanguage::English);
}
}  // namespace

LocalizedMessage::LocalizedMessage(std::string text) : mText(std::move(text)) {}

LocalizedMessage::LocalizedMessage(int32_t messageId, const std::string& text, Transform transform) :
    mTransform(std::move(transform)),
    mText(LookUpOrRegister(messageId, text, ELanguage::English)),
    mMessageId(messageId)
{
}

LocalizedMessage::LocalizedMessage(int32_t messageId, Transform transform) :
    mTransform(std::move(transform)),
    mText(LookUp(messageId, ELanguage::English)),
    mMessageId(messageId)
{
}

// The right-hand side picks the test: a message with ID 5 and text "OK" equals a plain "OK" on its
// right, but with the sides swapped the IDs 0 and 5 differ.
bool LocalizedMessage::operator==(const LocalizedMessage& other) const
{
  if (mTransform || other.mTransform) return false;
  if (other.mMessageId != 0) return mMessageId == other.mMessageId;
  return mText == other.mText;
}

// English comes from the text stored at construction, so later catalog changes do not show in it.
// Without a host, Current resolves to English and still gives that text.
std::string LocalizedMessage::Get(ELanguage language) const
{
  if (language == ELanguage::Current) language = ApplicationLanguage();
  // None is looked up too, and the catalogs read it as English.
  std::string text = (language != ELanguage::English && mMessageId != 0) ? LookUp(mMessageId, language) : mText;
  return mTransform ? mTransform(text) : text;
}

LocalizedMessage operator+(const LocalizedMessage& message, const std::string& suffix)
{
  // The inner transform and the suffix are captured by value, so the result does not depend on its
  // operands' lifetime. Adding "!" and then "?" to "Door" renders "Door!?", while Text() stays
  // "Door".
  LocalizedMessage::Transform joined = [inner = message.mTransform, suffix](const std::string& text) {
    return (inner ? inner(text) : text) + suffix;
  };
  return LocalizedMessage(message.mMessageId, message.mText, std::move(joined));
}

LocalizedMessage operator+(const std::string& prefix, const LocalizedMessage& message)
{
  LocalizedMessage::Transform joined = [inner = message.mTransform, prefix](const std::string& text) {
    return prefix + (inner ? inner(text) : text);
  };
  return LocalizedMessage(message.mMessageId, message.mText, std::move(joined));
}
