# plumora_win32_executable(NAME [GUI] [STRIP] SOURCES file...
#                          [DEFINITIONS def...] [LIBRARIES lib...]
#                          [OUTPUT_DIRECTORY dir] [OUTPUT_NAME name])
#
# A Windows program of this project: UTF-16 throughout (UNICODE, _UNICODE and
# -municode, so that its entry point is wWinMain or wmain), the GUI subsystem
# (-mwindows) with GUI or the console subsystem without, symbols stripped with
# STRIP. Every executable of the cross build is linked statically by the
# toolchain file (cmake/MinGW.cmake), so that each one runs under Wine or on
# Windows without a DLL beside it; the unit tests are one of them.
include_guard(GLOBAL)

function(plumora_win32_executable Name)
  cmake_parse_arguments(PARSE_ARGV 1 Arg "GUI;STRIP" "OUTPUT_DIRECTORY;OUTPUT_NAME" "SOURCES;DEFINITIONS;LIBRARIES")
  if(Arg_UNPARSED_ARGUMENTS OR NOT Arg_SOURCES)
    message(FATAL_ERROR "plumora_win32_executable(${Name}): no SOURCES, or unknown arguments: ${Arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT WIN32)
    message(FATAL_ERROR "plumora_win32_executable(${Name}): a Windows program needs the windows preset (cmake/MinGW.cmake)")
  endif()

  add_executable(${Name} ${Arg_SOURCES})
  if(Arg_GUI)
    set_target_properties(${Name} PROPERTIES WIN32_EXECUTABLE ON)  # -mwindows
  else()
    target_link_options(${Name} PRIVATE -mconsole)
  endif()
  target_compile_definitions(${Name} PRIVATE UNICODE _UNICODE ${Arg_DEFINITIONS})
  target_compile_options(${Name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-municode>)
  target_link_options(${Name} PRIVATE -municode)
  if(Arg_STRIP)
    target_link_options(${Name} PRIVATE -s)
  endif()
  target_link_libraries(${Name} PRIVATE ${Arg_LIBRARIES})
  if(Arg_OUTPUT_DIRECTORY)
    set_target_properties(${Name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${Arg_OUTPUT_DIRECTORY})
  endif()
  if(Arg_OUTPUT_NAME)
    set_target_properties(${Name} PROPERTIES OUTPUT_NAME ${Arg_OUTPUT_NAME})
  endif()
endfunction()
