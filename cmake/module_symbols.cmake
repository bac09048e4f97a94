# Writes a linker dynamic list of every dynamic symbol the MODULES reference or define.
set(all "")
foreach(module IN LISTS MODULES)
  execute_process(COMMAND ${NM} -D --format=just-symbols ${module}
                  OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} could not read ${module}")
  endif()
  # Version tags (name@VERSION) are not part of a dynamic list's names.
  string(REGEX REPLACE "@[^\n]*" "" symbols "${symbols}")
  string(REGEX REPLACE "\n$" "" symbols "${symbols}")
  string(REPLACE "\n" ";" symbols "${symbols}")
  list(APPEND all ${symbols})
endforeach()
list(REMOVE_DUPLICATES all)
list(SORT all)
list(JOIN all ";\n  " text)
file(WRITE ${OUT}.tmp "{\n  ${text};\n};\n")
# Unchanged content keeps its timestamp, so the programs relink only when the list changes.
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
