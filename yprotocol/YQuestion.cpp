/*
 * Describes questions as JSON for the client and judges the answers that come back. The base class
 * writes the common members and each subclass adds its own, after setting the type name in its
 * constructor. IsValidAnswer only inspects the answer and changes nothing.
 */
#include "yprotocol/YQuestion.h"

namespace yserver
{
Question::Question(const std::string& topic, const std::string& question) : mTopic(topic), mQuestion(question) {}

Json::Value Question::AsJson() const
{
  Json::Value json(Json::objectValue);
  json["topic"] = mTopic;
  json["type"] = mType;
  json["question"] = mQuestion;
  return json;
}

// The limits are stored unsigned, so a maximum of -1 becomes 4294967295 and in effect lifts the
// upper limit.
ChoiceQuestion::ChoiceQuestion(const std::string& topic, const std::string& question,
                               const std::vector<Choice>& choices, int minNumChoices, int maxNumChoices) :
    Question(topic, question),
    mMaxNumChoices(static_cast<uint32_t>(maxNumChoices)),
    mMinNumChoices(static_cast<uint32_t>(minNumChoices)),
    mChoices(choices)
{
  mType = "choice";
}

Json::Value ChoiceQuestion::AsJson() const
{
  Json::Value json = Question::AsJson();
  json["minNumChoices"] = Json::UInt(mMinNumChoices);
  json["maxNumChoices"] = Json::UInt(mMaxNumChoices);
  Json::Value& choices = json["choices"] = Json::Value(Json::arrayValue);
  for (const Choice& choice : mChoices) {
    Json::Value entry(Json::objectValue);
    entry["title"] = choice.title;
    entry["description"] = choice.description;
    entry["data"] = choice.data;
    choices.append(std::move(entry));
  }
  return json;
}

bool ChoiceQuestion::IsValidAnswer(const Json::Value& answer) const
{
  if (!answer.isArray()) return false;
  // Comes before the count check, so [] passes without choices even if the minimum is 1.
  if (answer.empty() && mChoices.empty()) return true;
  const uint64_t count = answer.size();
  if (count > mMaxNumChoices || count < mMinNumChoices) return false;
  // With three choices and limits 1 to 2, [0, 2] passes, [3] fails here and [0, 1, 2] already
  // failed on its count.
  for (const Json::Value& index : answer)
    if (!index.isUInt64() || index.asUInt64() >= mChoices.size()) return false;
  return true;
}

InputQuestion::InputQuestion(const std::string& topic, const std::string& question) : Question(topic, question)
{
  mType = "input";
}

Json::Value InputQuestion::AsJson() const
{
  Json::Value json = Question::AsJson();
  switch (mInputStyle) {
    case InputText: json["inputStyle"] = "text"; break;
    case InputInt: json["inputStyle"] = "int"; break;
    case InputFloat: json["inputStyle"] = "float"; break;
    default: json["inputStyle"] = ""; break;
  }
  return json;
}

// The JSON library treats 3.0 as integral, so the int style takes it; 3.5 needs the float style.
bool InputQuestion::IsValidAnswer(const Json::Value& answer) const
{
  switch (mInputStyle) {
    case InputText: return answer.isString();
    case InputInt: return answer.isIntegral();
    case InputFloat: return answer.isNumeric();
    default: return false;
  }
}
}  // namespace yserver
