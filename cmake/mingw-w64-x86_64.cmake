# Cross build for 64-bit Windows with mingw-w64 from a Debian machine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QTOOL_MINGW_PREFIX x86_64-w64-mingw32)
# The posix thread model of the compiler: the C++ runtime's std::thread and std::mutex (the
# lzx codec's lock, the tests) need it; the platform layer itself calls the Win32 services.
find_program(CMAKE_C_COMPILER NAMES ${QTOOL_MINGW_PREFIX}-gcc-posix ${QTOOL_MINGW_PREFIX}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${QTOOL_MINGW_PREFIX}-g++-posix ${QTOOL_MINGW_PREFIX}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${QTOOL_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${QTOOL_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
