# qrv_deps: every outside library the portable code and its backend need.
add_library(qrv_deps INTERFACE)
find_package(Threads REQUIRED)
target_link_libraries(qrv_deps INTERFACE Threads::Threads)

if(WIN32)
  # Static, http-only libcurl cross-built from Debian's curl sources by tools/build-win-curl.sh.
  set(QRV_WIN_CURL_DIR "" CACHE PATH "Install prefix of the cross-built static libcurl")
  if(NOT QRV_WIN_CURL_DIR OR NOT EXISTS "${QRV_WIN_CURL_DIR}/lib/libcurl.a")
    message(FATAL_ERROR "QRV_WIN_CURL_DIR must name the cross-built libcurl (tools/build-win-curl.sh)")
  endif()
  target_include_directories(qrv_deps INTERFACE "${QRV_WIN_CURL_DIR}/include")
  target_compile_definitions(qrv_deps INTERFACE CURL_STATICLIB UNICODE _UNICODE WIN32_LEAN_AND_MEAN
    NOMINMAX _WIN32_WINNT=0x0601)
  target_link_libraries(qrv_deps INTERFACE "${QRV_WIN_CURL_DIR}/lib/libcurl.a"
    winhttp wintrust crypt32 bcrypt ws2_32 comctl32 comdlg32 shell32 ole32 oleaut32 uuid advapi32 gdi32 user32)
else()
  find_package(CURL REQUIRED)
  find_package(OpenSSL REQUIRED)
  target_link_libraries(qrv_deps INTERFACE CURL::libcurl OpenSSL::Crypto)
endif()
