# Writes the build stamp: one line naming the build date and time (UTC), the
# compiler and its version, and, after the last space, the source revision
# (40 hexadecimal digits; 40 zeros outside a git checkout).
# Inputs: OUT (file to write), SRC (source tree), COMPILER (name and version),
# DEPFILE (where to list the git files that name the revision).
#
# The stamp is rewritten only when the revision or the compiler changes: its
# time is that of the first build of the revision. The depfile makes the
# build run this script again when HEAD, the branch it names or the packed
# refs change, and never otherwise, so a build with nothing changed relinks
# nothing.
set(rev "0000000000000000000000000000000000000000")
# The script itself, so that the depfile is never empty (outside git).
set(watched "${CMAKE_CURRENT_LIST_FILE}")
find_program(GIT git)
if(GIT)
  execute_process(COMMAND ${GIT} -C ${SRC} rev-parse --verify HEAD
    OUTPUT_VARIABLE out RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0 AND out MATCHES "^[0-9a-f]+$")
    string(LENGTH "${out}" len)
    if(len EQUAL 40)
      set(rev "${out}")
    endif()
  endif()
  # The files git reads to resolve HEAD: HEAD itself (in a linked worktree,
  # the worktree's own), the loose branch ref or, while there is none, the
  # nearest directory on its path (where git creates it), and the packed refs.
  execute_process(COMMAND ${GIT} -C ${SRC} rev-parse --git-dir --git-common-dir
    OUTPUT_VARIABLE dirs RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0)
    string(REPLACE "\n" ";" dirs "${dirs}")
    list(GET dirs 0 git_dir)
    list(GET dirs 1 common_dir)
    # Relative to the source tree when git prints them so.
    get_filename_component(git_dir "${git_dir}" ABSOLUTE BASE_DIR "${SRC}")
    get_filename_component(common_dir "${common_dir}" ABSOLUTE BASE_DIR "${SRC}")
    list(APPEND watched "${git_dir}/HEAD")
    execute_process(COMMAND ${GIT} -C ${SRC} symbolic-ref -q HEAD
      OUTPUT_VARIABLE ref RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(rc EQUAL 0 AND ref MATCHES "^refs/")
      set(path "${common_dir}/${ref}")
      while(NOT EXISTS "${path}" AND NOT path STREQUAL common_dir)
        get_filename_component(path "${path}" DIRECTORY)
      endwhile()
      list(APPEND watched "${path}")
    endif()
    if(EXISTS "${common_dir}/packed-refs")
      list(APPEND watched "${common_dir}/packed-refs")
    endif()
  endif()
endif()

# Keep the stamp (and its time) while it names this revision and compiler.
set(keep FALSE)
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old MATCHES "qx_build_stamp = \"built [^ \"]+ with ([^\"\n]*) ([0-9a-f]+)\";"
      AND CMAKE_MATCH_1 STREQUAL COMPILER AND CMAKE_MATCH_2 STREQUAL rev)
    set(keep TRUE)
  endif()
endif()
if(NOT keep)
  string(TIMESTAMP built "%Y-%m-%dT%H:%M:%SZ" UTC)
  set(stamp "built ${built} with ${COMPILER} ${rev}")
  file(WRITE ${OUT}.tmp "// Generated at build time.\n#include \"agents/qx-cassa-query/texts.h\"\nconst char* const qx_build_stamp = \"${stamp}\";\n")
  file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
  file(REMOVE ${OUT}.tmp)
endif()

# Make syntax: spaces, '#' and '$' escaped.
if(DEPFILE)
  set(deps "")
  foreach(f IN LISTS watched)
    string(REPLACE "$" "$$" f "${f}")
    string(REPLACE " " "\\ " f "${f}")
    string(REPLACE "#" "\\#" f "${f}")
    string(APPEND deps " \\\n  ${f}")
  endforeach()
  string(REPLACE " " "\\ " target "${OUT}")
  file(WRITE ${DEPFILE} "${target}:${deps}\n")
endif()
