# A checking tree (VELMORINE_SANITIZE set, by scripts/build-checks) builds the shared-code library
# and the tests that exercise it under sanitizers; the module, the tools and the module-level
# tests come from the normal tree.
set (VELMORINE_SANITIZE "" CACHE STRING "Sanitizers for a checking tree: address,undefined or thread")

if (VELMORINE_SANITIZE)
    set (sanitizeFlags "-fsanitize=${VELMORINE_SANITIZE} -fno-omit-frame-pointer -g")
    if (VELMORINE_SANITIZE MATCHES "undefined")
        string (APPEND sanitizeFlags " -fno-sanitize-recover=undefined")
    endif()
    if (CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND VELMORINE_SANITIZE MATCHES "address")
        # The fuzz harnesses link libFuzzer; everything else only needs its coverage hooks.
        string (APPEND sanitizeFlags " -fsanitize=fuzzer-no-link")
    endif()
    string (APPEND CMAKE_C_FLAGS " ${sanitizeFlags}")
    string (APPEND CMAKE_CXX_FLAGS " ${sanitizeFlags}")
    string (APPEND CMAKE_EXE_LINKER_FLAGS " -fsanitize=${VELMORINE_SANITIZE}")
    string (APPEND CMAKE_MODULE_LINKER_FLAGS " -fsanitize=${VELMORINE_SANITIZE}")
    # The tools are checked in the normal tree: a checking tree builds none.
    set (VELMORINE_BUILD_TOOLS OFF)
endif()

# The sanitizers' run-time options, one set for every run of a checking tree's programs: the
# sanitize tests (tests/sanitize) and the fuzz harnesses (scripts/fuzz, which reads them from the
# tree's sanitizer-options.env). Any report ends the run with a failure.
set (VELMORINE_SANITIZER_OPTIONS
    "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1:detect_stack_use_after_return=1"
    "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/sanitize/lsan.supp:print_suppressions=0"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
    "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${CMAKE_SOURCE_DIR}/tests/sanitize/tsan.supp")
if (VELMORINE_SANITIZE)
    list (JOIN VELMORINE_SANITIZER_OPTIONS "\n" options)
    file (WRITE "${CMAKE_BINARY_DIR}/sanitizer-options.env" "${options}\n")
endif()

# The fuzz harnesses of fuzz/harnesses: out gets one entry per harness, its fields (name, links,
# seeds, dictionary, max_len, ctest_seconds) joined with "|".
function (velmorine_fuzz_harnesses out)
    set (list "${CMAKE_SOURCE_DIR}/fuzz/harnesses")
    set_property (DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${list}")
    file (STRINGS "${list}" lines REGEX "^[^#]")
    set (harnesses)
    foreach (line IN LISTS lines)
        string (REGEX REPLACE " +" "|" fields "${line}")
        list (APPEND harnesses "${fields}")
    endforeach()
    set (${out} "${harnesses}" PARENT_SCOPE)
endfunction()
