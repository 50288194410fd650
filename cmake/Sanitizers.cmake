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
