# Writes the build stamp: one line naming the build date and time (UTC), the
# compiler and its version, and, after the last space, the source revision
# (40 hexadecimal digits; 40 zeros outside a git checkout).
# Inputs: OUT (file to write), SRC (source tree), COMPILER (name and version).
string(TIMESTAMP built "%Y-%m-%dT%H:%M:%SZ" UTC)
set(rev "0000000000000000000000000000000000000000")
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
endif()
set(stamp "built ${built} with ${COMPILER} ${rev}")
file(WRITE ${OUT}.tmp "// Generated at build time.\n#include \"agents/qx-cassa-query/texts.h\"\nconst char* const qx_build_stamp = \"${stamp}\";\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
