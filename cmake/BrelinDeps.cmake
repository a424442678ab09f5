# Every outside library, found once. Targets below are linked by the libraries in store/, core/ and app/.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(fmt REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)

pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(ESPEAKNG REQUIRED IMPORTED_TARGET espeak-ng)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(RTMIDI REQUIRED IMPORTED_TARGET rtmidi)

# Asio is compiled once (core/async/asio_impl.cpp) instead of in every file that includes it.
add_library(brelin_asio INTERFACE)
target_compile_definitions(brelin_asio INTERFACE ASIO_STANDALONE ASIO_SEPARATE_COMPILATION ASIO_NO_DEPRECATED)
target_link_libraries(brelin_asio INTERFACE Threads::Threads)

if(BRELIN_BUILD_APP)
  pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
  pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
  pkg_check_modules(WEBKIT_PROCESS REQUIRED IMPORTED_TARGET webkit2gtk-web-extension-4.1)
  pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
  pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
  pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
  pkg_check_modules(FONTCONFIG REQUIRED IMPORTED_TARGET fontconfig)
  # GModule's pkg-config file asks every program to export all its symbols, for GtkBuilder's signal look-up,
  # which Brelin does not use: the program's own table of thousands of exported symbols would be mapped and
  # searched by every library's symbol look-up at each start.
  foreach(target PkgConfig::GTK3 PkgConfig::WEBKIT PkgConfig::WEBKIT_PROCESS PkgConfig::APPINDICATOR PkgConfig::LIBSECRET)
    get_target_property(options ${target} INTERFACE_LINK_OPTIONS)
    if(options)
      list(REMOVE_ITEM options "-Wl,--export-dynamic")
      set_target_properties(${target} PROPERTIES INTERFACE_LINK_OPTIONS "${options}")
    endif()
  endforeach()
endif()

if(BRELIN_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(BRELIN_BUILD_TESTS OR BRELIN_BUILD_BENCH)
  # cpp-httplib serves loopback fakes of the model providers and the maker's server in tests and benchmarks.
  find_path(HTTPLIB_INCLUDE_DIR httplib.h REQUIRED)
  # Debian builds cpp-httplib as a shared library; its header declares and the library defines.
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
if(BRELIN_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Stored files: pictures, HEIF, ZIP archives, the XML of documents and PDF text (the last in a helper program).
pkg_check_modules(VIPS REQUIRED IMPORTED_TARGET vips)
# zlib: the colour profile a PNG carries compressed (published pictures); the loopback file server of the
# download tests and benchmarks gzips like a web server.
find_package(ZLIB REQUIRED)
pkg_check_modules(HEIF REQUIRED IMPORTED_TARGET libheif)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)
pkg_check_modules(FREEXL REQUIRED IMPORTED_TARGET freexl)
pkg_check_modules(GDKPIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
pkg_check_modules(POPPLERCPP REQUIRED IMPORTED_TARGET poppler-cpp)

# Mail: GMime reads and builds messages, gumbo parses their HTML for the cleaner.
pkg_check_modules(GMIME REQUIRED IMPORTED_TARGET gmime-3.0)
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)

# Libraries that only a person's use of pictures, documents, databases, voices or mail needs are bound at their first
# call (cmake/lazy_library.cmake), not opened by the dynamic loader at every start.
include(lazy_library)
find_library(VIPS_LIBRARY vips HINTS ${VIPS_LIBRARY_DIRS} REQUIRED)
brelin_lazy_library(vips LIBRARY ${VIPS_LIBRARY} FROM PkgConfig::VIPS)
find_library(HEIF_LIBRARY heif HINTS ${HEIF_LIBRARY_DIRS} REQUIRED)
brelin_lazy_library(heif LIBRARY ${HEIF_LIBRARY} FROM PkgConfig::HEIF)
find_library(PQ_LIBRARY pq REQUIRED)
brelin_lazy_library(pq LIBRARY ${PQ_LIBRARY})
find_library(SYBDB_LIBRARY sybdb REQUIRED)
brelin_lazy_library(sybdb LIBRARY ${SYBDB_LIBRARY})
find_library(ESPEAKNG_LIBRARY espeak-ng HINTS ${ESPEAKNG_LIBRARY_DIRS} REQUIRED)
brelin_lazy_library(espeak_ng LIBRARY ${ESPEAKNG_LIBRARY} FROM PkgConfig::ESPEAKNG)
find_library(GMIME_LIBRARY gmime-3.0 HINTS ${GMIME_LIBRARY_DIRS} REQUIRED)
brelin_lazy_library(gmime LIBRARY ${GMIME_LIBRARY} FROM PkgConfig::GMIME LINK_ONLY)
find_library(LIBARCHIVE_LIBRARY archive HINTS ${LIBARCHIVE_LIBRARY_DIRS} REQUIRED)
brelin_lazy_library(archive LIBRARY ${LIBARCHIVE_LIBRARY} FROM PkgConfig::LIBARCHIVE)
find_library(LIBZIP_LIBRARY zip HINTS ${LIBZIP_LIBRARY_DIRS} REQUIRED)
brelin_lazy_library(zip LIBRARY ${LIBZIP_LIBRARY} FROM PkgConfig::LIBZIP)
find_library(FREEXL_LIBRARY freexl HINTS ${FREEXL_LIBRARY_DIRS} REQUIRED)
brelin_lazy_library(freexl LIBRARY ${FREEXL_LIBRARY} FROM PkgConfig::FREEXL)
# MIDI: RtMidi brings JACK, and JACK Berkeley DB (half a MiB mapped at every start); no port is opened before a
# desktop widget asks for one.
find_library(RTMIDI_LIBRARY rtmidi HINTS ${RTMIDI_LIBRARY_DIRS} REQUIRED)
brelin_lazy_library(rtmidi LIBRARY ${RTMIDI_LIBRARY} FROM PkgConfig::RTMIDI)
# gumbo stays linked: the mail cleaner reads its kGumboDefaultOptions, data that no stub can stand in for.
# The HTTP client and the tray icon are made by the set-up step, which runs while the web processes start: bound
# there, their libraries (libcurl with a dozen of its own, the indicator with dbusmenu) leave the path to the
# first picture.
find_library(CURL_LIBRARY_FILE curl REQUIRED)
brelin_lazy_library(curl LIBRARY ${CURL_LIBRARY_FILE} FROM CURL::libcurl)
# OpenSSL serves the digests of stored files and mail's TLS, neither of which a start needs: bound at its first
# call, its relocated tables (1.5 MiB written at load) stay out of every start.
brelin_lazy_library(crypto LIBRARY ${OPENSSL_CRYPTO_LIBRARY} FROM OpenSSL::Crypto)
brelin_lazy_library(ssl LIBRARY ${OPENSSL_SSL_LIBRARY})
if(TARGET PkgConfig::APPINDICATOR)
  find_library(APPINDICATOR_LIBRARY ayatana-appindicator3 HINTS ${APPINDICATOR_LIBRARY_DIRS} REQUIRED)
  brelin_lazy_library(appindicator LIBRARY ${APPINDICATOR_LIBRARY} FROM PkgConfig::APPINDICATOR)
endif()
# The desktop itself: a second start that hands its app over to the running instance ends before its first
# call into any of these, so the dynamic loader does not open WebKit, GTK and their hundred-odd libraries
# for it; a start that runs binds them at its first GTK call. brelin_desktop_libraries stands in for their
# pkg-config targets: their headers and flags, the stubs in place of the libraries, and GLib (which the core
# uses too) linked as before.
if(BRELIN_BUILD_APP)
  pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
  add_library(brelin_desktop_libraries INTERFACE)
  foreach(from PkgConfig::GTK3 PkgConfig::WEBKIT PkgConfig::LIBSECRET PkgConfig::FONTCONFIG)
    foreach(property INCLUDE_DIRECTORIES COMPILE_OPTIONS COMPILE_DEFINITIONS)
      get_target_property(value ${from} INTERFACE_${property})
      if(value)
        set_property(TARGET brelin_desktop_libraries APPEND PROPERTY INTERFACE_${property} "${value}")
      endif()
    endforeach()
  endforeach()
  foreach(library webkit2gtk-4.1 soup-3.0 gtk-3 gdk-3 cairo secret-1 fontconfig)
    string(MAKE_C_IDENTIFIER ${library} name)
    find_library(BRELIN_DESKTOP_LIBRARY_${name} ${library}
                 HINTS ${WEBKIT_LIBRARY_DIRS} ${GTK3_LIBRARY_DIRS} ${LIBSECRET_LIBRARY_DIRS} REQUIRED)
    brelin_lazy_library(${name} LIBRARY ${BRELIN_DESKTOP_LIBRARY_${name}})
    target_link_libraries(brelin_desktop_libraries INTERFACE brelin_lazy_${name})
  endforeach()
  target_link_libraries(brelin_desktop_libraries INTERFACE PkgConfig::GIO)
endif()
