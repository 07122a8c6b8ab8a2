// Fixed tables keyed by application ID: supplementary IDs, application classes, the protocols
// whose attributes are extracted and SNMP version IDs (the classes themselves and the only
// monitored applications are in distdpi/app_class.h, since the flow table decides on them).
// Constant after program start; read without locks by every thread.
#pragma once

#include <optional>

#include "distdpi/app_class.h"

namespace distdpi {

// DPI library protocol IDs the service compares against.
inline constexpr int kProtoDns = 32;
inline constexpr int kProtoFtp = 45;
inline constexpr int kProtoHttp = 67;
inline constexpr int kProtoSmb = 185;
inline constexpr int kProtoSnmp = 190;
inline constexpr int kProtoSsl = 199;
inline constexpr int kProtoIPv4 = 81;
inline constexpr int kProtoIPv6 = 82;
inline constexpr int kProtoTcp = 205;
inline constexpr int kProtoUdp = 216;

std::optional<int> supplementaryAppId(int appId);
std::optional<int> appClassOf(int appId);
bool isAttributeProtocol(int protoId);
std::optional<int> snmpVersionAppId(int version);

}  // namespace distdpi
