# Installation extras and the Debian packages built from the install rules' components:
#   updater   -> tamblor-updater        the updater, its tools, their manuals
#   trust     -> tamblor-updater        the trust file, when the build has one
#   tools     -> tamblor-tools          the developer's signing and release tools
#   client    -> libtamblor-client1     the client library's runtime
#   clientdev -> libtamblor-client-dev  its headers, .so link, CMake package and .pc file

# The vendor's roots. A build without them installs no trust file, and the updater then
# refuses every app, naming the file it looked for. A component of its own, so that
# `cmake --install --component trust` installs it without the programs being built.
set(TAMBLOR_TRUSTED_SIGNERS "" CACHE FILEPATH
    "PEM file of the roots the installed updater trusts (installed as share/tamblor/trusted-signers.pem)")
if(TAMBLOR_TRUSTED_SIGNERS)
  if(NOT EXISTS "${TAMBLOR_TRUSTED_SIGNERS}")
    message(FATAL_ERROR "TAMBLOR_TRUSTED_SIGNERS: no such file: ${TAMBLOR_TRUSTED_SIGNERS}")
  endif()
  install(FILES "${TAMBLOR_TRUSTED_SIGNERS}" RENAME trusted-signers.pem
          DESTINATION ${CMAKE_INSTALL_DATADIR}/tamblor COMPONENT trust)
endif()

add_subdirectory(${PROJECT_SOURCE_DIR}/docs/man ${PROJECT_BINARY_DIR}/docs/man)

# Each package's copyright file and changelog, which Debian requires in
# usr/share/doc/PACKAGE/.
string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(changelog "${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz")
configure_file("${PROJECT_SOURCE_DIR}/packaging/changelog.in" "${PROJECT_BINARY_DIR}/packaging/changelog" @ONLY)
execute_process(COMMAND gzip -9nf "${PROJECT_BINARY_DIR}/packaging/changelog"
                COMMAND_ERROR_IS_FATAL ANY)
file(RENAME "${PROJECT_BINARY_DIR}/packaging/changelog.gz" "${changelog}")
foreach(component_package IN ITEMS updater:tamblor-updater tools:tamblor-tools
                                   client:libtamblor-client1 clientdev:libtamblor-client-dev)
  string(REPLACE ":" ";" component_package "${component_package}")
  list(GET component_package 0 component)
  list(GET component_package 1 package)
  install(FILES "${PROJECT_SOURCE_DIR}/packaging/copyright" "${changelog}"
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()

set(CPACK_PACKAGE_NAME tamblor-updater)
set(CPACK_PACKAGE_VENDOR "Tamblor")
set(CPACK_PACKAGE_CONTACT "Tamblor Packaging <packaging@tamblor.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_INSTALL_DIRECTORY tamblor)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL updater trust tools client clientdev)
# One package per group; the components outside a group get one each.
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_COMPONENT_UPDATER_GROUP updater)
set(CPACK_COMPONENT_TRUST_GROUP updater)
# Not the umask of whoever builds: Debian wants 0755 folders.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://tamblor.invalid/")
# The library packages' Depends come from what the binaries link.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# The client library's shlibs file and ldconfig trigger.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)

set(CPACK_DEBIAN_UPDATER_PACKAGE_NAME tamblor-updater)
set(CPACK_DEBIAN_UPDATER_PACKAGE_SECTION admin)
# Mounting images: FUSE, the squashfs driver and umount.
set(CPACK_DEBIAN_UPDATER_PACKAGE_DEPENDS "fuse3, squashfuse, mount")
set(CPACK_COMPONENT_UPDATER_DESCRIPTION "installer of downloaded Tamblor updates
TamblorUpdater waits for the running app to exit, checks the downloaded disk
image's checksum and the installed app's code signature, mounts the image
read-only, copies and swaps in the new app with a backup, writes a JSON status
and relaunches the app. Ships its disk-image, copy and launch tools.")

# The update service's socket, enabled and started as debhelper would; its settings a
# conffile.
file(MAKE_DIRECTORY "${PROJECT_BINARY_DIR}/packaging/updater")
foreach(script IN ITEMS postinst prerm postrm conffiles)
  file(COPY_FILE "${PROJECT_SOURCE_DIR}/packaging/tamblor-updater.${script}"
       "${PROJECT_BINARY_DIR}/packaging/updater/${script}" ONLY_IF_DIFFERENT)
  file(CHMOD "${PROJECT_BINARY_DIR}/packaging/updater/${script}"
       PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                   WORLD_EXECUTE)
  list(APPEND updater_control_extra "${PROJECT_BINARY_DIR}/packaging/updater/${script}")
endforeach()
file(CHMOD "${PROJECT_BINARY_DIR}/packaging/updater/conffiles"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(CPACK_DEBIAN_UPDATER_PACKAGE_CONTROL_EXTRA "${updater_control_extra}")
set(CPACK_DEBIAN_UPDATER_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME tamblor-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION devel)
# `hdiutil create` runs mksquashfs; tamblor-fetch's HTTPS trusts the system's CAs.
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "squashfs-tools, ca-certificates")
# tamblor-release copies and makes images with the updater's tools, and checks them
# against its trust file.
set(CPACK_COMPONENT_TOOLS_DEPENDS updater)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "signing and release tools for Tamblor updates
tamblor-codesign signs and checks app bundles; tamblor-release makes a
release's disk image, checksum and record, and adds it to the signed update
feed; tamblor-fetch checks a feed, downloads the update and writes its plan.")

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME libtamblor-client1)
set(CPACK_DEBIAN_CLIENT_PACKAGE_SECTION libs)
# HTTPS downloads trust the system's certificate authorities by default; libcurl and
# the rest come from what the library links.
set(CPACK_DEBIAN_CLIENT_PACKAGE_DEPENDS "ca-certificates")
configure_file("${PROJECT_SOURCE_DIR}/packaging/libtamblor-client1.triggers"
               "${PROJECT_BINARY_DIR}/packaging/client/triggers" COPYONLY)
set(CPACK_DEBIAN_CLIENT_PACKAGE_CONTROL_EXTRA "${PROJECT_BINARY_DIR}/packaging/client/triggers")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_COMPONENT_CLIENT_DESCRIPTION "app side of Tamblor updates (runtime library)
A C library with which an app checks its signed update feed, downloads the
new disk image over HTTP or HTTPS, writes an update plan, starts the updater
and reads its status.")

set(CPACK_DEBIAN_CLIENTDEV_PACKAGE_NAME libtamblor-client-dev)
set(CPACK_DEBIAN_CLIENTDEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_CLIENTDEV_DEPENDS client)
set(CPACK_COMPONENT_CLIENTDEV_DESCRIPTION "app side of Tamblor updates (development files)
Headers, the CMake package (find_package(TamblorClient)) and the pkg-config
file (tamblor-client) of the client library.")

include(CPack)
