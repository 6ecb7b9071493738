# Plumora.exe: the Windows front end over the engine, with its dialog, icon,
# manifest and version resources. GUI subsystem (WIN32: -mwindows), wWinMain
# (-municode), linked statically (the toolchain file), symbols stripped.
enable_language(RC)

set(PLUMORA_WIN32_SOURCES
  shell/win32/WinMain.cpp
  shell/win32/ProgressDialog.cpp
  shell/win32/BrowseForPath.cpp
  resources/Plumora.rc)
set(PLUMORA_WIN32_LIBRARIES shell32 ole32 comctl32 user32 gdi32)

add_executable(Plumora WIN32 ${PLUMORA_WIN32_SOURCES})
target_compile_definitions(Plumora PRIVATE UNICODE _UNICODE)
target_compile_options(Plumora PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-municode>)
target_link_options(Plumora PRIVATE -municode -s)
target_link_libraries(Plumora PRIVATE plumora_engine ${PLUMORA_WIN32_LIBRARIES})
set_target_properties(Plumora PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
# The resource compiler finds the icon and the manifest beside the .rc file.
set_source_files_properties(resources/Plumora.rc PROPERTIES
  OBJECT_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/resources/Plumora.ico;${CMAKE_CURRENT_SOURCE_DIR}/resources/Plumora.manifest")

if(PLUMORA_TESTS)
  # The same program with the run phase's failures plannable through the
  # environment (PLUMORA_SHELL_FAULT=window|dialog|thread), for the
  # end-to-end tests of those failures; never shipped.
  add_executable(PlumoraShellFaults WIN32 ${PLUMORA_WIN32_SOURCES})
  target_compile_definitions(PlumoraShellFaults PRIVATE UNICODE _UNICODE PLUMORA_SHELL_FAULTS)
  target_compile_options(PlumoraShellFaults PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-municode>)
  target_link_options(PlumoraShellFaults PRIVATE -municode)
  target_link_libraries(PlumoraShellFaults PRIVATE plumora_engine ${PLUMORA_WIN32_LIBRARIES})
  set_target_properties(PlumoraShellFaults PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
endif()
