// Builders of configuration database objects for tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/config_queue_entry.h"
#include "config/loamdb_client.h"
#include "distdpi/uuid.h"
#include "loamdb/loamdb.pb.h"

namespace distdpi::testing {

namespace pb = ::orvane::qor::loamdb;

inline pb::UuidMsg uuidMsg(uint64_t left, uint64_t right) {
  pb::UuidMsg m;
  m.set_left(left);
  m.set_right(right);
  return m;
}

// One FQDN value: numeric id and text.
using FqdnValue = std::pair<uint32_t, std::string>;

inline pb::ContextProfileMsg profileMsg(const pb::UuidMsg& id, const std::vector<FqdnValue>& fqdns,
                                        uint64_t generation, const std::string& key = "FQDN") {
  pb::ContextProfileMsg m;
  *m.mutable_id() = id;
  // The profile has this one attribute even when fqdns is empty; it then carries no values.
  pb::AttributeMsg* attribute = m.add_attributes();
  attribute->set_key(key);
  for (const FqdnValue& v : fqdns) {
    pb::AttributeValueMsg* value = attribute->add_values();
    value->set_id(v.first);
    value->set_value(v.second);
  }
  m.set_generation_number(generation);
  return m;
}

// `ids`: absent gives a toggle without the IDS feature.
inline pb::SecurityFeatureToggleMsg toggleMsg(const pb::UuidMsg& id, std::optional<bool> ids) {
  pb::SecurityFeatureToggleMsg m;
  *m.mutable_id() = id;
  // Feature 2 is always present and enabled, so a reader that ignored the feature number would
  // take a toggle without IDS, or with IDS off, for an enabled one.
  pb::FeatureMsg* other = m.add_features();
  other->set_feature(2);
  other->set_enabled(true);
  if (ids) {
    pb::FeatureMsg* f = m.add_features();
    f->set_feature(4);
    f->set_enabled(*ids);
  }
  return m;
}

inline pb::BarrierMsg barrierMsg(const pb::UuidMsg& id, uint64_t number) {
  pb::BarrierMsg m;
  *m.mutable_id() = id;
  m.set_barrier_number(number);
  return m;
}

inline pb::LcpL7Msg lcpMsg(const pb::UuidMsg& id, std::optional<uint64_t> generation) {
  pb::LcpL7Msg m;
  *m.mutable_id() = id;
  if (generation) m.set_generation_number(*generation);
  return m;
}

// The matcher's UUID for an FQDN value: its numeric id in bytes 8 to 11.
inline Uuid attributeUuid(uint32_t id) {
  Uuid u{};
  // Lowest byte first: 4242 is 0x1092, so u[8] is 0x92, u[9] is 0x10, and u[10] and u[11] are 0.
  for (int i = 0; i < 4; ++i) u[8 + i] = static_cast<uint8_t>(id >> (8 * i));
  return u;
}

// The key is the serialised id alone and the value is the whole object, so two messages of one
// type with equal ids share a key. An op other than the default kSet still carries the full
// object.
template <typename Msg>
ConfigUpdate updateOf(int32_t type, const Msg& object, int32_t op = ConfigUpdate::kSet) {
  return ConfigUpdate{type, object.id().SerializeAsString(), object.SerializeAsString(), op};
}

}  // namespace distdpi::testing
