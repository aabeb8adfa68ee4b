# Fully static executables (glibc, libstdc++, nghttp2, OpenSSL) for the
# container image from scratch, linked in the same build from the same
# objects as the ordinary ones: only the link differs.
#
# nghttp2 and OpenSSL are reached through relay_nghttp2 and relay_openssl,
# which hand an executable their archives when it has the property
# RELAY_LINK_STATIC set, and their shared libraries otherwise (the library
# targets themselves stay the same for both).

find_library(RELAY_NGHTTP2_ARCHIVE libnghttp2.a)
find_library(RELAY_SSL_ARCHIVE libssl.a)
find_library(RELAY_CRYPTO_ARCHIVE libcrypto.a)
find_library(RELAY_SODIUM_ARCHIVE libsodium.a)
set(relay_static_head "$<BOOL:$<TARGET_PROPERTY:RELAY_LINK_STATIC>>")

add_library(relay_nghttp2 INTERFACE)
target_link_libraries(relay_nghttp2 INTERFACE
    "$<IF:${relay_static_head},${RELAY_NGHTTP2_ARCHIVE},PkgConfig::NGHTTP2>")
add_library(relay_openssl INTERFACE)
target_link_libraries(relay_openssl INTERFACE
    "$<IF:${relay_static_head},${RELAY_SSL_ARCHIVE},OpenSSL::SSL>"
    "$<IF:${relay_static_head},${RELAY_CRYPTO_ARCHIVE},OpenSSL::Crypto>")
add_library(relay_crypto INTERFACE)
target_link_libraries(relay_crypto INTERFACE
    "$<IF:${relay_static_head},${RELAY_CRYPTO_ARCHIVE},OpenSSL::Crypto>")
# libsodium, for the client's end-to-end encryption (src/client/noise).
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
add_library(relay_sodium INTERFACE)
target_link_libraries(relay_sodium INTERFACE
    "$<IF:${relay_static_head},${RELAY_SODIUM_ARCHIVE},PkgConfig::SODIUM>")

# Sanitizers cannot run in a static executable, and without the archives
# there is nothing to link: then there are no static executables.
set(RELAY_STATIC_EXECUTABLES OFF)
if(RELAY_NGHTTP2_ARCHIVE AND RELAY_SSL_ARCHIVE AND RELAY_CRYPTO_ARCHIVE
   AND NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
    set(RELAY_STATIC_EXECUTABLES ON)
endif()

# relay_static_executable(NAME OF EXECUTABLE): NAME, the executable OF linked
# fully statically (its sources, libraries and definitions), written under the
# same file name as OF's in the build's static/ folder (programs name
# themselves after their file).
function(relay_static_executable name)
    cmake_parse_arguments(S "" "OF" "" ${ARGN})
    get_target_property(sources ${S_OF} SOURCES)
    get_target_property(directory ${S_OF} SOURCE_DIR)
    list(TRANSFORM sources PREPEND ${directory}/ REGEX "^[^/]")
    get_target_property(libraries ${S_OF} LINK_LIBRARIES)
    get_target_property(definitions ${S_OF} COMPILE_DEFINITIONS)
    add_executable(${name} ${sources})
    target_link_libraries(${name} PRIVATE ${libraries})
    if(definitions)
        target_compile_definitions(${name} PRIVATE ${definitions})
    endif()
    set_target_properties(${name} PROPERTIES RELAY_LINK_STATIC ON OUTPUT_NAME ${S_OF}
                          RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/static)
    target_link_options(${name} PRIVATE -static)
endfunction()
