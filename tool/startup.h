// Bringing the core library up in the tool's fixed order, and down again.
#pragma once

// Start-up steps in their order; every step's result is ignored.
void tool_startup();

// Shutdown, always and in its order.
void tool_shutdown();

// Sets the writer's compression threads from "-threads N" or QTOOL_THREADS (named by
// `source`): a count from 1 up; anything else is reported on standard error and ignored.
void tool_set_threads(const char* text, const char* source);
