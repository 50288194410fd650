# Each setting of the build, stated once: the JUCE options every JUCE build of ours shares, how a
# program sees the plug-in's code, the project's own warnings, and the helpers the tests use.

# JUCE's options, for the plug-in's build and for the tools' host build alike.
set (VELMORINE_JUCE_DEFINITIONS
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=0
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_REPORT_APP_USAGE=0)

# Debian's interpreter, which sees Debian's python3-* packages (python3-websockets, python3-pefile).
set (VELMORINE_PYTHON "/usr/bin/python3" CACHE FILEPATH "Python with Debian's python3-websockets and python3-pefile")

# The project's own code builds without a warning: JUCE's recommended warnings, as errors, on the
# target's own sources only. JUCE's module sources compiled into the same target keep their
# warnings as warnings.
function (velmorine_strict_warnings target)
    target_link_libraries (${target} PRIVATE juce::juce_recommended_warning_flags)
    get_target_property (sources ${target} SOURCES)
    get_target_property (sourceDir ${target} SOURCE_DIR)
    foreach (source IN LISTS sources)
        if (source MATCHES "^\\$<")
            continue()
        endif()
        get_filename_component (path "${source}" ABSOLUTE BASE_DIR "${sourceDir}")
        string (FIND "${path}" "${CMAKE_SOURCE_DIR}/" atRoot)
        string (FIND "${path}" "${CMAKE_BINARY_DIR}/" inBuild)
        if (atRoot EQUAL 0 AND NOT inBuild EQUAL 0 AND path MATCHES "\\.(cpp|cc|c)$")
            set_property (SOURCE "${path}" TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_OPTIONS -Werror)
        endif()
    endforeach()
endfunction()

# A program that links the plug-in's shared-code library and sees JUCE's headers exactly as the
# library was built with them (tests, benchmarks, the socket fuzz harness).
function (velmorine_use_plugin_code target)
    target_include_directories (${target} PRIVATE $<TARGET_PROPERTY:VelmorineLink,INCLUDE_DIRECTORIES>)
    target_link_libraries (${target} PRIVATE VelmorineLink)
endfunction()

# The product's name, maker and version (CMakeLists.txt) as C++ string literals for a target:
# VELMORINE_PRODUCT_NAME, VELMORINE_COMPANY_NAME and VELMORINE_VERSION.
function (velmorine_product_definitions target)
    target_compile_definitions (${target} PRIVATE
        VELMORINE_PRODUCT_NAME="${VELMORINE_PRODUCT_NAME}"
        VELMORINE_COMPANY_NAME="${VELMORINE_COMPANY_NAME}"
        VELMORINE_VERSION="${PROJECT_VERSION}")
endfunction()

# A test written in Python: SCRIPT (relative to the calling folder) run by VELMORINE_PYTHON with
# ARGS, after the wrappers of RUN (for example run-isolated, run-test), with the tests' support
# package (tests/support/velmorine_test) on its path, the product's facts in its environment and no
# __pycache__ left in the source tree.
# LOCK names resource locks, ENVIRONMENT adds variables; SKIPPABLE counts exit code 77 as skipped.
function (velmorine_add_python_test name)
    cmake_parse_arguments (ARG "SKIPPABLE" "LABEL;SCRIPT;TIMEOUT" "ARGS;RUN;LOCK;ENVIRONMENT" ${ARGN})
    if (NOT ARG_TIMEOUT)
        set (ARG_TIMEOUT 600)
    endif()
    get_filename_component (script "${ARG_SCRIPT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    add_test (NAME ${name} COMMAND ${ARG_RUN} "${VELMORINE_PYTHON}" "${script}" ${ARG_ARGS})
    # The product's name, maker and version as CMake states them, for the tests to check against.
    set (environment
        "PYTHONPATH=${CMAKE_SOURCE_DIR}/tests/support"
        PYTHONDONTWRITEBYTECODE=1
        "VELMORINE_PRODUCT_NAME=${VELMORINE_PRODUCT_NAME}"
        "VELMORINE_COMPANY_NAME=${VELMORINE_COMPANY_NAME}"
        "VELMORINE_VERSION=${PROJECT_VERSION}"
        ${ARG_ENVIRONMENT})
    # One call per list-valued property: a list must reach CTest whole.
    set_tests_properties (${name} PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT})
    set_tests_properties (${name} PROPERTIES ENVIRONMENT "${environment}")
    if (ARG_LOCK)
        set_tests_properties (${name} PROPERTIES RESOURCE_LOCK "${ARG_LOCK}")
    endif()
    if (ARG_SKIPPABLE)
        set_tests_properties (${name} PROPERTIES SKIP_RETURN_CODE 77)
    endif()
endfunction()
