# The Debian package: the bundle in /usr/lib/vst3 (the folder Linux hosts scan system-wide), the two
# tools in /usr/bin with man pages made from their --help, and the copyright and changelog that
# Debian asks of every package. Included from packaging/CMakeLists.txt in the Linux tree.

set (docDir "share/doc/${VELMORINE_DEBIAN_NAME}")

# Debian compresses its changelog and man pages; gzip is part of every Debian system.
find_program (VELMORINE_GZIP gzip REQUIRED)

# The stripped bundle the archive ships too (packaging/CMakeLists.txt). A module is loaded, not run:
# no execute bits, as Debian installs shared objects.
install (DIRECTORY "${VELMORINE_SHIPPED_BUNDLE}" DESTINATION lib/vst3
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set (strippedFiles)

if (VELMORINE_BUILD_TOOLS)
    install (PROGRAMS $<TARGET_FILE:velmorine-listen> $<TARGET_FILE:velmorine-host> DESTINATION bin)
    list (APPEND strippedFiles bin/velmorine-listen bin/velmorine-host)

    # Man pages from the tools' own --help and --version, so that they cannot drift apart.
    find_program (VELMORINE_HELP2MAN help2man)
    if (VELMORINE_HELP2MAN)
        set (manPages)
        foreach (tool velmorine-listen velmorine-host)
            set (include "${CMAKE_CURRENT_SOURCE_DIR}/man/${tool}.h2m")
            set (page "${CMAKE_CURRENT_BINARY_DIR}/man/${tool}.1")
            add_custom_command (OUTPUT "${page}.gz"
                COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_CURRENT_BINARY_DIR}/man"
                COMMAND "${VELMORINE_HELP2MAN}" --no-info --section 1 --include "${include}"
                        --output "${page}" $<TARGET_FILE:${tool}>
                COMMAND "${VELMORINE_GZIP}" -9 -n -f "${page}"
                DEPENDS ${tool} "${include}"
                COMMENT "Man page of ${tool}"
                VERBATIM)
            list (APPEND manPages "${page}.gz")
        endforeach()
        add_custom_target (velmorine_man_pages ALL DEPENDS ${manPages})
        install (FILES ${manPages} DESTINATION share/man/man1)
    else()
        message (WARNING "help2man is missing (scripts/packages installs it): the Debian package gets no man pages")
    endif()
endif()

# Packaged programs are stripped as Debian strips them; CMake's own install/strip leaves the notes.
foreach (file IN LISTS strippedFiles)
    install (CODE "
        if (CMAKE_INSTALL_DO_STRIP)
            execute_process (COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note --strip-unneeded
                                     \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${file}\"
                             RESULT_VARIABLE stripResult)
            if (NOT stripResult EQUAL 0)
                message (FATAL_ERROR \"could not strip ${file}\")
            endif()
        endif()")
endforeach()

# Debian's changelog of a native package is changelog.gz, compressed without a time stamp.
set (changelog "${CMAKE_CURRENT_BINARY_DIR}/changelog.gz")
add_custom_command (OUTPUT "${changelog}"
    COMMAND "${VELMORINE_GZIP}" -9 -n -c "${CMAKE_CURRENT_SOURCE_DIR}/debian/changelog" > "${changelog}"
    DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/debian/changelog"
    COMMENT "Debian changelog")
add_custom_target (velmorine_changelog ALL DEPENDS "${changelog}")
install (FILES "${CMAKE_CURRENT_SOURCE_DIR}/debian/copyright" "${changelog}" DESTINATION "${docDir}")

set (CPACK_DEBIAN_PACKAGE_NAME "${VELMORINE_DEBIAN_NAME}")
set (CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set (CPACK_DEBIAN_PACKAGE_SECTION "sound")
set (CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set (CPACK_DEBIAN_PACKAGE_MAINTAINER "Velmorine <link@velmorine.invalid>")
# The one-line description is CPACK_PACKAGE_DESCRIPTION_SUMMARY; this is the long one under it.
set (CPACK_DEBIAN_PACKAGE_DESCRIPTION [=[Velmorine Link is a VST3 audio-effect plug-in. Put on a track of a digital
audio workstation, it passes the track's audio through unchanged while it
streams a stereo copy of its input to the Velmorine desktop app on the same
computer, over a WebSocket server on 127.0.0.1 port 47800.
.
The package installs the plug-in to /usr/lib/vst3, where Linux VST3 hosts
find it, and two command-line tools: velmorine-listen, which takes the app's
place and records or checks the stream, and velmorine-host, which plays a
file or a test signal into the plug-in without a DAW.]=])
# Depends from the binaries themselves (dpkg-shlibdeps). JUCE opens Xlib at run time with dlopen,
# which shlibdeps cannot see in the module; velmorine-host links it, so it is there. The other X
# libraries JUCE opens only when they are present, for shared-memory drawing, cursors and the
# screens' layout: recommended, as is a font for the window's text (JUCE reads fontconfig's folders).
set (CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set (CPACK_DEBIAN_PACKAGE_RECOMMENDS "libxext6, libxcursor1, libxinerama1, libxrender1, libxrandr2, fonts-dejavu-core")
# velmorine-listen --play plays into a running JACK server (or PipeWire's JACK layer) when there is
# one, else into ALSA's default device; JUCE loads libjack only when it is there. An optional
# feature that works without it: Suggests, as Debian's policy has it, not Recommends, which would
# bring a sound server onto every machine that installs the plug-in.
set (CPACK_DEBIAN_PACKAGE_SUGGESTS "jackd2 | pipewire-jack")
