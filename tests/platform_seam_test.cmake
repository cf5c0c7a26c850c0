# Runs the platform seam check over small made-up trees: every platform header outside src/platform
# must fail it, the same header inside src/platform and portable headers anywhere must pass.
set(platform_headers
  unistd.h fcntl.h pthread.h sched.h signal.h dirent.h ifaddrs.h sys/stat.h linux/futex.h
  netinet/in.h netinet/tcp.h arpa/inet.h X11/Xlib.h X11/extensions/XTest.h xcb/xcb.h xcb/res.h
  glib.h glib-object.h gio/gio.h gdk/gdkx.h gdk-pixbuf/gdk-pixbuf.h gtk/gtk.h cairo.h cairo-pdf.h
  cairo/cairo.h webkit2/webkit2.h jsc/jsc.h libsecret/secret.h atspi/atspi.h poppler.h curl/curl.h
  windows.h)
set(portable_headers string unicode/uchar.h fmt/format.h nlohmann/json.hpp zlib.h openssl/evp.h)

function(seam_result out file header)
  file(REMOVE_RECURSE "${WORK}")
  file(WRITE "${WORK}/${file}" "#include <${header}>\n")
  execute_process(COMMAND "${CMAKE_COMMAND}" -DROOT=${WORK} -P "${SCRIPT}"
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  set(${out} ${rc} PARENT_SCOPE)
endfunction()

set(wrong "")
foreach(h IN LISTS platform_headers)
  seam_result(rc src/capture/x.cpp ${h})
  if(rc EQUAL 0)
    list(APPEND wrong "<${h}> outside src/platform passed")
  endif()
  seam_result(rc src/platform/linux/x.cpp ${h})
  if(NOT rc EQUAL 0)
    list(APPEND wrong "<${h}> inside src/platform failed")
  endif()
endforeach()
foreach(h IN LISTS portable_headers)
  seam_result(rc src/lookup/x.h ${h})
  if(NOT rc EQUAL 0)
    list(APPEND wrong "portable <${h}> failed")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")
if(wrong)
  list(JOIN wrong "\n" text)
  message(FATAL_ERROR "the platform seam check is wrong:\n${text}")
endif()
