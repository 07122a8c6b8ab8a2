/*
 * Checks that a storage key built from a type number and a message's identifier can be taken apart
 * again, and that malformed or foreign keys are refused. identifierOf gives the serialized id
 * field, objectKey puts it behind the type's prefix, and parseObjectKey reverses this.
 */
#include "loamdb/object_key.h"

#include <gtest/gtest.h>

#include "loamdb/loamdb.pb.h"

namespace {

using namespace qor::loamdb;

TEST(ObjectKeyTest, KeyCarriesTypeAndIdentifierAndParsesBack) {
  orvane::qor::loamdb::ContextProfileMsg profile;
  profile.mutable_id()->set_left(0x0102);
  profile.mutable_id()->set_right(0xff);
  const std::string id = identifierOf(profile);
  ASSERT_EQ(id, profile.id().SerializeAsString());
  const std::string key = objectKey(129, id);
  EXPECT_EQ(key.rfind("/orvane/qor/loamdb/129/", 0), 0u);
  int type = 0;
  std::string parsed;
  ASSERT_TRUE(parseObjectKey(key, &type, &parsed));
  EXPECT_EQ(type, 129);
  EXPECT_EQ(parsed, id);
  // Keys of one type lie in the half-open range from typePrefix to prefixEnd.
  EXPECT_LT(key, prefixEnd(typePrefix(129)));
  EXPECT_GE(key, typePrefix(129));
}

TEST(ObjectKeyTest, ForeignOrDamagedKeysAreRefused) {
  const char* bad[] = {
      "/orvane/qor/loamdb/",
      "/orvane/qor/loamdb//0a",
      "/orvane/qor/loamdb/12x/0a",
      "/orvane/qor/loamdb/129/0",
      "/orvane/qor/loamdb/129/0g",
      "/orvane/qor/loamdb/129/0A",
      "/other/129/0a",
      "/orvane/qor/loamdb/1234567890/0a",
  };
  for (const char* key : bad) {
    SCOPED_TRACE(key);
    // Both outputs start with marker values, since a refused key must leave them unchanged.
    int type = -1;
    std::string id = "untouched";
    EXPECT_FALSE(parseObjectKey(key, &type, &id));
    EXPECT_EQ(type, -1);
    EXPECT_EQ(id, "untouched");
  }
}

TEST(ObjectKeyTest, MessageWithoutIdentifierHasEmptyIdentifier) {
  orvane::qor::loamdb::ContextProfileMsg profile;
  EXPECT_EQ(identifierOf(profile), "");
  orvane::qor::loamdb::OpMsg op;  // field 1 is not a message
  op.set_op(7);
  EXPECT_EQ(identifierOf(op), "");
}

}  // namespace
