/*
 * Drains the configuration queue on one thread and turns its entries into a new matcher and an IDS
 * on/off state. run() gathers consecutive update entries into a batch for processConfigUpdates(),
 * which passes their updates through applyUpdate() to the code for their object type. Those
 * handlers change the ConfigStore singleton and mark it dirty, raise the entry's barrier or switch
 * the IDS mode, but do not compile. One compile and commit follow if the store is dirty, and only
 * then do the barriers count as realized. The dirty mark links the two halves and outlives a
 * failed compile, so the next batch tries again.
 */
#include "config/cfg_msg_dispatcher.h"

#include <unistd.h>

#include <exception>
#include <memory>
#include <vector>

#include "common/logging.h"
#include "config/config_store.h"
#include "tarnfw/l7_attribute.h"
#include "tarnfw/tarnfw.h"

extern "C" {
__attribute__((visibility("default"))) volatile uint8_t _dudiIdsEnabled = 0;
}

namespace distdpi {

namespace {

// Makes a uint64_t match %lu in the log formats, whichever integer type the platform uses for it.
unsigned long u64(uint64_t v) { return static_cast<unsigned long>(v); }

}  // namespace

CfgMsgDispatcher::CfgMsgDispatcher(std::shared_ptr<ConfigQueue> queue,
                                   std::shared_ptr<LoamdbClient> client)
    : queue_(std::move(queue)), client_(std::move(client)) {
  DUDI_INFO("config dispatcher");
}

void CfgMsgDispatcher::run() {
  DUDI_INFO("starting config dispatcher");
  // updateSecurityFeatureToggle() writes this byte only when the mode changes, so the byte and
  // idsEnabled_, which is constructed false, have to start out equal.
  _dudiIdsEnabled = 0;
  try {
    std::unique_ptr<ConfigQueueEntry> next;
    for (;;) {
      // `next` holds the command that ended the previous batch. It is handled before the queue is
      // popped again, which keeps queue order, and moving from it leaves it null, so it is handled
      // once.
      std::unique_ptr<ConfigQueueEntry> entry = next ? std::move(next) : take(queue_->pop());
      if (!entry) continue;
      if (entry->command == ConfigQueueEntry::kUpdate) {
        // Every update entry queued behind this one joins it in one compile: under churn the
        // matcher keeps up with the database instead of falling behind by one compile per
        // transaction. A command entry ends the batch and is handled after it.
        std::vector<std::unique_ptr<ConfigQueueEntry>> batch;
        // The batch owns the entry from here on; `entry` is null and must not be read below.
        batch.push_back(std::move(entry));
        ConfigQueueEntry* queued = nullptr;
        // tryPop() does not wait, so a batch ends as soon as the queue is empty and a lone update
        // is not held back. With U1, U2, stop, U3 queued, the batch is U1 and U2, the stop goes
        // into `next` and ends the loop on the next round, and U3 stays in the queue.
        while (mergeQueued_ && queue_->tryPop(queued)) {
          std::unique_ptr<ConfigQueueEntry> more = take(queued);
          if (!more) continue;
          if (more->command != ConfigQueueEntry::kUpdate) {
            next = std::move(more);
            break;
          }
          batch.push_back(std::move(more));
        }
        // Borrowed pointers: `batch` keeps the entries alive until processConfigUpdates() has
        // returned.
        std::vector<const ConfigQueueEntry*> entries;
        for (const auto& e : batch) {
          DUDI_DEBUG("update config");
          entries.push_back(e.get());
        }
        if (processConfigUpdates(entries)) {
          DUDI_DEBUG("process config update : success");
        } else {
          // A failed compile does not end the thread. The store is still dirty, so the next batch
          // compiles again even if it changes nothing itself.
          DUDI_INFO("process config update : failed");
        }
        continue;
      }
      if (entry->command != ConfigQueueEntry::kStop) DUDI_ERROR("unknown config command");
      break;
    }
  } catch (const std::exception& e) {
    DUDI_ERROR("config dispatcher failed : %s", e.what());
    // Other threads are still running: leave without static destructors.
    ::_exit(1);
  }
  DUDI_INFO("exiting config dispatcher");
}

// The queue carries raw pointers and does not delete them, so each popped entry has to pass
// through here to be freed.
std::unique_ptr<ConfigQueueEntry> CfgMsgDispatcher::take(ConfigQueueEntry* entry) {
  return std::unique_ptr<ConfigQueueEntry>(entry);
}

// run() frees this entry through take(). It queues behind earlier work, so updates already waiting
// are still applied first.
void CfgMsgDispatcher::stop() {
  queue_->pushAndNotify(new ConfigQueueEntry(ConfigQueueEntry::kStop, {}, false));
}

bool CfgMsgDispatcher::processConfigUpdate(const ConfigQueueEntry& entry) {
  return processConfigUpdates({&entry});
}

// Works in three steps whose order matters: apply all updates, compile and commit once, then
// realize the barriers. A barrier says that what came before it is in effect, so none may be
// realized ahead of the commit.
bool CfgMsgDispatcher::processConfigUpdates(const std::vector<const ConfigQueueEntry*>& entries) {
  if (entries.size() > 1) {
    DUDI_DEBUG("merged %d queued configuration entries into one compile",
               static_cast<int>(entries.size()));
  }
  bool firstSync = false;
  for (const ConfigQueueEntry* entry : entries) firstSync = firstSync || entry->firstSync;
  // Asked once for the batch, however many entries carry the mark, and before any of their updates
  // is applied.
  if (firstSync && client_) client_->queryLcpL7Generation();
  ConfigStore& store = ConfigStore::instance();
  // The largest barrier of each entry, realized in entry order once the batch is committed.
  std::vector<uint64_t> barriers;
  for (const ConfigQueueEntry* entry : entries) {
    uint64_t barrier = 0;
    for (const ConfigUpdate& update : entry->updates) applyUpdate(update, barrier);
    // An entry without a barrier adds 0, which the loop at the end skips.
    barriers.push_back(barrier);
  }

  if (store.dirty()) {
    DUDI_DEBUG("config cache is dirty, compile new config");
    compiles_.fetch_add(1, std::memory_order_relaxed);
    // On failure the return comes before commit(), clearDirty() and the barrier loop, so this
    // batch's barriers are not realized.
    if (!store.compile()) {
      DUDI_ERROR("failed to compile config");
      reportRealizationStatus(kRealizationCompileFailed,
                              "failed to compile context profile config");
      // Outstanding until a later realized barrier reports it cleared.
      runtimeStatusReported_ = true;
      return false;
    }
    store.commit();
    DUDI_INFO("successfully commited config");
    store.clearDirty();
  } else {
    // A failed compile keeps the store dirty, so a clean store means the active matcher is the
    // one compiled from the stored profiles: the barrier is realized.
    DUDI_DEBUG("no config change");
  }
  // Only the first nonzero barrier after a reported failure clears the status. With barriers 0, 7
  // and 9, the 0 is skipped, 7 reports code 0 and resets the flag, and 9 is merely logged.
  for (uint64_t barrier : barriers) {
    if (barrier == 0) continue;
    DUDI_DEBUG("Realized dudi config of barrier %lu", u64(barrier));
    if (runtimeStatusReported_) {
      DUDI_INFO("Cleared dudi runtime status");
      reportRealizationStatus(0, "");
      runtimeStatusReported_ = false;
    }
  }
  return true;
}

// A body that does not parse is one bad object: it is logged, counted and skipped, and the
// updates around it still apply. Its mended version comes as an update of its own.
void CfgMsgDispatcher::applyUpdate(const ConfigUpdate& update, uint64_t& barrier) {
  ConfigStore& store = ConfigStore::instance();
  // An object type without a branch here is passed over, neither logged nor counted as invalid.
  if (update.type == kObjectTypeBarrier) {
    loamdbpb::BarrierMsg msg;
    if (!msg.ParseFromString(update.body)) {
      DUDI_ERROR("Unable to parse the loamdb barrier");
      invalidObject(update);
      return;
    }
    // Keeps the maximum, so the order within an entry does not matter: 5, 3, 9 leaves 9.
    if (msg.barrier_number() > barrier) {
      DUDI_DEBUG("Updating loamdb barrier: %s", msg.DebugString().c_str());
      barrier = msg.barrier_number();
    }
  } else if (update.type == kObjectTypeContextProfile) {
    updateContextProfile(update);
  } else if (update.type == kObjectTypeSecurityFeatureToggle) {
    updateSecurityFeatureToggle(update);
  } else if (update.type == kObjectTypeLcpL7) {
    loamdbpb::LcpL7Msg msg;
    if (!msg.ParseFromString(update.body)) {
      invalidObject(update);
      return;
    }
    if (msg.has_generation_number()) {
      DUDI_DEBUG("lcpL7Msg has generation number %lu", u64(msg.generation_number()));
      store.updateGeneration(msg.generation_number());
      // A new generation number alone is enough to cause a compile, even when no profile changed.
      store.setDirty();
    } else {
      DUDI_WARN("LcpL7Msg has no generation number");
    }
  }
}

void CfgMsgDispatcher::invalidObject(const ConfigUpdate& update) {
  // Relaxed is enough: the counter is a statistic and no other data is published through it.
  invalidObjects_.fetch_add(1, std::memory_order_relaxed);
  loamdbpb::UuidMsg key;
  // The key is parsed separately from the body, so the log can usually still name the object; "?"
  // stands in when the key is bad too.
  const std::string id = key.ParseFromString(update.key) ? uuidToText(uuidFromMsg(key)) : "?";
  DUDI_ERROR("skipping %s %s: its body does not parse (%d bytes); the rest of the update applies",
             LoamdbClient::ObjTypeToString(update.type).c_str(), id.c_str(),
             static_cast<int>(update.body.size()));
}

uint64_t CfgMsgDispatcher::invalidObjects() { return invalidObjects_.load(); }

void CfgMsgDispatcher::updateContextProfile(const ConfigUpdate& update) {
  loamdbpb::UuidMsg key;
  key.ParseFromString(update.key);
  DUDI_DEBUG("parsing context profile msg %lu : %lu", u64(key.left()), u64(key.right()));
  loamdbpb::ContextProfileMsg msg;
  ConfigStore& store = ConfigStore::instance();
  if (!msg.ParseFromString(update.body)) {
    invalidObject(update);
    // A deletion still deletes: the key names the profile even when its last body is bad.
    if (update.op == ConfigUpdate::kClear && store.removeProfile(uuidFromMsg(key))) {
      DUDI_DEBUG("deleting context profile %s (%lu : %lu)", uuidToText(uuidFromMsg(key)).c_str(),
                 u64(key.left()), u64(key.right()));
    }
    return;
  }
  const Uuid uuid = uuidFromMsg(msg.id());

  // Checked before the operation is looked at, so neither a set nor a clear of such a profile
  // reaches the store.
  for (const loamdbpb::AttributeMsg& attribute : msg.attributes()) {
    if (attribute.has_key() && attribute.key() == "IDS") {
      DUDI_DEBUG("ignoring IDS context profile %s (%lu : %lu)", uuidToText(uuid).c_str(),
                 u64(key.left()), u64(key.right()));
      return;
    }
  }

  if (update.op == ConfigUpdate::kClear) {
    // Clearing a profile the store does not hold leaves it clean and so costs no compile.
    if (store.removeProfile(uuid)) {
      DUDI_DEBUG("deleting context profile %s (%lu : %lu)", uuidToText(uuid).c_str(),
                 u64(key.left()), u64(key.right()));
      store.updateGeneration(msg.generation_number());
      store.setDirty();
    }
    return;
  }
  if (update.op != ConfigUpdate::kSet) return;

  // Built aside and handed to the store only once all its attributes have been read.
  auto profile = std::make_unique<ContextProfile>(uuid);
  for (const loamdbpb::AttributeMsg& attribute : msg.attributes()) {
    if (!attribute.has_key()) {
      DUDI_WARN("ignoring attribute with empty key");
      continue;
    }
    const TarnFirewall::AttrKey* attrKey = TarnFirewall::str2attrkey(attribute.key());
    // Only domain names are kept; unknown keys come back as null and are dropped together with the
    // other known ones.
    if (attrKey == nullptr || attrKey->id != TARNFW_KEY_DOMAIN_NAME) continue;
    for (const loamdbpb::AttributeValueMsg& value : attribute.values()) {
      if (!value.has_value() || !value.has_id()) {
        DUDI_ERROR("container %s has invalid attribute value for FQDN %s", uuidToText(uuid).c_str(),
                   value.DebugString().c_str());
        continue;
      }
      // The value's id goes into bytes 8 to 11, lowest byte first, and the rest stay zero: id
      // 0x01020304 gives 04 03 02 01 there.
      uint8_t attributeUuid[kUuidSize] = {};
      for (int i = 0; i < 4; ++i)
        attributeUuid[8 + i] = static_cast<uint8_t>(value.id() >> (8 * i));
      // A value the attribute's constructor rejects is lost alone. Without this catch the
      // exception could reach run(), whose handler ends the process.
      try {
        profile->addAttribute(TarnFirewall::CTarnFWL7Attribute(TARNFW_KEY_DOMAIN_NAME,
                                                               attributeUuid, value.value(), 0));
      } catch (const TarnFirewall::CTarnFWException& e) {
        DUDI_ERROR("%s", e.what());
      }
    }
  }
  DUDI_DEBUG("successfully created context profile %s(%lu : %lu)", uuidToText(uuid).c_str(),
             u64(key.left()), u64(key.right()));
  if (!profile->attributes().empty()) {
    store.setProfile(uuid, std::move(profile));
    store.updateGeneration(msg.generation_number());
    // Makes processConfigUpdates() compile once the whole batch has been applied.
    store.setDirty();
  }
}

// The toggle set last owns the IDS mode, and idsToggleUuid_ remembers which one that is. After set
// A and then set B, a clear of A is ignored, while a clear of B switches IDS off.
void CfgMsgDispatcher::updateSecurityFeatureToggle(const ConfigUpdate& update) {
  loamdbpb::SecurityFeatureToggleMsg msg;
  const bool parsed = msg.ParseFromString(update.body);
  if (!parsed) {
    invalidObject(update);
    // A toggle that does not parse must not switch IDS off as one without features would; its
    // deletion still counts, named by its key.
    if (update.op != ConfigUpdate::kClear) return;
  }
  DUDI_DEBUG("Sec feature data - %s ", msg.DebugString().c_str());
  loamdbpb::UuidMsg key;
  key.ParseFromString(update.key);
  const std::string uuidText = uuidToText(uuidFromMsg(parsed ? msg.id() : key));
  // Stays false for an accepted clear and for a set that does not mention the IDS feature, so both
  // switch IDS off.
  bool mode = false;
  if (update.op == ConfigUpdate::kClear) {
    if (uuidText != idsToggleUuid_) {
      DUDI_WARN("Ignore ids status clear for UUID: %s, stored: %s", uuidText.c_str(),
                idsToggleUuid_.c_str());
      return;
    }
    DUDI_WARN("Clear ids status for UUID: %s", uuidText.c_str());
    idsToggleUuid_.clear();
  } else if (update.op == ConfigUpdate::kSet) {
    bool found = false;
    for (const loamdbpb::FeatureMsg& feature : msg.features()) {
      // The first feature entry that matches and carries both fields decides; later ones are not
      // read.
      if (feature.has_feature() && feature.has_enabled() && feature.feature() == kIdsFeature) {
        mode = feature.enabled();
        found = true;
        break;
      }
    }
    if (found) {
      DUDI_DEBUG("Updating status to : %d, stored UUID: %s, prev: %s", mode ? 1 : 0,
                 uuidText.c_str(), idsToggleUuid_.c_str());
    } else {
      DUDI_WARN("Resetting status to false, stored UUID: %s, prev: %s", uuidText.c_str(),
                idsToggleUuid_.c_str());
    }
    // Stored even when the IDS feature was not found, so this toggle's own clear is recognized
    // later.
    idsToggleUuid_ = uuidText;
  } else {
    return;
  }
  if (mode != idsEnabled_.load()) {
    idsEnabled_.exchange(mode);
    _dudiIdsEnabled = idsEnabled_.load() ? 1 : 0;
    DUDI_INFO("Dudi: Ids enable update detected, new config = %s, UUID: %s",
              mode ? "enabled" : "disabled", uuidText.c_str());
  } else {
    DUDI_INFO("IDS mode remains unchanged with newly parsed SecFeatureToggleMsg");
  }
}

void CfgMsgDispatcher::reportRealizationStatus(int32_t code, const std::string& meta) {
  std::vector<loamdbpb::RealizationErrorMsg> errors;
  if (code != 0) {
    loamdbpb::RealizationErrorMsg error;
    error.set_error_code(code);
    error.set_meta(meta);
    errors.push_back(std::move(error));
  }
  DUDI_INFO("Update runtime status to loamdb (error, meta info): %d, %s", code, meta.c_str());
}

}  // namespace distdpi
