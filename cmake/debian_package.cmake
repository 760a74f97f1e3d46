# The Debian package: `cpack -G DEB` in the build folder (or the `package` target) makes
# audio-tap_<version>_<arch>.deb from the install rules. Its Depends come from the shared
# libraries the installed executables really use (dpkg-shlibdeps, from dpkg-dev). The files
# Debian asks of every package (cmake/debian/) come along: the copyright file made from
# LICENSE, the changelog made from CHANGELOG.md, and lintian's overrides, each with its reason.
# The package test (tests/package/) builds the package and holds it to lintian.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME audio-tap)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "stream what the computer plays as raw mono PCM, with JSON events")
# Lines within 80 columns (the control file indents each by one), as lintian asks.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "audio-tap captures everything the computer plays on its default output,\n\
mixed to one channel, and streams it to standard output as raw signed 16-bit\n\
mono PCM, with one JSON event per line on standard error. It is meant to run\n\
as the child of an application that records or transcribes what is played.\n\
It works with PulseAudio and with PipeWire's pulse server. audio-tap-sim, the\n\
same program over scripted simulated hardware, is included for testing\n\
supervising applications.")
# No public address exists yet; cmake/debian/lintian-overrides says so beside its overrides
# (this field, and the changelog entries that carry the same address).
set(CPACK_PACKAGE_CONTACT "audio-tap maintainers <audio-tap@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Capture needs a pulse-protocol server to talk to; either kind serves.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pulseaudio | pipewire-pulse")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(debian_dir ${CMAKE_SOURCE_DIR}/cmake/debian)
set(debian_out ${CMAKE_BINARY_DIR}/debian)

# The copyright file in Debian's machine-readable format: holder and license text from LICENSE,
# the text as a field's continuation lines (each indented by one space, " ." for a blank line).
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/LICENSE)
file(READ ${CMAKE_SOURCE_DIR}/LICENSE license)
if(NOT license MATCHES "Copyright \\(c\\) ([^\n]+)\n(.*)$")
  message(FATAL_ERROR "LICENSE: no \"Copyright (c) <years> <holder>\" line before the license text")
endif()
set(AUDIO_TAP_COPYRIGHT "${CMAKE_MATCH_1}")
string(STRIP "${CMAKE_MATCH_2}" license_text)
string(REGEX REPLACE "\n[ \t]*\n" "\n.\n" license_text "${license_text}")
string(REPLACE "\n" "\n " license_text " ${license_text}")
set(AUDIO_TAP_LICENSE_TEXT "${license_text}")
configure_file(${debian_dir}/copyright.in ${debian_out}/copyright @ONLY)

# A native package's changelog, usr/share/doc/<package>/changelog.gz, from CHANGELOG.md.
add_custom_command(
  OUTPUT ${debian_out}/changelog.gz
  COMMAND ${debian_dir}/changelog.sh ${CMAKE_SOURCE_DIR}/CHANGELOG.md ${CPACK_PACKAGE_NAME}
          ${CPACK_PACKAGE_CONTACT} ${debian_out}/changelog
  COMMAND ${CMAKE_COMMAND} -DIN=${debian_out}/changelog -DOUT=${debian_out}/changelog.gz
          -P ${CMAKE_SOURCE_DIR}/cmake/gzip_9n.cmake
  DEPENDS ${CMAKE_SOURCE_DIR}/CHANGELOG.md ${debian_dir}/changelog.sh ${CMAKE_SOURCE_DIR}/cmake/gzip_9n.cmake
  COMMENT "Debian changelog from CHANGELOG.md"
  VERBATIM)
add_custom_target(debian_changelog ALL DEPENDS ${debian_out}/changelog.gz)

install(FILES ${debian_out}/copyright ${debian_out}/changelog.gz DESTINATION ${AUDIO_TAP_DOC_DIR})
# lintian's overrides go into the package alone, staged by a script that CPack runs.
set(CPACK_AUDIO_TAP_LINTIAN_OVERRIDES ${debian_dir}/lintian-overrides)
set(CPACK_INSTALL_SCRIPTS ${debian_dir}/install_lintian_overrides.cmake)

include(CPack)
