# After linking (and stripping, which -s does at link time), append the
# build-information archive to the shipped program. The release link must
# also stay static: the agent runs on images whose libraries we do not pick.
add_custom_command(TARGET tolvi POST_BUILD
  COMMAND ${PROJECT_SOURCE_DIR}/tools/append-buildinfo $<TARGET_FILE:tolvi> ${PROJECT_SOURCE_DIR}
  COMMENT "Appending build information to tolvi"
  VERBATIM)

if(NOT TOLVI_SANITIZED)
  find_program(FILE_PROGRAM file REQUIRED)
  add_custom_command(TARGET tolvi POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DFILE_PROGRAM=${FILE_PROGRAM} -DEXE=$<TARGET_FILE:tolvi>
      -P ${PROJECT_SOURCE_DIR}/cmake/CheckStatic.cmake
    VERBATIM)
endif()
