# Stages the AI helper's answer page: ui_ai/ai_popup_web.html with the management page's drive math
# script (ui/js/drive_math.js) written in at its marker, so that both pages typeset answers with one
# piece of code. Run as: cmake -DPAGE=<page> -DMATH=<drive_math.js> -DOUT=<staged page> -P stage_ai_page.cmake
set(MARKER "/* TARNWICK:DRIVE_MATH */")
file(READ "${PAGE}" page)
file(READ "${MATH}" math)
string(FIND "${page}" "${MARKER}" first)
string(FIND "${page}" "${MARKER}" last REVERSE)
if(first EQUAL -1 OR NOT first EQUAL last)
  message(FATAL_ERROR "${PAGE}: the marker ${MARKER} must appear exactly once")
endif()
# The script goes inside a script element: it must not be able to close it.
string(TOLOWER "${math}" math_lower)
string(FIND "${math_lower}" "</script" closing)
if(NOT closing EQUAL -1)
  message(FATAL_ERROR "${MATH}: holds a closing script tag")
endif()
string(REPLACE "${MARKER}" "${math}" staged "${page}")
file(WRITE "${OUT}.tmp" "${staged}")
file(RENAME "${OUT}.tmp" "${OUT}")
