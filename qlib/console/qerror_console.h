// The console entries of the error reporter: its switches, the assert log and the debug
// filters. Registered by an explicit call at start-up, so that the reporter itself sits
// below the console and nothing depends on the linker keeping a self-registering file.
#pragma once

// Registers "Suppress_asserts", "Suppress_errors", "log_asserts", "debug_filter",
// "debug_filter_reset_all" and the two filtering switches; a name already taken keeps
// its first entry.
void qerror_console_register();
