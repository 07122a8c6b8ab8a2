#include "config/trie_regex_interface.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "matcher_test_support.h"
#include "support/log_capture.h"

namespace distdpi {
namespace {

using dudi_test::LogCapture;
using testing::Generator;
using testing::makeUuid;
using testing::match;
using testing::ReferenceMatcher;
using testing::sortedTexts;

struct Expression {
  const char* text;
  uint8_t uuid;
};

// Expressions in the attribute form, as the firewall's attribute class writes them.
const std::vector<Expression> kExpressions = {
    {"x\\.y\\.z", 1},
    {".+?\\.y\\.z", 2},
    {"[^.]+\\.w\\.z", 3},
    {"a\\.b\\.c", 4},
    {"a\\.b\\.c", 5},
    {".+?\\.b\\.c", 6},
    {"www\\.[^.]+\\.org", 7},
    {"Mixed\\.Case\\.com", 8},
    // A text label holding a dot is only reached through the joined rest of the name.
    {"p.q\\.r", 9},
    {".+?\\.k", 10},
    // Gives the ".+?" node under k a child, so it no longer absorbs leading labels.
    {"m\\..+?\\.k", 11},
    // Literal text after the wildcard: matches the regex, and the text (or a prefix of it) alone.
    {".+?foo\\.net", 12},
};

struct MatchCase {
  const char* name;
  std::vector<uint8_t> uuids;
};

void PrintTo(const MatchCase& c, std::ostream* os) { *os << '"' << c.name << '"'; }

class TrieMatchingTest : public ::testing::TestWithParam<MatchCase> {
 protected:
  static void SetUpTestSuite() {
    matcher_ = new TrieRegexInterface(0);
    for (const Expression& e : kExpressions) ASSERT_TRUE(matcher_->add(e.text, makeUuid(e.uuid)));
  }
  static void TearDownTestSuite() {
    delete matcher_;
    matcher_ = nullptr;
  }
  static TrieRegexInterface* matcher_;
};

TrieRegexInterface* TrieMatchingTest::matcher_ = nullptr;

TEST_P(TrieMatchingTest, GivesTheUuidsOfEveryMatchingExpression) {
  const MatchCase& c = GetParam();
  UuidSet expected;
  for (uint8_t n : c.uuids) expected.insert(makeUuid(n));
  EXPECT_EQ(sortedTexts(match(*matcher_, c.name)), sortedTexts(expected)) << c.name;

  ReferenceMatcher reference;
  for (const Expression& e : kExpressions) reference.add(e.text, makeUuid(e.uuid));
  EXPECT_EQ(sortedTexts(reference.get(c.name)), sortedTexts(expected)) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Names, TrieMatchingTest,
    ::testing::Values(
        // Text labels: every label consumed, no more and no fewer; no change of case.
        MatchCase{"x.y.z", {1, 2}}, MatchCase{"w.x.y.z", {2}}, MatchCase{"y.z", {}},
        MatchCase{"X.y.z", {2}}, MatchCase{"x.y", {}}, MatchCase{"z", {}},
        // ".+?" takes one or more leading labels.
        MatchCase{"w.y.z", {2}}, MatchCase{"v.w.y.z", {2}},
        // "[^.]+" takes exactly one label, also in the middle of a name.
        MatchCase{"a.w.z", {3}}, MatchCase{"b.a.w.z", {}}, MatchCase{"w.z", {}},
        MatchCase{"www.foo.org", {7}}, MatchCase{"www.a.b.org", {}}, MatchCase{"www.org", {}},
        // Several expressions, and several UUIDs on one expression.
        MatchCase{"a.b.c", {4, 5, 6}}, MatchCase{"q.b.c", {6}},
        // Expressions are lower-cased when added, names are used as given.
        MatchCase{"mixed.case.com", {8}}, MatchCase{"Mixed.Case.com", {}},
        // The joined rest of the name: a text label with a dot, and an empty label that no
        // wildcard takes on its own.
        MatchCase{"p.q.r", {9}}, MatchCase{"q.r", {}}, MatchCase{"a..k", {10}},
        // A wildcard node with children matches only as the last label.
        MatchCase{"b.k", {10}}, MatchCase{"a.b.k", {}}, MatchCase{"m.b.k", {11}},
        MatchCase{"xfoo.net", {12}}, MatchCase{"foo.net", {12}}, MatchCase{"fo.net", {12}},
        MatchCase{"a.b.foo.net", {12}}, MatchCase{"bar.net", {}},
        // Degenerate names.
        MatchCase{"", {}}, MatchCase{"x.y.z.", {}}, MatchCase{".", {}}));

TEST(TrieRegexInterfaceTest, GetAddsToTheCallersSetWithoutClearingIt) {
  TrieRegexInterface matcher(0);
  ASSERT_TRUE(matcher.add("x\\.y", makeUuid(1)));
  UuidSet set = {makeUuid(9)};
  matcher.get("x.y", set);
  EXPECT_EQ(set.size(), 2u);
}

TEST(TrieRegexInterfaceTest, ClassifiesLabels) {
  struct Case {
    const char* label;
    bool regex;
    bool wildcard;
  };
  const Case cases[] = {
      {".+?", true, true},     {"[^.]+", true, false},  {".+?foo", true, true},
      {"foo.+?", true, false}, {"[^.]+x", true, false}, {"x[^.]+", true, false},
      {"a*", true, false},     {".*", true, true},      {"*", false, false},
      {"www", false, false},   {".+", false, false},    {"[^.]", false, false},
      {"", false, false},      {"a.b", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrieRegexInterface::isRegexLabel(c.label), c.regex) << c.label;
    EXPECT_EQ(TrieRegexInterface::isWildcard(c.label), c.wildcard) << c.label;
  }
}

TEST(TrieRegexInterfaceTest, AddingTwiceKeepsOneUuid) {
  LogCapture log(qor::LOG_LEVEL_DEBUG);
  TrieRegexInterface matcher(0);
  ASSERT_TRUE(matcher.add("X\\.y", makeUuid(1)));
  ASSERT_TRUE(matcher.add("x\\.Y", makeUuid(1)));
  EXPECT_EQ(match(matcher, "x.y").size(), 1u);
  const std::string text = uuidToText(makeUuid(1));
  EXPECT_TRUE(log.has("DEBUG", "\tAdded " + text + " to x\\.y"));
  EXPECT_TRUE(log.has("DEBUG", "\t" + text + " already exists on x\\.y. Adding nothing."));
}

TEST(TrieRegexInterfaceTest, RemovePrunesOnlyWhatIsLeftEmpty) {
  LogCapture log(qor::LOG_LEVEL_DEBUG);
  TrieRegexInterface matcher(0);
  ASSERT_TRUE(matcher.add("x\\.y\\.z", makeUuid(1)));
  ASSERT_TRUE(matcher.add("w\\.y\\.z", makeUuid(2)));
  ASSERT_TRUE(matcher.add(".+?\\.y\\.z", makeUuid(3)));
  ASSERT_TRUE(matcher.add("y\\.z", makeUuid(4)));

  matcher.remove("X\\.y\\.z", makeUuid(1));
  EXPECT_TRUE(match(matcher, "x.y.z") == UuidSet{makeUuid(3)});
  EXPECT_TRUE(match(matcher, "w.y.z") == (UuidSet{makeUuid(2), makeUuid(3)}));
  EXPECT_TRUE(log.has("DEBUG", "x has no children or uuids. Removed from trie. "));

  matcher.remove(".+?\\.y\\.z", makeUuid(3));
  EXPECT_TRUE(match(matcher, "x.y.z").empty());
  EXPECT_TRUE(match(matcher, "y.z") == UuidSet{makeUuid(4)});

  // y keeps its UUID, so only w goes; then y and z go with the last UUID.
  matcher.remove("w\\.y\\.z", makeUuid(2));
  EXPECT_FALSE(matcher.empty());
  matcher.remove("y\\.z", makeUuid(4));
  EXPECT_TRUE(matcher.empty());

  // The regex node is gone from the matching path too: adding it again works as new.
  ASSERT_TRUE(matcher.add(".+?\\.y\\.z", makeUuid(5)));
  EXPECT_TRUE(match(matcher, "a.b.y.z") == UuidSet{makeUuid(5)});
}

TEST(TrieRegexInterfaceTest, RemoveOfWhatIsNotThereChangesNothing) {
  LogCapture log(qor::LOG_LEVEL_DEBUG);
  TrieRegexInterface matcher(0);
  ASSERT_TRUE(matcher.add("x\\.y", makeUuid(1)));
  matcher.remove("q\\.y", makeUuid(1));
  EXPECT_TRUE(log.has("ERROR", "During delete, expected single match for string find. Found 0"));
  matcher.remove("x\\.y", makeUuid(2));
  EXPECT_TRUE(
      log.has("DEBUG", "Could not erase " + uuidToText(makeUuid(2)) + " from x\\.y's uuid set "));
  EXPECT_TRUE(match(matcher, "x.y") == UuidSet{makeUuid(1)});
}

TEST(TrieRegexInterfaceTest, InvalidWildcardLabelFailsAndLeavesEmptyBranches) {
  LogCapture log(qor::LOG_LEVEL_DEBUG);
  {
    TrieRegexInterface matcher(0);
    EXPECT_FALSE(matcher.add("[^.]+(\\.y\\.z", makeUuid(1)));
    EXPECT_FALSE(log.bodies("ERROR").empty());
    EXPECT_FALSE(matcher.empty());
    ExpressionTable table;
    matcher.dumpExpressionUUIDTable(table);
    EXPECT_TRUE(table.empty());
    ASSERT_TRUE(matcher.add("a\\.b", makeUuid(2)));
  }
  EXPECT_TRUE(log.has("DEBUG", "Destroying Trie. "));
  EXPECT_TRUE(log.has("ERROR", "root has 1 children after purge."));
}

// The purge reports the branches that failed adds left behind, whether or not its DEBUG lines
// are written.
TEST(TrieRegexInterfaceTest, DestructionReportsLeftoverBranchesAtEveryLogLevel) {
  int withLeftovers = 0;
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    std::vector<std::string> reports[2];
    for (int pass = 0; pass < 2; ++pass) {
      LogCapture log(pass == 0 ? qor::LOG_LEVEL_DEBUG : qor::LOG_LEVEL_ERROR);
      Generator gen(seed);
      {
        TrieRegexInterface matcher(0);
        for (int i = 0; i < 30; ++i) {
          std::string expression = gen.expression();
          bool broken = gen.uuid()[15] % 4 == 0;
          if (broken) expression = "(.+?\\." + expression;
          EXPECT_EQ(matcher.add(expression, gen.uuid()), !broken) << expression;
        }
        log.clear();
      }
      reports[pass] = log.bodies("ERROR");
    }
    EXPECT_EQ(reports[0], reports[1]) << "seed " << seed;
    withLeftovers += !reports[0].empty();
  }
  EXPECT_GT(withLeftovers, 0);
}

TEST(TrieRegexInterfaceTest, ExpressionLongerThanAnyNameIsRefused) {
  LogCapture log(qor::LOG_LEVEL_ERROR);
  auto labels = [](int n) {
    std::string expression = "a";
    for (int i = 1; i < n; ++i) expression += "\\.a";
    return expression;
  };
  TrieRegexInterface matcher(0);
  ASSERT_TRUE(matcher.add(labels(128), makeUuid(1)));
  EXPECT_FALSE(matcher.add(labels(129), makeUuid(2)));
  EXPECT_FALSE(matcher.add(labels(100000), makeUuid(3)));
  std::string name = "a";
  for (int i = 1; i < 128; ++i) name += ".a";
  EXPECT_TRUE(match(matcher, name) == UuidSet{makeUuid(1)});
  EXPECT_EQ(log.bodies("ERROR"),
            (std::vector<std::string>{"expression of 129 labels refused, at most 128",
                                      "expression of 100000 labels refused, at most 128"}));
}

TEST(TrieRegexInterfaceTest, DumpGivesTheLowerCasedExpressions) {
  LogCapture log(qor::LOG_LEVEL_DEBUG);
  TrieRegexInterface empty(0);
  ExpressionTable table;
  empty.dumpExpressionUUIDTable(table);
  EXPECT_TRUE(table.empty());
  EXPECT_TRUE(log.has("DEBUG", "Interface has no entries."));

  TrieRegexInterface matcher(0);
  ASSERT_TRUE(matcher.add("WWW\\.[^.]+\\.Org", makeUuid(1)));
  ASSERT_TRUE(matcher.add("www\\.[^.]+\\.org", makeUuid(2)));
  ASSERT_TRUE(matcher.add("[^.]+\\.org", makeUuid(3)));
  // An empty last label dumps back to its own expression.
  ASSERT_TRUE(matcher.add("a\\.", makeUuid(4)));
  matcher.dumpExpressionUUIDTable(table);
  ExpressionTable expected = {{"www\\.[^.]+\\.org", {makeUuid(1), makeUuid(2)}},
                              {"[^.]+\\.org", {makeUuid(3)}},
                              {"a\\.", {makeUuid(4)}}};
  EXPECT_EQ(table, expected);
}

// Dumping a matcher and adding the dump to a new one gives the same answers; both agree with
// the unshortened algorithm.
TEST(TrieRegexInterfaceTest, DumpLoadedIntoANewMatcherGivesTheSameAnswers) {
  Generator gen(20261220);
  for (int round = 0; round < 20; ++round) {
    TrieRegexInterface matcher(0);
    ReferenceMatcher reference;
    for (int i = 0; i < 40; ++i) {
      std::string expression = gen.expression();
      Uuid uuid = gen.uuid();
      ASSERT_TRUE(matcher.add(expression, uuid));
      ASSERT_TRUE(reference.add(expression, uuid));
    }
    ExpressionTable table;
    matcher.dumpExpressionUUIDTable(table);
    TrieRegexInterface copy(0);
    for (const auto& [expression, uuids] : table) {
      for (const Uuid& uuid : uuids) ASSERT_TRUE(copy.add(expression, uuid));
    }
    int matched = 0;
    for (int i = 0; i < 300; ++i) {
      std::string name = gen.name();
      UuidSet answer = match(matcher, name);
      matched += !answer.empty();
      ASSERT_EQ(sortedTexts(answer), sortedTexts(reference.get(name))) << name;
      ASSERT_EQ(sortedTexts(match(copy, name)), sortedTexts(answer)) << name;
    }
    EXPECT_GT(matched, 0);
  }
}

// A loaded file may hold any regular expression. One whose matching the regex library gives up
// on counts as not matching: the expressions beside it still match, and the lookup goes on.
// This one passes the load-time check (its runs of a single character fail at once), so only
// the lookup can find it out.
TEST(TrieRegexInterfaceTest, RegexThatExhaustsTheMatcherCostsOnlyItsOwnMatch) {
  LogCapture log(qor::LOG_LEVEL_ERROR);
  TrieRegexInterface matcher(0);
  ASSERT_TRUE(matcher.add("zz(a|aa)+b.+?\\.y", makeUuid(2)));
  ASSERT_TRUE(matcher.add("[^.]+\\.y", makeUuid(1)));
  ASSERT_TRUE(matcher.add("x\\.y", makeUuid(3)));
  const uint64_t failuresBefore = TrieRegexInterface::matchFailures();
  const std::string hostile = "zz" + std::string(40, 'a') + ".y";
  UuidSet set;
  EXPECT_NO_THROW(matcher.get(hostile, set));
  EXPECT_EQ(set, UuidSet{makeUuid(1)});
  const uint64_t perLookup = TrieRegexInterface::matchFailures() - failuresBefore;
  EXPECT_GT(perLookup, 0u);
  EXPECT_NO_THROW(matcher.get(hostile, set));
  EXPECT_EQ(TrieRegexInterface::matchFailures(), failuresBefore + 2 * perLookup);
  // Reported once per matcher, counted every time.
  std::vector<std::string> errors = log.bodies("ERROR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("regular expression zz(a|aa)+b.+? failed on zzaaaa", 0), 0u)
      << errors[0];
  EXPECT_EQ(match(matcher, "x.y"), (UuidSet{makeUuid(1), makeUuid(3)}));
}

// What a check can tell at load time is refused there, with the reason.
TEST(TrieRegexInterfaceTest, CatastrophicWildcardLabelsAreRefusedWhenAdded) {
  struct Case {
    const char* label;
    const char* reason;  // null: accepted
  };
  const char* const nested = "a repeated group holds an unbounded repetition";
  const char* const bound =
      "matching it can exceed the regular-expression library's complexity bound";
  const char* const many = "it holds more than 3 unbounded repetitions";
  const Case cases[] = {
      {".+?", nullptr},          {"[^.]+", nullptr},        {"w*", nullptr},
      {".+?-(ab|cd)", nullptr},  {".+?(a+)?", nullptr},     {".+?(ab){2}", nullptr},
      {"[(a+)+].+?", nullptr},   {".+?\\(a+\\)+", nullptr}, {"(a+)+.+?", nested},
      {".+?(a*)*b", nested},     {".+?((a+)b)*", nested},   {".+?(x+){3}", nested},
      {".+?(x{2,})+y", nested},  {".+?(a+?)+?", nested},    {".+?(a|aa)+b", bound},
      {".+?(a|a)*b", bound},     {".+?(.*a){12}", nested},  {"(b|bb)*c.+?", bound},
      {"[^.]+-.+?-w*", nullptr}, {"[^.]+p+p{2,}p*", many},  {"w*pp+p+p+", many},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture log(qor::LOG_LEVEL_ERROR);
    TrieRegexInterface matcher(0);
    ASSERT_TRUE(TrieRegexInterface::isRegexLabel(c.label));
    const bool added = matcher.add(std::string(c.label) + "\\.example", makeUuid(1));
    EXPECT_EQ(added, c.reason == nullptr);
    std::vector<std::string> errors = log.bodies("ERROR");
    if (c.reason) {
      ASSERT_FALSE(errors.empty());
      EXPECT_EQ(errors[0], std::string("regular expression ") + c.label + " refused: " + c.reason);
    } else {
      EXPECT_TRUE(errors.empty()) << errors[0];
    }
  }
}

// A long expression raises the regex library's own bound with the square of its length: such a
// label passed every probe after a long search, and each lookup then searched as long.
TEST(TrieRegexInterfaceTest, ALongAmbiguousLabelIsRefusedWithoutRunningToTheLibrarysBound) {
  const std::string label =
      "[^.]+" + std::string(40, 'p') + "p+" + std::string(40, 'p') + "p+" + std::string(40, 'p');
  LogCapture log(qor::LOG_LEVEL_ERROR);
  TrieRegexInterface matcher(0);
  EXPECT_FALSE(matcher.add(label + "\\.example", makeUuid(1)));
  std::vector<std::string> errors = log.bodies("ERROR");
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0],
            "regular expression " + label + " refused: matching it takes too many steps");
}

TEST(TrieRegexInterfaceTest, GetLogsTheNameAndItsUuids) {
  LogCapture log(qor::LOG_LEVEL_DEBUG);
  TrieRegexInterface matcher(0);
  ASSERT_TRUE(matcher.add("x\\.y", makeUuid(1)));
  match(matcher, "x.y");
  std::vector<std::string> debug = log.bodies("DEBUG");
  std::vector<std::string> expected = {"GET START matching UUIDs for FQDN: x.y", "FQDN      : x.y",
                                       "UUIDs size: 1", "  " + uuidToText(makeUuid(1)), "GET END"};
  auto start = std::find(debug.begin(), debug.end(), expected[0]);
  ASSERT_NE(start, debug.end());
  EXPECT_EQ(std::vector<std::string>(start, debug.end()), expected);
}

}  // namespace
}  // namespace distdpi
