#include "config/config_store.h"

#include <utility>

#include "common/logging.h"

namespace distdpi {

ConfigStore& ConfigStore::instance() {
  // A function-local static: its initialisation is serialised by the runtime, so concurrent
  // first users get one store, destroyed at process exit.
  static ConfigStore store;
  return store;
}

ConfigStore::ConfigStore()
    : active_(std::make_shared<TrieRegexInterface>(0)),
      staging_(std::make_shared<TrieRegexInterface>(0)) {}

bool ConfigStore::removeProfile(const Uuid& uuid) {
  if (profiles_.erase(uuid) == 0) return false;
  setDirty();
  return true;
}

void ConfigStore::setProfile(const Uuid& uuid, std::unique_ptr<ContextProfile> profile) {
  profiles_[uuid] = std::move(profile);
  setDirty();
}

const ContextProfile* ConfigStore::findProfile(const Uuid& uuid) const {
  auto it = profiles_.find(uuid);
  return it == profiles_.end() ? nullptr : it->second.get();
}

void ConfigStore::updateGeneration(uint64_t number) {
  uint64_t stored = generation_.load();
  while (stored < number) {
    if (generation_.compare_exchange_weak(stored, number)) {
      DUDI_INFO("Updated generation number from %lu to %lu", static_cast<unsigned long>(stored),
                static_cast<unsigned long>(number));
      setDirty();
      return;
    }
  }
  DUDI_DEBUG("No generation update required from %lu to %lu.", static_cast<unsigned long>(stored),
             static_cast<unsigned long>(number));
  setDirty();
}

void ConfigStore::setDirty() { dirtyMarks_.fetch_add(1); }

void ConfigStore::clearDirty() { cleanMarks_.store(compileMarks_.load()); }

bool ConfigStore::compile() {
  // Taken before anything is read, so that a mark made during the compile keeps the store dirty.
  compileMarks_.store(dirtyMarks_.load());
  // A failed compile leaves what it added in the staging matcher; starting afresh keeps the
  // expressions of profiles removed since then from being published.
  if (!staging_->empty()) {
    auto fresh = std::make_shared<TrieRegexInterface>(0);
    std::lock_guard<std::mutex> guard(lock_);
    staging_.swap(fresh);
  }
  for (const auto& entry : profiles_) {
    for (const TarnFirewall::CTarnFWL7Attribute& attribute : entry.second->attributes()) {
      const bool injected = failNextCompile_;
      failNextCompile_ = false;
      if (injected || !staging_->add(attribute.getString(), uuidFromBytes(attribute.getUUID()))) {
        DUDI_ERROR("failed to compile regex %s", attribute.getString().c_str());
        return false;
      }
    }
  }
  staging_->setGeneration(generation_.load());
  return true;
}

void ConfigStore::commit() {
  auto fresh = std::make_shared<TrieRegexInterface>(0);
  MatcherPtr previous;
  {
    std::lock_guard<std::mutex> guard(lock_);
    previous = std::move(active_);
    active_ = std::move(staging_);
    staging_ = std::move(fresh);
  }
  // `previous` is released here, outside the lock: purging a large trie must not hold up the
  // readers waiting in getMatcher().
}

MatcherPtr ConfigStore::getMatcher() const {
  std::lock_guard<std::mutex> guard(lock_);
  return active_;
}

void ConfigStore::setMatcher(MatcherPtr& matcher) {
  std::lock_guard<std::mutex> guard(lock_);
  active_.swap(matcher);
}

void ConfigStore::resetForTesting() {
  profiles_.clear();
  MatcherPtr active = std::make_shared<TrieRegexInterface>(0);
  auto staging = std::make_shared<TrieRegexInterface>(0);
  {
    std::lock_guard<std::mutex> guard(lock_);
    active_.swap(active);
    staging_.swap(staging);
  }
  dirtyMarks_.store(0);
  cleanMarks_.store(0);
  compileMarks_.store(0);
  generation_.store(0);
  failNextCompile_ = false;
}

}  // namespace distdpi
