// Fault plans of the platform components' test APIs: per operation, make the next N calls fail
// with a code, and make every k-th call fail with a code, as a test asks (failNext, failEvery)
// or as a whole-binary run asks through an environment variable in the text form
// "<operation>:<every_k>:<code>[,...]". Lock-free; every call may come from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace base {

class FaultPlan {
 public:
  // The next `count` calls fail with `code` (replaces what was left of an earlier request).
  void failNext(uint32_t count, int code) {
    nextCode_.store(code);
    remaining_.store(count);
  }
  // Every `period`-th call from now on fails with `code` (0: none); calls are counted from now.
  void failEvery(uint32_t period, int code) {
    periodCode_.store(code);
    period_.store(period);
    calls_.store(0);
  }
  // No more failures; the counts stay.
  void clear() {
    remaining_.store(0);
    period_.store(0);
  }
  // No failures and every count back to 0.
  void reset() {
    clear();
    calls_.store(0);
    injected_.store(0);
  }

  // One call of the operation: true (with `*code`) when it is to fail, a pending failNext
  // first, then the period. Costs two relaxed loads while nothing is planned, so hot paths may
  // ask on every call; such calls are not counted.
  bool due(int* code) {
    if (remaining_.load(std::memory_order_relaxed) == 0 &&
        period_.load(std::memory_order_relaxed) == 0)
      return false;
    return dueCounted(code);
  }
  // The same, counting every call: calls() is then how often the operation was called.
  bool dueCounted(int* code) {
    uint64_t call = calls_.fetch_add(1, std::memory_order_relaxed) + 1;
    uint32_t left = remaining_.load(std::memory_order_relaxed);
    while (left > 0) {
      if (remaining_.compare_exchange_weak(left, left - 1)) {
        *code = nextCode_.load();
        injected_.fetch_add(1, std::memory_order_relaxed);
        return true;
      }
    }
    uint32_t period = period_.load(std::memory_order_relaxed);
    if (period > 0 && call % period == 0) {
      *code = periodCode_.load();
      injected_.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
    return false;
  }

  uint64_t calls() const { return calls_.load(); }
  uint64_t injected() const { return injected_.load(); }  // calls that were made to fail
  uint32_t period() const { return period_.load(); }

 private:
  std::atomic<uint32_t> remaining_{0};
  std::atomic<int> nextCode_{0};
  std::atomic<uint32_t> period_{0};
  std::atomic<int> periodCode_{0};
  std::atomic<uint64_t> calls_{0};
  std::atomic<uint64_t> injected_{0};
};

// One entry of a plan's text form.
struct FaultPlanEntry {
  size_t operation;  // index in the names given to parseFaultPlan
  uint32_t period;
  int code;
};

// Parses the comma-separated text form: `<operation>` one of `names` (exactly, case
// included), `<every_k>` a whole number of at least 1, `<code>` a whole number in
// [minCode, maxCode]. False, with `*error` naming the first bad entry, otherwise.
inline bool parseFaultPlan(const std::string& text, const std::vector<std::string>& names,
                           int minCode, int maxCode, std::vector<FaultPlanEntry>* entries,
                           std::string* error) {
  entries->clear();
  // A whole number of at most ten digits within [low, high]; no sign, no blanks.
  auto number = [](const std::string& digits, uint64_t low, uint64_t high, uint64_t* value) {
    if (digits.empty() || digits.size() > 10 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
      return false;
    *value = std::stoull(digits);
    return *value >= low && *value <= high;
  };
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string entry = text.substr(start, comma == std::string::npos ? comma : comma - start);
    start = comma == std::string::npos ? text.size() + 1 : comma + 1;
    size_t a = entry.find(':');
    size_t b = a == std::string::npos ? a : entry.find(':', a + 1);
    if (b == std::string::npos) {
      *error = "entry \"" + entry + "\" is not <call>:<every_k>:<code>";
      return false;
    }
    std::string name = entry.substr(0, a);
    std::string period = entry.substr(a + 1, b - a - 1);
    std::string code = entry.substr(b + 1);
    FaultPlanEntry parsed{names.size(), 0, 0};
    for (size_t i = 0; i < names.size(); ++i)
      if (name == names[i]) parsed.operation = i;
    if (parsed.operation == names.size()) {
      *error = "unknown call \"" + name + "\"";
      return false;
    }
    uint64_t p = 0;
    uint64_t magnitude = 0;
    bool negative = !code.empty() && code[0] == '-';
    if (!number(period, 1, UINT32_MAX, &p)) {
      *error = "every_k \"" + period + "\" of " + name + " is not a whole number of at least 1";
      return false;
    }
    bool readable = number(negative ? code.substr(1) : code, 0, UINT32_MAX, &magnitude);
    int64_t value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    if (!readable || value < minCode || value > maxCode) {
      *error = "code \"" + code + "\" of " + name + " is not between " + std::to_string(minCode) +
               " and " + std::to_string(maxCode);
      return false;
    }
    parsed.period = static_cast<uint32_t>(p);
    parsed.code = static_cast<int>(value);
    entries->push_back(parsed);
  }
  return true;
}

}  // namespace base
