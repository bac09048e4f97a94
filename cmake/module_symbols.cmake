# Writes a linker dynamic list of every dynamic symbol MODULE references or defines.
execute_process(COMMAND ${NM} -D --format=just-symbols ${MODULE}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} could not read ${MODULE}")
endif()
# Version tags (name@VERSION) are not part of a dynamic list's names.
string(REGEX REPLACE "@[^\n]*" "" symbols "${symbols}")
string(REGEX REPLACE "\n$" "" symbols "${symbols}")
string(REPLACE "\n" ";\n  " symbols "${symbols}")
file(WRITE ${OUT}.tmp "{\n  ${symbols};\n};\n")
# Unchanged content keeps its timestamp, so the programs relink only when the list changes.
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
