// Application classes: which attributes a flow waits for before it is programmed. The DPI
// workers derive a flow's class from its application (the application tables); the flow table
// decides on it.
#pragma once

namespace distdpi {

enum AppClass : int {
  kAppClassNone = 0,
  kAppClassHttp = 1,
  kAppClassTls = 2,
  kAppClassDns = 3,
  kAppClassFtp = 4,
  kAppClassSmb = 7,
};

// Applications that are only monitored: their flows are offloaded once they are recognised.
constexpr bool isMonitoredApp(int appId) {
  switch (appId) {
    case 37:
    case 174:
    case 176:
    case 182:
      return true;
    default:
      return false;
  }
}

}  // namespace distdpi
