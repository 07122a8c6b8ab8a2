// qor-dudi-report: the packet channel and firewall journals of a qor-dudi run, for people.
#include <getopt.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dudi_version.h"
#include "journal_report.h"

namespace {

// Returned for a journal that cannot be opened or breaks off while being read, and also when the
// HTML page cannot be written.
constexpr int kExitUnreadable = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "Usage: qor-dudi-report [OPTION]... [JOURNAL]...\n"
    "Reads the packet channel journal and the firewall journal of a qor-dudi run (JSON lines;\n"
    "both may be one file) and prints every connection with its applications and attributes,\n"
    "the DNS domains with their addresses, CNAMEs and profiles, and the packet accounting.\n"
    "Without JOURNAL arguments it reads SLIPGATE_JOURNAL and TARNFW_JOURNAL; \"-\" reads\n"
    "standard input. Lines that cannot be read are counted and listed; they do not stop the\n"
    "report.\n"
    "\n"
    "Options:\n"
    "  -j, --json      one JSON object instead of text\n"
    "      --html=FILE also write the report as one self-contained HTML page to FILE\n"
    "                  (tables and charts of the applications and of the DNS domains)\n"
    "  -h, --help      print this help and exit\n"
    "  -V, --version   print the version and exit\n"
    "\n"
    "Exit status: 0 done, 1 a journal cannot be read or the HTML page cannot be written,\n"
    "2 bad command line.\n";

}  // namespace

// The work runs in a fixed order: options, journal list, reading all lines into one report, text
// or JSON on standard output, then the HTML page. A journal that cannot be read ends the run
// before anything of the report is printed.
int main(int argc, char** argv) {
  bool json = false;
  std::string htmlPath;
  static const option kOptions[] = {
      {"json", no_argument, nullptr, 'j'},
      {"html", required_argument, nullptr, 'H'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  // Silences getopt's own messages, as the cases below print theirs. The leading ":" in the option
  // string makes a missing value come back as ':' and not as '?'.
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, ":jhV", kOptions, nullptr)) != -1) {
    switch (c) {
      case 'j':
        json = true;
        break;
      case 'H':
        htmlPath = optarg;
        break;
      case 'h':
        std::cout << kUsage;
        return 0;
      case 'V':
        std::cout << "qor-dudi-report " << DUDI_VERSION << "\n";
        return 0;
      case ':':
        std::cerr << "qor-dudi-report: option " << argv[optind - 1] << " needs a value\n" << kUsage;
        return kExitUsage;
      default: {
        // optopt holds the letter of an unknown short option, so "-x" is named as "-x". It is 0
        // for an unknown long option, where the whole word is taken from argv.
        std::string option = optopt != 0 ? std::string("-") + static_cast<char>(optopt)
                                         : std::string(argv[optind - 1]);
        std::cerr << "qor-dudi-report: unknown option " << option << "\n" << kUsage;
        return kExitUsage;
      }
    }
  }
  // GNU getopt_long moves the operands behind the options, so everything from optind on is a
  // journal, even in "run.log -j".
  std::vector<std::string> files(argv + optind, argv + argc);
  if (files.empty()) {
    for (const char* name : {"SLIPGATE_JOURNAL", "TARNFW_JOURNAL"}) {
      const char* value = std::getenv(name);
      if (value != nullptr && *value != '\0') files.emplace_back(value);
    }
  }
  if (files.empty()) {
    std::cerr << "qor-dudi-report: no journal given and neither SLIPGATE_JOURNAL nor "
                 "TARNFW_JOURNAL is set\n"
              << kUsage;
    return kExitUsage;
  }

  qor::report::JournalReport report;
  // The two journals are often one file: read each file once.
  std::set<std::pair<dev_t, ino_t>> seen;
  for (const std::string& path : files) {
    std::ifstream file;
    std::istream* in = &std::cin;
    if (path != "-") {
      struct stat st {};
      // A failed stat does not skip the path; the open below then decides and reports. Device and
      // inode identify the file, so "a.log" and "./a.log" count as one.
      if (::stat(path.c_str(), &st) == 0 && !seen.insert({st.st_dev, st.st_ino}).second) continue;
      file.open(path);
      if (!file) {
        std::cerr << "qor-dudi-report: cannot read " << path << "\n";
        return kExitUnreadable;
      }
      in = &file;
    }
    size_t number = 0;
    for (std::string line; std::getline(*in, line);) {
      report.addLine(line, path + ":" + std::to_string(++number));
    }
    // getline stops the loop at the end of the file as well as on a read error; only bad() tells
    // the error.
    if (in->bad()) {
      std::cerr << "qor-dudi-report: error while reading " << path << "\n";
      return kExitUnreadable;
    }
  }
  std::cout << (json ? report.json() : report.text());
  if (!htmlPath.empty()) {
    // Written aside and renamed, so that a reader never sees half a page.
    const std::string aside = htmlPath + ".tmp";
    std::ofstream out(aside, std::ios::binary | std::ios::trunc);
    out << report.html();
    // Closing flushes the last buffered bytes, so a full disk may show only here. The stream must
    // be tested after it and before the rename.
    out.close();
    if (!out || std::rename(aside.c_str(), htmlPath.c_str()) != 0) {
      std::remove(aside.c_str());
      std::cerr << "qor-dudi-report: cannot write " << htmlPath << "\n";
      return kExitUnreadable;
    }
  }
  if (report.malformedCount() > 0) {
    std::cerr << "qor-dudi-report: " << report.malformedCount() << " malformed line(s)\n";
  }
  return 0;
}
