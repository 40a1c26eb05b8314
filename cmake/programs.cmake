# brinkmoor_target_defaults(target): warnings and include roots shared by every target.
function(brinkmoor_target_defaults target)
  target_compile_options(${target} PRIVATE ${BRINKMOOR_WARNINGS})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_include_directories(${target} SYSTEM PRIVATE ${BRINKMOOR_STAGED_INCLUDE})
endfunction()

# brinkmoor_program(target NAME exe-name SUBSYSTEM console|windows DIR bin|libexec|<path>
#                   DESCRIPTION text [OWN_RESOURCES] SOURCES ... LIBS ...)
# A shipped program: static, with the suite's version resource and application manifest, unless
# OWN_RESOURCES says that its SOURCES or LIBS bring resources of its own in their place.
function(brinkmoor_program target)
  cmake_parse_arguments(P "OWN_RESOURCES" "NAME;SUBSYSTEM;DIR;DESCRIPTION" "SOURCES;LIBS" ${ARGN})
  set(BRINKMOOR_RC_NAME ${P_NAME})
  set(BRINKMOOR_RC_DESCRIPTION ${P_DESCRIPTION})
  set(rc)
  if(NOT P_OWN_RESOURCES)
    set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  endif()
  add_executable(${target} ${P_SOURCES} ${rc})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${P_NAME})
  if(P_DIR STREQUAL "bin")
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${BRINKMOOR_STAGE_BIN})
  elseif(P_DIR STREQUAL "libexec")
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${BRINKMOOR_STAGE_LIBEXEC})
  elseif(P_DIR)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${P_DIR})
  endif()
  if(P_SUBSYSTEM STREQUAL "windows")
    target_link_options(${target} PRIVATE -mwindows -municode)
  else()
    target_link_options(${target} PRIVATE -mconsole -municode)
  endif()
  brinkmoor_target_defaults(${target})
  target_link_libraries(${target} PRIVATE ${P_LIBS})
  # Shipped stripped: the debug information goes to debug/<name>.exe.debug in the build folder,
  # and the program names that file (a debug link) for a debugger to find.
  set(debug_file ${BRINKMOOR_DEBUG_DIR}/${P_NAME}.exe.debug)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory ${BRINKMOOR_DEBUG_DIR}
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> ${debug_file}
    COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=${debug_file} $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()

# brinkmoor_library(target SOURCES ... LIBS ...): a static library of the suite.
function(brinkmoor_library target)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${target} STATIC ${P_SOURCES})
  brinkmoor_target_defaults(${target})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_include_directories(${target} SYSTEM PUBLIC ${BRINKMOOR_STAGED_INCLUDE})
  target_link_libraries(${target} PUBLIC ${P_LIBS})
endfunction()
