# Shared part of the cross toolchain files: Debian's cross compilers for
# BRIDGE_CROSS_TRIPLET, the target's multiarch libraries and .pc files, and
# qemu-user to run its programs (tests, test discovery) on the build machine.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${BRIDGE_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${BRIDGE_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${BRIDGE_CROSS_TRIPLET})
set(PKG_CONFIG_EXECUTABLE ${BRIDGE_CROSS_TRIPLET}-pkg-config CACHE FILEPATH "pkg-config for the target")

# Libraries and headers of the target only; programs (python3, dbus-daemon,
# go-md2man ...) of the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${BRIDGE_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# The target's dynamic loader and libraries are installed multiarch, so
# qemu finds them without a prefix of its own.
find_program(BRIDGE_QEMU_USER qemu-${BRIDGE_QEMU_ARCH}-static qemu-${BRIDGE_QEMU_ARCH})
if(BRIDGE_QEMU_USER)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${BRIDGE_QEMU_USER})
endif()
