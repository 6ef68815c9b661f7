# Fails the build when a source file includes a header from a layer above its own. Run with
#   -DSOURCE_DIR=<top> -DSTAMP=<file>
# Each rule: a folder, then the folders whose headers it must never include.
set(rules
  "foundation:pbx,client,relay"
  "config:pbx,client,relay"
  "runloop:app,pbx,client,relay"
  "app:pbx,client,relay")

set(failures "")
foreach(rule ${rules})
  string(REPLACE ":" ";" parts "${rule}")
  list(GET parts 0 folder)
  list(GET parts 1 forbidden)
  string(REPLACE "," "|" forbidden "${forbidden}")
  file(GLOB files "${SOURCE_DIR}/${folder}/*.cc" "${SOURCE_DIR}/${folder}/*.h")
  foreach(file ${files})
    file(STRINGS "${file}" hits REGEX "^[ \t]*#[ \t]*include[ \t]*\"(${forbidden})/")
    foreach(hit ${hits})
      file(RELATIVE_PATH name "${SOURCE_DIR}" "${file}")
      string(APPEND failures "  ${name}: ${hit}\n")
    endforeach()
  endforeach()
endforeach()

if(failures)
  message(FATAL_ERROR "A layer includes a header from a layer above it:\n${failures}")
endif()
file(WRITE "${STAMP}" "ok\n")
