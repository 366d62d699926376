// The registry of console commands: a sorted table of pointers that needs no constructor,
// so that modules may register from their static initialisers in any order.
#include <cstring>

#include "qlib/base/path_helpers.h"
#include "qlib/console/console.h"
#include "qlib/console/console_state_internal.h"

namespace {

// The registered commands in their sorted order; zero-initialised, with no constructor, before
// any static initialiser runs.
struct registry_state {
  console_command* commands[CONSOLE_MAX_COMMANDS];
  int count;
};
registry_state state;

// The first index whose name sorts at or after the name.
int lower_bound(const char* name) {
  int low = 0;
  int high = state.count;
  while (low < high) {
    const int middle = low + (high - low) / 2;
    if (compare_no_case(state.commands[middle]->name, name) < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

struct register_builtins_at_start {
  register_builtins_at_start() { console_register_builtins(); }
} builtins_registered;

}  // namespace

bool console_register(console_command* command, const char* name, const char* help, int type) {
  if (command == nullptr || name == nullptr || name[0] == '\0') return false;
  if (state.count >= CONSOLE_MAX_COMMANDS) return false;
  const int at = lower_bound(name);
  if (at < state.count && compare_no_case(state.commands[at]->name, name) == 0) return false;
  memmove(&state.commands[at + 1], &state.commands[at],
          sizeof(state.commands[0]) * static_cast<size_t>(state.count - at));
  state.commands[at] = command;
  ++state.count;
  command->name = name;
  command->help = help;
  command->type = type;
  command->enabled = true;
  return true;
}

bool console_register_plain(console_command* command, const char* name, const char* help,
                            int type, console_plain_fn callback) {
  // A plain callback called as a buffer or vector handler would get an argument it ignores.
  if (type == CMD_BUFFER || type == CMD_VECTOR) return false;
  if (!console_register(command, name, help, type)) return false;
  command->callback.plain = callback;
  return true;
}

bool console_register_buffer(console_command* command, const char* name, const char* help,
                             console_buffer_fn callback) {
  if (!console_register(command, name, help, CMD_BUFFER)) return false;
  command->callback.buffer = callback;
  return true;
}

bool console_register_vector(console_command* command, const char* name, const char* help,
                             console_vector_fn callback) {
  if (!console_register(command, name, help, CMD_VECTOR)) return false;
  command->callback.vector = callback;
  return true;
}

int console_command_count() { return state.count; }

console_command* console_command_at(int index) {
  if (index < 0 || index >= state.count) return nullptr;
  return state.commands[index];
}

console_command* console_find_command(const char* name) {
  if (name == nullptr) return nullptr;
  for (int i = 0; i < state.count; ++i) {
    if (compare_no_case(state.commands[i]->name, name) == 0) return state.commands[i];
  }
  return nullptr;
}
