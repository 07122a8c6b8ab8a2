// The FQDN pattern matcher: a trie of domain labels, walked from the top-level label down.
// Labels without wildcards are compared as text; wildcard labels are regular expressions that
// must match a whole label (or, as a fallback, the whole rest of the name).
//
// Threads: a matcher being filled (add, remove) belongs to one thread. Once published it is
// only read (get, dumpExpressionUUIDTable, generation), by any number of threads at once.
#pragma once

#include <atomic>
#include <boost/container/small_vector.hpp>
#include <boost/regex.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "distdpi/uuid.h"

namespace distdpi {

// Expression text (labels joined by "\.") to the UUIDs inserted with it.
using ExpressionTable = std::unordered_map<std::string, UuidSet>;

class RegexInterface {
 public:
  virtual ~RegexInterface() = default;
  // Inserts `uuid` under `expression`; false when a wildcard label is not a valid regular
  // expression, or the expression has more labels than any domain name.
  virtual bool add(const std::string& expression, const Uuid& uuid) = 0;
  // Removes one UUID of an expression and prunes the nodes it leaves empty.
  virtual void remove(const std::string& expression, const Uuid& uuid) = 0;
  // Adds to `set` (not cleared first) the UUIDs of every expression matching `fqdn`.
  virtual void get(const std::string& fqdn, UuidSet& set) const = 0;
  // Adds every expression that holds UUIDs, with a copy of its UUIDs, to `table`.
  virtual void dumpExpressionUUIDTable(ExpressionTable& table) const = 0;
};

class TrieNode;

// A node's children by label: an open-addressing table of (label hash, owned child), where the
// key is the child's own label. A lookup touches one slot and the child it names, which keeps a
// node with 100 000 children fast.
class ChildMap {
 public:
  ChildMap() = default;
  ChildMap(const ChildMap&) = delete;
  ChildMap& operator=(const ChildMap&) = delete;
  ~ChildMap();

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  TrieNode* find(std::string_view label) const;
  // The label must not be present yet.
  void insert(std::unique_ptr<TrieNode> child);
  // Frees `child`, which must be present.
  void erase(const TrieNode* child);

  template <class Visit>
  void forEach(Visit&& visit) const {
    for (const Slot& slot : slots_) {
      if (slot.node) visit(*slot.node);
    }
  }

 private:
  struct Slot {
    size_t hash = 0;
    TrieNode* node = nullptr;
  };

  static size_t hashOf(std::string_view label) { return std::hash<std::string_view>()(label); }
  size_t mask() const { return slots_.size() - 1; }
  void grow();
  void place(size_t hash, TrieNode* node);

  std::vector<Slot> slots_;
  size_t size_ = 0;
};

class TrieNode {
 public:
  // A text node.
  explicit TrieNode(std::string label);
  // A regex node; `regex` is the compiled label.
  TrieNode(std::string label, const boost::regex& regex);
  TrieNode(const TrieNode&) = delete;
  TrieNode& operator=(const TrieNode&) = delete;

  const std::string& label() const { return label_; }
  bool isRegex() const { return isRegex_; }
  const UuidSet& uuids() const { return uuids_; }
  bool hasChildren() const { return !children_.empty(); }
  size_t childCount() const { return children_.size(); }

 private:
  friend class TrieRegexInterface;

  // Whole-key match of the compiled label.
  bool regexMatches(std::string_view key) const;
  // The same, with a failure of the regex library (its complexity bound, its stack) taken as
  // no match.
  bool regexMatchesContained(std::string_view key) const;

  std::string label_;
  boost::regex regex_;
  bool isRegex_;
  UuidSet uuids_;
  ChildMap children_;
  // The regex children again, in insertion order: matching must try each of them, while a
  // text child is found by its label alone.
  std::vector<TrieNode*> regexChildren_;
  // Set by the first failed match; read and written by any reader of a published matcher.
  mutable std::atomic<bool> failureReported_{false};
};

class TrieRegexInterface : public RegexInterface {
 public:
  // `flags`: Boost.Regex syntax options for every wildcard label (0: Perl, case-sensitive).
  explicit TrieRegexInterface(int32_t flags = 0);
  ~TrieRegexInterface() override;
  TrieRegexInterface(const TrieRegexInterface&) = delete;
  TrieRegexInterface& operator=(const TrieRegexInterface&) = delete;

  bool add(const std::string& expression, const Uuid& uuid) override;
  void remove(const std::string& expression, const Uuid& uuid) override;
  void get(const std::string& fqdn, UuidSet& set) const override;
  void dumpExpressionUUIDTable(ExpressionTable& table) const override;

  // The configuration generation this matcher was compiled for; set before it is published.
  uint64_t generation() const { return generation_; }
  void setGeneration(uint64_t generation) { generation_ = generation; }
  int32_t flags() const { return flags_; }
  // True when nothing was ever inserted, or everything was removed again.
  bool empty() const { return !root_->hasChildren(); }
  const TrieNode& root() const { return *root_; }

  static bool isRegexLabel(const std::string& label);
  // Matches of a wildcard label that the regex library could not complete, in every matcher
  // of the process ("fqdn_regex_failures").
  static uint64_t matchFailures();
  static bool isWildcard(const std::string& label);

 private:
  using Labels = boost::container::small_vector<std::string_view, 16>;
  using NodeList = boost::container::small_vector<const TrieNode*, 4>;
  struct Search;

  // NORMAL mode of the search: the child stored under `key`, or null.
  static TrieNode* findExact(const TrieNode& node, std::string_view key);
  // Matching mode of the search. `allMatched`, when given, is cleared by any regex child that
  // does not match.
  static void findMatching(const TrieNode& node, std::string_view key, bool* allMatched,
                           NodeList& out);
  static void rfind(const TrieNode& node, Search& search, size_t index);
  static void processMatches(const NodeList& nodes, Search& search, size_t index);
  // Removes `uuid` below `node` along labels[index] down to labels[0], pruning on the way back.
  void removeBelow(TrieNode& node, const std::vector<std::string>& labels, size_t index,
                   const Uuid& uuid, const std::string& expression);
  static bool holdsEmptyLeaf(const TrieNode& node);
  static void dumpChildren(const TrieNode& node, const std::string& prefix, bool top,
                           ExpressionTable& table);

  uint64_t generation_ = 0;
  int32_t flags_;
  std::unique_ptr<TrieNode> root_;
};

}  // namespace distdpi
