/*
 * Answers lookups by application, protocol or version number from values fixed in the code. The
 * lookups that return an ID or a class give nullopt for a number they do not list, so the caller
 * decides what a miss means.
 */
#include "dpi/app_tables.h"

#include <map>
#include <unordered_map>

namespace distdpi {
namespace {

// Built on the first call, which C++ guards against concurrent callers, and only read afterwards.
const std::map<int, int>& supplementaryTable() {
  // 208 and 4357 share 5331.
  static const std::map<int, int> table = {
      {68, 199},    {100, 5333},  {185, 5330},  {208, 5331},  {213, 5332},  {596, 5329},
      {2372, 4844}, {3920, 3921}, {3955, 5327}, {4074, 5328}, {4357, 5331},
  };
  return table;
}

// Lists both 185 and its supplementary ID 5330, so either one gives the same class.
const std::unordered_map<int, int>& classTable() {
  static const std::unordered_map<int, int> table = {
      {67, kAppClassHttp},
      {199, kAppClassTls},
      {32, kAppClassDns},
      {45, kAppClassFtp},
      {185, kAppClassSmb},
      {5330, kAppClassSmb},
      // DNS flows named after their use (mDNS, LLMNR) last in their path: DNS all the same.
      {6008, kAppClassDns},
      {6154, kAppClassDns},
  };
  return table;
}

}  // namespace

// Goes one step only: 185 gives 5330, which has no entry of its own.
std::optional<int> supplementaryAppId(int appId) {
  const auto& table = supplementaryTable();
  auto it = table.find(appId);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

std::optional<int> appClassOf(int appId) {
  const auto& table = classTable();
  auto it = table.find(appId);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

bool isAttributeProtocol(int protoId) {
  switch (protoId) {
    case kProtoDns:
    case kProtoFtp:
    case kProtoHttp:
    case kProtoSmb:
    case kProtoSnmp:
    case kProtoSsl:
      return true;
    default:
      return false;
  }
}

// Versions 1 and 2 share an ID, and numbers outside 0 to 3 have none.
std::optional<int> snmpVersionAppId(int version) {
  switch (version) {
    case 0:
      return 5358;
    case 1:
    case 2:
      return 5359;
    case 3:
      return 5360;
    default:
      return std::nullopt;
  }
}

}  // namespace distdpi
