# Run by CPack alone (CPACK_INSTALL_SCRIPTS) as it stages the package: lintian's overrides
# belong in the Debian package, not in every `cmake --install` prefix.
file(INSTALL ${CPACK_AUDIO_TAP_LINTIAN_OVERRIDES}
     DESTINATION "${CPACK_PACKAGING_INSTALL_PREFIX}/share/lintian/overrides"
     RENAME ${CPACK_PACKAGE_NAME}
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
