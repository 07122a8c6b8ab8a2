/*
 * Builds the exposition text in two steps. add turns each value into a finished sample line and
 * files it under its family, and str then writes the families in the order of their first sample.
 * The map finds a family by name while the vector keeps that order, so both must hold the same
 * names.
 */
#include "control/prometheus_text.h"

namespace distdpi {
namespace {

// HELP texts escape backslash and newline; label values also the double quote.
std::string escape(const std::string& text, bool quote) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

bool nameChar(char c, bool first) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
         (!first && c >= '0' && c <= '9');
}

}  // namespace

// "9a-b" becomes "_a_b", since a digit may not come first, and an empty text becomes "_".
std::string PrometheusText::metricName(const std::string& text) {
  std::string out = text.empty() ? "_" : text;
  for (size_t i = 0; i < out.size(); ++i) {
    if (!nameChar(out[i], i == 0)) out[i] = '_';
  }
  return out;
}

void PrometheusText::add(const std::string& name, Type type, const std::string& help,
                         uint64_t value, const Labels& labels) {
  // An existing family keeps the type and help of its first sample; those passed later are
  // ignored.
  auto [it, inserted] = families_.try_emplace(name, Family{type, help, {}});
  if (inserted) order_.push_back(name);
  // The name x with label a="1" and value 5 gives the line x{a="1"} 5.
  std::string sample = name;
  if (!labels.empty()) {
    sample += '{';
    for (size_t i = 0; i < labels.size(); ++i) {
      if (i) sample += ',';
      sample += metricName(labels[i].first) + "=\"" + escape(labels[i].second, true) + '"';
    }
    sample += '}';
  }
  sample += ' ' + std::to_string(value);
  it->second.samples.push_back(std::move(sample));
}

std::string PrometheusText::str() const {
  std::string out;
  for (const std::string& name : order_) {
    const Family& f = families_.at(name);
    out += "# HELP " + name + ' ' + escape(f.help, false) + '\n';
    out += "# TYPE " + name + (f.type == Type::kCounter ? " counter\n" : " gauge\n");
    for (const std::string& s : f.samples) out += s + '\n';
  }
  return out;
}

}  // namespace distdpi
