# The Open vSwitch library that scripts/setup builds from Debian's openvswitch-source:
#   find_package(OpenvSwitch REQUIRED)
#   target_link_libraries(x PRIVATE OpenvSwitch::openvswitch)
# Looks in OpenvSwitch_ROOT (cache variable; default /opt/openvswitch). The target's include
# directories hold the public headers ("openvswitch/json.h"), the library-internal headers
# ("unixctl.h", "poll-loop.h") and the config.h they were compiled with; include "config.h" first
# in a translation unit that uses the internal headers.
set(OpenvSwitch_ROOT "/opt/openvswitch" CACHE PATH "Prefix of the Open vSwitch library build")

find_path(OpenvSwitch_INCLUDE_DIR NAMES openvswitch/json.h PATHS ${OpenvSwitch_ROOT}/include
          NO_DEFAULT_PATH)
find_path(OpenvSwitch_INTERNAL_INCLUDE_DIR NAMES config.h lib/unixctl.h
          PATHS ${OpenvSwitch_ROOT}/include/ovs NO_DEFAULT_PATH)
find_library(OpenvSwitch_LIBRARY NAMES libopenvswitch.a PATHS ${OpenvSwitch_ROOT}/lib NO_DEFAULT_PATH)
find_library(OpenvSwitch_AVX512_LIBRARY NAMES libopenvswitchavx512.a PATHS ${OpenvSwitch_ROOT}/lib
             NO_DEFAULT_PATH)
find_library(OpenvSwitch_CAPNG_LIBRARY NAMES cap-ng)
if(EXISTS ${OpenvSwitch_ROOT}/qor-dudi-ovs.stamp)
  file(READ ${OpenvSwitch_ROOT}/qor-dudi-ovs.stamp _ovs_stamp)
  string(REGEX MATCH "openvswitch-source ([^ ]+)" _ovs_match "${_ovs_stamp}")
  set(OpenvSwitch_VERSION ${CMAKE_MATCH_1})
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(OpenvSwitch
  REQUIRED_VARS OpenvSwitch_LIBRARY OpenvSwitch_AVX512_LIBRARY OpenvSwitch_INCLUDE_DIR
                OpenvSwitch_INTERNAL_INCLUDE_DIR OpenvSwitch_CAPNG_LIBRARY
  VERSION_VAR OpenvSwitch_VERSION
  REASON_FAILURE_MESSAGE "run scripts/setup (as root) to build it into ${OpenvSwitch_ROOT}")

if(OpenvSwitch_FOUND AND NOT TARGET OpenvSwitch::openvswitch)
  find_package(OpenSSL REQUIRED)
  find_package(Threads REQUIRED)
  add_library(OpenvSwitch::avx512 STATIC IMPORTED)
  set_target_properties(OpenvSwitch::avx512 PROPERTIES IMPORTED_LOCATION ${OpenvSwitch_AVX512_LIBRARY})
  add_library(OpenvSwitch::openvswitch STATIC IMPORTED)
  set_target_properties(OpenvSwitch::openvswitch PROPERTIES
    IMPORTED_LOCATION ${OpenvSwitch_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES
      "${OpenvSwitch_INCLUDE_DIR};${OpenvSwitch_INTERNAL_INCLUDE_DIR};${OpenvSwitch_INTERNAL_INCLUDE_DIR}/lib"
    INTERFACE_LINK_LIBRARIES
      "OpenvSwitch::avx512;OpenSSL::SSL;OpenSSL::Crypto;${OpenvSwitch_CAPNG_LIBRARY};atomic;Threads::Threads;rt;m")
endif()
mark_as_advanced(OpenvSwitch_INCLUDE_DIR OpenvSwitch_INTERNAL_INCLUDE_DIR OpenvSwitch_LIBRARY
                 OpenvSwitch_AVX512_LIBRARY OpenvSwitch_CAPNG_LIBRARY)
