# Run by `cmake --install`: writes the launcher entry from CORVANE_DESKTOP_TEMPLATE into
# CORVANE_DESKTOP_OUTPUT, with "Exec" naming the executable under the prefix being installed into.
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
configure_file("${CORVANE_DESKTOP_TEMPLATE}" "${CORVANE_DESKTOP_OUTPUT}" @ONLY)
