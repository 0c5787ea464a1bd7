# Shared settings for every target of the project, and helpers to declare tests and benchmarks.

add_library(corvantic_build_settings INTERFACE)
target_compile_options(corvantic_build_settings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual -Wcast-qual
    -Wimplicit-fallthrough -Wformat=2 -Wundef -Wmissing-declarations
    $<$<BOOL:${CORVANTIC_WARNINGS_AS_ERRORS}>:-Werror>)
target_compile_definitions(corvantic_build_settings INTERFACE
    QT_NO_URL_CAST_FROM_STRING QT_NO_CAST_FROM_BYTEARRAY QT_NO_NARROWING_CONVERSIONS_IN_CONNECT
    QT_NO_FOREACH QT_STRICT_ITERATORS QT_NO_KEYWORDS)
if(CORVANTIC_SANITIZE)
    # GCC leaves out of "undefined" the conversion of a double too large for its integer type.
    target_compile_options(corvantic_build_settings INTERFACE
        -fsanitize=address,undefined,float-cast-overflow
        -fno-sanitize-recover=undefined,float-cast-overflow -fno-omit-frame-pointer)
    target_link_options(corvantic_build_settings INTERFACE
        -fsanitize=address,undefined,float-cast-overflow)
endif()

if(CORVANTIC_FUZZ)
    # Every library is instrumented for coverage; fuzzer executables add the libFuzzer main.
    target_compile_options(corvantic_build_settings INTERFACE
        -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
        -fno-omit-frame-pointer)
    target_link_options(corvantic_build_settings INTERFACE -fsanitize=address,undefined)
endif()

find_program(CORVANTIC_CCACHE ccache)
if(CORVANTIC_CCACHE)
    set(CMAKE_CXX_COMPILER_LAUNCHER "${CORVANTIC_CCACHE}")
endif()

# corvantic_use_host_platform(TARGET)
# A program that runs on this development host: it gets the host stand-ins of the Android-only
# interfaces (platform/host/): the keystore layer that storage calls and the platform layer of
# the companion application.
function(corvantic_use_host_platform target)
    set_target_properties(${target} PROPERTIES CORVANTIC_KEYSTORE_LAYER corvantic_host_keystore
        CORVANTIC_MOBILE_PLATFORM_LAYER corvantic_host_mobile_platform)
endfunction()

# corvantic_add_tests(LIBRARIES lib... SOURCES a_test.cpp ... [GUI] [SERIAL]
#     [ENVIRONMENT VAR=value])
# One test executable per source file, each test case registered with CTest. GUI tests get the
# label "gui" and a QGuiApplication; the rest a QCoreApplication. ENVIRONMENT is set for each
# test case that CTest runs: for what Qt reads before a test's main begins, such as the locale.
# SERIAL cases run while no other test does: for GUI tests that need the display's one active
# window, which a window of another test shown meanwhile would take.
function(corvantic_add_tests)
    if(NOT CORVANTIC_BUILD_TESTS)
        return()
    endif()
    cmake_parse_arguments(ARG "GUI;SERIAL" "ENVIRONMENT" "SOURCES;LIBRARIES" ${ARGN})
    foreach(source IN LISTS ARG_SOURCES)
        get_filename_component(name "${source}" NAME_WE)
        add_executable(${name} "${source}")
        if(ARG_GUI)
            target_link_libraries(${name} PRIVATE corvantic_gui_test_main)
            set(labels gui)
        else()
            target_link_libraries(${name} PRIVATE corvantic_test_main)
            set(labels core)
        endif()
        target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} GTest::gtest GTest::gmock
            corvantic_build_settings)
        corvantic_use_host_platform(${name})
        set(environment)
        if(ARG_ENVIRONMENT)
            set(environment ENVIRONMENT "${ARG_ENVIRONMENT}")
        endif()
        set(serial)
        if(ARG_SERIAL)
            set(serial RUN_SERIAL TRUE)
        endif()
        gtest_discover_tests(${name} PROPERTIES LABELS "${labels}" ${environment} ${serial}
            DISCOVERY_TIMEOUT 60)
    endforeach()
endfunction()

# corvantic_add_benchmark(NAME SOURCES ... LIBRARIES ...)
function(corvantic_add_benchmark name)
    if(NOT CORVANTIC_BUILD_BENCHMARKS)
        return()
    endif()
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} benchmark::benchmark
        corvantic_build_settings)
    corvantic_use_host_platform(${name})
endfunction()

# corvantic_add_fuzzer(NAME SOURCES ... LIBRARIES ... [SEEDS folder ...] [MAX_LEN bytes])
# A libFuzzer target (clang, CORVANTIC_FUZZ=ON), registered with CTest under the label "fuzz" to
# run for CORVANTIC_FUZZ_SECONDS. Inputs it finds go to a corpus folder in the build tree; each
# SEEDS folder is read as a further corpus. MAX_LEN is the longest input it tries; without it
# libFuzzer takes the longest seed but never more than 1 MiB, and cuts longer seeds to that.
set(CORVANTIC_FUZZ_SECONDS 20 CACHE STRING "How long each fuzzer runs under CTest")
function(corvantic_add_fuzzer name)
    if(NOT CORVANTIC_FUZZ)
        return()
    endif()
    cmake_parse_arguments(ARG "" "MAX_LEN" "SOURCES;LIBRARIES;SEEDS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} corvantic_build_settings)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    corvantic_use_host_platform(${name})
    set(corpus "${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus")
    file(MAKE_DIRECTORY "${corpus}")
    set(options -max_total_time=${CORVANTIC_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048
        -print_final_stats=1)
    if(ARG_MAX_LEN)
        # Long seeds run far slower than short ones; weighing inputs by their run time keeps
        # them from taking most of the run.
        list(APPEND options -max_len=${ARG_MAX_LEN} -entropic_scale_per_exec_time=1)
    endif()
    add_test(NAME ${name} COMMAND ${name} ${options} "${corpus}" ${ARG_SEEDS})
    set_tests_properties(${name} PROPERTIES LABELS fuzz)
endfunction()
