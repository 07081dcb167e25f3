# Run by CPack on the staged installation before it is packed: strips the programs as Debian's
# own packages are, the symbols and the compiler's .comment and .note sections.
file(GLOB programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${CPACK_PACKAGING_INSTALL_PREFIX}/bin/*")
if(NOT programs)
  message(FATAL_ERROR "StripPrograms: no programs under ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
foreach(program IN LISTS programs)
  execute_process(
    COMMAND ${CPACK_QUORVEL_STRIP} --strip-unneeded --remove-section=.comment --remove-section=.note
            ${program}
    COMMAND_ERROR_IS_FATAL ANY)
endforeach()
