# Installation and the Debian packages. `cpack -G DEB` in a build directory makes
# vostrel-relay_<version>_<arch>.deb (component "runtime": the executable, the
# probe, the systemd unit and the manual pages) and
# vostrel-relay-client-dev_<version>_<arch>.deb (component "dev": the C++ client
# library, its public headers and its CMake package, src/client), installing
# under /usr. With RELAY_CLIENT_ONLY there is only the "dev" component, and
# `cpack` (or the target "package") makes vostrel-relay-client-dev alone.

if(NOT RELAY_CLIENT_ONLY)
    install(TARGETS vostrel-relay vostrel-relay-probe vostrel-relay-ticket RUNTIME DESTINATION bin
            COMPONENT runtime)
    install(FILES ${PROJECT_SOURCE_DIR}/deploy/systemd/vostrel-relay.service
            DESTINATION lib/systemd/system COMPONENT runtime)

    # The manual pages carry the project's version and are installed compressed,
    # as Debian's manual pages are.
    find_program(RELAY_GZIP gzip REQUIRED)
    foreach(page vostrel-relay vostrel-relay-probe vostrel-relay-ticket)
        configure_file(${PROJECT_SOURCE_DIR}/docs/${page}.1 ${PROJECT_BINARY_DIR}/man/${page}.1 @ONLY)
        add_custom_command(
            OUTPUT ${PROJECT_BINARY_DIR}/man/${page}.1.gz
            COMMAND ${RELAY_GZIP} -9 -n -f -k ${PROJECT_BINARY_DIR}/man/${page}.1
            DEPENDS ${PROJECT_BINARY_DIR}/man/${page}.1
            COMMENT "Compressing the manual page ${page}(1)")
        list(APPEND RELAY_MAN_PAGES ${PROJECT_BINARY_DIR}/man/${page}.1.gz)
    endforeach()
    add_custom_target(relay_man_page ALL DEPENDS ${RELAY_MAN_PAGES})
    install(FILES ${RELAY_MAN_PAGES} DESTINATION share/man/man1 COMPONENT runtime)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vostrel-relay)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "vostrel")
set(CPACK_PACKAGE_CONTACT "vostrel-relay maintainers <maintainers@example.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Memory-only encrypted packet relay (WebSocket pairing, webhook triggers)")
set(CPACK_PACKAGE_DESCRIPTION
    "Pairs two WebSocket clients in a room and passes their binary messages through
without storing or logging anything. TLS is terminated by a reverse proxy;
a hardened systemd unit is included (not enabled). vostrel-relay-probe checks
a deployment from the outside, through its TLS or sharding front;
vostrel-relay-ticket mints the access tickets the fronts check.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
find_program(RELAY_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(RELAY_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libnghttp2-14, libssl3")
endif()

set(CPACK_DEB_COMPONENT_INSTALL ON)
if(RELAY_CLIENT_ONLY)
    set(CPACK_COMPONENTS_ALL dev)
else()
    set(CPACK_COMPONENTS_ALL runtime dev)
endif()
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME vostrel-relay)
# A component's description follows the package's summary line.
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME vostrel-relay-client-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libboost1.81-dev, libssl-dev, libnghttp2-dev, libsodium-dev, pkg-config")
set(CPACK_COMPONENT_DEV_DESCRIPTION "The C++ client library, static, with its CMake package.
Joins rooms of a vostrel-relay deployment and exchanges messages within the
relay's limits (pacing, acknowledged window, chunking, typed endings), and
answers webhook triggers checking their token. find_package(vostrel_relay_client).")

include(CPack)
