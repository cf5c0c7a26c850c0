# Stages the management page's ui folder into the build tree: the page's own files from the source
# tree's ui/, and the vendor files from Debian packages (never committed): the math script of
# libjs-katex, a Korean TrueType font of fonts-nanum and, for pronunciations, DejaVu Sans of
# fonts-dejavu-core (NanumGothic lacks most IPA letters and draws the length mark a Hangul cell
# wide), each in its own folder with its package's copyright file as LICENSE.
# Run as: cmake -DSRC=<source ui> -DDEST=<staged ui> -P stage_ui.cmake
set(KATEX_JS /usr/share/javascript/katex/katex.min.js)
set(KATEX_COPYRIGHT /usr/share/doc/libjs-katex/copyright)
set(NANUM_TTF /usr/share/fonts/truetype/nanum/NanumGothic.ttf)
set(NANUM_COPYRIGHT /usr/share/doc/fonts-nanum/copyright)
set(DEJAVU_TTF /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf)
set(DEJAVU_COPYRIGHT /usr/share/doc/fonts-dejavu-core/copyright)
foreach(f IN ITEMS ${KATEX_JS} ${KATEX_COPYRIGHT} ${NANUM_TTF} ${NANUM_COPYRIGHT} ${DEJAVU_TTF} ${DEJAVU_COPYRIGHT})
  if(NOT EXISTS "${f}")
    message(FATAL_ERROR "vendor file missing: ${f} (scripts/setup installs libjs-katex, fonts-nanum and fonts-dejavu-core)")
  endif()
endforeach()
file(REMOVE_RECURSE "${DEST}")
file(MAKE_DIRECTORY "${DEST}/vendor/katex" "${DEST}/vendor/fonts" "${DEST}/vendor/ipa")
file(COPY "${SRC}/" DESTINATION "${DEST}")
file(COPY_FILE "${KATEX_JS}" "${DEST}/vendor/katex/katex.min.js")
file(COPY_FILE "${KATEX_COPYRIGHT}" "${DEST}/vendor/katex/LICENSE")
file(COPY_FILE "${NANUM_TTF}" "${DEST}/vendor/fonts/NanumGothic.ttf")
file(COPY_FILE "${NANUM_COPYRIGHT}" "${DEST}/vendor/fonts/LICENSE")
file(COPY_FILE "${DEJAVU_TTF}" "${DEST}/vendor/ipa/DejaVuSans.ttf")
file(COPY_FILE "${DEJAVU_COPYRIGHT}" "${DEST}/vendor/ipa/LICENSE")
