// The applied configuration: context profiles, the configuration generation number, and the
// FQDN matchers compiled from them (the active one that readers use, and a staging one).
//
// Threads: profiles, compile() and the staging matcher belong to the configuration dispatcher
// thread. The generation number and the dirty flag are also written by the database client's
// I/O thread, so both are atomics. The lock guards only the two matcher references; matching on
// a matcher taken by getMatcher() needs no lock, because published matchers are never changed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include "config/trie_regex_interface.h"
#include "distdpi/uuid.h"
#include "tarnfw/l7_attribute.h"

namespace distdpi {

class ContextProfile {
 public:
  using Attributes = std::set<TarnFirewall::CTarnFWL7Attribute>;

  explicit ContextProfile(const Uuid& uuid) : uuid_(uuid) {}

  const Uuid& uuid() const { return uuid_; }
  const Attributes& attributes() const { return attributes_; }
  // False when an equal attribute is already held.
  bool addAttribute(const TarnFirewall::CTarnFWL7Attribute& attribute) {
    return attributes_.insert(attribute).second;
  }

 private:
  Uuid uuid_;
  Attributes attributes_;
};

// What readers hold: a published matcher, never modified again.
using MatcherPtr = std::shared_ptr<const TrieRegexInterface>;

class ConfigStore {
 public:
  // Created on first use; lives until the process ends.
  static ConfigStore& instance();

  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  // Dispatcher thread. Both mark the store dirty when they change it.
  bool removeProfile(const Uuid& uuid);
  void setProfile(const Uuid& uuid, std::unique_ptr<ContextProfile> profile);
  const ContextProfile* findProfile(const Uuid& uuid) const;
  size_t profileCount() const { return profiles_.size(); }

  // Raises the generation number; a lower or equal number is kept out. Marks the store dirty
  // either way. Any thread.
  void updateGeneration(uint64_t number);
  uint64_t generation() const { return generation_.load(); }

  // Any thread.
  bool dirty() const { return dirtyMarks_.load() != cleanMarks_.load(); }
  void setDirty();
  // Dispatcher thread, after a successful compile() and commit(): clears the flag unless it was
  // set again after that compile began, so a change that raced with the compile is picked up by
  // the next one instead of being lost.
  void clearDirty();

  // Dispatcher thread. Fills a fresh staging matcher from every profile; on false the active
  // matcher is untouched.
  bool compile();
  // Dispatcher thread. Publishes the staging matcher and starts a new, empty staging one.
  void commit();

  // Any thread. The active matcher; the caller may keep it as long as it likes.
  MatcherPtr getMatcher() const;
  // Any thread. Exchanges the active matcher with `matcher`, which then holds the previous one.
  void setMatcher(MatcherPtr& matcher);

  // Tests only: back to the state of a new store. No other thread may use the store meanwhile.
  void resetForTesting();
  // Tests only: the next compile() fails at its first attribute, as a bad expression would.
  void failNextCompileForTesting() { failNextCompile_ = true; }

 private:
  ConfigStore();

  std::unordered_map<Uuid, std::unique_ptr<ContextProfile>, UuidHash> profiles_;
  mutable std::mutex lock_;
  MatcherPtr active_;
  std::shared_ptr<TrieRegexInterface> staging_;
  // Dirty while the number of marks differs from the number the last clean compile had seen.
  std::atomic<uint64_t> dirtyMarks_{0};
  std::atomic<uint64_t> cleanMarks_{0};
  std::atomic<uint64_t> compileMarks_{0};
  std::atomic<uint64_t> generation_{0};
  bool failNextCompile_ = false;
};

}  // namespace distdpi
