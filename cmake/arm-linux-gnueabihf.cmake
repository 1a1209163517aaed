# Cross build for 32-bit ARM with hardware floating point (armhf, ARMv7:
# Raspberry Pi 2 and later with a 32-bit system). Needs scripts/install-cross-deps.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(BRIDGE_CROSS_TRIPLET arm-linux-gnueabihf)
set(BRIDGE_QEMU_ARCH arm)
include(${CMAKE_CURRENT_LIST_DIR}/CrossLinux.cmake)
