// Questions with their answer queue, and the cookie store.

#include "YTestSupport.h"

#include "yprotocol/YCookies.h"
#include "yprotocol/YQuestion.h"

#include <gtest/gtest.h>

namespace ytest
{
namespace
{
using yserver::ChoiceQuestion;
using yserver::InputQuestion;
using yserver::YProtocolClient;

// Valid indices for these choices are 0 to 2. The middle one has an empty description and null
// data, to show that both still appear in the JSON form.
std::vector<ChoiceQuestion::Choice> ThreeChoices()
{
  return {{"red", "warm", Json::Value(1)}, {"green", "", Json::Value()}, {"blue", "cold", Json::Value("b")}};
}

TEST(ChoiceQuestion, ValidAnswers)
{
  // Both questions ask for one to two choices. The second offers none, so its minimum cannot be
  // met, and the empty answer is the one it accepts.
  const ChoiceQuestion three("colour", "Which?", ThreeChoices(), 1, 2);
  const ChoiceQuestion none("colour", "Which?", {}, 1, 2);
  const struct
  {
    const ChoiceQuestion& question;
    const char* answer;
    bool valid;
  } cases[] = {
    {three, "[0, 2]", true},     {three, "[1, 1]", true}, {three, "[2]", true},   {three, "[]", false},
    {three, "[0, 1, 2]", false}, {three, "[3]", false},   {three, "[-1]", false}, {three, "[\"0\"]", false},
    {three, "0", false},         {three, "{}", false},    {none, "[]", true},     {none, "[0]", false},
  };
  // An answer is an array of indices whose length must lie within the limits. "[1, 1]" passes
  // because its two entries are counted without looking for duplicates; "[0, 1, 2]" has three
  // entries against a maximum of 2, and "[3]" is one past the last index.
  for (const auto& c : cases) EXPECT_EQ(c.question.IsValidAnswer(ParseJson(c.answer)), c.valid) << c.answer;
}

TEST(ChoiceQuestion, JsonForm)
{
  const ChoiceQuestion question("colour", "Which?", ThreeChoices(), 1, 2);
  // Compared as text: the JSON library's equality tells signed from unsigned numbers.
  EXPECT_EQ(Compact(question.AsJson()), Compact(ParseJson(R"({"topic":"colour","type":"choice","question":"Which?",
    "minNumChoices":1,"maxNumChoices":2,"choices":[
      {"title":"red","description":"warm","data":1},
      {"title":"green","description":"","data":null},
      {"title":"blue","description":"cold","data":"b"}]})")));
}

TEST(InputQuestion, ValidAnswersByStyle)
{
  // Style 0 takes strings, 1 takes whole numbers, and 2 takes numbers with or without a fraction.
  // Numbers are not read out of strings, and an unknown style such as 7 accepts neither the number
  // nor the string tried here.
  const struct
  {
    int32_t style;
    const char* answer;
    bool valid;
  } cases[] = {
    {0, "\"five\"", true}, {0, "5", false},     {1, "5", true},  {1, "-5", true},
    {1, "5.5", false},     {1, "\"5\"", false}, {2, "5", true},  {2, "5.5", true},
    {2, "\"5\"", false},   {2, "true", false},  {7, "5", false}, {7, "\"x\"", false},
  };
  for (const auto& c : cases) {
    InputQuestion question("amount", "How much?");
    question.SetInputStyle(c.style);
    EXPECT_EQ(question.IsValidAnswer(ParseJson(c.answer)), c.valid) << c.style << " " << c.answer;
  }
}

TEST(InputQuestion, JsonFormNamesTheStyle)
{
  // The setter does not refuse an unknown style: 9 is kept and shows up as an empty style name.
  const std::pair<int32_t, const char*> styles[] = {{0, "text"}, {1, "int"}, {2, "float"}, {9, ""}};
  for (const auto& [style, name] : styles) {
    InputQuestion question("amount", "How much?");
    question.SetInputStyle(style);
    const Json::Value json = question.AsJson();
    EXPECT_EQ(json["inputStyle"].asString(), name);
    EXPECT_EQ(json["type"].asString(), "input");
    EXPECT_EQ(json["topic"].asString(), "amount");
    EXPECT_EQ(json["question"].asString(), "How much?");
  }
}

class QuestionQueueTest : public ProtocolFixture
{
 protected:
  void SetUp() override
  {
    // The base set-up has to run first, since the next line already uses the transport and the
    // client. Opening the connection here lets Ask send at once in the tests.
    ProtocolFixture::SetUp();
    transport->OpenAndAdopt(*client);
  }

  // Builds a client's answer. The question number must match the ID the server sent, while
  // contextID belongs to the answer message itself and comes back in the reply.
  std::string Answer(uint64_t question, const Json::Value& answer, uint64_t contextID = 1)
  {
    Json::Value message(Json::objectValue);
    message["type"] = "Response";
    message["sentTS"] = 5;
    message["contextID"] = Json::UInt64(contextID);
    message["payload"]["question"] = Json::UInt64(question);
    message["payload"]["answer"] = answer;
    return Compact(message);
  }

  // Returns a callback that accepts the answer, records it, and hands back the given result, which
  // becomes the payload of the reply. It captures the fixture, so it must not be called after the
  // test has ended.
  YProtocolClient::QuestionCallback Accepting(Json::Value result)
  {
    return [this, result](YProtocolClient&, std::shared_ptr<yserver::Question>, const Json::Value& answer,
                          Json::Value& out) {
      answers.push_back(answer);
      out = result;
      return YProtocolClient::AnswerAccepted;
    };
  }

  // Answers in the order the callbacks received them. Answers refused before the callback runs do
  // not appear here.
  std::vector<Json::Value> answers;
};

TEST_F(QuestionQueueTest, OnlyTheHeadIsSentAndAnAnswerMustNameTheCurrentCounter)
{
  auto a = std::make_shared<InputQuestion>("t", "A?");
  auto b = std::make_shared<InputQuestion>("t", "B?");
  client->Ask(a, Accepting(Json::Value("ok-a")));
  std::vector<Json::Value> sent = transport->TakeSentMessages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["type"].asString(), "question");
  EXPECT_EQ(sent[0]["contextID"].asUInt64(), 0u);  // a server message: next server context ID
  EXPECT_EQ(sent[0]["payload"]["ID"].asUInt64(), 1u);
  EXPECT_EQ(sent[0]["payload"]["question"].asString(), "A?");

  client->Ask(b, Accepting(Json::Value("ok-b")));  // A is awaited: nothing goes out
  EXPECT_TRUE(transport->TakeSent().empty());
  // The counter rises with each Ask that has a question, even when nothing is sent. B moved it to
  // 2, although the client has only seen ID 1.
  EXPECT_EQ(client->QuestionCounter(), 2u);

  // The answer names ID 1, the one the client was given, but the counter is now 2, so it is
  // refused. The refusal also clears the awaiting flag, which is what lets the next Ask send
  // again.
  Json::Value reply = ExchangeOne(Answer(1, Json::Value("x")));
  EXPECT_EQ(reply["payload"]["message"].asString(), "Answered to an invalid question!");
  EXPECT_EQ(reply["payload"]["code"].asUInt(), 505u);
  EXPECT_FALSE(client->AwaitingAnswer());

  // The next Ask sends the head (still A) again, under a fresh ID.
  auto c = std::make_shared<InputQuestion>("t", "C?");
  client->Ask(c, Accepting(Json::Value("ok-c")));
  sent = transport->TakeSentMessages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["payload"]["question"].asString(), "A?");
  // Asking C raised the counter to 3, and A is sent under that number, so only an answer to 3 will
  // be taken now.
  EXPECT_EQ(sent[0]["payload"]["ID"].asUInt64(), 3u);
  EXPECT_EQ(sent[0]["contextID"].asUInt64(), 2u);

  reply = ExchangeOne(Answer(3, Json::Value("yes"), 7));
  EXPECT_EQ(reply["type"].asString(), "response");
  EXPECT_EQ(reply["contextID"].asUInt64(), 7u);
  EXPECT_EQ(reply["payload"].asString(), "ok-a");
  EXPECT_EQ(answers, std::vector<Json::Value>{Json::Value("yes")});
  // The accepted answer removed A, which leaves B and C.
  EXPECT_EQ(client->QueuedQuestions(), 2u);

  // Accepting an answer does not send the next question by itself. B is queued but not awaited, so
  // a second answer to 3 finds no open question.
  reply = ExchangeOne(Answer(3, Json::Value("again")));
  EXPECT_EQ(reply["payload"]["message"].asString(), "No question was asked!");
}

TEST_F(QuestionQueueTest, RefusedAnswersKeepTheQuestionAtTheHead)
{
  auto question = std::make_shared<InputQuestion>("t", "Number?");
  question->SetInputStyle(InputQuestion::InputInt);
  // Counts the callback runs: the first run refuses and the second accepts.
  int verdicts = 0;
  client->Ask(question,
              [&](YProtocolClient&, std::shared_ptr<yserver::Question>, const Json::Value&, Json::Value& result) {
                result = "ignored";
                return ++verdicts == 1 ? YProtocolClient::AnswerRefused : YProtocolClient::AnswerAccepted;
              });
  transport->TakeSent();

  // "five" is not a whole number, so the question's own check refuses it before the callback runs,
  // and verdicts stays 0.
  Json::Value reply = ExchangeOne(Answer(1, Json::Value("five")));
  EXPECT_EQ(reply["payload"]["message"].asString(), "Invalid answer!");
  EXPECT_EQ(reply["payload"]["context"], ParseJson(R"({"question":1,"answer":"five"})"));

  client->Ask(nullptr, {});  // an empty question does nothing
  EXPECT_TRUE(transport->TakeSent().empty());
  EXPECT_EQ(client->QuestionCounter(), 1u);

  // Drops the queued question together with its callback, so that the next Ask puts the same
  // question at the head with a new callback.
  client->ClearQuestions();
  EXPECT_EQ(client->QueuedQuestions(), 0u);
  client->Ask(question, [&](YProtocolClient&, std::shared_ptr<yserver::Question>, const Json::Value&, Json::Value&) {
    return ++verdicts == 1 ? YProtocolClient::AnswerRefused : YProtocolClient::AnswerAccepted;
  });
  transport->TakeSent();
  verdicts = 0;
  // The second Ask raised the counter to 2. The answer 5 passes the style check, so this time the
  // callback decides; its first run refuses, and the question stays queued.
  reply = ExchangeOne(Answer(2, Json::Value(5)));
  EXPECT_EQ(reply["payload"]["message"].asString(), "Try again!");
  EXPECT_EQ(client->QueuedQuestions(), 1u);

  // The added question goes behind the refused one. This call is needed to send the head again,
  // now under ID 3.
  client->Ask(std::make_shared<InputQuestion>("t", "later"), {});
  transport->TakeSent();
  reply = ExchangeOne(Answer(3, Json::Value(5)));
  EXPECT_EQ(reply["type"].asString(), "response");
  // The callback accepted without setting a result, so the reply carries null.
  EXPECT_TRUE(reply["payload"].isNull());
  // The one left is "later"; the answered question is gone.
  EXPECT_EQ(client->QueuedQuestions(), 1u);
}

TEST_F(QuestionQueueTest, QueueOutOfStepWithTheFlagIsAnInternalError)
{
  client->Ask(std::make_shared<InputQuestion>("t", "A?"), Accepting(Json::Value()));
  transport->TakeSent();
  // The counter also remains 1, so the answer below gets past the checks for an awaited question
  // and its number, and only then meets the empty queue.
  client->ClearQuestions();  // the awaiting flag stays set
  const Json::Value reply = ExchangeOne(Answer(1, Json::Value("x")));
  EXPECT_EQ(reply["payload"]["message"].asString(), "Internal question queuing error!");
}

TEST_F(QuestionQueueTest, NothingIsSentWhileDisconnected)
{
  client->Disconnect(1000, "bye");
  // The close is delivered asynchronously, so the test waits for it before asking.
  ASSERT_TRUE(transport->WaitForDeliveredCloses(1));
  client->Ask(std::make_shared<InputQuestion>("t", "A?"), Accepting(Json::Value()));
  EXPECT_TRUE(transport->TakeSent().empty());
  // The flag follows what was sent, not what was asked: the counter rose to 1, but no answer is
  // expected.
  EXPECT_FALSE(client->AwaitingAnswer());
  EXPECT_EQ(client->QuestionCounter(), 1u);
}

TEST(Cookies, HeaderIsSplitIntoNamesAndValues)
{
  // Parts are split at semicolons, and each part at its first "=", so "x==y" gives the value "=y".
  // A part without "=" is stored as a value under the empty name, a repeated name keeps its last
  // value, and leading spaces are dropped while trailing ones stay.
  const struct
  {
    const char* header;
    std::map<std::string, std::string> expected;
  } cases[] = {
    {"a=1; b=2;c", {{"a", "1"}, {"b", "2"}, {"", "c"}}},
    {"x==y", {{"x", "=y"}}},
    {"a=1; a=2", {{"a", "2"}}},
    {"  a =1 ;; b=", {{"a ", "1 "}, {"b", ""}}},
    {"", {}},
    {"    ", {}},
    {";", {}},
  };
  for (const auto& c : cases) {
    yserver::TCookies cookies;
    // This entry must be gone afterwards in each row, even for an empty header: the list replaces
    // the stored cookies and does not merge with them.
    cookies.Set("stale", "value", {}, "/");
    cookies.SetCookieList(c.header);
    EXPECT_EQ(cookies.GetCopy(), c.expected) << "'" << c.header << "'";
  }
}

TEST(Cookies, GetSetAndNotification)
{
  yserver::TCookies cookies;
  EXPECT_EQ(cookies.Get("missing", "fallback"), "fallback");
  std::vector<Json::Value> seen;
  auto subscription = cookies.OnCookieSet().bind([&](const yserver::TCookie& cookie) {
    // Subscribers run outside the store's lock: reading back works.
    EXPECT_EQ(cookies.Get(cookie.name, ""), cookie.value);
    seen.push_back(cookie.AsJson());
  });
  cookies.Set("session", "abc", {"Secure", "HttpOnly"}, "/app");
  EXPECT_EQ(cookies.Get("session", ""), "abc");
  ASSERT_EQ(seen.size(), 1u);
  // The path is not a member of its own; it is appended to the options as "Path=/app", after those
  // the caller gave.
  EXPECT_EQ(seen[0], ParseJson(R"({"name":"session","value":"abc","options":["Secure","HttpOnly","Path=/app"]})"));
}

TEST(Cookies, CopyAssignmentCopiesTheMapButNotTheSubscribers)
{
  yserver::TCookies source;
  source.SetCookieList("a=1; b=2");
  yserver::TCookies target;
  int notified = 0;
  auto subscription = target.OnCookieSet().bind([&](const yserver::TCookie&) { ++notified; });
  target = source;
  // Assigning a store to itself must leave its cookies intact.
  target = target;
  EXPECT_EQ(target.GetCopy(), (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(source.OnCookieSet().Count(), 0u);
  target.Set("c", "3", {}, "/");
  // Exactly one call shows two things: the assignments did not notify, and the target kept its own
  // subscriber through them.
  EXPECT_EQ(notified, 1);
  // The maps are independent after the copy, so a cookie set in the target does not appear in the
  // source.
  EXPECT_EQ(source.Get("c", "none"), "none");
}
}  // namespace
}  // namespace ytest
