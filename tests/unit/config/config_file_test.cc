/*
 * Checks the text form of the configuration from three sides: readConfigFile turns a file into an
 * expression table, dumpConfig writes the active matcher out, and loadConfig reads a file and
 * installs a matcher made from it. Inputs are put together line by line, written to a temporary
 * directory of the test's own, and the logged errors are mostly compared word for word. The active
 * matcher sits in the process-wide ConfigStore, so activate() sets the starting state and the
 * store is reset around each test. A final round trip joins dump and load.
 */
#include "config/config_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config_store.h"
#include "matcher_test_support.h"
#include "support/log_capture.h"

namespace distdpi {
namespace {

using dudi_test::LogCapture;
using testing::Generator;
using testing::makeUuid;
using testing::match;
using testing::sortedTexts;

const std::string kUuidText = "00112233-4455-6677-8899-aabbccddeeff";

// The same UUID as kUuidText in the order of its printed digits, so the two must be changed
// together.
Uuid uuidOfText() {
  return {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
          0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
}

// One entry, as a dump writes it; lines 0 to 7.
std::vector<std::string> validLines() {
  // Indexes start at 0 while the parser counts lines from 1: index 2 holds the EXPRESSION, index 4
  // the UUID, and index 7 closes the file.
  return {"{",   "\t{", "\t\tEXPRESSION: a\\.b", "\t\t{", "\t\t\tUUID: " + kUuidText, "\t\t}",
          "\t}", "}"};
}

// Takes the lines by value, so the caller's list stays valid for the next case. The index must lie
// within the list.
std::vector<std::string> withLine(std::vector<std::string> lines, size_t at,
                                  const std::string& line) {
  lines[at] = line;
  return lines;
}

// The count must not exceed the number of lines; 7 of the 8 valid lines leave out just the closing
// brace of the file.
std::vector<std::string> firstLines(const std::vector<std::string>& lines, size_t count) {
  return std::vector<std::string>(lines.begin(),
                                  lines.begin() + static_cast<std::ptrdiff_t>(count));
}

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ConfigStore::instance().resetForTesting();
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/dudi-config-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    // The store outlives the fixture; without this, a matcher installed by the last test would
    // still be active for whatever runs next in the process.
    ConfigStore::instance().resetForTesting();
    std::filesystem::remove_all(dir_);
  }

  // Ends every line with a newline and replaces an earlier file of the same name. The stream
  // closes on return, so the content is complete before the caller opens the path.
  std::string write(const std::vector<std::string>& lines, const std::string& name = "in.dat") {
    std::string path = dir_ + "/" + name;
    std::ofstream out(path);
    for (const std::string& line : lines) out << line << "\n";
    return path;
  }

  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Installs a matcher of the given expressions as the active one.
  static void activate(const std::vector<std::pair<std::string, Uuid>>& expressions) {
    auto matcher = std::make_shared<TrieRegexInterface>(0);
    // A failed assertion leaves only this helper: nothing is installed, and the calling test goes
    // on with the matcher that was active before.
    for (const auto& [expression, uuid] : expressions) ASSERT_TRUE(matcher->add(expression, uuid));
    MatcherPtr installed = matcher;
    ConfigStore::instance().setMatcher(installed);
  }

  std::string dir_;
};

struct ParseFailure {
  const char* what;
  std::vector<std::string> lines;
  std::string message;
};

TEST_F(ConfigFileTest, ParserFailuresNameTheLine) {
  const std::vector<std::string> valid = validLines();
  // The expected numbers follow two rules. "invalid input" names the offending line itself, so a
  // bad index 3 gives 4, and an unexpected end names the last line read. A bad EXPRESSION or UUID
  // line is reported with the number of the line before it: index 2 is the third line and gives 2,
  // index 4 gives 4.
  const std::vector<ParseFailure> cases = {
      // Before the file.
      {"empty file", {}, "(lineno : 0) unexpected EOF enountered"},
      {"text before the file", {"x"}, "(lineno : 1) invalid input"},
      {"closing first", {"}"}, "(lineno : 1) invalid input"},
      {"blank first line", {"", "{"}, "(lineno : 1) invalid input"},
      // File open.
      {"text instead of an entry", {"{", "x"}, "(lineno : 2) invalid input"},
      {"no entry, file ends", {"{", "}"}, "(lineno : 2) unexpected EOF enountered"},
      {"no entry", {"{", "}", "}"}, "(lineno : 2) empty expression string"},
      // Entry open.
      {"no expression tag", withLine(valid, 2, "\t\ta\\.b"),
       "(lineno : 2) invalid syntax, expected EXPRESSION:"},
      {"brace instead of expression", withLine(valid, 2, "{"),
       "(lineno : 2) invalid syntax, expected EXPRESSION:"},
      {"nothing after the tag", withLine(valid, 2, "EXPRESSION:"),
       "(lineno : 2) invalid expression length"},
      {"one character after the tag", withLine(valid, 2, "EXPRESSION:a"),
       "(lineno : 2) invalid expression length"},
      // Expression read.
      {"text instead of the UUID list", withLine(valid, 3, "UUID: " + kUuidText),
       "(lineno : 4) invalid input"},
      {"no UUID list", {"{", "{", "EXPRESSION: a", "}", "}", "}"}, "(lineno : 5) empty uuid set"},
      // In the UUID list.
      {"no UUID tag", withLine(valid, 4, kUuidText), "(lineno : 4) invalid syntax, expected UUID:"},
      {"brace in the UUID list", withLine(valid, 4, "{"),
       "(lineno : 4) invalid syntax, expected UUID:"},
      {"nothing after the tag", withLine(valid, 4, "UUID:"), "(lineno : 4) invalid uuid length"},
      {"35 characters", withLine(valid, 4, "UUID: " + kUuidText.substr(1)),
       "(lineno : 4) invalid uuid length"},
      {"37 characters", withLine(valid, 4, "UUID: " + kUuidText + "0"),
       "(lineno : 4) invalid uuid length"},
      {"no blank after the tag", withLine(valid, 4, "UUID:" + kUuidText),
       "(lineno : 4) invalid uuid length"},
      {"not hexadecimal", withLine(valid, 4, "UUID: 0011223g-4455-6677-8899-aabbccddeeff"),
       "(lineno : 4) failed to read uuid"},
      {"hyphens misplaced", withLine(valid, 4, "UUID: 001122334-455-6677-8899-aabbccddeeff"),
       "(lineno : 4) failed to read uuid"},
      {"blank line in the list", withLine(valid, 4, ""),
       "(lineno : 4) invalid syntax, expected UUID:"},
      {"empty UUID list",
       {"{", "{", "EXPRESSION: a", "{", "}", "}", "}"},
       "(lineno : 6) empty uuid set"},
      // UUID list closed.
      {"brace instead of entry end", withLine(valid, 6, "{"), "(lineno : 7) invalid input"},
      {"text instead of entry end", withLine(valid, 6, "x"), "(lineno : 7) invalid input"},
      // Entry closed.
      {"text after an entry", withLine(valid, 7, "x"), "(lineno : 8) invalid input"},
      {"blank line after an entry", withLine(valid, 7, ""), "(lineno : 8) invalid input"},
      {"missing closing brace", firstLines(valid, 7), "(lineno : 7) unexpected EOF enountered"},
      {"file ends in the UUID list", firstLines(valid, 5),
       "(lineno : 5) unexpected EOF enountered"},
  };
  for (const ParseFailure& c : cases) {
    // A fresh capture for each case keeps the errors apart, and the comparison with a one-element
    // list below demands exactly one error per file.
    LogCapture log(qor::LOG_LEVEL_DEBUG);
    ExpressionTable table;
    EXPECT_FALSE(readConfigFile(write(c.lines), table)) << c.what;
    EXPECT_EQ(log.bodies("ERROR"), std::vector<std::string>{c.message}) << c.what;
  }
}

TEST_F(ConfigFileTest, ParserAcceptsFreeIndentationUpperCaseAndRepeats) {
  // Blanks around a line are dropped, among them vertical tab, form feed and carriage return, and
  // text in front of the EXPRESSION tag is ignored. The outer closing brace ends the reading, so
  // the last line does no harm.
  const std::vector<std::string> lines = {
      "  {",
      "{ ",
      "junk EXPRESSION: a\\.b",
      "\v{\f",
      "UUID:\t00112233-4455-6677-8899-AABBCCDDEEFF\r",
      "  UUID: " + kUuidText + "  ",
      "}",
      "}",
      "{",
      "EXPRESSION: c",
      "{",
      "UUID: " + uuidToText(makeUuid(1)),
      "}",
      "}",
      "{",
      "EXPRESSION: c",
      "{",
      "UUID: " + uuidToText(makeUuid(2)),
      "}",
      "}",
      "}",
      "anything after the file is not read",
  };
  ExpressionTable table;
  ASSERT_TRUE(readConfigFile(write(lines), table));
  // The upper and lower case spellings are one UUID, so the first set has a single member. The
  // expression c is listed twice, and the second entry replaces the first: only makeUuid(2) is
  // left.
  ExpressionTable expected = {{"a\\.b", {uuidOfText()}}, {"c", {makeUuid(2)}}};
  EXPECT_EQ(table, expected);
}

TEST_F(ConfigFileTest, MissingOrIrregularFileIsRefused) {
  LogCapture log(qor::LOG_LEVEL_DEBUG);
  ExpressionTable table;
  EXPECT_FALSE(readConfigFile(dir_ + "/absent", table));
  EXPECT_FALSE(readConfigFile(dir_, table));
  // Each refusal logs two lines, first the reason found when opening the path and then the
  // reader's own message.
  EXPECT_EQ(log.bodies("ERROR"),
            (std::vector<std::string>{dir_ + "/absent: No such file or directory",
                                      "failed to read input file " + dir_ + "/absent",
                                      dir_ + ": not a regular file, refused",
                                      "failed to read input file " + dir_}));
}

// The control thread is the only one: nothing it opens may make it wait, and a kernel interface
// that looks like a regular file is not a configuration file.
TEST_F(ConfigFileTest, DumpAndLoadRefuseFifosAndKernelFiles) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* what;
    std::string path;
    bool dump;
    std::string reason;
  };
  // Opening a FIFO for writing without waiting fails at once if nobody reads it, which gives the
  // "No such device or address" text. Opening one for reading succeeds at once, so there the file
  // type has to be checked after the open.
  const Case cases[] = {
      {"dump to a FIFO without a reader", fifo, true, fifo + ": No such device or address"},
      {"load from a FIFO", fifo, false, fifo + ": not a regular file, refused"},
      {"dump into /proc", "/proc/self/comm", true,
       "/proc/self/comm: on a kernel pseudo-file system (proc), refused"},
      {"load from /proc", "/proc/self/status", false,
       "/proc/self/status: on a kernel pseudo-file system (proc), refused"},
      {"load from /sys", "/sys/kernel/uevent_seqnum", false,
       "/sys/kernel/uevent_seqnum: on a kernel pseudo-file system (sysfs), refused"},
  };
  // A write to this file would rename the process, so comparing it before and after shows that the
  // refused dump wrote nothing.
  std::string comm = read("/proc/self/comm");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    // Run aside, so that an open that blocks fails the test instead of hanging it.
    auto done = std::make_shared<std::promise<bool>>();
    std::future<bool> result = done->get_future();
    // The thread is detached and could outlast this pass of the loop, so it holds its own copy of
    // the case and a share in the promise.
    std::thread([done, c] {
      done->set_value(c.dump ? dumpConfig(c.path) : loadConfig(c.path));
    }).detach();
    if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << "blocked on " << c.path;
      // Give the blocked open a reader and a writer so that the thread ends.
      int r = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
      int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      result.wait();
      close(r);
      close(w);
      continue;
    }
    EXPECT_FALSE(result.get());
    std::vector<std::string> errors = log.bodies("ERROR");
    ASSERT_FALSE(errors.empty());
    // Only the first error is compared, since it gives the reason; the messages that follow it
    // differ between dump and load.
    EXPECT_EQ(errors.front(), c.reason);
  }
  EXPECT_EQ(read("/proc/self/comm"), comm);
}

TEST_F(ConfigFileTest, DumpWritesTheLayout) {
  std::string path = dir_ + "/out.dump";
  ASSERT_TRUE(dumpConfig(path));
  // With no expressions in the store, only the outer pair of braces is written.
  EXPECT_EQ(read(path), "{\n}\n");

  // Added with a capital X and expected in lower case below, so the dump shows the form the
  // matcher keeps and not the text it was given.
  activate({{"X\\.y", uuidOfText()}});
  ASSERT_TRUE(dumpConfig(path));
  EXPECT_EQ(read(path),
            "{\n\t{\n\t\tEXPRESSION: x\\.y\n\t\t{\n\t\t\tUUID: " + kUuidText + "\n\t\t}\n\t}\n}\n");
}

TEST_F(ConfigFileTest, DumpToAnUnusablePathFails) {
  LogCapture log(qor::LOG_LEVEL_DEBUG);
  std::string missingDir = dir_ + "/missing/out.dump";
  EXPECT_FALSE(dumpConfig(missingDir));
  // A symbolic link is not followed: the service writes as root into a shared directory.
  std::string target = dir_ + "/target";
  std::string link = dir_ + "/link";
  // The link points to a name that does not exist yet. Following it would create the target, which
  // the access() check below rules out.
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_FALSE(dumpConfig(link));
  EXPECT_NE(access(target.c_str(), F_OK), 0);
  EXPECT_EQ(log.bodies("ERROR"),
            (std::vector<std::string>{missingDir + ": No such file or directory",
                                      "dudi stats server: failed to open file " + missingDir,
                                      link + ": Too many levels of symbolic links",
                                      "dudi stats server: failed to open file " + link}));
}

// A file size limit of 8 bytes stands for a full disk: the first write is cut short and the
// next fails.
TEST_F(ConfigFileTest, DumpThatCannotBeWrittenFails) {
  activate({{"x\\.y", uuidOfText()}});
  const std::string path = dir_ + "/out.dump";
  LogCapture log;
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit small = old;
  // Only the soft limit is lowered, so the process may raise it again afterwards. Of the dump, the
  // first three line breaks' worth of layout does not even fit: the 8 bytes end at the E of
  // EXPRESSION.
  small.rlim_cur = 8;
  // Writing past the limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write returns an error that dumpConfig can report.
  auto previous = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool written = dumpConfig(path);
  // The limit holds for every file the process writes, so it is lifted before the checks below can
  // produce any output.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, previous);
  EXPECT_FALSE(written);
  EXPECT_EQ(log.bodies("ERROR"),
            std::vector<std::string>{"dudi stats server: failed to write file " + path});
}

TEST_F(ConfigFileTest, LoadInstallsTheFileAndMatchAnswersFromIt) {
  activate({{"old\\.example", makeUuid(1)}});
  ASSERT_TRUE(loadConfig(write(validLines())));
  EXPECT_TRUE(matchFqdn("a.b") == UuidSet{uuidOfText()});
  // A load replaces the active matcher as a whole; expressions that are not in the file stop
  // matching.
  EXPECT_TRUE(matchFqdn("old.example").empty());
  EXPECT_EQ(ConfigStore::instance().getMatcher()->generation(), 0u);
}

TEST_F(ConfigFileTest, FailedLoadLeavesTheActiveMatcherUnchanged) {
  activate({{"old\\.example", makeUuid(1)}});
  MatcherPtr before = ConfigStore::instance().getMatcher();
  struct Case {
    std::vector<std::string> lines;
    bool regexError;  // the regex library's own text comes first
    std::vector<std::string> errors;
  };
  // Has to be the path that write() uses by default, because the expected error text contains it.
  const std::string path = dir_ + "/in.dat";
  const Case cases[] = {
      {firstLines(validLines(), 7),
       false,
       {"(lineno : 7) unexpected EOF enountered",
        "dudi stats server: failed to process input config with name " + path}},
      // Parses, but its wildcard label is not a regular expression; the dropped matcher reports
      // the branch that the failed add left.
      {withLine(validLines(), 2, "EXPRESSION: [^.]+(\\.b"),
       true,
       {"failed to add regex [^.]+(\\.b", "root has 1 children after purge."}},
  };
  for (const Case& c : cases) {
    LogCapture log(qor::LOG_LEVEL_DEBUG);
    EXPECT_FALSE(loadConfig(write(c.lines)));
    std::vector<std::string> errors = log.bodies("ERROR");
    if (c.regexError) {
      ASSERT_FALSE(errors.empty());
      // The first error is the regex library's own wording, which may differ between library
      // versions, so it is required to exist but not compared.
      errors.erase(errors.begin());
    }
    EXPECT_EQ(errors, c.errors);
    // Compares pointers: the matcher that was active must still be installed, not an equal one
    // built again.
    EXPECT_EQ(ConfigStore::instance().getMatcher(), before);
    EXPECT_TRUE(matchFqdn("old.example") == UuidSet{makeUuid(1)});
  }
}

// A dumped file loads back into a matcher that gives the same answers.
TEST_F(ConfigFileTest, DumpLoadsBackWithTheSameAnswers) {
  // A fixed seed gives the same expressions and names in each run, so a failure can be repeated.
  Generator gen(4242);
  std::vector<std::pair<std::string, Uuid>> expressions;
  for (int i = 0; i < 200; ++i) expressions.emplace_back(gen.expression(), gen.uuid());
  activate(expressions);
  // This pointer keeps the first matcher alive after the load has replaced it. It is needed for
  // the comparisons, and it also means that the new matcher cannot come to lie at the same
  // address.
  MatcherPtr original = ConfigStore::instance().getMatcher();

  std::string path = dir_ + "/round.dump";
  ASSERT_TRUE(dumpConfig(path));
  ASSERT_TRUE(loadConfig(path));
  MatcherPtr loaded = ConfigStore::instance().getMatcher();
  ASSERT_NE(loaded, original);
  for (int i = 0; i < 2000; ++i) {
    std::string name = gen.name();
    // The answers are sorted first, so a different order of the UUIDs is not taken for a
    // difference.
    ASSERT_EQ(sortedTexts(match(*loaded, name)), sortedTexts(match(*original, name))) << name;
  }
  // Random names may miss some expressions altogether, so the complete tables are compared as
  // well.
  ExpressionTable a;
  ExpressionTable b;
  original->dumpExpressionUUIDTable(a);
  loaded->dumpExpressionUUIDTable(b);
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace distdpi
