# Cross build for the unit: a Raspberry Pi CM3 running 32-bit Debian (armhf, ARMv7 hard-float, the
# architecture's default code generation, which the CM3's Cortex-A53 runs). The armhf development packages
# are installed beside the build system's own (Debian multiarch) under /usr, so there is no sysroot:
# libraries are found in /usr/lib/arm-linux-gnueabihf, and the tools that run during the build (moc,
# pkg-config) are the build system's.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# pkg-config reads only the armhf package descriptions.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Test programs (and their discovery at build time) run under qemu user emulation; "-L /" is where the armhf
# dynamic loader and libraries are (multiarch, under /).
find_program(HX4471_QEMU_ARM qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${HX4471_QEMU_ARM} -L /)
