/*
 * Checks the conversion between a credit amount and its JSON form, an array of six integers in
 * slot order. Bad input is treated in two ways: a wrong shape throws nano_parse_error, while six
 * elements with an unusable one among them give an all-zero amount without any error.
 */
#include "wallet/records/CreditJson.h"

#include "wallet/records/NanoTypes.h"
#include "wallet/records/tests/JsonText.h"

#include <gtest/gtest.h>

using credit::CreditArray;
using wallet_testing::ParseJson;

TEST(CreditJson, RoundTrip)
{
  const CreditArray amounts = CreditFromJSON(ParseJson("[1,2,3,4,5,6]"));
  EXPECT_EQ(amounts, CreditArray({1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(writeJSON(CreditJSON(amounts)), "[1,2,3,4,5,6]\n");
  EXPECT_EQ(writeJSON(CreditJSON(CreditArray({500, 0, 20, 0, 0, 0}))), "[500,0,20,0,0,0]\n");
  EXPECT_EQ(writeJSON(CreditJSON(CreditArray({-7, 0, 0, 0, 0, 9223372036854775807l}))),
            "[-7,0,0,0,0,9223372036854775807]\n");
  EXPECT_EQ(CreditFromJSON(ParseJson("[-9223372036854775808,0,0,0,0,9223372036854775807]")),
            CreditArray({std::numeric_limits<long>::min(), 0, 0, 0, 0, std::numeric_limits<long>::max()}));
}

TEST(CreditJson, NotAnArrayOfSixThrows)
{
  for (const char* text : {"[1,2,3,4,5]", "[1,2,3,4,5,6,7]", "{}", "null", "5", "\"[1,2,3,4,5,6]\""}) {
    SCOPED_TRACE(text);
    try {
      CreditFromJSON(ParseJson(text));
      FAIL() << "must throw";
    } catch (const nano_parse_error& error) {
      EXPECT_STREQ(error.what(), "Credit array is not valid");
    }
  }
}

TEST(CreditJson, BadElementGivesAllZero)
{
  // One bad element wipes the five good ones. 9223372036854775808 is one above the largest long.
  for (const char* text : {"[1,\"2\",3,4,5,6]", "[1,2,[3],4,5,6]", "[1,2,3,{},5,6]", "[1,2,3,4,5,9223372036854775808]",
                           "[1,2,3,4,5,1e300]"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(CreditFromJSON(ParseJson(text)), CreditArray::ZeroCredits);
  }
  // Fractions are cut towards zero, null reads as 0 and true as 1.
  EXPECT_EQ(CreditFromJSON(ParseJson("[1.9,-2.9,null,true,false,0]")), CreditArray({1, -2, 0, 1, 0, 0}));
}
