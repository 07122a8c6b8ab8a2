// Fixed tables keyed by application ID: supplementary IDs, application classes, the protocols
// whose attributes are extracted, SNMP version IDs and the applications that are only
// monitored. Constant after program start; read without locks by every thread.
#pragma once

#include <optional>

namespace distdpi {

// Application classes: which attributes a flow waits for before it is programmed.
enum AppClass : int {
  kAppClassNone = 0,
  kAppClassHttp = 1,
  kAppClassTls = 2,
  kAppClassDns = 3,
  kAppClassFtp = 4,
  kAppClassSmb = 7,
};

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
bool isMonitoredApp(int appId);

}  // namespace distdpi
