# Run by `cmake --install`: writes the systemd units and the autostart entries with the program
# folder of the prefix the installation uses (`--prefix` may differ from the configured one), into
# DESTDIR. NFX_UNITS_SOURCE, NFX_TRAY_ENTRY, NFX_PROGRAM_FOLDER_NAME and NFX_SYSTEMD_UNIT_FOLDER_NAME
# are set by the install code that includes this file.
set(NFX_PROGRAM_FOLDER "${CMAKE_INSTALL_PREFIX}/${NFX_PROGRAM_FOLDER_NAME}")
# The configuration folder as GNUInstallDirs places it: /etc for the prefix /usr.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(NFX_SYSCONF_FOLDER "/etc")
else()
    set(NFX_SYSCONF_FOLDER "${CMAKE_INSTALL_PREFIX}/etc")
endif()
set(units "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${NFX_SYSTEMD_UNIT_FOLDER_NAME}")
set(autostart "$ENV{DESTDIR}${NFX_SYSCONF_FOLDER}/xdg/autostart")
foreach(unit nfxsvc.service nfxdrvsd.service nfxtdid.service)
    message(STATUS "Installing: ${units}/${unit}")
    configure_file(${NFX_UNITS_SOURCE}/${unit}.in ${units}/${unit} @ONLY)
endforeach()
message(STATUS "Installing: ${autostart}/nfxlogon.desktop")
configure_file(${NFX_UNITS_SOURCE}/nfxlogon.desktop.in ${autostart}/nfxlogon.desktop @ONLY)
# The notifier's entry, with the program named by its installed path.
file(READ ${NFX_TRAY_ENTRY} tray_entry)
string(REPLACE "Exec=nfxTray" "Exec=${NFX_PROGRAM_FOLDER}/nfxTray" tray_entry "${tray_entry}")
message(STATUS "Installing: ${autostart}/nfxTray.desktop")
file(WRITE ${autostart}/nfxTray.desktop "${tray_entry}")
