// Helpers shared by the matcher and configuration-file tests.
#pragma once

#include <algorithm>
#include <boost/regex.hpp>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "config/trie_regex_interface.h"
#include "distdpi/uuid.h"

namespace distdpi::testing {

// Only the last byte varies, so different n give different UUIDs. The fixed first byte keeps the
// result from being all zero even for n = 0.
inline Uuid makeUuid(uint8_t n) {
  Uuid uuid{};
  uuid[0] = 0xa0;
  uuid[15] = n;
  return uuid;
}

// Sorting the texts makes the result independent of the order in which the set yields its
// elements.
inline std::vector<std::string> sortedTexts(const UuidSet& set) {
  std::vector<std::string> out;
  for (const Uuid& uuid : set) out.push_back(uuidToText(uuid));
  std::sort(out.begin(), out.end());
  return out;
}

inline UuidSet match(const RegexInterface& matcher, const std::string& name) {
  UuidSet set;
  matcher.get(name, set);
  return set;
}

// A literal transcription of the matching algorithm with no shortcuts: every child of a node is
// compared with the key, in whatever order the children are stored. The matcher must give the
// same sets of UUIDs.
class ReferenceMatcher {
 public:
  // Labels are inserted from last to first, so expressions with the same ending share nodes from
  // the root. Only an escaped dot separates labels: "a\.b" gives two, while a plain "a.b" stays
  // one label containing a dot. The expression is lowered here, but get does not lower the name.
  bool add(const std::string& expression, const Uuid& uuid) {
    std::string lowered = expression;
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::vector<std::string> labels = split(lowered, "\\.");
    Node* node = &root_;
    for (size_t i = labels.size(); i-- > 0;) {
      auto it = node->children.find(labels[i]);
      if (it == node->children.end()) {
        auto child = std::make_unique<Node>();
        child->label = labels[i];
        child->isRegex = TrieRegexInterface::isRegexLabel(labels[i]);
        if (child->isRegex) {
          try {
            child->regex = boost::regex(labels[i]);
          } catch (const boost::regex_error&) {
            // The nodes already created for the labels to the right stay in the tree, but the UUID
            // is not stored.
            return false;
          }
        }
        it = node->children.emplace(labels[i], std::move(child)).first;
      }
      node = it->second.get();
    }
    node->uuids.insert(uuid);
    return true;
  }

  UuidSet get(const std::string& fqdn) const {
    UuidSet set;
    std::vector<std::string> labels = split(fqdn, ".");
    // split returns at least one part, even for an empty name, so this subtraction cannot wrap
    // around.
    rfind(root_, labels, labels.size() - 1, set);
    return set;
  }

 private:
  struct Node {
    std::string label;
    bool isRegex = false;
    boost::regex regex;
    UuidSet uuids;
    std::map<std::string, std::unique_ptr<Node>> children;
  };

  // Empty parts are kept: "a..b" split at "." gives "a", "" and "b".
  static std::vector<std::string> split(const std::string& text, const std::string& sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t pos; (pos = text.find(sep, start)) != std::string::npos; start = pos + sep.size()) {
      out.push_back(text.substr(start, pos - start));
    }
    out.push_back(text.substr(start));
    return out;
  }

  // Collects the children that accept the key. When all is given, it turns false if some regex
  // child refuses the key; a literal child that differs leaves it alone.
  static std::vector<const Node*> find(const Node& node, const std::string& key, bool* all) {
    std::vector<const Node*> out;
    for (const auto& [label, child] : node.children) {
      if (child->isRegex) {
        // The second condition skips three characters of the label and compares the key with what
        // follows. For ".+?b" the key "b" is accepted this way, although the regex alone needs at
        // least two characters.
        if (boost::regex_match(key, child->regex) ||
            (label.size() > 3 && label.substr(3, key.size()) == key)) {
          out.push_back(child.get());
        } else if (all) {
          *all = false;
        }
      } else if (key == label) {
        out.push_back(child.get());
      }
    }
    return out;
  }

  static void rfind(const Node& node, const std::vector<std::string>& labels, size_t index,
                    UuidSet& set) {
    if (!node.children.empty()) {
      bool all = true;
      // If nothing matched, or some regex child refused the label, the matches found so far are
      // followed and then all remaining labels are joined and tried as one key. For "a.b.com"
      // under "com", the label "b" misses a child "a.b", but the joined "a.b" finds it.
      std::vector<const Node*> matches = find(node, labels[index], &all);
      if (matches.empty() || !all) {
        process(matches, labels, index, set);
        std::string joined = labels[0];
        for (size_t i = 1; i <= index; ++i) joined += "." + labels[i];
        // The joined key uses up every remaining label, so the nodes it finds count as the end of
        // the name.
        index = 0;
        matches = find(node, joined, nullptr);
      }
      process(matches, labels, index, set);
    } else if (!node.uuids.empty() && TrieRegexInterface::isWildcard(node.label)) {
      // A wildcard leaf also accepts the labels still left over. For "a.b.example.org" the label
      // "b" reaches the leaf below "example", and the remaining "a" needs no node of its own.
      set.insert(node.uuids.begin(), node.uuids.end());
    }
  }

  static void process(const std::vector<const Node*>& nodes, const std::vector<std::string>& labels,
                      size_t index, UuidSet& set) {
    for (const Node* node : nodes) {
      // While labels remain the search goes one level deeper. At index 0 the name is used up and
      // the node's own UUIDs count, whether or not it has children.
      if (index > 0) {
        rfind(*node, labels, index - 1, set);
      } else {
        set.insert(node->uuids.begin(), node->uuids.end());
      }
    }
  }

  Node root_;
};

// Random expressions and names over a small alphabet, so that they meet often. Expression labels
// include both wildcard forms, a wildcard with literal text after it, upper case and a label
// holding a dot; names include empty labels.
class Generator {
 public:
  // The same seed repeats the same sequence. Taking mt19937 output modulo a size keeps that true
  // across standard libraries, which the standard distributions do not promise.
  explicit Generator(uint32_t seed) : rng_(seed) {}

  std::string expression() {
    static const std::vector<std::string> kLabels = {
        "a", "b", "c", "ab", "www", "x-y", "B", ".+?", "[^.]+", ".+?b", "a.b", "com", "org"};
    std::string out;
    size_t n = 1 + rng_() % 4;
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) out += "\\.";
      out += kLabels[rng_() % kLabels.size()];
    }
    return out;
  }

  std::string name() {
    static const std::vector<std::string> kLabels = {"a", "b",   "c",   "ab", "www", "x-y",
                                                     "B", "com", "org", "",   "zz",  "bb"};
    std::string out;
    // Names have up to five labels and expressions up to four, so some names are longer than any
    // expression.
    size_t n = 1 + rng_() % 5;
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) out += ".";
      out += kLabels[rng_() % kLabels.size()];
    }
    return out;
  }

  // With only 40 possible values, different expressions often share a UUID.
  Uuid uuid() { return makeUuid(static_cast<uint8_t>(rng_() % 40)); }

 private:
  std::mt19937 rng_;
};

}  // namespace distdpi::testing
