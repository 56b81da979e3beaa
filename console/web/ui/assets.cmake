# The web console's pages, copied into <build>/console-web/ for the server's --assets default:
# the ui folder without its npm packages and build glue, and the few files of the packages that
# the pages load (uPlot's module and style sheet). Included by the web console's CMake and by the
# browser tests; the copy is redone whenever a page or the packages change.
include_guard(GLOBAL)

set(KORVANE_CONSOLE_WEB_DIR ${CMAKE_BINARY_DIR}/console-web)
set(korvane_ui_dir ${CMAKE_CURRENT_LIST_DIR})
file(GLOB_RECURSE korvane_ui_pages CONFIGURE_DEPENDS RELATIVE ${korvane_ui_dir}
     ${korvane_ui_dir}/*.html ${korvane_ui_dir}/*.css ${korvane_ui_dir}/*.js ${korvane_ui_dir}/*.svg)
list(FILTER korvane_ui_pages EXCLUDE REGEX "^node_modules/")
set(korvane_ui_vendor
    node_modules/uplot/dist/uPlot.esm.js:vendor/uPlot.esm.js
    node_modules/uplot/dist/uPlot.min.css:vendor/uPlot.min.css)

set(korvane_ui_outputs)
set(korvane_ui_commands)
set(korvane_ui_depends)
foreach(page IN LISTS korvane_ui_pages)
  list(APPEND korvane_ui_depends ${korvane_ui_dir}/${page})
  list(APPEND korvane_ui_outputs ${KORVANE_CONSOLE_WEB_DIR}/${page})
  list(APPEND korvane_ui_commands COMMAND ${CMAKE_COMMAND} -E copy_if_different
       ${korvane_ui_dir}/${page} ${KORVANE_CONSOLE_WEB_DIR}/${page})
endforeach()
foreach(pair IN LISTS korvane_ui_vendor)
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 from)
  list(GET pair 1 to)
  list(APPEND korvane_ui_depends ${korvane_ui_dir}/${from})
  list(APPEND korvane_ui_outputs ${KORVANE_CONSOLE_WEB_DIR}/${to})
  list(APPEND korvane_ui_commands COMMAND ${CMAKE_COMMAND} -E copy_if_different
       ${korvane_ui_dir}/${from} ${KORVANE_CONSOLE_WEB_DIR}/${to})
endforeach()
if(NOT EXISTS ${korvane_ui_dir}/node_modules/uplot/dist/uPlot.esm.js)
  message(WARNING "console/web/ui/node_modules is missing: run scripts/install-deps (npm ci) "
                  "so that the web console's pages have their graph library")
endif()

add_custom_command(OUTPUT ${korvane_ui_outputs}
                   ${korvane_ui_commands}
                   DEPENDS ${korvane_ui_depends}
                   WORKING_DIRECTORY ${korvane_ui_dir}
                   COMMENT "Copying the web console's pages into ${KORVANE_CONSOLE_WEB_DIR}")
add_custom_target(korvane-console-web-assets ALL DEPENDS ${korvane_ui_outputs})
