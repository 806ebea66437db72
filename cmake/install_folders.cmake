# SPDX-License-Identifier: MIT
# Run first by cmake --install: for a whole install (the one that writes
# install_manifest.txt, which the uninstall reads; not cpack's staging of
# one component at a time) notes in
# KR_BUILD_DIR/install_folders.txt the folders that exist near the top of the
# prefix before anything is installed, so the uninstall removes only folders
# the install made. The note stays until an uninstall, so a second install
# into the same prefix does not count the first one's folders as the
# system's; an install into another prefix starts a new note.
if(CMAKE_INSTALL_COMPONENT)
  return()
endif()
set(kr_root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(kr_note "${KR_BUILD_DIR}/install_folders.txt")
if(EXISTS "${kr_note}")
  file(STRINGS "${kr_note}" kr_first LIMIT_COUNT 1)
  if(kr_first STREQUAL kr_root)
    return()
  endif()
endif()
file(GLOB kr_dirs LIST_DIRECTORIES true "${kr_root}/*" "${kr_root}/*/*" "${kr_root}/*/*/*")
set(kr_text "${kr_root}\n")
foreach(d IN LISTS kr_dirs)
  if(IS_DIRECTORY "${d}" AND NOT IS_SYMLINK "${d}")
    string(APPEND kr_text "${d}\n")
  endif()
endforeach()
file(WRITE "${kr_note}" "${kr_text}")
