/*
 * Sends messages through the logging library and compares the datagrams that a capture object
 * hands back. A line must pass two process-wide thresholds, the service's and the logger's; the
 * logger gathers fields, tags and body and sends the line when it is destroyed. configureLogging
 * takes its settings from two environment variables, a rules file and a node-type file, and logs
 * what it chose. Because this state belongs to the whole process, the fixture resets it around
 * each test and drains the configuration's own lines first.
 */
#include "common/logging.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"

namespace {

using dudi_test::LogCapture;

// Syslog puts the facility above three severity bits: 22 << 3 is 176, so INFO gives 176 | 6 = 182
// and ERROR 176 | 3 = 179.
constexpr int kLocal6 = 22 << 3;
const std::string kNoFile = "/nonexistent/qor-logging-test";

// The unnamed stream closes at the end of its statement, so the content is written before the path
// is used. A second call with the same name replaces the content.
std::string writeFile(const std::string& name, const std::string& content) {
  std::string path = testing::TempDir() + "qor-logging-" + std::to_string(getpid()) + "-" + name;
  std::ofstream(path) << content;
  return path;
}

void setThresholds(int service, int logger) {
  _dudiLogLevel.store(service);
  qor::Logger::logLevel.store(logger);
}

// Every test starts from the defaults: no rules, node type "qor-ryx", both thresholds INFO.
class LoggingTest : public testing::Test {
 protected:
  // The variables go first because configureLogging reads them. The thresholds come after it:
  // configuring sets the logger's but leaves the service's as it was.
  void SetUp() override {
    unsetenv("QOR_LOG_LEVEL");
    unsetenv("QOR_SYSLOG_METHOD");
    qor::configureLogging(kNoFile, kNoFile);
    setThresholds(qor::LOG_LEVEL_INFO, qor::LOG_LEVEL_INFO);
    sink_.drain();
  }
  void TearDown() override {
    unsetenv("QOR_LOG_LEVEL");
    unsetenv("QOR_SYSLOG_METHOD");
    qor::configureLogging(kNoFile, kNoFile);
    setThresholds(qor::LOG_LEVEL_INFO, qor::LOG_LEVEL_INFO);
  }

  // The configuration's own system-log lines (texts after the header).
  std::vector<std::string> configure(const std::string& rules, const std::string& nodeType) {
    qor::configureLogging(rules, nodeType);
    std::vector<std::string> texts;
    for (const std::string& d : sink_.drain()) texts.push_back(LogCapture::text(d));
    return texts;
  }

  LogCapture sink_;
};

TEST_F(LoggingTest, LineLayout) {
  DUDI_INFO("Starting dUDI  ");
  std::string d = sink_.next();
  std::string expected = "QOR " + std::to_string(getpid()) +
                         " - [qor@62187 comp=\"qor-ryx\" subcomp=\"qor-dudi\" tid=\"" +
                         std::to_string(syscall(SYS_gettid)) + "\" level=\"INFO\"] Starting dUDI  ";
  EXPECT_EQ(expected, LogCapture::text(d));
  EXPECT_TRUE(
      std::regex_match(d.substr(0, d.size() - LogCapture::text(d).size()),
                       std::regex(R"(<182>[A-Z][a-z]{2} [ 1-3][0-9] \d\d:\d\d:\d\d qor-dudi: )")))
      << d;
}

TEST_F(LoggingTest, ErrorCarriesTagAndSeverity) {
  DUDI_ERROR("failed to configure monitor msg");
  std::string d = sink_.next();
  EXPECT_EQ(kLocal6 | 3, LogCapture::priority(d));
  EXPECT_NE(std::string::npos,
            d.find(" level=\"ERROR\" tag=\"DUDI001\"] failed to configure monitor msg"))
      << d;
}

TEST_F(LoggingTest, SeverityAndNamePerLevel) {
  setThresholds(qor::LOG_LEVEL_TRACE, qor::LOG_LEVEL_TRACE);
  struct Case {
    int level;
    int severity;
    const char* name;
  } cases[] = {{qor::LOG_LEVEL_FATAL, 2, "FATAL"},     {qor::LOG_LEVEL_ERROR, 3, "ERROR"},
               {qor::LOG_LEVEL_WARNING, 4, "WARNING"}, {qor::LOG_LEVEL_INFO, 6, "INFO"},
               {qor::LOG_LEVEL_DEBUG, 7, "DEBUG"},     {qor::LOG_LEVEL_TRACE, 7, "TRACE"}};
  for (const Case& c : cases) {
    DUDI_LOG(c.level, "m");
    std::string d = sink_.next();
    EXPECT_EQ(kLocal6 | c.severity, LogCapture::priority(d)) << c.name;
    EXPECT_NE(std::string::npos, d.find(std::string("level=\"") + c.name + "\"")) << d;
  }
}

// Both thresholds must admit a message; a suppressed one evaluates none of its arguments.
TEST_F(LoggingTest, ThresholdPairs) {
  // A message passes when its level number is no higher than either threshold. TRACE is 6: the
  // pair 6/6 emits it, while 5/6 stops it at the service's threshold.
  struct Case {
    int service;
    int logger;
    int level;
    bool emitted;
  } cases[] = {
      {4, 4, qor::LOG_LEVEL_INFO, true},   {4, 4, qor::LOG_LEVEL_DEBUG, false},
      {4, 6, qor::LOG_LEVEL_DEBUG, false}, {4, 6, qor::LOG_LEVEL_TRACE, false},
      {6, 4, qor::LOG_LEVEL_DEBUG, false}, {6, 6, qor::LOG_LEVEL_TRACE, true},
      {5, 6, qor::LOG_LEVEL_TRACE, false}, {2, 4, qor::LOG_LEVEL_WARNING, false},
      {4, 2, qor::LOG_LEVEL_ERROR, true},  {4, 2, qor::LOG_LEVEL_WARNING, false},
      {0, 0, qor::LOG_LEVEL_ERROR, false},
  };
  for (const Case& c : cases) {
    setThresholds(c.service, c.logger);
    // Counts how often the argument is computed. In the 6/4 case only the logger's threshold
    // refuses DEBUG, yet the count must stay 0, so both are tested before any argument is
    // evaluated.
    int evaluated = 0;
    DUDI_LOG(c.level, "value %d", ++evaluated);
    // Sending is synchronous: a line that was sent is already queued.
    std::string d = sink_.next(c.emitted ? 2000 : 0);
    EXPECT_EQ(c.emitted, !d.empty()) << c.service << "/" << c.logger << " level " << c.level;
    EXPECT_EQ(c.emitted ? 1 : 0, evaluated);
  }
}

TEST_F(LoggingTest, LogLevelFromEnvironment) {
  struct Case {
    const char* value;
    int threshold;
    std::vector<std::string> lines;
  } cases[] = {
      {"PANIC", 1, {"Set log level to PANIC"}},
      {"ERROR", 2, {"Set log level to ERROR"}},
      {"WARNING", 3, {"Set log level to WARNING"}},
      {"INFO", 4, {"Set log level to INFO"}},
      {"VERBOSE", 5, {"Set log level to VERBOSE"}},
      {"TRIVIA", 6, {"Set log level to TRIVIA"}},
      {"TRACE", 4, {"Invalid log level TRACE, ignore", "Set log level to INFO"}},
      {"info", 4, {"Invalid log level info, ignore", "Set log level to INFO"}},
      {"", 4, {"Invalid log level , ignore", "Set log level to INFO"}},
      // Only the first 9 characters are compared.
      {"VERBOSE12345", 4, {"Invalid log level VERBOSE12, ignore", "Set log level to INFO"}},
  };
  for (const Case& c : cases) {
    // The case before may have left a strict threshold, such as 1 after PANIC, that could hold
    // back the configuration's own lines. Starting at 6 also keeps a case that expects 4 from
    // passing on a leftover value.
    qor::Logger::logLevel.store(qor::LOG_LEVEL_TRACE);
    setenv("QOR_LOG_LEVEL", c.value, 1);
    std::vector<std::string> lines = c.lines;
    lines.emplace_back("Use default syslog");
    EXPECT_EQ(lines, configure(kNoFile, kNoFile)) << c.value;
    EXPECT_EQ(c.threshold, qor::Logger::logLevel.load()) << c.value;
    EXPECT_EQ(qor::LOG_LEVEL_INFO, _dudiLogLevel.load()) << "never from the environment";
  }
}

TEST_F(LoggingTest, InvalidLogLevelIsErrorSeverity) {
  setenv("QOR_LOG_LEVEL", "TRACE", 1);
  // Called directly because the configure helper strips the header that holds the priority.
  qor::configureLogging(kNoFile, kNoFile);
  std::vector<std::string> d = sink_.drain();
  ASSERT_EQ(3u, d.size());
  EXPECT_EQ(kLocal6 | 3, LogCapture::priority(d[0]));
  EXPECT_EQ(kLocal6 | 6, LogCapture::priority(d[1]));
}

// The logger's threshold from QOR_LOG_LEVEL and the service's own INFO threshold both apply.
TEST_F(LoggingTest, EnvironmentLevelCombinesWithServiceThreshold) {
  setenv("QOR_LOG_LEVEL", "TRIVIA", 1);
  // TRIVIA lifts the logger to 6, but the service stays at INFO, so neither message below gets
  // out. The helper has already drained the configuration's lines.
  configure(kNoFile, kNoFile);
  DUDI_DEBUG("debug");
  DUDI_TRACE("trace");
  EXPECT_EQ("", sink_.next(0));

  setenv("QOR_LOG_LEVEL", "ERROR", 1);
  configure(kNoFile, kNoFile);
  DUDI_WARN("warn");
  DUDI_INFO("info");
  DUDI_ERROR("error");
  std::vector<std::string> d = sink_.drain();
  ASSERT_EQ(1u, d.size());
  EXPECT_EQ("error", LogCapture::body(d[0]));
}

TEST_F(LoggingTest, SyslogMethod) {
  const std::string kInvalid =
      "Invalid UDP port provided in QOR_SYSLOG_METHOD environment variable: %s. Using default "
      "syslog UDP port";
  // The name is matched with its case. A number may carry a sign but needs a digit and must fit a
  // signed 32-bit integer: 2147483647 passes, 2147483648 does not. An accepted value adds no line
  // of its own.
  struct Case {
    const char* value;
    bool invalid;
  } cases[] = {{"DEVLOG", false},    {"514", false},        {"+514", false},
               {"-1", false},        {"2147483647", false}, {"-2147483648", false},
               {"2147483648", true}, {"UDP", true},         {"51a", true},
               {"", true},           {"+", true},           {"devlog", true}};
  for (const Case& c : cases) {
    setenv("QOR_SYSLOG_METHOD", c.value, 1);
    std::vector<std::string> expected;
    if (c.invalid) {
      std::string line = kInvalid;
      line.replace(line.find("%s"), 2, c.value);
      expected.push_back(line);
    }
    expected.emplace_back("Use default syslog");
    EXPECT_EQ(expected, configure(kNoFile, kNoFile)) << "'" << c.value << "'";
  }
}

// Rule files and whether an ERROR message's tag survives.
TEST_F(LoggingTest, StructuredDataRuleForms) {
  const std::string kKept = "level=\"ERROR\" tag=\"DUDI001\"] m";
  const std::string kDropped = "level=\"ERROR\" invalid=\"true\"] m";
  // Cases that expect a skipped line to have no effect add a rule for another key, because with no
  // rules at all the tag would be kept anyway. In the case with inner blanks, trimming the list's
  // ends still leaves a blank after DUDI002 and one before DUDI001, so neither value equals the
  // tag.
  struct Case {
    const char* name;
    std::string content;
    const std::string& expected;
  } cases[] = {
      {"listed value", "tag:DUDI001,DUDI002\n", kKept},
      {"value not listed", "tag:DUDI002\n", kDropped},
      {"no tag key", "other:x\n", kDropped},
      {"empty list accepts any", "tag:\n", kKept},
      {"blank list accepts any", "tag:   \n", kKept},
      {"values are not trimmed", "tag: DUDI002 , DUDI001\n", kDropped},
      {"list trimmed at its ends", "tag:  DUDI001  \n", kKept},
      {"last line for a key wins", "tag:DUDI009\ntag:DUDI001\n", kKept},
      {"comment line skipped", "#tag:DUDI001\nother:x\n", kDropped},
      {"two colons skipped", "tag:DUDI001:x\nother:y\n", kDropped},
      {"no colon, blank lines skipped", "tag DUDI001\n\nother:y\n", kDropped},
      {"comments only: no rules", "# nothing\n", kKept},
      {"empty file: no rules", "", kKept},
      {"no trailing newline", "tag:DUDI001", kKept},
      {"line of 511 characters is read", "other:x\n" + std::string(509, 'k') + ":v\ntag:DUDI001\n",
       kKept},
      {"longer line ends the reading", "other:x\n" + std::string(600, 'k') + ":v\ntag:DUDI001\n",
       kDropped},
  };
  // The two long cases sit around the line limit: 509 + 2 = 511 characters are read and the tag
  // rule after them counts, whereas 602 end the reading and leave only the rule for the other key.
  for (const Case& c : cases) {
    configure(writeFile("rules", c.content), kNoFile);
    DUDI_ERROR("m");
    std::string d = sink_.next();
    EXPECT_NE(std::string::npos, d.find(c.expected)) << c.name << ": " << d;
  }
  // The last case left rules that refuse the tag, so its return shows that a missing file clears
  // them.
  configure(kNoFile, kNoFile);
  DUDI_ERROR("m");
  EXPECT_NE(std::string::npos, sink_.next().find(kKept)) << "missing file: no rules";
}

TEST_F(LoggingTest, TagForms) {
  configure(writeFile("rules", "tag:\nkey:v1\nempty:\n"), kNoFile);
  // A tag splits at its first colon, so empty:a:b has the value a:b; without a key it goes under
  // tag. A refused tag shows up as an invalid field after the accepted ones, even when it was
  // added first.
  struct Case {
    std::vector<const char*> tags;
    std::string fields;
  } cases[] = {
      {{"plain"}, " tag=\"plain\"]"},
      {{"key:v1"}, " key=\"v1\"]"},
      {{"key:v2"}, " invalid=\"true\"]"},
      {{":bare"}, " tag=\"bare\"]"},
      {{":"}, "level=\"INFO\"]"},
      {{"empty:a:b"}, " empty=\"a:b\"]"},
      {{"nokey:x", "plain"}, " tag=\"plain\" invalid=\"true\"]"},
      {{"", nullptr, "a"}, " tag=\"a\"]"},
  };
  for (const Case& c : cases) {
    {
      // The inner block matters: the line is sent when the logger is destroyed at the closing
      // brace, and next() must come after that.
      qor::Logger logger(qor::LOG_LEVEL_INFO);
      for (const char* t : c.tags) logger.tag(t);
      logger.put("m");
    }
    std::string d = sink_.next();
    EXPECT_NE(std::string::npos, d.find(c.fields + " m")) << d;
  }
}

TEST_F(LoggingTest, OptionalFieldsInOrder) {
  {
    qor::Logger logger(qor::LOG_LEVEL_WARNING);
    // The output order is fixed and does not follow the calls: s2comp precedes entId though it is
    // set second. An empty subcomp keeps the default, and the argument %d is copied as text, not
    // read as a format.
    logger.entid("e-17").s2comp("flows").subcomp("").tag("DUDI002").put("a%sb", "%d");
  }
  std::string d = sink_.next();
  std::regex layout(
      R"(.*\[qor@62187 comp="qor-ryx" subcomp="qor-dudi" s2comp="flows" entId="e-17" tid="\d+" level="WARNING" tag="DUDI002"\] a%db$)");
  EXPECT_TRUE(std::regex_match(d, layout)) << d;
}

TEST_F(LoggingTest, NodeTypeFileForms) {
  // The second case expects the default right after the first one set edge, so each configuration
  // starts afresh instead of keeping the earlier type.
  struct Case {
    const char* name;
    const char* content;
    const char* nodeType;
  } cases[] = {
      {"first word of the value", "node-type:   edge host  \n", "edge"},
      {"two colons ignored", "node-type:edge:host\n", "qor-ryx"},
      {"other key ignored", "node:edge\n", "qor-ryx"},
      {"comment ignored", "#node-type:edge\n", "qor-ryx"},
      {"last line wins", "node-type:edge\nnode-type:kvm\n", "kvm"},
      {"key must match exactly", " node-type:edge\n", "qor-ryx"},
  };
  for (const Case& c : cases) {
    configure(kNoFile, writeFile("issue", c.content));
    EXPECT_EQ(c.nodeType, qor::logNodeType()) << c.name;
    DUDI_INFO("m");
    EXPECT_NE(std::string::npos,
              sink_.next().find(std::string("[qor@62187 comp=\"") + c.nodeType + "\""))
        << c.name;
  }
  configure(kNoFile, kNoFile);
  EXPECT_EQ("qor-ryx", qor::logNodeType());
}

TEST_F(LoggingTest, BodyForms) {
  // Each run of newlines becomes one blank, even at the ends. Bodies of 2047 and 2048 characters
  // need 2048 and 2049 bytes with the terminator, and neither may lose its last character.
  struct Case {
    std::string body;
    std::string emitted;
  } cases[] = {
      {"Out of memory\n", "Out of memory "},
      {"two\n\nwords", "two words"},
      {"\n\n\nlead and\ntrail\n\n", " lead and trail "},
      {"100% sure", "100% sure"},
      {std::string(3000, 'x'), std::string(3000, 'x')},
      {std::string(2047, 'y'), std::string(2047, 'y')},
      {std::string(2048, 'z'), std::string(2048, 'z')},
  };
  for (const Case& c : cases) {
    DUDI_INFO("%s", c.body.c_str());
    EXPECT_EQ(c.emitted, LogCapture::body(sink_.next())) << c.body.substr(0, 20);
  }
}

TEST_F(LoggingTest, BodyBeyondTwoMebibytesIsEmpty) {
  // This is 2 * 1024 * 1024 characters. The line still goes out with its fields, but the body is
  // left out whole, not cut.
  std::string big(2097152, 'b');
  DUDI_INFO("%s", big.c_str());
  std::string d = sink_.next();
  EXPECT_NE(std::string::npos, d.find("level=\"INFO\"] ")) << d.substr(0, 200);
  EXPECT_EQ("", LogCapture::body(d));
}

TEST_F(LoggingTest, PutAppendsAndIgnoresEmptyFormat) {
  {
    const char* empty = "";
    qor::Logger logger(qor::LOG_LEVEL_INFO);
    logger.put("a=%d", 1).put(nullptr).put(empty).put(" b=%s", "2");
  }
  EXPECT_EQ("a=1 b=2", LogCapture::body(sink_.next()));
}

TEST_F(LoggingTest, InvalidLevelEmitsOnlyTheError) {
  // The values just outside the valid range 1 to 6. The body given to put is lost; only the
  // complaint goes out, without a structured-data element, so its text can be compared whole.
  for (int level : {0, 7}) {
    { qor::Logger(static_cast<qor::LibraryLogLevel>(level)).put("body"); }
    std::vector<std::string> d = sink_.drain();
    ASSERT_EQ(1u, d.size());
    EXPECT_EQ("Invalid log level " + std::to_string(level), LogCapture::text(d[0]));
    EXPECT_EQ(kLocal6 | 3, LogCapture::priority(d[0]));
  }
}

// The logger's threshold is tested again when the line is emitted.
TEST_F(LoggingTest, LoggerThresholdAppliesAtEmission) {
  {
    qor::Logger logger(qor::LOG_LEVEL_INFO);
    logger.put("late");
    // Lowers the limit to 3 while the INFO line, level 4, waits in the logger; the destructor then
    // drops it.
    qor::Logger::logLevel.store(qor::LOG_LEVEL_WARNING);
  }
  EXPECT_EQ("", sink_.next(0));
}

// Lines of concurrent threads arrive whole, one datagram each.
TEST_F(LoggingTest, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 4;
  constexpr int kLines = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) DUDI_INFO("thread %d line %d %s", t, i, "end");
    });
  }
  std::vector<std::string> got;
  // Reads while the threads still send, because a full socket queue would make them wait and then
  // drop lines. After a loss the time-out ends the loop and the count below fails, so the test
  // does not hang.
  while (got.size() < size_t{kThreads} * kLines) {
    std::string d = sink_.next();
    if (d.empty()) break;
    got.push_back(d);
  }
  // Joined before the assertion: ASSERT_EQ returns on failure, and destroying a joinable
  // std::thread ends the process.
  for (std::thread& th : threads) th.join();
  ASSERT_EQ(static_cast<size_t>(kThreads * kLines), got.size());
  std::regex line(R"(thread \d line \d+ end)");
  for (const std::string& d : got) EXPECT_TRUE(std::regex_match(LogCapture::body(d), line)) << d;
}

// A log reader that stops reading must not stop the threads that log: a message waits at most
// a second for room, later ones are dropped at once and counted, and the first message that
// goes through once the reader is back is followed by one line with the number dropped.
TEST_F(LoggingTest, AStuckReaderCostsMessagesNotTheThreadsThatLog) {
  constexpr int kLines = 40;
  sink_.pause();
  const uint64_t before = qor::droppedLogMessages();
  // On a thread of its own, so that a logger that blocks fails the test instead of hanging it.
  std::future<void> done = std::async(std::launch::async, [] {
    for (int i = 0; i < kLines; ++i) DUDI_INFO("line %d", i);
  });
  const bool returned = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Resumes before waiting, so that a logger stuck on a full queue can finish. Returning early
  // would not avoid the wait, since the destructor of a future from std::async waits too.
  sink_.resume();
  done.wait();
  ASSERT_TRUE(returned) << "logging blocked while the reader did not read";
  const uint64_t dropped = qor::droppedLogMessages() - before;
  EXPECT_GT(dropped, 0u);

  std::vector<std::string> queued;
  for (std::string d = sink_.next(500); !d.empty(); d = sink_.next(500)) {
    queued.push_back(LogCapture::body(d));
  }
  EXPECT_EQ(queued.size() + dropped, static_cast<size_t>(kLines));
  for (size_t i = 0; i < queued.size(); ++i) EXPECT_EQ(queued[i], "line " + std::to_string(i));

  DUDI_INFO("reader back");
  EXPECT_EQ(LogCapture::body(sink_.next()), "reader back");
  std::string report = sink_.next();
  EXPECT_EQ(LogCapture::priority(report), kLocal6 | 3);
  EXPECT_NE(report.find("tag=\"DUDI001\""), std::string::npos) << report;
  EXPECT_EQ(LogCapture::body(report), std::to_string(dropped) +
                                          " log messages dropped: the system log took none of them "
                                          "within 1000 ms");
  // Reported once.
  DUDI_INFO("and on");
  EXPECT_EQ(LogCapture::body(sink_.next()), "and on");
  EXPECT_EQ(sink_.next(200), "");
  // The report clears what is still to be reported, not the running total, and neither it nor the
  // two later lines add to the count.
  EXPECT_EQ(qor::droppedLogMessages() - before, dropped);
}

}  // namespace
