// Bringing the core library up in the tool's fixed order, and down again.
#pragma once

// Start-up steps in their order; every step's result is ignored.
void tool_startup();

// Shutdown, always and in its order.
void tool_shutdown();
