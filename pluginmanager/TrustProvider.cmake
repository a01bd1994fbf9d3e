# The trust provider's system libraries: WinTrust and CryptoAPI on Windows
# (the Linux provider uses OpenSSL, linked above).
if(WIN32)
  target_link_libraries(pluginmanager PRIVATE crypt32 wintrust)
endif()
