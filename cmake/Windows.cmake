# What a Windows build (cmake/toolchain-mingw64.cmake) needs beyond the toolchain: a runtime linked
# in statically, GoogleTest built for the target from Debian's sources, the header-only libraries
# from a private folder, and Wine to run the test programs.

# The DLL and the programs need nothing beside them: libgcc, libstdc++ and winpthreads are linked
# in. Windows XP-era names (CreateFileA, ...) are used explicitly; UNICODE stays off.
add_link_options(-static -static-libgcc -static-libstdc++)
# _POSIX_THREAD_SAFE_FUNCTIONS: the C runtime's gmtime_r and localtime_r.
add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601 _POSIX_THREAD_SAFE_FUNCTIONS)
# GCC 12 warns wrongly about overlapping copies inside std::string when optimising (GCC bug
# 105329); the MinGW build is optimised in CI.
add_compile_options(-Wno-restrict)
# The DLL and the programs in one folder, as they are shipped: Windows finds a DLL beside the
# program.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

# CLI11 and nlohmann-json are header-only: their headers are copied from the build machine into a
# folder of our own, so that the MinGW include path never contains /usr/include itself.
set(QV_PRIVATE_INCLUDE ${CMAKE_BINARY_DIR}/private-include)
foreach(header_dir CLI nlohmann)
  if(NOT EXISTS /usr/include/${header_dir})
    message(FATAL_ERROR "/usr/include/${header_dir} is missing: run scripts/setup.sh")
  endif()
  file(COPY /usr/include/${header_dir} DESTINATION ${QV_PRIVATE_INCLUDE})
endforeach()
add_library(qv_cli11 INTERFACE)
target_include_directories(qv_cli11 SYSTEM INTERFACE ${QV_PRIVATE_INCLUDE})
add_library(CLI11::CLI11 ALIAS qv_cli11)
add_library(qv_nlohmann_json INTERFACE)
target_include_directories(qv_nlohmann_json SYSTEM INTERFACE ${QV_PRIVATE_INCLUDE})
add_library(nlohmann_json::nlohmann_json ALIAS qv_nlohmann_json)

if(QV_BUILD_TESTS)
  # GoogleTest from Debian's googletest source package, built for the target.
  set(QV_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources to build for the target")
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${QV_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

  find_program(QV_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
  find_program(QV_WINESERVER NAMES wineserver64 wineserver PATHS /usr/lib/wine
               NO_CMAKE_FIND_ROOT_PATH)
  if(NOT QV_WINE OR NOT QV_WINESERVER)
    message(FATAL_ERROR "Wine (Debian's wine64) is needed to run the Windows tests")
  endif()
  set(QV_WINEPREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/wine_run.sh.in ${CMAKE_BINARY_DIR}/wine_run.sh
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                 WORLD_READ WORLD_EXECUTE @ONLY)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine_run.sh)
endif()
