# Every third-party library comes from a Debian package (tools/install-deps.sh).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Protobuf REQUIRED)
find_package(gRPC CONFIG REQUIRED)
find_package(GTest REQUIRED)
find_package(fmt REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(Boost 1.74 REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)

find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
find_program(PYTHON3 /usr/bin/python3 REQUIRED)

# nlohmann-json and tl::expected are header-only.
find_path(NLOHMANN_JSON_INCLUDE nlohmann/json.hpp REQUIRED)
find_path(TL_EXPECTED_INCLUDE tl/expected.hpp REQUIRED)

# SOCI ships no CMake config in Debian: one interface target over its libraries. Its MySQL
# header includes <mysql.h>, which MariaDB's client keeps in its own directory.
find_path(SOCI_INCLUDE soci/soci.h REQUIRED)
find_path(MARIADB_INCLUDE mysql.h PATH_SUFFIXES mariadb REQUIRED)
find_library(SOCI_CORE_LIB soci_core REQUIRED)
find_library(SOCI_SQLITE3_LIB soci_sqlite3 REQUIRED)
find_library(SOCI_MYSQL_LIB soci_mysql REQUIRED)
find_library(SOCI_ODBC_LIB soci_odbc REQUIRED)
find_package(SQLite3 REQUIRED)
find_library(MARIADB_CLIENT_LIB mariadb REQUIRED)
find_library(ODBC_LIB odbc REQUIRED)
if(NOT TARGET veyra_soci)
  add_library(veyra_soci INTERFACE)
  target_include_directories(veyra_soci SYSTEM INTERFACE ${SOCI_INCLUDE} ${MARIADB_INCLUDE})
  target_link_libraries(veyra_soci INTERFACE ${SOCI_SQLITE3_LIB} ${SOCI_MYSQL_LIB} ${SOCI_ODBC_LIB}
    ${SOCI_CORE_LIB} ${MARIADB_CLIENT_LIB} ${ODBC_LIB} SQLite::SQLite3 ${CMAKE_DL_LIBS})
endif()
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
find_package(CURL REQUIRED)
# The app designer's images, bundles and QR codes.
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
find_package(ZLIB REQUIRED)
find_package(PNG REQUIRED)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
pkg_check_modules(STB REQUIRED IMPORTED_TARGET stb)
find_library(GIF_LIB gif REQUIRED)
