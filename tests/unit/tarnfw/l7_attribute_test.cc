/*
 * Pins how an attribute's text becomes a key and a matcher expression. str2attrkey is checked
 * first, from key names to key ids. CTarnFWL7Attribute is then built from key, UUID, value and
 * operator: under key 7 a valid domain name becomes a regular expression and a malformed one
 * throws with the reason in its message, while under key 4 the text is only escaped. The last test
 * covers the ordering and equality that let attributes live in a std::set.
 */
#include "tarnfw/l7_attribute.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using TarnFirewall::CTarnFWException;
using TarnFirewall::CTarnFWL7Attribute;

// Only byte 8 is not zero, so getUUID()[8] == 5 shows that an attribute holds this UUID.
const uint8_t kUuid[16] = {0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0};

// The lookup ignores case but is otherwise exact: a trailing space or one letter more finds no
// record. Several texts may share a key, as "tls_sni" and "TLS_SERVER_NAME" do with 9.
TEST(AttrKeyTable, DomainNameTextsMapToTheFqdnKey) {
  struct Case {
    const char* text;
    int id;  // -1: no key record
  } cases[] = {
      {"DOMAIN_NAME", 7},     {"FQDN", 7},          {"fqdn", 7},       {"Domain_Name", 7},
      {"APP_ID", 0},          {"TLS_VERSION", 1},   {"TLS_CIPHER", 2}, {"SMB_VERSION", 3},
      {"HTTP_METHOD", 4},     {"FTP_CMD", 6},       {"IDS", 8},        {"DNS", 17},
      {"TLS_SERVER_NAME", 9}, {"tls_sni", 9},       {"HTTP_HOST", 10}, {"", -1},
      {"FQDN ", -1},          {"DOMAIN_NAMES", -1}, {"URL", -1},
  };
  for (const Case& c : cases) {
    const TarnFirewall::AttrKey* key = TarnFirewall::str2attrkey(c.text);
    if (c.id < 0) {
      EXPECT_EQ(key, nullptr) << c.text;
    } else {
      // This one is an ASSERT because the next line reads through the pointer.
      ASSERT_NE(key, nullptr) << c.text;
      EXPECT_EQ(key->id, static_cast<uint32_t>(c.id)) << c.text;
    }
  }
  // The explicit length of 6 keeps the embedded zero and the x after it. A comparison that stopped
  // at the zero would take this for "FQDN".
  EXPECT_EQ(TarnFirewall::str2attrkey(std::string("FQDN\0x", 6)), nullptr);
}

// A leading "*" becomes ".+?", which may run across dots and so cover several labels. A "*"
// further on becomes "[^.]+", exactly one label; "*.*.example.com" shows both. Letters are
// lowered, dots escaped and one final dot dropped.
TEST(FqdnAttribute, ValidValuesGiveTheMatcherExpression) {
  struct Case {
    std::string value;
    std::string expression;
  } cases[] = {
      {"example.com", "example\\.com"},
      {"WWW.Example.COM", "www\\.example\\.com"},
      {"example.com.", "example\\.com"},
      {"localhost", "localhost"},
      {"*.example.com", ".+?\\.example\\.com"},
      {"a.*.example.com", "a\\.[^.]+\\.example\\.com"},
      {"*.*.example.com", ".+?\\.[^.]+\\.example\\.com"},
      {"example.*", "example\\.[^.]+"},
      {"_sip._tcp.example-1.org", "_sip\\._tcp\\.example-1\\.org"},
      {std::string(63, 'a') + ".com", std::string(63, 'a') + "\\.com"},
  };
  for (const Case& c : cases) {
    CTarnFWL7Attribute a(7, kUuid, c.value, 0);
    EXPECT_EQ(a.getString(), c.expression) << c.value;
    EXPECT_EQ(a.getValue(), c.value);
    EXPECT_EQ(a.getKeyId(), 7u);
    EXPECT_EQ(a.getOperator(), 0);
    EXPECT_EQ(a.getUUID()[8], 5);
  }
}

TEST(FqdnAttribute, LongestNameIsAccepted) {
  // Three labels of 63 bytes and one of 61, with their dots: 253 bytes.
  std::string l(63, 'x');
  std::string name = l + "." + l + "." + l + "." + std::string(61, 'y');
  ASSERT_EQ(name.size(), 253u);
  EXPECT_NO_THROW(CTarnFWL7Attribute(7, kUuid, name, 0));
  // One more "y" makes the last label 62 bytes, still within the 63 a label may have, so only the
  // total of 254 can be the cause of the refusal.
  EXPECT_THROW(CTarnFWL7Attribute(7, kUuid, name + "y", 0), CTarnFWException);
}

// The reason matters as much as the refusal. ".*\\.example.com" starts with a dot, so it must be
// reported for its empty first label, although it has other faults too.
TEST(FqdnAttribute, MalformedValuesAndRegexSyntaxAreRefused) {
  struct Case {
    std::string value;
    const char* why;  // a part of the message
  } cases[] = {
      {"", "empty value"},
      {".", "no labels"},
      {"a..com", "empty label"},
      {".example.com", "empty label"},
      {"example.com..", "empty label"},
      {std::string(64, 'a') + ".com", "label of 64 bytes"},
      {"*", "not a wildcard"},
      {"*.*", "not a wildcard"},
      {"ex*ple.com", "whole label"},
      {"*example.com", "whole label"},
      {"**.example.com", "whole label"},
      {".*\\.example.com", "empty label"},
      {"(a|b).example.com", "character other than"},
      {"a+.example.com", "character other than"},
      {"[^.]+.example.com", "character other than"},
      {"a?.com", "character other than"},
      {"ex$ample.com", "character other than"},
      {"ex^ample.com", "character other than"},
      {"a{2}.com", "character other than"},
      {"back\\slash.com", "character other than"},
      {"sp ace.com", "character other than"},
      {"new\nline.com", "character other than"},
      {"caf\xc3\xa9.com", "character other than"},
  };
  for (const Case& c : cases) {
    try {
      CTarnFWL7Attribute a(7, kUuid, c.value, 0);
      // Reached only when the constructor did not throw. It prints the expression that came out
      // and lets the remaining cases run.
      ADD_FAILURE() << "accepted: " << c.value << " as " << a.getString();
    } catch (const CTarnFWException& e) {
      std::string what = e.what();
      EXPECT_NE(what.find("invalid FQDN"), std::string::npos) << what;
      EXPECT_NE(what.find(c.why), std::string::npos) << c.value << ": " << what;
      // This matters for the value with a newline in it, which must not reach the message raw.
      EXPECT_EQ(what.find('\n'), std::string::npos) << "messages stay on one line";
    }
  }
}

TEST(L7Attribute, OtherKeysKeepTheirTextLiteral) {
  // Under key 4 neither "*" nor "." has a meaning of its own: both are escaped, and the capitals
  // stay.
  CTarnFWL7Attribute a(4, kUuid, "GET.*", 0);
  EXPECT_EQ(a.getString(), "GET\\.\\*");
  EXPECT_THROW(CTarnFWL7Attribute(99, kUuid, "x", 0), CTarnFWException);
  EXPECT_THROW(CTarnFWL7Attribute(4, kUuid, "", 0), CTarnFWException);
  EXPECT_THROW(CTarnFWL7Attribute(4, kUuid, "a\x01", 0), CTarnFWException);
}

TEST(L7Attribute, OrderAndEqualityCoverKeyUuidValueAndOperator) {
  uint8_t other[16] = {0, 0, 0, 0, 0, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0};
  std::set<CTarnFWL7Attribute> set;
  set.insert(CTarnFWL7Attribute(7, kUuid, "a.com", 0));
  set.insert(CTarnFWL7Attribute(7, kUuid, "a.com", 0));
  set.insert(CTarnFWL7Attribute(7, other, "a.com", 0));
  set.insert(CTarnFWL7Attribute(7, kUuid, "b.com", 0));
  set.insert(CTarnFWL7Attribute(7, kUuid, "a.com", 1));
  set.insert(CTarnFWL7Attribute(4, kUuid, "a.com", 0));
  // Six inserts, of which the second repeats the first. Each of the other four differs from the
  // first in one field only: UUID, value, operator or key.
  EXPECT_EQ(set.size(), 5u);
  // The key is compared before the rest, so the single attribute with key 4 comes ahead of those
  // with key 7.
  EXPECT_EQ(set.begin()->getKeyId(), 4u);
  EXPECT_TRUE(CTarnFWL7Attribute(7, kUuid, "a.com", 0) == CTarnFWL7Attribute(7, kUuid, "a.com", 0));
  EXPECT_FALSE(CTarnFWL7Attribute(7, kUuid, "a.com", 0) ==
               CTarnFWL7Attribute(7, other, "a.com", 0));
  // Key, value and operator are equal, so byte 8 of the UUIDs decides, 5 against 6.
  EXPECT_TRUE(CTarnFWL7Attribute(7, kUuid, "a.com", 0) < CTarnFWL7Attribute(7, other, "a.com", 0));
}

}  // namespace
