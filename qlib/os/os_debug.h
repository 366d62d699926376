// Debugger services and ending the process.
#pragma once

// The debugger output window; dropped on this platform unless a sink is set (tests).
void os_debugger_output(const char* text);

// Routes debugger output to a function (null restores dropping).
typedef void (*os_debugger_sink_fn)(const char* text);
void os_set_debugger_sink(os_debugger_sink_fn sink);

// True when a tracer (debugger) is attached to the process.
bool os_debugger_attached();

// Stops in the attached debugger; does nothing without one.
void os_debug_break();

// Ends the process at once with the code, running no clean-up.
[[noreturn]] void os_exit_now(int code);
