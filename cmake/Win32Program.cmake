# Plumora.exe: the Windows front end over the engine, with its dialog, icon,
# manifest and version resources; a GUI program, symbols stripped (see
# cmake/Win32Executable.cmake for what every Windows program gets).
include(${CMAKE_CURRENT_LIST_DIR}/Win32Executable.cmake)
enable_language(RC)

set(PLUMORA_WIN32_SOURCES
  shell/win32/WinMain.cpp
  shell/win32/ProgressDialog.cpp
  shell/win32/BrowseForPath.cpp
  resources/Plumora.rc)
set(PLUMORA_WIN32_LIBRARIES plumora_engine shell32 ole32 comctl32 user32 gdi32)

plumora_win32_executable(Plumora GUI STRIP
  SOURCES ${PLUMORA_WIN32_SOURCES}
  LIBRARIES ${PLUMORA_WIN32_LIBRARIES}
  OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
# The resource compiler finds the icon and the manifest beside the .rc file.
set_source_files_properties(resources/Plumora.rc PROPERTIES
  OBJECT_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/resources/Plumora.ico;${CMAKE_CURRENT_SOURCE_DIR}/resources/Plumora.manifest")

if(PLUMORA_TESTS)
  # The same program with the run phase's failures plannable through the
  # environment (PLUMORA_SHELL_FAULT=window|dialog|thread), for the
  # end-to-end tests of those failures; never shipped.
  plumora_win32_executable(PlumoraShellFaults GUI
    SOURCES ${PLUMORA_WIN32_SOURCES}
    DEFINITIONS PLUMORA_SHELL_FAULTS
    LIBRARIES ${PLUMORA_WIN32_LIBRARIES}
    OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
endif()
