# Cross build for 64-bit ARM (arm64: Raspberry Pi 3/4/5 and Zero 2 with a
# 64-bit system). Needs scripts/install-cross-deps.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(BRIDGE_CROSS_TRIPLET aarch64-linux-gnu)
set(BRIDGE_QEMU_ARCH aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/CrossLinux.cmake)
