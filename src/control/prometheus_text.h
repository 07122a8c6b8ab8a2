// The Prometheus text exposition format (version 0.0.4): families with their HELP and TYPE
// lines, then their samples.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace distdpi {

class PrometheusText {
 public:
  enum class Type { kCounter, kGauge };
  using Labels = std::vector<std::pair<std::string, std::string>>;

  // A family is written once, at its first sample; later samples of it join it, whatever
  // came in between.
  void add(const std::string& name, Type type, const std::string& help, uint64_t value,
           const Labels& labels = {});
  std::string str() const;

  // Metric names hold [a-zA-Z_:][a-zA-Z0-9_:]*; anything else becomes '_'.
  static std::string metricName(const std::string& text);

 private:
  struct Family {
    Type type;
    std::string help;
    std::vector<std::string> samples;
  };
  std::vector<std::string> order_;
  std::map<std::string, Family> families_;
};

}  // namespace distdpi
