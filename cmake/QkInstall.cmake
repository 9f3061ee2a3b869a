# Installing qkcore the way Debian lays out a library, and packaging it.
#
#   <libdir>/libqkcore.so.<version>, its SONAME link and the development link
#   <includedir>/qkcore/...           the public headers and the generated version header
#   <libdir>/pkgconfig/qkcore.pc      pkg-config
#   <libdir>/cmake/qkcore/            find_package(qkcore): qkcore::qkcore, with version files
#   <libdir>/libqkcore.a              the same objects as a static archive
#   <bindir>/qkcore, <mandir>/man1/qkcore.1.gz, <datadir>/bash-completion/completions/qkcore
#                                     the tool (see tools/qkcore)
#
# The Debian packages (debian/, `./dev.sh package`) split this into libqkcore0, libqkcore-dev
# and qkcore.
#
# The directories are GNUInstallDirs' (CMAKE_INSTALL_LIBDIR is lib/<multiarch> for the prefix
# /usr on Debian). Everything installed is relocatable: the package files locate the prefix
# from where they are installed, so `cmake --install --prefix` elsewhere works.
include(CMakePackageConfigHelpers)

install(TARGETS qkcore EXPORT qkcoreTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS qkcore_static ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY include/qkcore DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_BINARY_DIR}/include/qkcore/qkcore_version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qkcore)

# pkg-config. The prefix is found from the file's own place (${pcfiledir}) when the install
# directories are relative, as they are unless a caller passes absolute ones; the system
# prefix /usr (the Debian package) is written as it is, so pkg-config recognises its system
# folders.
# A program that uses the shared library needs only the SQL engine beside it: the public headers
# include its header, and a caller may call the engine itself. The other libraries are the
# implementation's: only a static link (pkg-config --static) names them, as plain -l flags, so
# their compiler flags never reach a consumer's. libcurl and libssl are loaded by the HTTP stream
# when it first opens (the shared library does not need them at load time); a static link still
# names them, so the program's loader has them at hand and the stream shares that copy.
set(QK_PC_REQUIRES "sqlite3")
set(QK_PC_LIBS_PRIVATE "-lssl -lcrypto -lexpat -lcurl -llzma -lz -lzstd -lstdc++ -lm -pthread")
set(qk_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}"
   OR CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(QK_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(QK_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(QK_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH qk_pc_up /prefix/${qk_pc_dir} /prefix)
  string(REGEX REPLACE "/$" "" qk_pc_up "${qk_pc_up}")
  set(QK_PC_PREFIX "\${pcfiledir}/${qk_pc_up}")
  set(QK_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(QK_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(cmake/qkcore.pc.in ${PROJECT_BINARY_DIR}/qkcore.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qkcore.pc DESTINATION ${qk_pc_dir})

# The CMake package.
set(qk_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/qkcore)
install(EXPORT qkcoreTargets NAMESPACE qkcore:: DESTINATION ${qk_cmake_dir})
configure_package_config_file(cmake/qkcoreConfig.cmake.in
  ${PROJECT_BINARY_DIR}/qkcoreConfig.cmake INSTALL_DESTINATION ${qk_cmake_dir})
# The SONAME carries the major version, so any release of the same major version will do.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qkcoreConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/qkcoreConfig.cmake
  ${PROJECT_BINARY_DIR}/qkcoreConfigVersion.cmake DESTINATION ${qk_cmake_dir})
