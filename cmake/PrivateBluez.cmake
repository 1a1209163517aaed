# bridge_private_bluez: a private dbus-daemon with the BlueZ stand-in on it,
# the one harness of the integration tests and the benchmarks.
include_guard(GLOBAL)
include(StandinPython)
find_package(GTest REQUIRED)
pkg_check_modules(PRIVATE_BLUEZ_LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)

add_library(bridge_private_bluez STATIC ${PROJECT_SOURCE_DIR}/tests/integration/private_bluez.cpp)
target_include_directories(bridge_private_bluez PUBLIC ${PROJECT_SOURCE_DIR}/tests/integration)
target_link_libraries(bridge_private_bluez
    PUBLIC GTest::gtest PkgConfig::PRIVATE_BLUEZ_LIBSYSTEMD
    PRIVATE bridge_warnings)
target_compile_definitions(bridge_private_bluez PRIVATE
    BRIDGE_DBUS_DAEMON="${BRIDGE_DBUS_DAEMON}"
    BRIDGE_PYTHON="${BRIDGE_STANDIN_PYTHON}"
    BLUEZ_STANDIN="${PROJECT_SOURCE_DIR}/tests/integration/bluez_standin.py")
