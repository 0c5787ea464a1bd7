# Writes the build description "about.json" for the about page: the product, its version, the
# source revision and whether the sources differ from it. Run at every build by
# `cmake -DSOURCE_DIR=... -DOUTPUT=... -DVERSION=... -P write_about_json.cmake`; the file is only
# rewritten when its text changes, so an unchanged tree rebuilds nothing.
set(product_name "Corvantic Companion")
set(version "${VERSION}")
set(edition "")
set(revision "")
set(tag "")
set(source_state "unknown")
set(source_modified false)
find_package(Git QUIET)
if(GIT_FOUND)
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" rev-parse HEAD
        OUTPUT_VARIABLE head RESULT_VARIABLE head_failed OUTPUT_STRIP_TRAILING_WHITESPACE
        ERROR_QUIET)
    if(NOT head_failed AND head MATCHES "^[0-9a-f]+$")
        set(revision "${head}")
        execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" status --porcelain
                --untracked-files=no
            OUTPUT_VARIABLE changes RESULT_VARIABLE status_failed ERROR_QUIET)
        if(NOT status_failed)
            if(changes STREQUAL "")
                set(source_state "clean")
            else()
                set(source_state "modified")
                set(source_modified true)
            endif()
        endif()
        execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" describe --tags --exact-match
            OUTPUT_VARIABLE exact_tag RESULT_VARIABLE tag_failed OUTPUT_STRIP_TRAILING_WHITESPACE
            ERROR_QUIET)
        if(NOT tag_failed)
            set(tag "${exact_tag}")
        endif()
    endif()
endif()

# A JSON string of `text`.
function(json_text out text)
    string(REPLACE "\\" "\\\\" text "${text}")
    string(REPLACE "\"" "\\\"" text "${text}")
    set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

set(json "{}")
foreach(entry IN ITEMS product_name version edition tag revision source_state)
    json_text(value "${${entry}}")
    string(JSON json SET "${json}" ${entry} "${value}")
endforeach()
string(JSON json SET "${json}" source_modified ${source_modified})
string(JSON json SET "${json}" components "[]")
set(index 0)
foreach(component IN ITEMS Qt OpenSSL libsodium ZXing-C++)
    json_text(name "${component}")
    string(JSON json SET "${json}" components ${index} "{\"name\": ${name}}")
    math(EXPR index "${index} + 1")
endforeach()

set(previous "")
if(EXISTS "${OUTPUT}")
    file(READ "${OUTPUT}" previous)
endif()
if(NOT previous STREQUAL "${json}\n")
    file(WRITE "${OUTPUT}" "${json}\n")
endif()
