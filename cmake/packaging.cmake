# The Debian package of the driver (cpack -G DEB in a build tree, see
# docs/packaging.md): jt808-driver_<version>_amd64.deb with
#   /usr/bin/jt808-driver                      stripped
#   /etc/jt808-driver/config.yaml              configuration file (conffile)
#   /etc/jt808-driver/jt808-driver.env         environment of the unit (conffile, 0640 root:jt808)
#   /lib/systemd/system/jt808-driver.service   installed, neither enabled nor started
#   /var/lib/jt808-driver                      the jt808 user's directory, attachments below it
#   /usr/share/doc/jt808-driver/               README and the operator's documents
# and maintainer scripts in packaging/deb/ (the jt808 system user, purge).
if(WIN32 OR NOT TARGET jt808-driver)
  return()
endif()

set(JT808_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)

# Installing (and so packaging) needs only the driver, not every test and tool
# of the tree: the package's builder builds jt808-driver first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

install(TARGETS jt808-driver RUNTIME DESTINATION bin)

# The demo configuration with the attachments under the state directory,
# whatever the working directory of the process.
file(READ ${CMAKE_SOURCE_DIR}/etc/config.yaml jt808_config)
string(REGEX REPLACE "(\nattachments:\n  dir: )[^ \n]+" "\\1/var/lib/jt808-driver/attachments" jt808_packaged_config
                     "${jt808_config}")
if(jt808_packaged_config STREQUAL jt808_config)
  message(FATAL_ERROR "cmake/packaging.cmake: etc/config.yaml has no attachments dir line to point at /var/lib")
endif()
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/packaging/config.yaml CONTENT "${jt808_packaged_config}" @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/etc/config.yaml)

install(FILES ${CMAKE_BINARY_DIR}/packaging/config.yaml ${JT808_PACKAGING_DIR}/jt808-driver.env
        DESTINATION /etc/jt808-driver)
install(FILES ${JT808_PACKAGING_DIR}/jt808-driver.service DESTINATION /lib/systemd/system)
install(DIRECTORY DESTINATION /var/lib/jt808-driver)
install(FILES README.md docs/architecture.md docs/commands.md docs/configuration.md docs/operations.md
              docs/packaging.md
        DESTINATION share/doc/jt808-driver)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME jt808-driver)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Seed eeb6de5a maintainers <maintainers@users.noreply.c-seed-eeb6de5a.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "JT/T 808 protocol driver")
set(CPACK_PACKAGE_DESCRIPTION
    "Accepts TCP connections of vehicle terminals speaking JT/T 808 (2013 and 2019
headers), registers and authenticates them against the vehicles an IoT platform
configures, and publishes their positions as JSON data points to MQTT, RabbitMQ
or Kafka.")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries' packages come from dpkg-shlibdeps; adduser runs in postinst.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${JT808_PACKAGING_DIR}/deb/conffiles ${JT808_PACKAGING_DIR}/deb/postinst ${JT808_PACKAGING_DIR}/deb/prerm
    ${JT808_PACKAGING_DIR}/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
