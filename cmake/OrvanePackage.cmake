# The Debian package: `cpack -G DEB` in a build directory (scripts/package.sh
# configures one for it) makes orvane_<version>_<arch>.deb with every program,
# manual page, completion, the documentation with its copyright file, the
# demo's inputs and the QGIS provider, installed under /usr.
set(ORVANE_PACKAGE_MAINTAINER "Orvane developers" CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${ORVANE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Land-use change simulator")
# The summary above is the description's first line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Orvane projects where a region will develop over the coming decades from\n"
    "per-subregion logistic models, development pressure and a library of patch\n"
    "sizes, with optional coastal flood scenarios. Runs are reproducible from\n"
    "their random seed. Includes orvane-region, manual pages and bash completion.")
string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # orvane_<version>_<arch>.deb
# Debian's policy wants a copyright file beside the documentation.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The demo's inputs, so that the manual's examples run as printed.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/demo/ DESTINATION ${CMAKE_INSTALL_DATADIR}/orvane/demo)
# The QGIS provider where QGIS looks for system plugins, when the sources
# have it; the bytecode of a local QGIS run is not shipped.
if(EXISTS ${CMAKE_SOURCE_DIR}/qgis/orvane_processing/metadata.txt)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/qgis/orvane_processing
          DESTINATION ${CMAKE_INSTALL_DATADIR}/qgis/python/plugins
          PATTERN __pycache__ EXCLUDE PATTERN "*.pyc" EXCLUDE)
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION science)
# GNU parallel is orvane-ensemble's default engine; Slurm's client submits
# to a cluster; QGIS runs the provider.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "parallel")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "man-db, bash-completion, gdal-bin, slurm-client, qgis")
# Run-time dependencies from the libraries the programs link, worked out by
# dpkg-shlibdeps. CPack lets a library that no package provides pass in
# silence; the check before packaging refuses it instead.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/check_package_dependencies.cmake)
set(CPACK_STRIP_FILES ON)
include(CPack)
