// Arbitrary bytes as a journal: each line goes through the report, whose text and JSON forms
// must come out (the JSON form valid JSON in UTF-8); and the whole input as a string written
// into a journal line must read back as the shared format's UTF-8 form of those bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "journal/journal_format.h"
#include "journal_report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  qor::report::JournalReport report;
  size_t start = 0;
  for (size_t n = 1; start <= input.size(); ++n) {
    size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    report.addLine(input.substr(start, end - start), "fuzz:" + std::to_string(n));
    start = end + 1;
  }
  (void)report.text();
  if (nlohmann::json::parse(report.json(), nullptr, false).is_discarded()) abort();

  const std::string text = journal::validUtf8(input);
  if (journal::validUtf8(text) != text) abort();
  const std::string line = journal::line(journal::Object{{journal::field::kName, input}});
  const nlohmann::json back = nlohmann::json::parse(line, nullptr, false);
  if (back.is_discarded() || back[journal::field::kName] != text) abort();
  return 0;
}
