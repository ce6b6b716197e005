# Settings of the 32-bit Windows build (toolchain: cmake/mingw-i686.cmake).
# The DLL and the test programs carry the C and C++ runtimes inside, so a station needs nothing beside
# qx512a.dll but the system's own DLLs.
add_link_options(-static -static-libgcc -static-libstdc++)
# Line tables and function names only (-g1), in DWARF 4, the newest version Wine 8's debugger reads: a
# Windows station's debuggers do not read GCC's information, but winedbg names the plug-in's frames in the
# backtraces the Wine tests take of a stalled program. Full information would cost a third of each
# compile; the optimisation stays that of the Linux build. The binaries are not stripped.
add_compile_options(-g1 -gdwarf-4)
# Windows 7 and later: the API set the platform layer uses (CancelIoEx, GetTickCount64, ...).
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX)
# The C99 printf family (%zu, %lld) rather than the old system runtime's.
add_compile_definitions(__USE_MINGW_ANSI_STDIO=1)
set(QX_NETTLE_LIBS "")
if(QX_TESTS)
  # GoogleTest from Debian's sources, built with the cross compiler.
  set(QX_GTEST_SRC /usr/src/googletest CACHE PATH "GoogleTest sources")
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${QX_GTEST_SRC} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  # The test framework itself needs no speed: its one large file compiles in half the time at -O1.
  target_compile_options(gtest PRIVATE -O1)
  enable_testing()
endif()
