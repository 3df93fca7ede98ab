/*
 * Checks the text rules behind signed requests: how a signature is built and compared, how Expires
 * and transaction numbers are read, how a target is split and how a reason phrase is cleaned. The
 * functions are called directly, with no server or wallet. Most tests run a table of cases and
 * print the name or text of the row that failed.
 */
#include "wallet/http/HttpSignature.h"

#include "foundation/Cryptography.h"
#include "wallet/records/WalletConstants.h"

#include <gtest/gtest.h>

#include <limits>

namespace
{
TEST(HttpSignatureTest, SaltThenExpiresThenBodyAsSent)
{
  // The trailing line feed is part of the signed bytes, so a signer that trims the body gets
  // another hash.
  const std::string body = "{\"username\":\"PLAYER_1\"}\n";
  EXPECT_EQ(nano_http::Signature(SALT_KEY, "1700000000000", body),
            crypto::HashSHA256(SALT_KEY + "1700000000000" + body, ""));
  // An empty body signs the salt and the Expires text alone.
  EXPECT_EQ(nano_http::Signature("salt", "5", ""), crypto::HashSHA256("salt5", ""));
  // SHA-256 gives 32 bytes, written as 64 hex digits.
  EXPECT_EQ(nano_http::Signature("salt", "5", "").size(), 64u);
}

TEST(HttpSignatureTest, MatchIsExactText)
{
  const std::string good = nano_http::Signature("salt", "99", "abc");
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case
  {
    const char* name;
    std::string given;
    std::string body;
    bool matches;
  } cases[] = {
    {"same", good, "abc", true},
    {"upper-case hex", upper, "abc", false},
    {"body with a line feed", good, "abc\n", false},
    {"cut", good.substr(0, 63), "abc", false},
    {"longer", good + "0", "abc", false},
    {"empty", "", "abc", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(nano_http::SignatureMatches("salt", c.given, "99", c.body), c.matches) << c.name;
  EXPECT_FALSE(nano_http::SignatureMatches("other salt", good, "99", "abc"));
}

// A minus is taken only in the text -1, which reads as never: strtoul wraps any other negative
// number into a time.
TEST(HttpSignatureTest, ExpiresReadsLikeStrtoulButForAMinus)
{
  using EKind = nano_http::FExpires::EKind;
  // The same number stands for three outcomes: a time written out in full, an overflow held at the
  // maximum, and never. Only the kind tells them apart, so both are checked. As for the wrap,
  // -18446744073705951616 would become 3600000 in 64 bits, an ordinary-looking time.
  constexpr uint64_t Largest = std::numeric_limits<uint64_t>::max();
  struct Case
  {
    std::string text;
    EKind kind;
    uint64_t ms;
  } cases[] = {
    {"1700000000000", EKind::Time, 1700000000000ull},
    {" 42", EKind::Time, 42ull},
    {"+42", EKind::Time, 42ull},
    {"-1", EKind::Never, Largest},
    {" -1", EKind::Never, Largest},
    {"-01", EKind::NotANumber, 0},
    {"18446744073709551615", EKind::Time, Largest},
    {"-2", EKind::NotANumber, 0},
    {"-18446744073705951616", EKind::NotANumber, 0},
    {"18446744073709551616", EKind::TooLarge, Largest},
    {"99999999999999999999999", EKind::TooLarge, Largest},
    {"-99999999999999999999999", EKind::NotANumber, 0},
    {"42abc", EKind::NotANumber, 0},
    {"42 ", EKind::NotANumber, 0},
    {"-1 ", EKind::NotANumber, 0},
    {"abc", EKind::NotANumber, 0},
    {"  ", EKind::NotANumber, 0},
    {std::string("-1\0", 3), EKind::NotANumber, 0},
  };
  for (const Case& c : cases) {
    const nano_http::FExpires read = nano_http::ReadExpires(c.text);
    EXPECT_EQ(read.kind, c.kind) << "'" << c.text << "'";
    // Where the text is no number, ms is left unchecked; the 0 in those rows only fills the
    // column.
    if (c.kind != EKind::NotANumber) {
      EXPECT_EQ(read.ms, c.ms) << "'" << c.text << "'";
    }
  }
}

TEST(HttpSignatureTest, TransactionIdReadsLikeStrtol)
{
  // Unlike Expires, any negative number is accepted here. Trailing letters or an empty text give
  // no value, while a number past the range is held at the largest int64_t.
  struct Case
  {
    std::string text;
    std::optional<int64_t> value;
  } cases[] = {
    {"5", 5},           {"+5", 5},
    {"-5", -5},         {"12abc", std::nullopt},
    {"", std::nullopt}, {"99999999999999999999", std::numeric_limits<int64_t>::max()},
  };
  for (const Case& c : cases) EXPECT_EQ(nano_http::ParseSigned(c.text), c.value) << "'" << c.text << "'";
}

TEST(HttpSignatureTest, PathFragments)
{
  using Fragments = std::vector<std::string>;
  EXPECT_EQ(nano_http::PathFragments("/action/ab12/Balance"), (Fragments{"action", "ab12", "Balance"}));
  // Empty pieces between slashes are dropped, and the query is cut off before splitting, so the
  // slash in "/?a/b" yields no fragment.
  EXPECT_EQ(nano_http::PathFragments("//list//?extended=1"), (Fragments{"list"}));
  EXPECT_EQ(nano_http::PathFragments("/"), Fragments{});
  EXPECT_EQ(nano_http::PathFragments("/?a/b"), Fragments{});
  EXPECT_EQ(nano_http::TargetQuery("//list//?extended=1"), "extended=1");
  EXPECT_EQ(nano_http::TargetPath("//list//?extended=1"), "//list//");
}
TEST(HttpSignatureTest, ReasonPhraseHasNoControlBytesAndAFairLength)
{
  EXPECT_EQ(nano_http::ReasonPhrase("Bad action 'a\tb'"), "Bad action 'ab'");
  // The length of 8 is given because the text holds a zero byte, where a plain literal would end.
  EXPECT_EQ(nano_http::ReasonPhrase(std::string("x\r\n\0y\x1f\x7fz", 8)), "xyz");
  EXPECT_EQ(nano_http::ReasonPhrase("* Line 1, Column 1\n  Syntax error"), "* Line 1, Column 1  Syntax error");
  EXPECT_EQ(nano_http::ReasonPhrase(""), "");
  // Cut to the limit, never inside a character: "\xc3\xa9" is one.
  const std::string longText = std::string(100 * 1024, 'a');
  EXPECT_EQ(nano_http::ReasonPhrase(longText).size(), nano_http::ReasonPhraseLengthMax);
  // The first byte of the two-byte character would just fit, but not the second, so the whole
  // character goes and the result is one byte under the limit.
  const std::string straddling = std::string(nano_http::ReasonPhraseLengthMax - 1, 'a') + "\xc3\xa9" + "bc";
  EXPECT_EQ(nano_http::ReasonPhrase(straddling), std::string(nano_http::ReasonPhraseLengthMax - 1, 'a'));
}
}  // namespace
