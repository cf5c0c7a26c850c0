# Fails when a file under src/ outside src/platform/ includes an operating-system or platform header.
file(GLOB_RECURSE files "${ROOT}/src/*.h" "${ROOT}/src/*.cpp")
# Only sources under src/ are held to it; the local backend and the tests may use the system directly.
set(families
  # the C library's system calls and the network
  "unistd|fcntl|dlfcn|pthread|sched|signal|poll|spawn|termios|pwd|grp|dirent|syslog|ifaddrs"
  "sys/[a-z_]+|linux/[a-z_]+|netinet/[a-z_]+|arpa/[a-z_]+"
  # X11 and XCB, GLib and GObject, GTK and its drawing, WebKitGTK and its script engine
  "X11/[A-Za-z0-9_/]+|xcb/[a-z_]+"
  "glib|glib-object|gio/[a-z]+|gdk/[a-z0-9_]+|gdk-pixbuf/[a-z_-]+|gtk/[a-z]+|cairo(-[a-z]+)?|cairo/[a-z-]+"
  "webkit2/[a-z0-9_]+|jsc/[a-z_]+"
  # the credential store, accessibility, PDF, HTTP, and Win32
  "libsecret/[a-z]+|atspi/[a-z_-]+|poppler|curl/[a-z]+|windows")
list(JOIN families "|" alternatives)
set(pattern "#[ \t]*include[ \t]*<(${alternatives})[.]h>")
set(bad "")
foreach(f IN LISTS files)
  string(FIND "${f}" "${ROOT}/src/platform/" at)
  if(at EQUAL 0)
    continue()
  endif()
  file(STRINGS "${f}" hits REGEX "${pattern}")
  if(hits)
    list(APPEND bad "${f}: ${hits}")
  endif()
endforeach()
if(bad)
  message(FATAL_ERROR "platform headers outside src/platform:\n${bad}")
endif()
