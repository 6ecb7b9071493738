# The version every program of the project carries, what `cmake --install`
# puts where, and the packages `cpack` makes:
#
#   native build   plumora in bin/ (stripped), its manual pages in
#                  share/man/man1/ and share/man/ja/man1/, its bash and zsh
#                  completions, its copyright and changelog in
#                  share/doc/plumora/; cpack: a .deb and a .tar.gz
#   windows build  Plumora.exe; cpack: a .zip that holds it alone
#
# The version is set once, by project(Plumora VERSION ...). It reaches the
# programs through PlumoraVersion.h, written here into the build folder:
# `plumora --version` prints it, and the version resource of Plumora.exe
# (resources/Plumora.rc) is made from it. The manual page
# (shell/terminal/plumora.1.in) gets it when it is configured.
include_guard(GLOBAL)
include(GNUInstallDirs)

# `cmake --install` and `cpack` install what was built and build nothing: the
# install test runs cpack beside the other tests of a parallel ctest, whose
# programs a relink in the middle would take away from them.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(PLUMORA_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
file(CONFIGURE OUTPUT ${PLUMORA_GENERATED_DIR}/PlumoraVersion.h @ONLY CONTENT [=[
// Written by cmake/Install.cmake from project(Plumora VERSION ...).
#ifndef PLUMORA_VERSION_H
#define PLUMORA_VERSION_H
#define PLUMORA_VERSION_MAJOR @PROJECT_VERSION_MAJOR@
#define PLUMORA_VERSION_MINOR @PROJECT_VERSION_MINOR@
#define PLUMORA_VERSION_PATCH @PROJECT_VERSION_PATCH@
#define PLUMORA_VERSION_TEXT "@PROJECT_VERSION_MAJOR@.@PROJECT_VERSION_MINOR@.@PROJECT_VERSION_PATCH@"
#define PLUMORA_VERSION_QUAD "@PROJECT_VERSION_MAJOR@.@PROJECT_VERSION_MINOR@.@PROJECT_VERSION_PATCH@.0"
#endif
]=])
foreach(Program plumora Plumora PlumoraShellFaults)
  if(TARGET ${Program})
    target_include_directories(${Program} PRIVATE ${PLUMORA_GENERATED_DIR})
  endif()
endforeach()

set(CPACK_PACKAGE_VENDOR "Plumora")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Slims the ID3 tags of MP3 libraries to one small ID3v2 tag and one ID3v1 block")
set(CPACK_PACKAGE_CONTACT "Plumora maintainers <maintainers@plumora.invalid>")

if(WIN32)
  install(TARGETS Plumora RUNTIME DESTINATION . COMPONENT Plumora)
  set(PLUMORA_PACKAGE_COMPONENT Plumora)
  set(CPACK_PACKAGE_NAME Plumora)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)  # Plumora.exe at the top of the archive
  set(CPACK_STRIP_FILES OFF)                 # linked stripped: the archive holds the file as built
else()
  set(PLUMORA_TERMINAL_DIR ${PROJECT_SOURCE_DIR}/shell/terminal)
  # What is installed is stripped, by `cmake --install` as by cpack: the
  # build keeps its debugging symbols, the installed program does not.
  install(CODE "set(CMAKE_INSTALL_DO_STRIP TRUE)" COMPONENT plumora)
  install(TARGETS plumora RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT plumora)
  # The manual pages (English, and Japanese for `man -L ja`) carry the
  # version too; they and the changelog are installed compressed, without a
  # time in the gzip header, as distributions keep them.
  find_program(PLUMORA_GZIP gzip REQUIRED)
  configure_file(${PLUMORA_TERMINAL_DIR}/plumora.1.in ${PLUMORA_GENERATED_DIR}/plumora.1 @ONLY)
  configure_file(${PLUMORA_TERMINAL_DIR}/plumora.ja.1.in ${PLUMORA_GENERATED_DIR}/ja/plumora.1 @ONLY)
  configure_file(${PLUMORA_TERMINAL_DIR}/package/changelog.in ${PLUMORA_GENERATED_DIR}/changelog @ONLY)
  foreach(Compressed plumora.1 ja/plumora.1 changelog)
    execute_process(COMMAND ${PLUMORA_GZIP} -9nf -k ${PLUMORA_GENERATED_DIR}/${Compressed} COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  install(FILES ${PLUMORA_GENERATED_DIR}/plumora.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT plumora)
  install(FILES ${PLUMORA_GENERATED_DIR}/ja/plumora.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/ja/man1
          COMPONENT plumora)
  install(FILES ${PLUMORA_TERMINAL_DIR}/package/copyright ${PLUMORA_GENERATED_DIR}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/plumora COMPONENT plumora)
  # bash-completion looks in <each of XDG_DATA_DIRS>/bash-completion/completions.
  install(FILES ${PLUMORA_TERMINAL_DIR}/completions/plumora.bash RENAME plumora
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT plumora)
  # zsh looks in <prefix>/share/zsh/site-functions for what is installed by
  # hand; a system package (prefix /usr, as the .deb is) goes where the
  # system's zsh looks for packages: share/zsh/vendor-completions. The prefix
  # is only known when the install runs.
  install(CODE "
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      set(PlumoraZshFolder vendor-completions)
    else()
      set(PlumoraZshFolder site-functions)
    endif()
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/zsh/\${PlumoraZshFolder}\"
         TYPE FILE FILES \"${PLUMORA_TERMINAL_DIR}/completions/_plumora\")"
    COMPONENT plumora)
  set(PLUMORA_PACKAGE_COMPONENT plumora)
  set(CPACK_PACKAGE_NAME plumora)
  set(CPACK_GENERATOR DEB TGZ)
  set(CPACK_STRIP_FILES ON)  # the build keeps its debugging symbols, the packages do not
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION sound)
  # The lines of the long description under the summary (cpack indents
  # them; an empty line is a paragraph break).
  string(JOIN "\n" CPACK_DEBIAN_PACKAGE_DESCRIPTION
         "plumora rewrites the MP3 files of a file or a folder tree so that each"
         "carries one small ID3v2 tag with the eleven frames that players show (title,"
         "album, artist, year, genre, track, part of a set, band, composer, the first"
         "picture and a comment) and one ID3v1 block at its end, with Japanese text in"
         "Shift-JIS for old players and car stereos. Lyrics, user text frames, sort"
         "names, ratings, further pictures, stacked tags and APE tags are dropped; the"
         "audio is never changed."
         ""
         "Each result replaces its file in one atomic step, or goes to a mirrored tree"
         "under another folder; a dry run shows what a run would do.")
  find_program(PLUMORA_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(PLUMORA_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6")
  endif()
endif()
# Only the program's own files go into the packages, whatever else a build
# may install.
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};Plumora;${PLUMORA_PACKAGE_COMPONENT};/")
include(CPack)
