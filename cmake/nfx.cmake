# Shared build rules: warnings, sanitizers, and the helpers every subsystem uses to declare its
# library, its tests, its fuzz targets and its benchmarks.

set(NFX_COMMON_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wformat=2 -Wimplicit-fallthrough)
if(NFX_WERROR)
    list(APPEND NFX_COMMON_WARNINGS -Werror)
endif()
add_compile_options(${NFX_COMMON_WARNINGS}
    $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>)
# GCC 12 reports -Wrestrict inside std::string's own copies at -O3 (GCC bug 105329); nothing in
# our code can address it, so the optimised builds of GCC 12 leave that one warning out.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>)
endif()

if(NFX_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()

# libFuzzer is available only with clang; other compilers build each fuzz target around a plain
# main that replays the saved inputs.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(NFX_LIBFUZZER ON)
else()
    set(NFX_LIBFUZZER OFF)
endif()
# libFuzzer steers by the coverage of the code under test, so every library carries the coverage
# instrumentation; the sanitizer runtime serves its hooks in the programs that are not fuzzers.
if(NFX_LIBFUZZER AND NFX_SANITIZE)
    add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Strict conversion warnings for parsers of outside bytes.
set(NFX_PARSER_WARNINGS -Wconversion -Wsign-conversion)

# nfx_test(NAME name SOURCES ... LIBS ... LABELS ...)
# One GoogleTest binary per subsystem; every test it holds carries the subsystem's labels.
function(nfx_test)
    cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${T_NAME} ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
    # The discovery script cannot carry a list of labels, so several labels become one joined by
    # '-' ("kobj;shm" -> "kobj-shm"); `ctest -L` matches by regular expression, so -L kobj and
    # -L shm both select it.
    string(REPLACE ";" "-" labels "${T_LABELS}")
    gtest_discover_tests(${T_NAME}
        DISCOVERY_TIMEOUT 60
        PROPERTIES LABELS "${labels}")
endfunction()

# nfx_fuzzer(NAME name SOURCE file LIBS ... CORPUS dir LABELS ...)
# With clang: a libFuzzer binary, and a short run of it as a test. Otherwise: the same entry point
# linked with a replay main that runs every saved input of the corpus folder.
function(nfx_fuzzer)
    cmake_parse_arguments(F "" "NAME;SOURCE;CORPUS;SECONDS" "LIBS;LABELS" ${ARGN})
    if(NOT F_SECONDS)
        set(F_SECONDS 10)
    endif()
    if(NFX_LIBFUZZER)
        add_executable(${F_NAME} ${F_SOURCE})
        target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
        target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
        target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
        # libFuzzer adds new inputs to the first folder it is given: a scratch folder in the build
        # tree, so the saved corpus in the source tree is only read.
        set(scratch ${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}.corpus)
        file(MAKE_DIRECTORY ${scratch})
        set(corpus_args ${scratch})
        if(F_CORPUS AND EXISTS ${F_CORPUS})
            list(APPEND corpus_args ${F_CORPUS})
        endif()
        set(test_name ${F_NAME}.run)
        add_test(NAME ${test_name}
                 COMMAND ${F_NAME} -max_total_time=${F_SECONDS} -rss_limit_mb=2048 ${corpus_args})
    else()
        add_executable(${F_NAME} ${F_SOURCE} ${PROJECT_SOURCE_DIR}/cmake/fuzz_replay_main.cc)
        target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
        set(test_name ${F_NAME}.replay)
        add_test(NAME ${test_name} COMMAND ${F_NAME} ${F_CORPUS})
    endif()
    set_tests_properties(${test_name} PROPERTIES LABELS "fuzz;${F_LABELS}")
    # One target builds every fuzz target, so `make test` can run them without the whole tree.
    if(NOT TARGET nfx_fuzzers)
        add_custom_target(nfx_fuzzers)
    endif()
    add_dependencies(nfx_fuzzers ${F_NAME})
endfunction()

# nfx_bench(NAME name SOURCES ... LIBS ...): built only with NFX_BENCH, never a test.
function(nfx_bench)
    cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
    if(NOT NFX_BENCH)
        return()
    endif()
    find_package(benchmark REQUIRED)
    add_executable(${B_NAME} ${B_SOURCES})
    target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark)
endfunction()
