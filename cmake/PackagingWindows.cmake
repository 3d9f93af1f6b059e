# The Windows package (cpack -G ZIP): qvlib.dll with its import library and header, qvctl.exe, and
# qvctl's manual page as plain text. Everything is linked statically against the runtime, so the
# folder needs nothing beside it.
find_program(QV_GROFF groff NO_CMAKE_FIND_ROOT_PATH)
set(qvctl_text ${CMAKE_BINARY_DIR}/qvctl.txt)
if(QV_GROFF)
  # Plain ASCII with CR LF line ends, without overstrikes or escape sequences: any Windows editor
  # shows it.
  add_custom_command(OUTPUT ${qvctl_text}
      COMMAND sh -c "'${QV_GROFF}' -man -Tascii -P-cbou '${PROJECT_SOURCE_DIR}/docs/man/qvctl.1' | sed 's/$/\\r/' > '${qvctl_text}'"
      DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/qvctl.1 VERBATIM)
  add_custom_target(qvctl_manual_text ALL DEPENDS ${qvctl_text})
  install(FILES ${qvctl_text} DESTINATION doc COMPONENT qvctl)
else()
  message(STATUS "groff not found: the zip has no qvctl.txt")
endif()

set(CPACK_PACKAGE_NAME qvlib)
set(CPACK_PACKAGE_VENDOR "DevodTool developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION}.0)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "QVLib and qvctl for Windows (64-bit)")
set(CPACK_SYSTEM_NAME win64)
set(CPACK_GENERATOR ZIP)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
include(CPack)
