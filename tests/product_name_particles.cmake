# Korean texts read the program's name as ending in a vowel (TARNWICK를, TARNWICK가, TARNWICK는,
# TARNWICK와, TARNWICK로): fails when a text of the program or of its pages gives the name a
# particle of a word that ends in a consonant.
file(GLOB_RECURSE files
  "${ROOT}/src/*.cpp" "${ROOT}/src/*.h" "${ROOT}/ui/*.js" "${ROOT}/ui/*.html" "${ROOT}/ui_ai/*.html" "${ROOT}/packaging/*")
set(found "")
foreach(file IN LISTS files)
  file(STRINGS "${file}" lines ENCODING UTF-8 REGEX "TARNWICK(을|이|은|과|으로)")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    file(RELATIVE_PATH rel "${ROOT}" "${file}")
    list(APPEND found "${rel}: ${line}")
  endforeach()
endforeach()
if(NOT files)
  message(FATAL_ERROR "no texts found under ${ROOT}")
endif()
if(found)
  list(JOIN found "\n" shown)
  message(FATAL_ERROR "the name takes a consonant's particle:\n${shown}")
endif()
