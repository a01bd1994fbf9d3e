# The installed library finds the common library beside it, so a host that
# links only the plugin manager runs from any install prefix.
set_target_properties(pluginmanager PROPERTIES INSTALL_RPATH "$ORIGIN")
