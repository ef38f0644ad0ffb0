# Cross build for aarch64 Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu); the programs built run under qemu-user
# (qemu-user), with the target's libraries from its sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(VOKE_TARGET_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${VOKE_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VOKE_TARGET_TRIPLE}-g++)
set(VOKE_SYSROOT /usr/${VOKE_TARGET_TRIPLE} CACHE PATH "The target's libraries, for the emulator")

set(CMAKE_FIND_ROOT_PATH ${VOKE_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L ${VOKE_SYSROOT})
