# Stages the management page's ui folder into the build tree: the page's own files from the source
# tree's ui/, and the vendor files from Debian packages (never committed): the math script of
# libjs-katex and a Korean TrueType font of fonts-nanum, each with its package's copyright file as
# LICENSE. Run as: cmake -DSRC=<source ui> -DDEST=<staged ui> -P stage_ui.cmake
set(KATEX_JS /usr/share/javascript/katex/katex.min.js)
set(KATEX_COPYRIGHT /usr/share/doc/libjs-katex/copyright)
set(NANUM_TTF /usr/share/fonts/truetype/nanum/NanumGothic.ttf)
set(NANUM_COPYRIGHT /usr/share/doc/fonts-nanum/copyright)
foreach(f IN ITEMS ${KATEX_JS} ${KATEX_COPYRIGHT} ${NANUM_TTF} ${NANUM_COPYRIGHT})
  if(NOT EXISTS "${f}")
    message(FATAL_ERROR "vendor file missing: ${f} (scripts/setup installs libjs-katex and fonts-nanum)")
  endif()
endforeach()
file(REMOVE_RECURSE "${DEST}")
file(MAKE_DIRECTORY "${DEST}/vendor/katex" "${DEST}/vendor/fonts")
file(COPY "${SRC}/" DESTINATION "${DEST}")
file(COPY_FILE "${KATEX_JS}" "${DEST}/vendor/katex/katex.min.js")
file(COPY_FILE "${KATEX_COPYRIGHT}" "${DEST}/vendor/katex/LICENSE")
file(COPY_FILE "${NANUM_TTF}" "${DEST}/vendor/fonts/NanumGothic.ttf")
file(COPY_FILE "${NANUM_COPYRIGHT}" "${DEST}/vendor/fonts/LICENSE")
