# Run by `cmake --install` (see the install section of CMakeLists.txt): puts the service in place with
# the paths of this installation. The units name the daemon and its configuration, the manual pages
# name the installed files; both are written now, from the prefix in force when installing, so that
# `cmake --install --prefix` and DESTDIR staging give files that name where things really went.
#
# Given by CMakeLists.txt: QUORVEL_SOURCE_DIR, QUORVEL_BINARY_DIR, QUORVEL_BUILT_CONFIG (the file the
# daemon was built to read without -c) and the configured CMAKE_INSTALL_<dir> (relative as a rule).
# Everything runs at the install script's top level: file(INSTALL) records into its manifest there.

# The configuration directory by GNUInstallDirs' own rule: /etc for the prefix /usr, PREFIX/etc otherwise.
include(GNUInstallDirs)
set(QUORVEL_CONFIG_DIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}/quorvel")

# The other directories are where install() puts a relative destination: under the prefix as given.
string(REGEX REPLACE "/+$" "" QUORVEL_PREFIX "${CMAKE_INSTALL_PREFIX}")
foreach(dir SBINDIR DATADIR MANDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(CMAKE_INSTALL_FULL_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(CMAKE_INSTALL_FULL_${dir} "${QUORVEL_PREFIX}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
set(QUORVEL_MODULE_DIR "${QUORVEL_PREFIX}/lib/quorvel") # as modules/CMakeLists.txt installs the status module

if(NOT QUORVEL_BUILT_CONFIG STREQUAL "${QUORVEL_CONFIG_DIR}/quorvel.conf")
  message(WARNING "quorvel was configured for another prefix: without -c it reads ${QUORVEL_BUILT_CONFIG}, "
                  "not ${QUORVEL_CONFIG_DIR}/quorvel.conf (configure with -DCMAKE_INSTALL_PREFIX=${CMAKE_INSTALL_PREFIX})")
endif()

# The sample configuration as the file quorvel.service reads; its directory is also where the
# template's instances find theirs (line.conf). An administrator's file already there is kept.
if(EXISTS "$ENV{DESTDIR}${QUORVEL_CONFIG_DIR}/quorvel.conf")
  message(STATUS "Keeping: $ENV{DESTDIR}${QUORVEL_CONFIG_DIR}/quorvel.conf (the sample is dist/Default.conf)")
else()
  file(INSTALL "${QUORVEL_SOURCE_DIR}/dist/Default.conf" DESTINATION "${QUORVEL_CONFIG_DIR}" RENAME quorvel.conf)
endif()

# Written apart for each destination, so that installs into different places can run at once.
string(MD5 QUORVEL_STAGE "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
set(QUORVEL_STAGE "${QUORVEL_BINARY_DIR}/service-files/${QUORVEL_STAGE}")

# One unit for a single PBX line and a template for one daemon per line (the instance names the line).
foreach(unit quorvel quorvel@)
  if(unit STREQUAL "quorvel")
    set(UNIT_TITLE "The Quorvel service for a single PBX line.")
    set(UNIT_DESCRIPTION "Quorvel CSTA relay between a PBX serial line and a CTI client")
    set(UNIT_CONFIG_FILE "${QUORVEL_CONFIG_DIR}/quorvel.conf") # the sample installed above
    set(UNIT_SERVICE_NAME quorvel)
    set(UNIT_DIRECTORY quorvel)
  else()
    set(UNIT_TITLE "The Quorvel service, one instance per PBX line.")
    set(UNIT_DESCRIPTION "Quorvel CSTA relay for PBX line %i")
    set(UNIT_CONFIG_FILE "${QUORVEL_CONFIG_DIR}/%i.conf") # the administrator's, one per line
    set(UNIT_SERVICE_NAME %i)
    set(UNIT_DIRECTORY quorvel/%i)
  endif()
  configure_file("${QUORVEL_SOURCE_DIR}/dist/quorvel.service.in" "${QUORVEL_STAGE}/${unit}.service" @ONLY)
  file(INSTALL "${QUORVEL_STAGE}/${unit}.service" DESTINATION "${QUORVEL_PREFIX}/lib/systemd/system")
endforeach()
file(INSTALL "${QUORVEL_SOURCE_DIR}/dist/quorvel.sysusers" DESTINATION "${QUORVEL_PREFIX}/lib/sysusers.d"
     RENAME quorvel.conf)

# The manual pages, each in the section its name ends with.
foreach(page quorvel.8 quorvel.conf.5 quorvel-client.1 quorvel-pbxsim.1)
  string(REGEX MATCH "[0-9]$" section "${page}")
  configure_file("${QUORVEL_SOURCE_DIR}/dist/${page}" "${QUORVEL_STAGE}/${page}" @ONLY)
  file(INSTALL "${QUORVEL_STAGE}/${page}" DESTINATION "${CMAKE_INSTALL_FULL_MANDIR}/man${section}")
endforeach()
file(REMOVE_RECURSE "${QUORVEL_STAGE}")
