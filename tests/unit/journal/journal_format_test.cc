/*
 * Follows journal text along its whole way: strings are made valid UTF-8, an object becomes one
 * JSON line, the line is appended to a file, and parseLine reads it back. The first tests work on
 * strings in memory. The last two write through writeLine into a file in a fresh directory and
 * then parse every line found there, so a torn line shows up as a parse failure. The last test
 * changes a limit and a signal action of the whole process and puts both back before it checks its
 * results.
 */
#include "journal/journal_format.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"

namespace {

using journal::Object;

// Input bytes and the text expected from them. The text is converted a second time as well, so the
// conversion must leave its own output unchanged.
struct Utf8Case {
  const char* what;
  std::string bytes;
  std::string text;
};

TEST(JournalFormat, EveryByteThatIsNotUtf8StandsForItsCodePoint) {
  // A byte that is not part of a valid sequence is encoded alone: 0xE9 becomes U+00E9, written c3
  // a9. An invalid sequence is replaced byte by byte, so the three bytes of the surrogate become
  // three characters. The last case gives its length, because a plain literal would end at the
  // NUL.
  const std::vector<Utf8Case> cases = {
      {"ASCII", "web-filter", "web-filter"},
      {"valid two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"Latin-1 byte", "caf\xe9", "caf\xc3\xa9"},
      {"byte 0xFF", "\xff", "\xc3\xbf"},
      {"lead byte without its continuation", "bad\xff\xc3utf8", "bad\xc3\xbf\xc3\x83utf8"},
      {"continuation byte alone", "\x80", "\xc2\x80"},
      {"overlong slash", "\xc0\xaf", "\xc3\x80\xc2\xaf"},
      {"surrogate", "\xed\xa0\x80", "\xc3\xad\xc2\xa0\xc2\x80"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\xc3\xb4\xc2\x90\xc2\x80\xc2\x80"},
      {"cut short at the end", "ok\xe2\x82", "ok\xc3\xa2\xc2\x82"},
      {"NUL and control bytes are UTF-8", std::string("a\0b\x01", 4), std::string("a\0b\x01", 4)},
  };
  for (const Utf8Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(journal::validUtf8(c.bytes), c.text);
    // Already valid text is left alone.
    EXPECT_EQ(journal::validUtf8(c.text), c.text);
  }
}

TEST(JournalFormat, ALineIsValidJsonInUtf8WhateverItsStringsHeld) {
  std::string every;
  // All 256 byte values in one string, so quotes, backslashes, control bytes and invalid UTF-8 all
  // pass through the same line.
  for (int b = 0; b < 256; ++b) every += static_cast<char>(b);
  Object o;
  o[journal::field::kEvent] = journal::event::kConnectionOpened;
  o[journal::field::kFilter] = "caf\xe9";
  o[journal::field::kStrAttrs] = {{"4", every}, {"\xff", "key not UTF-8"}};
  o[journal::field::kDns] = Object::array({Object{{journal::field::kName, "\"q\\\n\x7f"}}});
  // The largest 64-bit value; it would not survive a detour through a double or a signed integer.
  o[journal::field::kConnId] = 18446744073709551615ull;
  const std::string line = journal::line(o);
  ASSERT_EQ(line.back(), '\n');
  // The first newline is also the last character, so those inside strings must have been escaped.
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
  // The strict parser refuses text that is not UTF-8.
  const nlohmann::json back = nlohmann::json::parse(line, nullptr, false);
  ASSERT_FALSE(back.is_discarded()) << line;
  EXPECT_EQ(line.rfind("{\"event\":\"connection_opened\",\"filter\":\"caf\xc3\xa9\",", 0), 0u)
      << "members in the order they were added: " << line;
  EXPECT_EQ(back["filter"], "caf\xc3\xa9");
  EXPECT_EQ(back["str_attrs"]["4"], journal::validUtf8(every));
  EXPECT_EQ(back["str_attrs"]["\xc3\xbf"], "key not UTF-8");
  EXPECT_EQ(back["dns"][0]["name"], "\"q\\\n\x7f");
  EXPECT_EQ(back["conn_id"], 18446744073709551615ull);
}

// The first line holds the raw byte 0xE9, the second went through journal::line, which converts
// it. Both must read as the same name, or one filter would appear under two.
TEST(JournalFormat, ReadingTakesRawBytesOfOlderJournalsByTheSameRule) {
  auto raw = journal::parseLine("{\"event\":\"connection_opened\",\"filter\":\"caf\xe9\"}");
  ASSERT_TRUE(raw);
  auto written = journal::parseLine(journal::line(Object{{"filter", "caf\xe9"}}));
  ASSERT_TRUE(written);
  EXPECT_EQ((*raw)["filter"], (*written)["filter"]);
}

TEST(JournalFormat, ReadingRefusesWhatIsNotOneJsonValueOrNestsTooDeep) {
  const std::string deepest(journal::kMaxDepth, '[');
  EXPECT_TRUE(journal::parseLine(deepest + std::string(journal::kMaxDepth, ']')));
  // One pair of brackets more than the limit, still balanced, so only the depth can be the reason
  // for the refusal.
  EXPECT_FALSE(journal::parseLine("[" + deepest + "]" + std::string(journal::kMaxDepth, ']')));
  // Brackets inside strings do not count.
  EXPECT_TRUE(journal::parseLine("{\"name\":\"" + std::string(1000, '[') + "\\\"\"}"));
  EXPECT_FALSE(journal::parseLine("{\"cut\":"));
  EXPECT_FALSE(journal::parseLine("{} {}"));
  EXPECT_FALSE(journal::parseLine(""));
}

// The channel and the firewall may share one journal file, each with its own descriptor, from
// several threads.
TEST(JournalFormat, LinesOfTwoWritersSharingAFileStayWhole) {
  const std::string path = (dudi_test::freshDirectory("journal-format") / "j.jsonl").string();
  constexpr int kLines = 200;
  // Long lines give the two writers more chance to get in each other's way.
  const std::string pad(20000, 'x');
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      // Each descriptor has its own file position. O_APPEND moves every write to the current end;
      // without it the writers would overwrite each other.
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      for (int i = 0; i < kLines; ++i) {
        EXPECT_TRUE(
            journal::writeLine(fd, journal::line(Object{{"w", w}, {"n", i}, {"pad", pad}})));
      }
      close(fd);
    });
  }
  for (std::thread& t : writers) t.join();
  const std::string text = dudi_test::readFile(path);
  // The writers' lines may interleave freely, but the numbers of each writer must come in order
  // without a gap.
  int next[2] = {0, 0};
  size_t lines = 0;
  for (size_t at = 0; at < text.size(); ++lines) {
    const size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "the last line has no end";
    auto line = journal::parseLine(text.substr(at, end - at));
    ASSERT_TRUE(line) << "line " << lines << " is not whole";
    const int w = (*line)["w"];
    EXPECT_EQ((*line)["n"], next[w]++) << "writer " << w;
    at = end + 1;
  }
  EXPECT_EQ(lines, 2u * kLines);
  EXPECT_FALSE(journal::writeLine(-1, "x\n"));
}

// A file that takes no more (a full disk; here the size limit, which cuts writes short the same
// way) keeps whole lines only: the part of a line that got in is taken back, so no reader takes
// a fragment for a record, and lines that fit later still go in whole.
TEST(JournalFormat, ALineCutShortIsTakenBackOffTheFile) {
  const std::string path = (dudi_test::freshDirectory("journal-full") / "j.jsonl").string();
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const std::string pad(100, 'x');
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  // Only the soft limit is lowered, since an unprivileged process could not raise the hard limit
  // again.
  small.rlim_cur = 1000;
  // By default this signal ends the process; ignored, it lets the write fail with EFBIG instead.
  auto previous = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  int written = 0;
  int refused = 0;
  int errorSeen = 0;
  // A line with a one-digit number is 117 bytes long, so eight fill 936 of the 1000 bytes. The
  // ninth finds only 64 left and is taken back, as are the rest.
  for (int i = 0; i < 20; ++i) {
    if (journal::writeLine(fd, journal::line(Object{{"n", i}, {"pad", pad}}))) {
      ++written;
    } else {
      ++refused;
      // Read at once, before another call can change errno; taking the fragment back must not hide
      // the cause either.
      errorSeen = errno;
    }
  }
  // A short line still fits in the room a long one could not use.
  const bool shortLineFits = journal::writeLine(fd, journal::line(Object{{"short", 1}}));
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, previous);
  close(fd);
  EXPECT_GT(written, 0);
  EXPECT_GT(refused, 0);
  EXPECT_EQ(errorSeen, EFBIG);
  EXPECT_TRUE(shortLineFits);
  const std::string text = dudi_test::readFile(path);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  size_t lines = 0;
  for (size_t at = 0; at < text.size(); ++lines) {
    const size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(journal::parseLine(text.substr(at, end - at))) << text.substr(at, end - at);
    at = end + 1;
  }
  // The one added is the short line of 12 bytes, which fits in the 64 that were left.
  EXPECT_EQ(lines, static_cast<size_t>(written) + 1);
}

}  // namespace
