// The command parsing of qor-dudi-config: bad input is refused before anything is written.
#include <gtest/gtest.h>

#include "config/loamdb_client.h"
#include "config_commands.h"
#include "distdpi/uuid.h"

namespace {

using qor::dudiconfig::parseChange;
using qor::dudiconfig::parseChangeFile;
namespace pb = ::orvane::qor::loamdb;

// Sixteen different bytes in lower case, so a swapped or dropped byte would show up in the
// comparisons that print it back.
const char kUuid[] = "01020304-0506-0708-090a-0b0c0d0e0f10";

TEST(ConfigToolTest, UuidTextIsTheServiceText) {
  // Capital hex digits go in and the lower-case kUuid must come out: parsing takes both cases,
  // printing uses one.
  std::optional<pb::UuidMsg> id =
      qor::dudiconfig::parseUuid("01020304-0506-0708-090A-0B0C0D0E0F10");
  ASSERT_TRUE(id);
  // The service's printer and the tool's own are held to the same text, so both must agree on how
  // UuidMsg carries the bytes.
  EXPECT_EQ(distdpi::uuidToText(distdpi::uuidFromMsg(*id)), kUuid);
  EXPECT_EQ(qor::dudiconfig::uuidText(*id), kUuid);
  // In order: empty, one digit short, one digit long, the right length of 36 with the first hyphen
  // moved, and the right length with letters that are not hexadecimal.
  for (const char* bad :
       {"", "01020304-0506-0708-090a-0b0c0d0e0f1", "01020304-0506-0708-090a-0b0c0d0e0f100",
        "0102030405-06-0708-090a-0b0c0d0e0f10", "01020304-0506-0708-090a-0b0c0d0e0fzz"}) {
    EXPECT_FALSE(qor::dudiconfig::parseUuid(bad)) << bad;
  }
}

TEST(ConfigToolTest, SetProfileBuildsTheProfileTheServiceReads) {
  std::string error;
  auto change =
      parseChange({"set-profile", kUuid, "12", "7=*.example.com", "8=www.example.org"}, &error);
  ASSERT_TRUE(change) << error;
  EXPECT_EQ(change->objectType, 129);
  pb::ContextProfileMsg profile;
  // The body may be absent, so it is tested before it is dereferenced.
  ASSERT_TRUE(change->body && profile.ParseFromString(*change->body));
  // The key must be the very bytes of the id inside the body; otherwise the change would be stored
  // under one profile and describe another.
  EXPECT_EQ(change->key, profile.id().SerializeAsString());
  EXPECT_EQ(profile.generation_number(), 12u);
  // Both ID=FQDN arguments become values of a single attribute, giving one attribute with two
  // values and not two attributes.
  ASSERT_EQ(profile.attributes_size(), 1);
  EXPECT_EQ(profile.attributes(0).key(), "FQDN");
  ASSERT_EQ(profile.attributes(0).values_size(), 2);
  // The text before the equals sign becomes the value id and the rest the name. A star standing as
  // the whole first label is kept, while one inside a label is refused in the next test.
  EXPECT_EQ(profile.attributes(0).values(0).id(), 7u);
  EXPECT_EQ(profile.attributes(0).values(0).value(), "*.example.com");
}

TEST(ConfigToolTest, BadInputIsRefusedWithAReason) {
  struct Case {
    std::vector<std::string> args;
    const char* reason;  // part of the error text
  };
  // The two large numbers are one past their field: 4294967296 is 2^32 for a value id and
  // 18446744073709551616 is 2^64 for a barrier.
  const Case cases[] = {
      {{"set-profile", "not-a-uuid", "1", "1=a.com"}, "invalid UUID"},
      {{"set-profile", kUuid, "-1", "1=a.com"}, "invalid generation"},
      {{"set-profile", kUuid, "1"}, "at least one ID=FQDN"},
      {{"set-profile", kUuid, "1", "a.com"}, "expected ID=FQDN"},
      {{"set-profile", kUuid, "1", "4294967296=a.com"}, "invalid value id"},
      {{"set-profile", kUuid, "1", "1=exa*mple.com"}, "invalid FQDN"},
      {{"set-profile", kUuid, "1", "1=a..com"}, "invalid FQDN"},
      {{"set-profile", kUuid, "1", "1=(a|b).com"}, "invalid FQDN"},
      {{"set-ids", kUuid, "maybe"}, "on or off"},
      {{"clear-ids"}, "wrong number of arguments"},
      {{"barrier", "18446744073709551616"}, "invalid number"},
      {{"set-generation", "5", "bad"}, "invalid UUID"},
      {{"frobnicate"}, "unknown command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args.back() : ""));
    std::string error;
    EXPECT_FALSE(parseChange(c.args, &error));
    // The reason is searched for inside the error, so the words around it may change without
    // breaking the table.
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

// Numbers are decimal digits and nothing else, up to the limit of their field; UUID bytes are
// pairs of hexadecimal digits.
TEST(ConfigToolTest, NumbersAreDigitsOnlyUpToTheirLimit) {
  struct Case {
    std::vector<std::string> args;
    bool accepted;
  };
  // The accepted limits are 2^64-1 and 2^32-1. Leading zeros pass, but signs, spaces, 0x and
  // exponents do not, not even -0. The UUID that starts with +a guards against a number parser
  // that would read that pair as a signed digit.
  const Case cases[] = {
      {{"barrier", "18446744073709551615"}, true},
      {{"barrier", "0"}, true},
      {{"barrier", "007"}, true},
      {{"barrier", ""}, false},
      {{"barrier", "+1"}, false},
      {{"barrier", " 1"}, false},
      {{"barrier", "1 "}, false},
      {{"barrier", "0x10"}, false},
      {{"barrier", "1e3"}, false},
      {{"barrier", "99999999999999999999999"}, false},
      {{"set-profile", kUuid, "1", "4294967295=a.com"}, true},
      {{"set-profile", kUuid, "1", "-0=a.com"}, false},
      {{"set-profile", kUuid, "1", "=a.com"}, false},
      {{"set-generation", "5", "0A000000-0000-0000-0B00-00000000000F"}, true},
      {{"set-generation", "5", "+a000000-0000-0000-0b00-000000000000"}, false},
      {{"set-generation", "5", "0a000000-0000-0000-0b00-00000000000g"}, false},
  };
  for (const Case& c : cases) {
    // The third argument is shown where there is one; with two arguments index 2 would be out of
    // range, so the second is repeated.
    SCOPED_TRACE(c.args[0] + " " + c.args.back() + " " + c.args[c.args.size() > 2 ? 2 : 1]);
    std::string error;
    EXPECT_EQ(parseChange(c.args, &error).has_value(), c.accepted) << error;
    if (!c.accepted) {
      // The refusal has to come from the value check. A complaint about the argument count or an
      // unknown command would not contain this word.
      EXPECT_NE(error.find("invalid"), std::string::npos) << error;
    }
  }
}

TEST(ConfigToolTest, ChangeFileIsAllOrNothing) {
  std::string error;
  // Comment lines, blank lines and leading spaces are skipped, so six lines give four changes. The
  // last one shows that set-generation may come without UUIDs.
  auto changes = parseChangeFile(std::string("# comment\n\nset-profile ") + kUuid +
                                     " 3 1=a.example.com\n  set-ids " + kUuid +
                                     " on\nbarrier 7\nset-generation 3\n",
                                 &error);
  ASSERT_TRUE(changes) << error;
  ASSERT_EQ(changes->size(), 4u);
  EXPECT_EQ((*changes)[1].objectType, 195);
  EXPECT_EQ((*changes)[2].objectType, 110);

  // The good first line does not survive the bad second one: the whole file yields nothing.
  // Searching backwards from position 0 tests that the error starts with the line number.
  EXPECT_FALSE(parseChangeFile("barrier 1\nset-ids x on\n", &error));
  EXPECT_EQ(error.rfind("line 2: invalid UUID", 0), 0u) << error;
  EXPECT_FALSE(parseChangeFile("barrier 1\n\nbarrier 2\n", &error));
  EXPECT_EQ(error, "line 3: changes the object already changed on line 1");
  EXPECT_FALSE(parseChangeFile("# nothing\n", &error));
  EXPECT_FALSE(parseChangeFile("list\n", &error));
}

}  // namespace
