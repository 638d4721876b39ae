# Shared build rules: warnings, sanitizers, and the helpers every subsystem uses to declare its
# library, its tests, its fuzz targets and its benchmarks.

set(NFX_COMMON_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wformat=2 -Wimplicit-fallthrough
                        -Wconversion -Wsign-conversion)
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

if(NFX_TSAN)
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
endif()

# LLVM's linker links the sanitizer build's programs about four times faster than the default one.
find_program(NFX_LLD ld.lld)
if(NFX_LLD)
    add_link_options(-fuse-ld=lld)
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

# Without libFuzzer, every fuzz target links the one replay main, compiled once.
if(NOT NFX_LIBFUZZER)
    add_library(nfx_fuzz_replay_main OBJECT ${CMAKE_CURRENT_LIST_DIR}/fuzz_replay_main.cc)
endif()

# Every subsystem folder joins the build through nfx_add_subsystems in the top CMakeLists, which
# sets, in the folder's scope:
#   NFX_FOLDER       its path below the source root ("platform/kobj"), also the label of every
#                    test declared there, so `ctest -L kobj` runs exactly that folder's tests;
#   NFX_FOLDER_NAME  its short name ("kobj"; the parent joins where two folders share a leaf:
#                    "vxd_host", "service_host"), which starts the name of every target it declares.
#                    A folder of protocol/ is always "protocol_<leaf>" ("protocol_service") and
#                    takes no part in the others' sharing: the doors are named after the rooms
#                    they open on.
# The path words of every subsystem folder, so that no behaviour label can be mistaken for a folder.
set(NFX_LAYOUT_ROOTS platform common storage protocol drivers service console tray installers tools
                     tests bench)

# nfx_add_subsystems(dir...): adds each folder that holds a CMakeLists.txt, in the order given.
# A folder of the layout that holds a CMakeLists.txt but is missing from the list, and a listed
# folder outside the layout, stop the configuration: a misspelt name is never skipped silently.
function(nfx_add_subsystems)
    set(dirs ${ARGN})
    set(words "")
    set(leaves "")
    foreach(dir IN LISTS dirs)
        string(REPLACE "/" ";" parts "${dir}")
        list(GET parts 0 root)
        if(NOT root IN_LIST NFX_LAYOUT_ROOTS)
            message(FATAL_ERROR "NFX_SUBDIRS: '${dir}' is not below a folder of the layout "
                                "(${NFX_LAYOUT_ROOTS})")
        endif()
        list(APPEND words ${parts})
        list(GET parts -1 leaf)
        if(NOT root STREQUAL "protocol")
            list(APPEND leaves ${leaf})
        endif()
    endforeach()
    list(REMOVE_DUPLICATES words)
    set_property(GLOBAL PROPERTY NFX_FOLDER_WORDS "${words}")

    set(present "")
    foreach(root IN LISTS NFX_LAYOUT_ROOTS)
        file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE ${PROJECT_SOURCE_DIR}
             ${PROJECT_SOURCE_DIR}/${root}/CMakeLists.txt)
        list(APPEND present ${found})
    endforeach()
    foreach(file IN LISTS present)
        get_filename_component(dir "${file}" DIRECTORY)
        nfx_added_by_parent(${dir} added)
        if(NOT dir IN_LIST dirs AND NOT added AND NOT dir MATCHES "/testdata(/|$)")
            message(FATAL_ERROR "${file} belongs to no folder of NFX_SUBDIRS: add '${dir}' to the "
                                "list in ${PROJECT_SOURCE_DIR}/CMakeLists.txt, or correct its name")
        endif()
    endforeach()

    foreach(dir IN LISTS dirs)
        if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${dir}/CMakeLists.txt)
            continue()
        endif()
        string(REPLACE "/" ";" parts "${dir}")
        list(GET parts -1 leaf)
        set(name ${leaf})
        set(same ${leaves})
        list(FILTER same INCLUDE REGEX "^${leaf}$")
        list(LENGTH same count)
        list(LENGTH parts depth)
        list(GET parts 0 root)
        if(root STREQUAL "protocol" AND depth GREATER 1)
            set(name protocol_${leaf})
        elseif(count GREATER 1 AND depth GREATER 1)
            list(GET parts -2 parent)
            set(name ${parent}_${leaf})
        endif()
        set(NFX_FOLDER ${dir})
        set(NFX_FOLDER_NAME ${name})
        add_subdirectory(${dir})
        # The folder's label reaches every test of the folder, whoever declared it and however.
        set_property(DIRECTORY ${dir} PROPERTY LABELS ${dir})
    endforeach()
endfunction()

# Sets `out` when the CMakeLists.txt of dir's parent folder adds dir itself.
function(nfx_added_by_parent dir out)
    set(${out} FALSE PARENT_SCOPE)
    get_filename_component(parent "${dir}" DIRECTORY)
    get_filename_component(leaf "${dir}" NAME)
    if(parent AND EXISTS ${PROJECT_SOURCE_DIR}/${parent}/CMakeLists.txt)
        file(READ ${PROJECT_SOURCE_DIR}/${parent}/CMakeLists.txt text)
        if(text MATCHES "add_subdirectory\\(${leaf}\\)")
            set(${out} TRUE PARENT_SCOPE)
        endif()
    endif()
endfunction()

# Checks that a target declared in this folder is named after it.
function(nfx_check_target_name name)
    if(NOT name STREQUAL "nfx_${NFX_FOLDER_NAME}" AND NOT name MATCHES "^nfx_${NFX_FOLDER_NAME}_")
        message(FATAL_ERROR "${NFX_FOLDER}: target '${name}' must be named "
                            "nfx_${NFX_FOLDER_NAME}_<what>")
    endif()
endfunction()

# Live labels that name a subsystem's behaviour shown end to end by tests in other folders (the
# system-wide application control of the TDI host, with the service and the notifier): allowed
# although they hold a folder's word, so `ctest -L <that word>` selects them too, as it should.
set(NFX_LIVE_LABELS appcontrol_live)

# Returns in `out` the behaviour labels of a test of this folder. A label that is a word of this
# folder's own path says what the folder label says already and is dropped; one that contains a
# word of another folder's path would be selected by `ctest -L <that folder>` and stops the
# configuration, unless it is one of NFX_LIVE_LABELS.
function(nfx_behaviour_labels out)
    get_property(words GLOBAL PROPERTY NFX_FOLDER_WORDS)
    file(RELATIVE_PATH here ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    string(REPLACE "/" ";" own "${here}")
    set(labels "")
    # A folder that its subsystem folder adds itself inherits the subsystem's label; its own path
    # joins it.
    if(NOT here STREQUAL NFX_FOLDER)
        list(APPEND labels ${here})
    endif()
    foreach(label IN LISTS ARGN)
        if(label IN_LIST own)
            continue()
        endif()
        if(label IN_LIST NFX_LIVE_LABELS)
            list(APPEND labels ${label})
            continue()
        endif()
        foreach(word IN LISTS words)
            string(FIND "${label}" "${word}" at)
            if(NOT at EQUAL -1 AND NOT word IN_LIST own)
                message(FATAL_ERROR "${NFX_FOLDER}: label '${label}' would be selected by "
                                    "`ctest -L ${word}`, which names a folder; choose another")
            endif()
        endforeach()
        list(APPEND labels ${label})
    endforeach()
    set(${out} "${labels}" PARENT_SCOPE)
endfunction()

# The compile options of every test binary, and of the precompiled header they share.
function(nfx_test_compile_options target)
    # The code under test is optimised with its libraries; the tests' own bodies (mostly GoogleTest
    # macros) compile a third faster unoptimised and run no slower for it.
    if(CMAKE_BUILD_TYPE STREQUAL "Release" OR NFX_SANITIZE)
        target_compile_options(${target} PRIVATE -O0)
    endif()
    # No fuzzer runs test code, so tests go without the coverage instrumentation the libraries
    # carry for the fuzzers (it costs the sanitizer build a tenth to a fifth of each test's compile).
    if(NFX_LIBFUZZER AND NFX_SANITIZE)
        target_compile_options(${target} PRIVATE -fno-sanitize=fuzzer-no-link)
    endif()
endfunction()

# GoogleTest and the standard headers most tests include.
set(NFX_TEST_PCH_HEADERS
    <gtest/gtest.h> <algorithm> <array> <atomic> <chrono> <cstdint> <cstdio> <cstdlib> <cstring>
    <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set> <span> <sstream>
    <string> <string_view> <thread> <utility> <vector>)
# The Qt headers most window sources include. QtTest stays out: its headers read macros whose
# value differs from one test program to the next (QT_TESTCASE_BUILDDIR).
set(NFX_QT_PCH_HEADERS
    <QApplication> <QCheckBox> <QComboBox> <QDialog> <QGridLayout> <QGroupBox> <QHBoxLayout>
    <QHeaderView> <QLabel> <QLineEdit> <QListWidget> <QPushButton> <QRadioButton> <QStyle>
    <QTabWidget> <QTimer> <QVBoxLayout> <QWidget> <string> <vector>)

# nfx_test_precompiled_header(): the target nfx_test_pch, whose precompiled header the test
# binaries reuse: NFX_TEST_PCH_HEADERS, parsed once per build instead of once per test file. A
# compiler takes a precompiled header only with the options it was made with, so the target is a
# program like the tests, with their options; a test binary whose options differ fails to build
# (GCC's -Winvalid-pch is an error with -Werror; clang refuses). With clang, the window code gets
# two more: nfx_qt_pch for the Qt libraries (their options) and nfx_qt_test_pch for the window tests
# (the tests' options and Qt's: position-independent code, its definitions). Clang reads such a
# header lazily and saves a window source about 4 of its 6 to 12 CPU seconds. GCC maps its whole
# header and copies it page by page as it reads (150 MB with Qt): the test header still saves a
# test file a tenth of its compile, a Qt header would save no more than it costs to make.
function(nfx_test_precompiled_header)
    add_executable(nfx_test_pch ${PROJECT_SOURCE_DIR}/cmake/test_pch.cc)
    target_link_libraries(nfx_test_pch PRIVATE GTest::gtest GTest::gtest_main)
    nfx_test_compile_options(nfx_test_pch)
    target_precompile_headers(nfx_test_pch PRIVATE ${NFX_TEST_PCH_HEADERS})

    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        return()
    endif()
    find_package(Qt6 REQUIRED COMPONENTS Widgets)
    add_library(nfx_qt_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/qt_pch.cc)
    target_link_libraries(nfx_qt_pch PRIVATE Qt6::Widgets)
    target_precompile_headers(nfx_qt_pch PRIVATE ${NFX_QT_PCH_HEADERS})
    add_executable(nfx_qt_test_pch ${PROJECT_SOURCE_DIR}/cmake/test_pch.cc)
    target_link_libraries(nfx_qt_test_pch PRIVATE GTest::gtest GTest::gtest_main Qt6::Widgets)
    nfx_test_compile_options(nfx_qt_test_pch)
    target_precompile_headers(nfx_qt_test_pch PRIVATE ${NFX_TEST_PCH_HEADERS} ${NFX_QT_PCH_HEADERS})
endfunction()

# nfx_use_qt_pch(target): a Qt library of the console or the notifier takes the Qt header, where
# there is one (its sources then see Qt's keyword macros before any header of ours).
function(nfx_use_qt_pch target)
    if(TARGET nfx_qt_pch)
        target_precompile_headers(${target} REUSE_FROM nfx_qt_pch)
    endif()
endfunction()

# nfx_test(NAME name SOURCES ... LIBS ... LABELS ...)
# A GoogleTest binary of this folder. Its tests carry the folder's label and the behaviour labels
# given. Its main (nfx_test_main) runs it on a private state root unless NFX_STATE_ROOT names one,
# so that no test touches the state of a system installed on the machine.
function(nfx_test)
    cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
    nfx_check_target_name(${T_NAME})
    nfx_behaviour_labels(labels ${T_LABELS})
    add_executable(${T_NAME} ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest nfx_test_main)
    nfx_test_compile_options(${T_NAME})
    # Window tests take Qt's compile options, so they have a header of their own.
    set(pch nfx_test_pch)
    if(T_LIBS MATCHES "(^|;)Qt6::")
        set(pch nfx_qt_test_pch)
    endif()
    if(TARGET ${pch})
        target_precompile_headers(${T_NAME} REUSE_FROM ${pch})
        # The header is C++; C files of a test binary compile as they are.
        foreach(source IN LISTS T_SOURCES)
            if(source MATCHES "\\.c$")
                set_source_files_properties(${source} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
            endif()
        endforeach()
    endif()
    gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60)
    if(labels)
        # gtest_discover_tests flattens a list given in its PROPERTIES, so the labels are set by a
        # script of our own that ctest runs after the discovered tests are declared.
        set(script ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_labels.cmake)
        file(CONFIGURE OUTPUT ${script} CONTENT [=[
if(DEFINED @T_NAME@_TESTS)
    set_tests_properties(${@T_NAME@_TESTS} PROPERTIES LABELS "@labels@")
endif()
]=] @ONLY)
        set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
    endif()
endfunction()

# nfx_fuzzer(NAME name SOURCE file LIBS ... CORPUS dir LABELS ...)
# With clang: a libFuzzer binary, and a short run of it as a test. Otherwise: the same entry point
# linked with a replay main that runs every saved input of the corpus folder. Either way it runs on
# a private state root unless NFX_STATE_ROOT names one (platform/base/testing/fuzz_state_root.cc).
function(nfx_fuzzer)
    cmake_parse_arguments(F "" "NAME;SOURCE;CORPUS;SECONDS" "LIBS;LABELS" ${ARGN})
    nfx_check_target_name(${F_NAME})
    nfx_behaviour_labels(labels ${F_LABELS})
    # make test runs every target briefly (a longer run is a matter of running the target by hand).
    if(NOT F_SECONDS)
        set(F_SECONDS 5)
    endif()
    if(NFX_LIBFUZZER)
        add_executable(${F_NAME} ${F_SOURCE})
        target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
        target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
        target_link_libraries(${F_NAME} PRIVATE ${F_LIBS} nfx_fuzz_state_root)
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
        add_executable(${F_NAME} ${F_SOURCE})
        target_link_libraries(${F_NAME} PRIVATE ${F_LIBS} nfx_fuzz_replay_main nfx_fuzz_state_root)
        set(test_name ${F_NAME}.replay)
        add_test(NAME ${test_name} COMMAND ${F_NAME} ${F_CORPUS})
    endif()
    set_tests_properties(${test_name} PROPERTIES LABELS "fuzz;${labels}")
    # One target builds every fuzz target, so `make test` can run them without the whole tree.
    if(NOT TARGET nfx_fuzzers)
        add_custom_target(nfx_fuzzers)
    endif()
    add_dependencies(nfx_fuzzers ${F_NAME})
endfunction()

# nfx_bench(NAME name SOURCES ... LIBS ...): built only with NFX_BENCH, never a test; the target
# nfx_benchmarks builds them all (the bench preset builds that and nothing else; the default preset
# builds them with everything else).
function(nfx_bench)
    cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
    nfx_check_target_name(${B_NAME})
    if(NOT NFX_BENCH)
        return()
    endif()
    find_package(benchmark REQUIRED)
    add_executable(${B_NAME} ${B_SOURCES})
    target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark)
    if(NOT TARGET nfx_benchmarks)
        add_custom_target(nfx_benchmarks)
    endif()
    add_dependencies(nfx_benchmarks ${B_NAME})
endfunction()
