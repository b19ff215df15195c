# qrv_deps: every outside library the portable code and its backend need.
add_library(qrv_deps INTERFACE)
find_package(Threads REQUIRED)
target_link_libraries(qrv_deps INTERFACE Threads::Threads)

if(WIN32)
  # Static, http-only libcurl and the libzstd it decodes with, cross-built from Debian's sources
  # by tools/build-win-curl.sh; zlib is Debian's mingw package (its static half, by path: the
  # folder holds the DLL's import library too).
  set(QRV_WIN_CURL_DIR "" CACHE PATH "Install prefix of the cross-built static libcurl")
  if(NOT QRV_WIN_CURL_DIR OR NOT EXISTS "${QRV_WIN_CURL_DIR}/lib/libcurl.a"
     OR NOT EXISTS "${QRV_WIN_CURL_DIR}/lib/libzstd.a")
    message(FATAL_ERROR "QRV_WIN_CURL_DIR must name the cross-built libcurl (tools/build-win-curl.sh)")
  endif()
  find_library(QRV_WIN_ZLIB NAMES libz.a REQUIRED)
  target_include_directories(qrv_deps INTERFACE "${QRV_WIN_CURL_DIR}/include")
  target_compile_definitions(qrv_deps INTERFACE CURL_STATICLIB UNICODE _UNICODE WIN32_LEAN_AND_MEAN
    NOMINMAX _WIN32_WINNT=0x0601)
  target_link_libraries(qrv_deps INTERFACE "${QRV_WIN_CURL_DIR}/lib/libcurl.a"
    "${QRV_WIN_CURL_DIR}/lib/libzstd.a" "${QRV_WIN_ZLIB}"
    winhttp wintrust crypt32 bcrypt ws2_32 comctl32 comdlg32 shell32 ole32 oleaut32 uuid advapi32 gdi32 user32)
else()
  find_package(CURL REQUIRED)
  find_package(OpenSSL REQUIRED)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
  target_link_libraries(qrv_deps INTERFACE CURL::libcurl OpenSSL::Crypto PkgConfig::ZSTD)
endif()
