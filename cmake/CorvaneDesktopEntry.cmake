# Run by `cmake --install`: writes the launcher entry from CORVANE_DESKTOP_TEMPLATE into
# share/applications under the prefix being installed into (below DESTDIR, when set), with "Exec"
# naming the executable under that prefix.
get_filename_component(prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
set(exec "${prefix}/bin/RadedazAvu")
# One argument of "Exec": inside double quotes \ " ` and $ take a backslash; % is doubled (field codes).
string(REPLACE "\\" "\\\\" exec "${exec}")
string(REPLACE "\"" "\\\"" exec "${exec}")
string(REPLACE "`" "\\`" exec "${exec}")
string(REPLACE "$" "\\$" exec "${exec}")
string(REPLACE "%" "%%" exec "${exec}")
# Then written as a desktop-entry string, where a backslash is doubled once more.
string(REPLACE "\\" "\\\\" CORVANE_DESKTOP_EXEC "\"${exec}\"")
set(output "$ENV{DESTDIR}${prefix}/share/applications/corvane-zedi.desktop")
message(STATUS "Installing: ${output}")
file(MAKE_DIRECTORY "$ENV{DESTDIR}${prefix}/share/applications")
configure_file("${CORVANE_DESKTOP_TEMPLATE}" "${output}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${output}")
