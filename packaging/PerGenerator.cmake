# Read by CPack once per generator (CPACK_PROJECT_CONFIG_FILE): the file names of the outputs, and
# what the archives hold.

if (CPACK_GENERATOR MATCHES "^(ZIP|TGZ)$")
    # An archive is the built bundle alone, unchanged, as the one folder at its top: unpacked into
    # a VST3 folder (~/.vst3, Common Files\VST3) it is ready to use.
    include ("${CPACK_VELMORINE_BUNDLE_FILE}")
    set (CPACK_INSTALL_CMAKE_PROJECTS "")
    # Linux: the stripped bundle, the same bytes as the Debian package's.
    if (CPACK_GENERATOR STREQUAL "TGZ")
        set (CPACK_VELMORINE_BUNDLE "${CPACK_VELMORINE_SHIPPED_BUNDLE}")
    endif()
    set (CPACK_INSTALLED_DIRECTORIES "${CPACK_VELMORINE_BUNDLE}" "${CPACK_VELMORINE_BUNDLE_NAME}")
    set (CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
    set (CPACK_STRIP_FILES OFF)
    if (CPACK_GENERATOR STREQUAL "ZIP")
        set (CPACK_PACKAGE_FILE_NAME "${CPACK_VELMORINE_FILE_BASE}-win64")
    else()
        set (CPACK_PACKAGE_FILE_NAME "${CPACK_VELMORINE_FILE_BASE}-linux-x86_64")
    endif()
elseif (CPACK_GENERATOR STREQUAL "NSIS")
    set (CPACK_PACKAGE_FILE_NAME "${CPACK_VELMORINE_FILE_BASE}-win64-setup")
elseif (CPACK_GENERATOR STREQUAL "DEB")
    set (CPACK_STRIP_FILES ON)
endif()
