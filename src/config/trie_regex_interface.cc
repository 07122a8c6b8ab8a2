#include "config/trie_regex_interface.h"

#include <atomic>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "common/logging.h"

namespace distdpi {

namespace {

const std::string kStrStarReg = ".+?";
const std::string kStrCaretReg = "[^.]+";
const std::string kExpressionSeparator = "\\.";
// A domain name has at most 127 labels, and every label of an expression takes at least one
// label of a name, so a longer expression can never match. Refusing it bounds the depth of the
// trie, which the recursive walks (and the release of nodes) rely on.
constexpr size_t kMaxExpressionLabels = 128;

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string lowerCase(const std::string& text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// An exact-text split that keeps empty pieces.
std::vector<std::string> splitExpression(const std::string& expression) {
  std::vector<std::string> labels;
  size_t start = 0;
  for (;;) {
    size_t pos = expression.find(kExpressionSeparator, start);
    if (pos == std::string::npos) {
      labels.emplace_back(expression, start);
      return labels;
    }
    labels.emplace_back(expression, start, pos - start);
    start = pos + kExpressionSeparator.size();
  }
}

std::string text(std::string_view view) { return std::string(view); }

// A name from the network as a log line may carry it.
std::string printable(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c < 0x20 || c > 0x7e) c = '?';
  }
  return out;
}

std::atomic<uint64_t> gMatchFailures{0};

// Longest text a label's expression is matched against: a whole domain name, in the fallback
// step that matches the joined rest of a name.
constexpr size_t kLongestKey = 253;

// The length and repetition of a quantifier at re[i] ('+', '*', '?', "{n}", "{n,}", "{n,m}"),
// a lazy or possessive mark after it included; 0 when there is none.
size_t quantifierAt(const std::string& re, size_t i, bool* repeats, bool* unbounded) {
  size_t len = 0;
  const char c = re[i];
  if (c == '+' || c == '*' || c == '?') {
    *repeats = c != '?';
    *unbounded = c != '?';
    len = 1;
  } else if (c == '{') {
    size_t close = re.find('}', i);
    if (close == std::string::npos) return 0;
    const std::string body = re.substr(i + 1, close - i - 1);
    const size_t comma = body.find(',');
    if (body.empty() || body.find_first_not_of("0123456789,") != std::string::npos ||
        body.find(',', comma == std::string::npos ? 0 : comma + 1) != std::string::npos) {
      return 0;
    }
    if (comma == std::string::npos) {
      *repeats = std::stoul(body.substr(0, 9)) > 1;
      *unbounded = false;
    } else if (comma + 1 == body.size()) {
      *repeats = true;
      *unbounded = true;
    } else {
      *repeats = std::stoul(body.substr(comma + 1, 9)) > 1;
      *unbounded = false;
    }
    len = close - i + 1;
  } else {
    return 0;
  }
  if (i + len < re.size() && (re[i + len] == '?' || re[i + len] == '+')) ++len;
  return len;
}

// What of a label's repetitions makes backtracking grow with the text.
struct RepetitionShape {
  // A group that holds an unbounded repetition is itself repeated ("(a+)+", "(a*){2}",
  // "((a+)b)*"): backtracking grows exponentially.
  bool nested = false;
  // Unbounded repetitions in all: k of them that can take the same characters backtrack about
  // n^k/k! steps on a text of n.
  int unbounded = 0;
};

RepetitionShape repetitionShape(const std::string& re) {
  RepetitionShape shape;
  std::vector<bool> groups{false};  // per open group: it holds an unbounded repetition
  bool afterGroup = false;
  bool closedUnbounded = false;
  for (size_t i = 0; i < re.size(); ++i) {
    const char c = re[i];
    if (c == '\\') {
      ++i;
      afterGroup = false;
      continue;
    }
    if (c == '[') {
      size_t j = i + 1;
      if (j < re.size() && re[j] == '^') ++j;
      if (j < re.size() && re[j] == ']') ++j;
      while (j < re.size() && re[j] != ']') j += re[j] == '\\' ? 2 : 1;
      i = j;
      afterGroup = false;
      continue;
    }
    if (c == '(') {
      groups.push_back(false);
      afterGroup = false;
      continue;
    }
    if (c == ')' && groups.size() > 1) {
      closedUnbounded = groups.back();
      groups.pop_back();
      if (closedUnbounded) groups.back() = true;
      afterGroup = true;
      continue;
    }
    bool repeats = false;
    bool unbounded = false;
    const size_t len = quantifierAt(re, i, &repeats, &unbounded);
    if (len > 0) {
      if (afterGroup && closedUnbounded && repeats) shape.nested = true;
      if (unbounded) {
        groups.back() = true;
        ++shape.unbounded;
      }
      i += len - 1;
    }
    afterGroup = false;
  }
  return shape;
}

// Three unbounded repetitions stay within a few million steps on the longest name; a fourth
// makes every failing match run to the regex library's complexity bound, which on a long
// expression takes seconds, at each lookup.
constexpr int kMostUnboundedRepetitions = 3;

// Thrown when probing a label has read its budget of text.
struct ProbeBudgetSpent {};

// A text position that counts each move and read of the regex library, so that probing an
// expression costs a bounded time: the library's own bound grows with the square of the
// expression's length. Random access, so that the library takes the same bound as for a name.
class CountedText {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountedText() = default;
  CountedText(const char* p, uint64_t* budget) : p_(p), budget_(budget) {}

  reference operator*() const { return spend(), *p_; }
  reference operator[](difference_type n) const { return spend(), p_[n]; }
  CountedText& operator++() { return spend(), ++p_, *this; }
  CountedText& operator--() { return spend(), --p_, *this; }
  CountedText operator++(int) {
    CountedText t = *this;
    return ++*this, t;
  }
  CountedText operator--(int) {
    CountedText t = *this;
    return --*this, t;
  }
  CountedText& operator+=(difference_type n) { return spend(), p_ += n, *this; }
  CountedText& operator-=(difference_type n) { return spend(), p_ -= n, *this; }
  CountedText operator+(difference_type n) const { return CountedText(p_ + n, budget_); }
  CountedText operator-(difference_type n) const { return CountedText(p_ - n, budget_); }
  difference_type operator-(const CountedText& o) const { return p_ - o.p_; }
  bool operator==(const CountedText& o) const { return p_ == o.p_; }
  bool operator!=(const CountedText& o) const { return p_ != o.p_; }
  bool operator<(const CountedText& o) const { return p_ < o.p_; }
  bool operator>(const CountedText& o) const { return p_ > o.p_; }
  bool operator<=(const CountedText& o) const { return p_ <= o.p_; }
  bool operator>=(const CountedText& o) const { return p_ >= o.p_; }

 private:
  // Throws once: the library unwinds its states after an exception and must not meet another.
  void spend() const {
    if (budget_ == nullptr || *budget_ == 0) return;
    if (--*budget_ == 0) throw ProbeBudgetSpent();
  }
  const char* p_ = nullptr;
  uint64_t* budget_ = nullptr;
};

// Moves and reads of the text that probing one label may cost in all: a few hundred
// milliseconds at most; the labels of real profiles need a few thousand per probe.
constexpr uint64_t kProbeBudget = 2'000'000;

// Why a compiled label must not go into a matcher, or null. Besides the nested repetition that
// the text shows, each character of the label (and a few common ones) is tried as a run of a
// whole name's length followed by one that cannot match: the inputs that make an ambiguous
// alternation ("(a|aa)+") exceed the regex library's complexity bound.
const char* refusalReason(const std::string& label, const boost::regex& regex) {
  // The two fragments of whole-label wildcards, which every database profile compiles to.
  if (label == kStrStarReg || label == kStrCaretReg) return nullptr;
  const RepetitionShape shape = repetitionShape(label);
  if (shape.nested) return "a repeated group holds an unbounded repetition";
  if (shape.unbounded > kMostUnboundedRepetitions)
    return "it holds more than 3 unbounded repetitions";
  std::string probes = "a0-_";
  for (char c : label) {
    if (std::isalnum(static_cast<unsigned char>(c)) && probes.find(c) == std::string::npos) {
      probes += c;
    }
  }
  uint64_t budget = kProbeBudget;
  for (char c : probes) {
    std::string text(kLongestKey, c);
    text.back() = '!';
    try {
      boost::regex_match(CountedText(text.data(), &budget),
                         CountedText(text.data() + text.size(), &budget), regex);
    } catch (const std::runtime_error&) {
      return "matching it can exceed the regular-expression library's complexity bound";
    } catch (const ProbeBudgetSpent&) {
      return "matching it takes too many steps";
    }
  }
  return nullptr;
}

}  // namespace

struct TrieRegexInterface::Search {
  Labels labels;
  UuidSet* set;
};

ChildMap::~ChildMap() {
  for (Slot& slot : slots_) delete slot.node;
}

TrieNode* ChildMap::find(std::string_view label) const {
  if (size_ == 0) return nullptr;
  const size_t hash = hashOf(label);
  for (size_t i = hash & mask();; i = (i + 1) & mask()) {
    const Slot& slot = slots_[i];
    if (!slot.node) return nullptr;
    if (slot.hash == hash && slot.node->label() == label) return slot.node;
  }
}

void ChildMap::place(size_t hash, TrieNode* node) {
  size_t i = hash & mask();
  while (slots_[i].node) i = (i + 1) & mask();
  slots_[i] = Slot{hash, node};
}

void ChildMap::grow() {
  std::vector<Slot> old(slots_.empty() ? 4 : slots_.size() * 2);
  old.swap(slots_);
  for (const Slot& slot : old) {
    if (slot.node) place(slot.hash, slot.node);
  }
}

void ChildMap::insert(std::unique_ptr<TrieNode> child) {
  // At most half full, so that probe runs stay short.
  if ((size_ + 1) * 2 > slots_.size()) grow();
  const size_t hash = hashOf(child->label());
  place(hash, child.release());
  ++size_;
}

void ChildMap::erase(const TrieNode* child) {
  size_t i = hashOf(child->label()) & mask();
  while (slots_[i].node != child) i = (i + 1) & mask();
  delete slots_[i].node;
  slots_[i] = Slot{};
  --size_;
  // Moves back the entries of the run after the hole that may no longer be reached.
  for (size_t j = (i + 1) & mask(); slots_[j].node; j = (j + 1) & mask()) {
    size_t home = slots_[j].hash & mask();
    bool reachable = i <= j ? (home > i && home <= j) : (home > i || home <= j);
    if (!reachable) {
      slots_[i] = slots_[j];
      slots_[j] = Slot{};
      i = j;
    }
  }
}

TrieNode::TrieNode(std::string label) : label_(std::move(label)), isRegex_(false) {}

// Boost's regex has no move constructor: its copy shares the compiled expression.
TrieNode::TrieNode(std::string label, const boost::regex& regex)
    : label_(std::move(label)), regex_(regex), isRegex_(true) {}

bool TrieNode::regexMatches(std::string_view key) const {
  return boost::regex_match(key.data(), key.data() + key.size(), regex_);
}

bool TrieNode::regexMatchesContained(std::string_view key) const {
  try {
    return regexMatches(key);
  } catch (const std::runtime_error& e) {
    // Besides boost::regex_error, an exhausted matching stack is a plain std::runtime_error.
    // One expression that fails must not cost the others their matches: it counts as not
    // matching, reported once per matcher and counted every time.
    gMatchFailures.fetch_add(1, std::memory_order_relaxed);
    if (!failureReported_.exchange(true, std::memory_order_relaxed)) {
      DUDI_ERROR("regular expression %s failed on %s: %s; it counts as not matching",
                 label_.c_str(), printable(key).c_str(), e.what());
    }
    return false;
  }
}

uint64_t TrieRegexInterface::matchFailures() { return gMatchFailures.load(); }

TrieRegexInterface::TrieRegexInterface(int32_t flags)
    : flags_(flags), root_(std::make_unique<TrieNode>(std::string())) {
  DUDI_DEBUG("Made a string trie node %s", "");
}

TrieRegexInterface::~TrieRegexInterface() {
  DUDI_DEBUG("Destroying Trie.\n");
  size_t left = 0;
  if (qor::dudiLogEnabled(qor::LOG_LEVEL_DEBUG)) {
    ExpressionTable table;
    dumpExpressionUUIDTable(table);
    for (const auto& [expression, uuids] : table) {
      for (const Uuid& uuid : uuids) {
        try {
          remove(expression, uuid);
        } catch (const std::logic_error& e) {
          DUDI_ERROR("%s", e.what());
        }
      }
    }
    left = root_->childCount();
  } else {
    // Unlogged, the purge shows only in what it leaves: the branches down to a node that never
    // held UUIDs. Counting those directly keeps a large matcher cheap to let go of, which may
    // happen on whichever thread drops the last reference.
    root_->children_.forEach([&](const TrieNode& child) { left += holdsEmptyLeaf(child); });
  }
  if (left > 0) DUDI_ERROR("root has %d children after purge.", static_cast<int>(left));
}

bool TrieRegexInterface::holdsEmptyLeaf(const TrieNode& node) {
  if (!node.hasChildren()) return node.uuids_.empty();
  bool found = false;
  node.children_.forEach([&](const TrieNode& child) { found = found || holdsEmptyLeaf(child); });
  return found;
}

bool TrieRegexInterface::isRegexLabel(const std::string& label) {
  if (label.size() > 1 && label[1] == '*') return true;
  DUDI_TRACE(" label %s, length:%d, strStarReg %s, strStarReg.length:%d\n", label.c_str(),
             static_cast<int>(label.size()), kStrStarReg.c_str(),
             static_cast<int>(kStrStarReg.size()));
  if (label.size() >= kStrStarReg.size() &&
      (endsWith(label, kStrStarReg) || startsWith(label, kStrStarReg))) {
    return true;
  }
  DUDI_TRACE(" label %s, length:%d, strCaretReg %s, strCaretReg.length:%d\n", label.c_str(),
             static_cast<int>(label.size()), kStrCaretReg.c_str(),
             static_cast<int>(kStrCaretReg.size()));
  return label.size() >= kStrCaretReg.size() &&
         (endsWith(label, kStrCaretReg) || startsWith(label, kStrCaretReg));
}

bool TrieRegexInterface::isWildcard(const std::string& label) {
  DUDI_TRACE("  isWildcard : key: %s", label.c_str());
  return (label.size() > 1 && label[0] == '.' && label[1] == '*') || startsWith(label, kStrStarReg);
}

TrieNode* TrieRegexInterface::findExact(const TrieNode& node, std::string_view key) {
  if (!node.hasChildren()) return nullptr;
  DUDI_TRACE(" FIND: NORMAL search for key: %s", text(key).c_str());
  TrieNode* child = node.children_.find(key);
  if (!child) {
    DUDI_TRACE(" FIND: NORMAL match not found");
    return nullptr;
  }
  DUDI_TRACE(" FIND: NORMAL match found, adding child");
  return child;
}

// Equivalent to comparing the key with every child in turn: a text child matches only the key
// equal to its label, so the one candidate is found by lookup, and only regex children are
// tried one by one. The result lists the text child (if any) first, then the matching regex
// children in insertion order; callers only form the union of what the nodes lead to.
void TrieRegexInterface::findMatching(const TrieNode& node, std::string_view key, bool* allMatched,
                                      NodeList& out) {
  if (!node.hasChildren()) return;
  DUDI_TRACE(" FIND: REGEX search for key: %s", text(key).c_str());
  if (node.children_.size() > node.regexChildren_.size()) {
    const TrieNode* child = node.children_.find(key);
    if (child && !child->isRegex_) {
      DUDI_TRACE(" FIND: STRING compare key ?= child node: %s ?= %s", text(key).c_str(),
                 child->label_.c_str());
      DUDI_TRACE(" FIND: STRING match found, adding child");
      out.push_back(child);
    } else {
      DUDI_TRACE(" FIND: STRING match not found");
    }
  }
  for (const TrieNode* child : node.regexChildren_) {
    DUDI_TRACE(" FIND: REGEX compare key ?= child node: %s ?= %s", text(key).c_str(),
               child->label_.c_str());
    if (child->regexMatchesContained(key)) {
      DUDI_TRACE(" FIND: REGEX match found, adding child");
      out.push_back(child);
      continue;
    }
    // The label read as ".+?" followed by literal text, the wildcard taken as empty; a key
    // that is a prefix of that text matches too.
    const std::string& label = child->label_;
    if (label.size() > 3 && key.size() <= label.size() - 3 &&
        label.compare(3, key.size(), key.data(), key.size()) == 0) {
      DUDI_TRACE(" FIND: REGEX match found exact, adding child");
      out.push_back(child);
      continue;
    }
    if (allMatched) {
      DUDI_TRACE(" FIND: REGEX match not found");
      *allMatched = false;
    }
  }
}

bool TrieRegexInterface::add(const std::string& expression, const Uuid& uuid) {
  const std::string lowered = lowerCase(expression);
  const std::vector<std::string> labels = splitExpression(lowered);
  if (labels.size() > kMaxExpressionLabels) {
    DUDI_ERROR("expression of %d labels refused, at most %d", static_cast<int>(labels.size()),
               static_cast<int>(kMaxExpressionLabels));
    return false;
  }
  DUDI_TRACE("Adding %s to trie\n", lowered.c_str());
  TrieNode* node = root_.get();
  for (size_t i = labels.size(); i-- > 0;) {
    const std::string& label = labels[i];
    if (TrieNode* child = findExact(*node, label)) {
      DUDI_TRACE("\t%s --> %s", node->label_.c_str(), child->label_.c_str());
      node = child;
      continue;
    }
    DUDI_TRACE("\t adding %s to trie.", label.c_str());
    std::unique_ptr<TrieNode> child;
    if (isRegexLabel(label)) {
      DUDI_TRACE("Making a regex trie node\n");
      try {
        boost::regex regex(label, static_cast<boost::regex::flag_type>(flags_));
        if (const char* reason = refusalReason(label, regex)) {
          DUDI_ERROR("regular expression %s refused: %s", label.c_str(), reason);
          return false;
        }
        child = std::make_unique<TrieNode>(label, std::move(regex));
      } catch (const boost::regex_error& e) {
        DUDI_ERROR("%s", e.what());
        return false;
      }
      DUDI_DEBUG("Made a regex trie node %s", label.c_str());
    } else {
      child = std::make_unique<TrieNode>(label);
      DUDI_DEBUG("Made a string trie node %s", label.c_str());
    }
    TrieNode* raw = child.get();
    if (raw->isRegex_) node->regexChildren_.push_back(raw);
    node->children_.insert(std::move(child));
    node = raw;
  }
  if (node->uuids_.insert(uuid).second) {
    DUDI_DEBUG("\tAdded %s to %s", uuidToText(uuid).c_str(), lowered.c_str());
  } else {
    DUDI_DEBUG("\t%s already exists on %s. Adding nothing.", uuidToText(uuid).c_str(),
               lowered.c_str());
  }
  return true;
}

void TrieRegexInterface::remove(const std::string& expression, const Uuid& uuid) {
  const std::string lowered = lowerCase(expression);
  const std::vector<std::string> labels = splitExpression(lowered);
  DUDI_DEBUG("Deleting %s from trie.", lowered.c_str());
  try {
    removeBelow(*root_, labels, labels.size() - 1, uuid, lowered);
  } catch (const boost::regex_error& e) {
    DUDI_ERROR("%s", e.what());
  }
}

void TrieRegexInterface::removeBelow(TrieNode& node, const std::vector<std::string>& labels,
                                     size_t index, const Uuid& uuid,
                                     const std::string& expression) {
  TrieNode* child = findExact(node, labels[index]);
  if (!child) {
    DUDI_ERROR("During delete, expected single match for string find. Found %d", 0);
    return;
  }
  if (index > 0) {
    removeBelow(*child, labels, index - 1, uuid, expression);
  } else if (child->uuids_.erase(uuid) > 0) {
    DUDI_DEBUG("%s erased from %s's uuid set\n", uuidToText(uuid).c_str(), expression.c_str());
  } else {
    DUDI_DEBUG("Could not erase %s from %s's uuid set\n", uuidToText(uuid).c_str(),
               expression.c_str());
  }
  DUDI_TRACE("  hasUUID: id empty:%d", child->uuids_.empty() ? 0 : 1);
  if (child->uuids_.empty() && !child->hasChildren()) {
    DUDI_DEBUG("%s has no children or uuids. Removed from trie.\n", child->label_.c_str());
    if (child->isRegex_) {
      auto& list = node.regexChildren_;
      for (auto it = list.begin(); it != list.end(); ++it) {
        if (*it == child) {
          list.erase(it);
          break;
        }
      }
    }
    node.children_.erase(child);
  }
}

void TrieRegexInterface::get(const std::string& fqdn, UuidSet& set) const {
  Search search;
  search.set = &set;
  size_t start = 0;
  for (;;) {
    size_t pos = fqdn.find('.', start);
    if (pos == std::string::npos) {
      search.labels.emplace_back(fqdn.data() + start, fqdn.size() - start);
      break;
    }
    search.labels.emplace_back(fqdn.data() + start, pos - start);
    start = pos + 1;
  }
  DUDI_DEBUG("GET START matching UUIDs for FQDN: %s", fqdn.c_str());
  try {
    rfind(*root_, search, search.labels.size() - 1);
  } catch (const std::runtime_error& e) {
    // Besides boost::regex_error, the regex library reports an exhausted matching stack as a
    // plain std::runtime_error; neither may escape into the caller's (packet) thread.
    DUDI_ERROR("GET Error: %s", e.what());
  }
  if (qor::dudiLogEnabled(qor::LOG_LEVEL_DEBUG)) {
    DUDI_DEBUG("FQDN      : %s", fqdn.c_str());
    DUDI_DEBUG("UUIDs size: %d", static_cast<int>(set.size()));
    for (const Uuid& uuid : set) DUDI_DEBUG("  %s", uuidToText(uuid).c_str());
    DUDI_DEBUG("GET END");
  }
}

void TrieRegexInterface::rfind(const TrieNode& node, Search& search, size_t index) {
  DUDI_TRACE("RFIND: START at index:%d", static_cast<int>(index));
  if (node.hasChildren()) {
    std::string_view key = search.labels[index];
    DUDI_TRACE(" Searching for key: %s under: %s", text(key).c_str(), node.label_.c_str());
    bool allMatched = true;
    NodeList matches;
    findMatching(node, key, &allMatched, matches);
    if (matches.empty() || !allMatched) {
      DUDI_TRACE(" No regex match at index %d, size:%d match:%d ", static_cast<int>(index),
                 static_cast<int>(matches.size()), allMatched ? 1 : 0);
      processMatches(matches, search, index);
      // labels[0] to labels[index] joined by "." is the name up to the end of labels[index].
      const std::string_view& last = search.labels[index];
      const char* begin = search.labels[0].data();
      std::string_view joined(begin, static_cast<size_t>(last.data() + last.size() - begin));
      index = 0;
      DUDI_TRACE(" Searching with new key: %s under: %s ", text(joined).c_str(),
                 node.label_.c_str());
      matches.clear();
      findMatching(node, joined, nullptr, matches);
    }
    processMatches(matches, search, index);
    DUDI_TRACE("RFIND: END");
  } else if (!node.uuids_.empty() && isWildcard(node.label_)) {
    DUDI_TRACE(" Leaf node found key: %s\n", node.label_.c_str());
    for (const Uuid& uuid : node.uuids_) {
      DUDI_TRACE("  Insert uuid %s", uuidToText(uuid).c_str());
      search.set->insert(uuid);
    }
    DUDI_TRACE("RFIND: END");
  } else {
    DUDI_TRACE(" Key: %s has no uuids.\n", node.label_.c_str());
  }
}

void TrieRegexInterface::processMatches(const NodeList& nodes, Search& search, size_t index) {
  DUDI_TRACE(" Process all the matching nodes, size: %d", static_cast<int>(nodes.size()));
  for (const TrieNode* node : nodes) {
    if (index > 0) {
      DUDI_TRACE(" Processing node at: %d find recursively", static_cast<int>(index));
      rfind(*node, search, index - 1);
    } else {
      search.set->insert(node->uuids_.begin(), node->uuids_.end());
    }
  }
}

void TrieRegexInterface::dumpExpressionUUIDTable(ExpressionTable& table) const {
  if (!root_->hasChildren()) {
    DUDI_DEBUG("Interface has no entries.");
    return;
  }
  DUDI_DEBUG("Dumping entire interface.");
  try {
    dumpChildren(*root_, std::string(), true, table);
  } catch (const boost::regex_error& e) {
    DUDI_ERROR("dumpExpressionUUIDTable : Error: %s", e.what());
  }
}

// `top` rather than an empty prefix marks the first level, so that an expression whose last
// label is empty dumps back to itself.
void TrieRegexInterface::dumpChildren(const TrieNode& node, const std::string& prefix, bool top,
                                      ExpressionTable& table) {
  node.children_.forEach([&](const TrieNode& child) {
    std::string expression = top ? child.label_ : child.label_ + kExpressionSeparator + prefix;
    if (child.hasChildren()) {
      DUDI_DEBUG("Getting %s's children, %s", child.label_.c_str(), expression.c_str());
      dumpChildren(child, expression, false, table);
    }
    if (!child.uuids_.empty()) {
      DUDI_DEBUG("Adding %s uuid(s) to expression table", expression.c_str());
      table.emplace(expression, child.uuids_);
    }
  });
}

}  // namespace distdpi

#if defined(__SANITIZE_THREAD__)
#define DUDI_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define DUDI_THREAD_SANITIZER 1
#endif
#endif

#ifdef DUDI_THREAD_SANITIZER
// Boost.Regex passes the blocks of its matching stack between threads through a lock-free cache
// inside its shared library, which ThreadSanitizer does not instrument: the hand-over is
// invisible to it and every concurrent match would be reported. Only the writes into those
// blocks are suppressed. Linked into every binary that matches, since it lives with the matcher.
extern "C" const char* __tsan_default_suppressions() {
  return "race:boost::re_detail_*::saved_state::saved_state\n"
         "race:boost::re_detail_*::saved_single_repeat\n";
}
#endif
