# `cmake --install`: the service with its systemd unit and the group of its
# pipe, the shell's library, the desktop program with its icon and menu
# entry, laid out as a Linux desktop expects them under any prefix (and
# DESTDIR). The unit and the entry name the programs where they are installed.
include(GNUInstallDirs)

set(TARNIX_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
  "Where the service's unit goes, relative to the install prefix (or absolute)")
set(TARNIX_SYSUSERS_DIR "lib/sysusers.d" CACHE STRING
  "Where the declaration of the pipe's group goes, relative to the install prefix (or absolute)")

# The programs' paths are settled at install time: `cmake --install --prefix`
# may name another prefix than the one configured.
install(CODE "
  foreach(_pair \"SERVICE;${CMAKE_INSTALL_SBINDIR}/tarnix_service\" \"DESKTOP;${CMAKE_INSTALL_BINDIR}/tarnix\")
    list(GET _pair 0 _name)
    list(GET _pair 1 _path)
    if(NOT IS_ABSOLUTE \"\${_path}\")
      set(_path \"\${CMAKE_INSTALL_PREFIX}/\${_path}\")
    endif()
    set(TARNIX_\${_name}_PROGRAM \"\${_path}\")
  endforeach()
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/tarnix_service.service.in\"
    \"${PROJECT_BINARY_DIR}/packaging/tarnix_service.service\" @ONLY)
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/tarnix.desktop.in\"
    \"${PROJECT_BINARY_DIR}/packaging/tarnix.desktop\" @ONLY)
")

# The program finds the library beside it, wherever the prefix is.
set_target_properties(tarnix PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")

install(TARGETS tarnix_service RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS tarnixffi LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS tarnix RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_BINARY_DIR}/packaging/tarnix_service.service
  DESTINATION ${TARNIX_SYSTEMD_UNIT_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/tarnix.sysusers
  DESTINATION ${TARNIX_SYSUSERS_DIR} RENAME tarnix.conf)
install(FILES ${PROJECT_BINARY_DIR}/packaging/tarnix.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_BINARY_DIR}/packaging/tarnix.png
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps)

if(TARNIX_BUILD_TESTS)
  # Installs this build into a scratch DESTDIR under a chosen prefix and
  # checks the layout, the paths the unit and the entry name, and the entry
  # with desktop-file-validate.
  add_test(NAME install_layout
    COMMAND ${PROJECT_SOURCE_DIR}/tests/install/check_install ${PROJECT_BINARY_DIR})
  set_tests_properties(install_layout PROPERTIES LABELS unit)
endif()
