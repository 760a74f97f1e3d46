# The Debian package: `cpack -G DEB` in the build folder (or the `package` target) makes
# audio-tap_<version>_<arch>.deb from the install rules. Its Depends come from the shared
# libraries the installed executables really use (dpkg-shlibdeps, from dpkg-dev).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME audio-tap)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "stream what the computer plays as raw mono PCM, with JSON events")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "audio-tap captures everything the computer plays on its default output, mixed to one\n\
channel, and streams it to standard output as raw signed 16-bit mono PCM, with one JSON\n\
event per line on standard error. It is meant to run as the child of an application that\n\
records or transcribes what is played. It works with PulseAudio and with PipeWire's pulse\n\
server. audio-tap-sim, the same program over scripted simulated hardware, is included for\n\
testing supervising applications.")
set(CPACK_PACKAGE_CONTACT "audio-tap maintainers <audio-tap@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Capture needs a pulse-protocol server to talk to; either kind serves.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pulseaudio | pipewire-pulse")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
