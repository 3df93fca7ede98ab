#pragma once

// Questions the server side can ask its client: a choice among listed options, or a free
// input of a given style. The client's question queue (YProtocolClient) sends and answers them.

#include <json/value.h>

#include <cstdint>
#include <string>
#include <vector>

namespace yserver
{
class Question
{
 public:
  Question(const std::string& topic, const std::string& question);
  virtual ~Question() = default;

  // {"topic", "type", "question"}
  virtual Json::Value AsJson() const;
  virtual bool IsValidAnswer(const Json::Value& answer) const = 0;

  const std::string& Type() const { return mType; }
  const std::string& Topic() const { return mTopic; }
  const std::string& Text() const { return mQuestion; }

 protected:
  std::string mType;  // set by the subclasses
  std::string mTopic;
  std::string mQuestion;
};

class ChoiceQuestion : public Question
{
 public:
  struct Choice
  {
    std::string title;
    std::string description;
    Json::Value data;
  };

  ChoiceQuestion(const std::string& topic, const std::string& question, const std::vector<Choice>& choices,
                 int minNumChoices, int maxNumChoices);

  Json::Value AsJson() const override;
  // An array of choice indices, each below the number of choices (repeats allowed), whose
  // length lies between the minimum and the maximum; [] is always valid without choices.
  bool IsValidAnswer(const Json::Value& answer) const override;

 private:
  uint32_t mMaxNumChoices;
  uint32_t mMinNumChoices;
  std::vector<Choice> mChoices;
};

class InputQuestion : public Question
{
 public:
  enum EInputStyle : int32_t
  {
    InputText = 0,
    InputInt = 1,
    InputFloat = 2,
  };

  InputQuestion(const std::string& topic, const std::string& question);

  void SetInputStyle(int32_t style) { mInputStyle = style; }
  int32_t InputStyle() const { return mInputStyle; }

  Json::Value AsJson() const override;
  // Text needs a string, int an integral number, float any number; other styles refuse all.
  bool IsValidAnswer(const Json::Value& answer) const override;

 private:
  int32_t mInputStyle = InputText;
};
}  // namespace yserver
