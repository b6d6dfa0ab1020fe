/*
 * Fixes which notification payloads decode into a lease event. Missing, null and unknown keys are
 * tolerated, while a wrong type in a known key or malformed JSON rejects the payload as a whole,
 * with an error text.
 */
#include "kea/lease_event.h"

#include <gtest/gtest.h>

namespace marrowgate::kea {
namespace {

TEST(LeaseEventTest, ReadsTheThreeKeysAndToleratesTheRest) {
  struct Case {
    const char* Payload;
    LeaseEvent Want;
  };
  // A missing or null key leaves its field as empty text or 0, and a bare null acts like an object
  // without keys. Of a repeated key the last value counts, here 10.0.0.8.
  const Case cases[] = {
      {R"({"op":"delete","address":"10.0.0.7","subnet_id":1})", {"delete", "10.0.0.7", 1}},
      {R"({"op" : "expire", "address" : "2001:db8::1", "subnet_id" : -3})",
       {"expire", "2001:db8::1", -3}},
      {R"({"address":"10.0.0.7"})", {"", "10.0.0.7", 0}},
      {R"({"op":null,"address":null,"subnet_id":null})", {"", "", 0}},
      {R"({"op":"delete","address":"10.0.0.7","hwaddr":[1,2],"extra":{"a":1}})",
       {"delete", "10.0.0.7", 0}},
      {R"({"address":"a","address":"10.0.0.8"})", {"", "10.0.0.8", 0}},
      {"null", {"", "", 0}},
  };
  for (const auto& c : cases) {
    auto got = ParseLeaseEvent(c.Payload);
    ASSERT_TRUE(got.has_value()) << c.Payload << ": " << got.error().Text();
    EXPECT_EQ(got->Op, c.Want.Op) << c.Payload;
    EXPECT_EQ(got->Address, c.Want.Address) << c.Payload;
    EXPECT_EQ(got->SubnetID, c.Want.SubnetID) << c.Payload;
  }
}

TEST(LeaseEventTest, WrongTypesAndBrokenJsonFailTheWholePayload) {
  const char* bad[] = {
      R"({"op":"delete","address":167772167,"subnet_id":1})",
      R"({"address":["10.0.0.7"]})",
      R"({"op":1,"address":"10.0.0.7"})",
      R"({"address":"10.0.0.7","subnet_id":"1"})",
      R"({"address":"10.0.0.7","subnet_id":1.5})",
      R"({"address":"10.0.0.7","subnet_id":18446744073709551615})",
      R"(["10.0.0.7"])",
      R"({"address":"10.0.0.7"} trailing)",
      "not json",
      "",
  };
  for (const char* payload : bad) {
    auto got = ParseLeaseEvent(payload);
    ASSERT_FALSE(got.has_value()) << payload;
    EXPECT_FALSE(got.error().Text().empty()) << payload;
  }
}

}  // namespace
}  // namespace marrowgate::kea
