// Bringing the core library up in the tool's fixed order, and down again.
#pragma once

#include <cstdint>

// Start-up steps in their order, the game's pools excepted: false, with "out of memory"
// told and the run failed, when a step that takes memory and that every command needs (the
// main pool, the file layer) could not start; the later steps are not taken.
bool tool_startup();

// The game's pools and stream2 allocators, set up the first time a command asks (asset
// builds, asm loading); false, with "out of memory" told on standard error and the run
// failed, when their address space cannot be had: the command then writes nothing.
bool tool_game_pools_ready();

// A command's watch on the memory the operating system refuses: a command that failed after
// a refusal nobody told is told as out of memory on standard error, naming its option.
struct tool_memory_watch {
  uint32_t refusals;
};
tool_memory_watch tool_memory_watch_start();
void tool_memory_watch_end(tool_memory_watch watch, const char* option, bool failed);

// Shutdown, always and in its order.
void tool_shutdown();

// Sets the writer's compression threads from "-threads N" or QTOOL_THREADS (named by
// `source`): a count from 1 up; anything else is reported on standard error and ignored.
void tool_set_threads(const char* text, const char* source);

// Sets the writer's compression threads to the default: the processors the process may run
// on, at most TOOL_DEFAULT_THREADS_MAX.
void tool_set_default_threads();
