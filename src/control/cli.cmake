# The control socket server runs on the Open vSwitch library's unixctl server and reads the
# packet channel's and the firewall library's statistics and levels.
if(NOT "${PROJECT_SOURCE_DIR}/cmake" IN_LIST CMAKE_MODULE_PATH)
  list(APPEND CMAKE_MODULE_PATH "${PROJECT_SOURCE_DIR}/cmake")
endif()
find_package(OpenvSwitch REQUIRED)
# The library's internal headers (config.h, util.h, ...) stay private to this folder.
target_link_libraries(dudi_control PUBLIC slipgate tarnfw PRIVATE OpenvSwitch::openvswitch)
