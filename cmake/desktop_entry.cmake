# Writes the installed .desktop file with the installed program's absolute
# path, known only at install time (`cmake --install ... --prefix`): a bare
# program name would depend on the session's PATH.
#   TEMPLATE  the .desktop template (@KV3_DESKTOP_EXEC@ stands for the program)
#   OUTPUT    the file to write
#   PROGRAM   the installed program's path
get_filename_component(program "${PROGRAM}" ABSOLUTE)
# Quoted as an Exec argument (\ " ` $ escaped, % doubled), then as a
# .desktop string value (every backslash doubled).
set(bs "\\")
string(REPLACE "${bs}" "${bs}${bs}" exec "${program}")
string(REPLACE "\"" "${bs}\"" exec "${exec}")
string(REPLACE "`" "${bs}`" exec "${exec}")
string(REPLACE "$" "${bs}$" exec "${exec}")
string(REPLACE "%" "%%" exec "${exec}")
string(REPLACE "${bs}" "${bs}${bs}" exec "${exec}")
set(KV3_DESKTOP_EXEC "\"${exec}\"")
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
