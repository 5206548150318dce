# Run by the profile-guided build after each training run (cmake -P): gives each source a
# stamp that holds the hash of its part of the new profile, and rewrites a stamp only when
# that hash changed. The optimised objects depend on their source's stamp, so a training run
# recompiles only the objects whose profile it changed.
#
#   -DPROFILE=<dir or file>  what the training left: GCC's folder of .gcda files (one an
#                            object, named by the object's path with '#' for '/'), or Clang's
#                            one merged file for all objects
#   -DSTAMPS=<dir>           where the stamps go: <source path with '#' for '/'>.stamp
#   -DSOURCES=<a;b;...>      the sources, relative to the source tree, as CMake names them
cmake_minimum_required(VERSION 3.20)

function(write_stamp source hash)
  string(REPLACE "/" "#" name "${source}")
  set(stamp "${STAMPS}/${name}.stamp")
  if(EXISTS "${stamp}")
    file(READ "${stamp}" old)
    if(old STREQUAL hash)
      return()
    endif()
  endif()
  file(WRITE "${stamp}" "${hash}")
endfunction()

file(MAKE_DIRECTORY "${STAMPS}")
if(NOT IS_DIRECTORY "${PROFILE}")
  # One file serves every object: all stamps follow it.
  file(SHA256 "${PROFILE}" hash)
  foreach(source IN LISTS SOURCES)
    write_stamp("${source}" "${hash}")
  endforeach()
  return()
endif()

file(GLOB profiles RELATIVE "${PROFILE}" "${PROFILE}/*.gcda")
set(unclaimed ${profiles})
set(hashes "")
foreach(source IN LISTS SOURCES)
  string(REPLACE "/" "#" suffix "#${source}.gcda")
  string(LENGTH "${suffix}" suffix_length)
  # A source the training never entered may have no file; its stamp says so.
  set(hash none)
  foreach(profile IN LISTS profiles)
    string(LENGTH "${profile}" length)
    if(length LESS suffix_length)
      continue()
    endif()
    math(EXPR start "${length} - ${suffix_length}")
    string(SUBSTRING "${profile}" ${start} -1 end)
    if(end STREQUAL suffix)
      file(SHA256 "${PROFILE}/${profile}" hash)
      list(REMOVE_ITEM unclaimed "${profile}")
    endif()
  endforeach()
  list(APPEND hashes "${hash}")
endforeach()

# A file this script cannot place (a compiler that names them otherwise) could belong to any
# object: then the whole profile's hash goes into every stamp, so that no object keeps code
# laid out by an older profile.
if(unclaimed)
  message(STATUS "veltro: profile files not matched to a source (${unclaimed}); "
    "every object follows the whole profile")
  set(all "")
  foreach(profile IN LISTS profiles)
    file(SHA256 "${PROFILE}/${profile}" hash)
    string(APPEND all "${profile}=${hash};")
  endforeach()
  string(SHA256 hash "${all}")
  list(TRANSFORM hashes REPLACE ".*" "whole:${hash}")
endif()

foreach(source hash IN ZIP_LISTS SOURCES hashes)
  write_stamp("${source}" "${hash}")
endforeach()
