# Runs one page of the page tests in headless Chromium against the scripted bridge and reads the
# report the page writes into its DOM.
#   cmake -DSOURCE_DIR=<checkout> -DUI=<staged ui> -DWORK=<folder> -DCHROMIUM=<binary> -DCASES=<js> [-DBUDGET_MS=n] -P run_page.cmake
cmake_minimum_required(VERSION 3.19)
if(NOT BUDGET_MS)
  set(BUDGET_MS 600000)
endif()
if(NOT CHROMIUM OR NOT EXISTS "${CHROMIUM}")
  message(FATAL_ERROR "chromium is not installed (bash scripts/setup installs it)")
endif()
get_filename_component(name "${CASES}" NAME_WE)
set(page "${WORK}/${name}.html")
file(MAKE_DIRECTORY "${WORK}")
file(REMOVE_RECURSE "${WORK}/${name}-profile")
execute_process(
  COMMAND ${CMAKE_COMMAND} -DUI=${UI} -DOUT=${page}
    "-DBEFORE=${SOURCE_DIR}/tests/ui/fixtures.js;${SOURCE_DIR}/tests/ui/fake_host.js" -DAFTER=${CASES}
    -P ${SOURCE_DIR}/tests/ui/assemble.cmake
  RESULT_VARIABLE assembled OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT assembled EQUAL 0)
  message(FATAL_ERROR "page assembly failed: ${err}")
endif()
# Virtual time runs the time-outs and polls without waiting for them in real time.
execute_process(
  COMMAND ${CHROMIUM} --headless --no-sandbox --disable-gpu --disable-background-networking
    --disable-component-update --disable-sync --no-first-run --user-data-dir=${WORK}/${name}-profile
    --window-size=1100,760 --virtual-time-budget=${BUDGET_MS} --dump-dom file://${page}
  RESULT_VARIABLE ran OUTPUT_VARIABLE dom ERROR_VARIABLE browser_log TIMEOUT 240)
file(REMOVE_RECURSE "${WORK}/${name}-profile")
string(REGEX MATCH "<pre id=\"tw-report\" data-result=\"([a-z]+)\">([^<]*)</pre>" found "${dom}")
if(NOT found)
  message(FATAL_ERROR "no test report in the page (browser exit ${ran})")
endif()
set(result "${CMAKE_MATCH_1}")
set(report "${CMAKE_MATCH_2}")
string(REPLACE "&lt;" "<" report "${report}")
string(REPLACE "&gt;" ">" report "${report}")
string(REPLACE "&quot;" "\"" report "${report}")
string(REPLACE "&amp;" "&" report "${report}")
message("${report}")
if(NOT result STREQUAL "pass")
  message(FATAL_ERROR "page tests failed")
endif()
