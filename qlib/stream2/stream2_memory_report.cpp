/*
 * Disables non-critical primitives of a container until each allocator group fits its limits or
 * none is left to disable, and reports the outcome; it also prints and resets the global
 * Stream2_stats counters. stream2_container_fit takes the first unvisited primitive as the seed of
 * a group, asks that primitive's allocator for the limits, trims the group, and marks its members
 * so that they seed no second group. The PRIM_VISITED marks live on the primitives themselves and
 * are cleared before the fit returns. The console handlers at the end call the stats functions or
 * store new values in the switches.
 */
#include "qlib/stream2/stream2_memory_report.h"

#include <cstdio>
#include <cstring>

#include "qlib/base/debug_print.h"
#include "qlib/base/qerror.h"
#include "qlib/console/console.h"
#include "qlib/stream2/format_thousands.h"
#include "qlib/stream2/stream2.h"
#include "qlib/stream2/stream2_allocator.h"
#include "qlib/stream2/stream2_container.h"
#include "qlib/util/log.h"

// A const at namespace scope has internal linkage, so another source file can define its own
// MODULE without a clash.
const char* const MODULE = "stream2\\stream2_memory_report";

bool Stream2_always_wait_on_release = false;
bool Stream2_never_wait_on_release = false;
bool Stream2_block_wait_on_release = false;
bool Use_fstats_os = false;
bool Stream2_os_debug = false;
bool Stream2_force_synchronous = false;
bool Allow_spew = false;

namespace {

const char* const DASHES = "-------------------------------------------------------------------\n";
// Size of the report buffer on the stack; snprintf cuts a longer report off instead of overrunning
// it.
const int REPORT_SIZE = 4096;

// A set of primitives in one container that is measured against one pair of limits. The allocator
// member takes part in matching only when size_group is the shared group, 255.
struct fit_group {
  stream2_container* container;
  uint8_t allocator;  // effective allocator index
  uint8_t size_group;
};

bool in_group(const fit_group& group, const stream2_prim* prim) {
  // Outside the shared group the number alone decides. Two primitives in size group 3 with
  // allocators 2 and 5 form one group, measured against the limits of whichever comes first in the
  // container.
  if (prim->size_group != group.size_group) return false;
  // The shared group is split by allocator: each allocator's shared primitives are its own.
  return group.size_group != STREAM2_SHARED_SIZE_GROUP ||
         stream2_prim_allocator_index(prim, group.container) == group.allocator;
}

// Adds the sizes up in entry order, padding to each primitive's alignment before it is placed, so
// the order of entries affects the result. The sums are 64-bit because many 32-bit sizes are
// added.
void totals(const fit_group& group, uint64_t* cpu_total, uint64_t* gpu_total) {
  uint64_t cpu = 0, gpu = 0;
  const stream2_container* container = group.container;
  for (uint32_t i = 0; i < container->entry_count; ++i) {
    // Entries with bit 0 clear and primitives already disabled take no space, which is why the
    // totals shrink after fit_one_group disables one.
    if (!stream2_entry_enabled(container->entries[i])) continue;
    const stream2_prim* prim = stream2_entry_prim(container->entries[i]);
    if (!in_group(group, prim) || (prim->flags & PRIM_DISABLED)) continue;
    const stream2_prim_type* type = stream2_get_prim_type(prim->type);
    uint32_t cpu_size, gpu_size;
    stream2_prim_sizes(prim, &cpu_size, &gpu_size);
    // With 100 bytes so far, an alignment of 16 and a size of 50, the total goes to 112 and then
    // to 162.
    cpu = stream2_align_up(cpu, type->cpu_alignment) + cpu_size;
    if (gpu_size == 0) continue;
    // Gpu bytes count against the gpu limit only for a pair whose type has PRIM_TYPE_GPU_BUDGET.
    // Otherwise they are charged to the cpu total, still at the gpu alignment.
    if ((type->flags & PRIM_TYPE_GPU_BUDGET) && (prim->flags & PRIM_PAIR)) {
      gpu = stream2_align_up(gpu, type->gpu_alignment) + gpu_size;
    } else {
      cpu = stream2_align_up(cpu, type->gpu_alignment) + gpu_size;
    }
  }
  *cpu_total = cpu;
  *gpu_total = gpu;
}

// The non-critical primitive to give up next: fewest load references, then the
// largest, then the first; null when none is left.
stream2_prim* choose_victim(const fit_group& group) {
  stream2_prim* best = nullptr;
  uint64_t best_size = 0;
  const stream2_container* container = group.container;
  for (uint32_t i = 0; i < container->entry_count; ++i) {
    stream2_prim* prim = stream2_entry_prim(container->entries[i]);
    if (!in_group(group, prim) || !(prim->flags & PRIM_NON_CRITICAL) || (prim->flags & PRIM_DISABLED)) continue;
    uint32_t cpu, gpu;
    stream2_prim_sizes(prim, &cpu, &gpu);
    uint64_t size = static_cast<uint64_t>(cpu) + gpu;
    // The strict comparisons keep the earlier entry on a full tie. For example, given (2
    // references, 500 bytes), (0, 100) and (0, 300) in that order, the third is chosen: 0
    // references beats 2, then 300 beats 100.
    if (!best || stream2_prim_references(prim) < stream2_prim_references(best) ||
        (stream2_prim_references(prim) == stream2_prim_references(best) && size > best_size)) {
      best = prim;
      best_size = size;
    }
  }
  return best;
}

void send_report(const char* text) {
  qlog_error(false, "always_on", "\n%s", DASHES);
  // The text holds file and container names, so it is passed as an argument: a percent sign in a
  // name must not be read as a format.
  qlog_error(false, "always_on", "%s", text);
  qlog_error(false, "always_on", "%s", DASHES);
}

// True when the group fits, with or without disabling something; false when it is still too large
// after the last non-critical primitive is gone. Primitives disabled on the way stay disabled in
// both cases.
bool fit_one_group(const fit_group& group, uint32_t cpu_max, uint32_t gpu_max) {
  stream2_container* container = group.container;
  uint64_t cpu, gpu;
  totals(group, &cpu, &gpu);
  // Kept for the report, which shows the size before and after primitives were disabled.
  uint64_t initial_cpu = cpu, initial_gpu = gpu;
  bool disabled_any = false;
  // Going over either limit is enough to continue. Each round sets PRIM_DISABLED on a primitive
  // that did not have it, and choose_victim passes over disabled ones, so the loop ends after at
  // most entry_count rounds.
  while (cpu > cpu_max || gpu > gpu_max) {
    stream2_prim* victim = choose_victim(group);
    if (!victim) break;
    victim->flags |= PRIM_DISABLED;
    disabled_any = true;
    qlog_info(false, "always_on", "Disabling primitive %s to make container %s fit!\n", victim->name, container->name);
    // Recomputed from scratch instead of subtracting the victim's size, because removing one
    // primitive also changes the padding in front of those after it.
    totals(group, &cpu, &gpu);
  }
  char text[REPORT_SIZE];
  const char* type_name = stream2_container_type_name(container->type);
  if (cpu > cpu_max || gpu > gpu_max) {
    snprintf(text, sizeof text,
             "Q_ERROR creating streaming container : (%s) (type : %s)\nThe data needed to load this resource is too "
             "large (%s cpu bytes, %s gpu bytes)\nThe maximum size for this group is (%s cpu bytes, %s gpu bytes)\nI "
             "tried removing as many non-critical primitives as possible, but it still didn't fit\n",
             container->name, type_name, format_thousands64(static_cast<int64_t>(cpu)),
             format_thousands64(static_cast<int64_t>(gpu)), format_thousands(cpu_max), format_thousands(gpu_max));
    send_report(text);
    return false;
  }
  if (disabled_any) {
    snprintf(text, sizeof text,
             "Problem creating streaming container : (%s) (type : %s)\nThe data needed to load this resource is too "
             "large (%s cpu bytes, %s gpu bytes)\nThe maximum size for this type is (%s cpu bytes, %s gpu bytes)\nWith "
             "primitives disabled it is (%s cpu bytes, %s gpu_bytes)\nI had to remove some non-critical primitives to "
             "make it fit\nThe files involved are:\n",
             container->name, type_name, format_thousands64(static_cast<int64_t>(initial_cpu)),
             format_thousands64(static_cast<int64_t>(initial_gpu)), format_thousands(cpu_max),
             format_thousands(gpu_max), format_thousands64(static_cast<int64_t>(cpu)),
             format_thousands64(static_cast<int64_t>(gpu)));
    send_report(text);
  }
  return true;
}

// Marks disabled members too, unlike totals, which skips them.
void mark_group_visited(const fit_group& group) {
  const stream2_container* container = group.container;
  for (uint32_t i = 0; i < container->entry_count; ++i) {
    stream2_prim* prim = stream2_entry_prim(container->entries[i]);
    if (in_group(group, prim)) prim->flags |= PRIM_VISITED;
  }
}

}  // namespace

bool stream2_container_fit(stream2_container* container) {
  if (!container) return false;
  bool released = (container->flags & CONTAINER_RELEASED) != 0;
  // The load state bits cover 0x007F only, so a container flagged CONTAINER_PACKED (0x0080) still
  // counts as idle when it has no references.
  bool idle = container->reference_count == 0 && !(container->flags & CONTAINER_LOAD_STATE_BITS);
  if (!released && !idle) return false;
  for (uint32_t i = 0; i < container->entry_count; ++i) {
    stream2_prim* prim = stream2_entry_prim(container->entries[i]);
    // A disabled primitive seeds no group, since it needs no space; a visited one belongs to a
    // group already handled.
    if (prim->flags & (PRIM_VISITED | PRIM_DISABLED)) continue;
    fit_group group = {container, stream2_prim_allocator_index(prim, container), prim->size_group};
    // Index 0 means that neither the primitive nor its container type names an allocator, so there
    // is no limit to measure against. The primitive stays unmarked and can still be counted in a
    // group that a later primitive seeds.
    if (group.allocator == 0) continue;
    stream2_allocator* allocator = stream2_get_allocator(group.allocator);
    if (!allocator) {
      qlog_warning(false, "always_on", "Allocator index %d is not defined! Someone should figure out why and fix it!",
                   group.allocator);
    } else {
      uint32_t cpu_max = 0, gpu_max = 0;
      allocator->get_max_sizes(&cpu_max, &gpu_max);
      // The result is not used: a group that does not fit has been reported, and the remaining
      // groups are still fitted.
      fit_one_group(group, cpu_max, gpu_max);
    }
    // Also done when the allocator is undefined, so that the warning appears once per group and
    // not once per primitive.
    mark_group_visited(group);
  }
  // Primitives can be shared between containers. A mark left behind would make the next
  // container's fit pass over them.
  for (uint32_t i = 0; i < container->entry_count; ++i) {
    stream2_entry_prim(container->entries[i])->flags &= ~PRIM_VISITED;
  }
  return true;
}

// The build check comes first because clearing also resets the shared tables that an open build's
// primitives may come from.
bool stream2_report_sets_clear() {
  if (stream2_open_build_count() > 0) {
    Q_ERROR(MODULE, "%s: Called within a start/finish block", "stream2_report_sets_clear");
    return false;
  }
  stream2_container_registry_clear();
  return true;
}

uint64_t stream2_stats_grand_total() {
  const stream2_stats& s = Stream2_stats;
  // The first cast makes the whole sum 64-bit, so counters that together pass 4 GB do not wrap.
  // The shared struct and name bytes are printed in the report but are not part of this sum.
  return static_cast<uint64_t>(s.prim_struct_bytes) + s.prim_name_bytes + s.prim_category_bytes +
         s.container_struct_bytes + s.container_name_bytes + s.stub_parent_name_bytes + s.entry_bytes +
         s.override_entry_bytes;
}

// Prints the counters as they stand at the call, in the order of the struct's fields.
void stream2_print_stats() {
  const stream2_stats& s = Stream2_stats;
  const char* RULE = "-----------------------------------------------------------\n";
  debug_print("%s", RULE);
  debug_print("stream2 stats\n");
  debug_print("total_prims:                           %s\n", format_thousands(s.prims));
  debug_print("total_prim_struct_bytes                %s\n", format_thousands(s.prim_struct_bytes));
  debug_print("total_prim_name_bytes                  %s\n", format_thousands(s.prim_name_bytes));
  debug_print("total_prim_category_bytes              %s\n", format_thousands(s.prim_category_bytes));
  debug_print("\n");
  debug_print("total_shared_prims:                    %s\n", format_thousands(s.shared_prims));
  debug_print("total_shared_prim_instances:           %s\n", format_thousands(s.shared_instances));
  debug_print("total_shared_prim_struct_bytes         %s\n", format_thousands(s.shared_struct_bytes));
  debug_print("total_shared_prim_name_bytes           %s\n", format_thousands(s.shared_name_bytes));
  debug_print("\n");
  debug_print("total_containers                       %s\n", format_thousands(s.containers));
  debug_print("total_container_struct_bytes           %s\n", format_thousands(s.container_struct_bytes));
  debug_print("total_container_name_bytes             %s\n", format_thousands(s.container_name_bytes));
  debug_print("total_container_stub_parent_name_bytes %s\n", format_thousands(s.stub_parent_name_bytes));
  debug_print("total_container_entries                %s\n", format_thousands(s.entries));
  debug_print("total_container_entry_bytes            %s\n", format_thousands(s.entry_bytes));
  debug_print("total_container_override_entries       %s\n", format_thousands(s.override_entries));
  debug_print("total_container_override_entry_bytes   %s\n", format_thousands(s.override_entry_bytes));
  debug_print("\n");
  debug_print("Grand Total                            %s\n",
              format_thousands64(static_cast<int64_t>(stream2_stats_grand_total())));
  debug_print("%s", RULE);
}

void stream2_os_q_order(int) {}

// Clears the counters only. Containers and primitives already made stay as they are, so a later
// report no longer includes them.
void stream2_reset_stats() { memset(&Stream2_stats, 0, sizeof Stream2_stats); }

// ---- Console entries ----

namespace {

void stats_command() {
  if (console_mode_call()) stream2_print_stats();
}

void reset_stats_command() {
  if (console_mode_call()) stream2_reset_stats();
}

void q_order_command() {
  if (!console_mode_call()) return;
  // Without an integer argument the device is 0.
  stream2_os_q_order(console_next_arg(ARG_INT, true) ? console_arg_int() : 0);
}

// The command name is given apart from the variable because the two can differ: spew_command
// passes "allow_spew" and "Allow_spew", hands in the current value of Allow_spew and stores what
// console_bool_var returns.
#define STREAM2_TOGGLE(handler, command_name, variable) \
  void handler() { variable = console_bool_var(command_name, #variable, variable); }
STREAM2_TOGGLE(always_wait_command, "Stream2_always_wait_on_release", Stream2_always_wait_on_release)
STREAM2_TOGGLE(never_wait_command, "Stream2_never_wait_on_release", Stream2_never_wait_on_release)
STREAM2_TOGGLE(block_wait_command, "Stream2_block_wait_on_release", Stream2_block_wait_on_release)
STREAM2_TOGGLE(fstats_command, "Use_fstats_os", Use_fstats_os)
STREAM2_TOGGLE(os_debug_command, "stream2_os_debug", Stream2_os_debug)
STREAM2_TOGGLE(synchronous_command, "Stream2_force_synchronous", Stream2_force_synchronous)
STREAM2_TOGGLE(spew_command, "allow_spew", Allow_spew)
#undef STREAM2_TOGGLE

console_command stream2_commands[10];
// Each row has its own slot in stream2_commands, 0 to 9. A new command needs a larger array and an
// unused index.
const console_registration stream2_registrations[] = {
    {&stream2_commands[0], "stream2_stats", "Display stream 2 stats", CMD_FUNCTION, stats_command},
    {&stream2_commands[1], "stream2_reset_stats", "Reset stream2 stats", CMD_FUNCTION, reset_stats_command},
    {&stream2_commands[2], "stream2_os_q_order", "Dump dvd thread sector ordering", CMD_FUNCTION, q_order_command},
    {&stream2_commands[3], "Stream2_always_wait_on_release", "Toggles Stream2_always_wait_on_release", CMD_BOOL,
     always_wait_command},
    {&stream2_commands[4], "Stream2_never_wait_on_release", "Toggles Stream2_never_wait_on_release", CMD_BOOL,
     never_wait_command},
    {&stream2_commands[5], "Stream2_block_wait_on_release", "Toggles Stream2_block_wait_on_release", CMD_BOOL,
     block_wait_command},
    {&stream2_commands[6], "Use_fstats_os", "Toggles Use_fstats_os", CMD_BOOL, fstats_command},
    {&stream2_commands[7], "stream2_os_debug", "Toggles Stream2_os_debug", CMD_BOOL, os_debug_command},
    {&stream2_commands[8], "Stream2_force_synchronous", "Toggles Stream2_force_synchronous", CMD_BOOL,
     synchronous_command},
    {&stream2_commands[9], "allow_spew", "Toggles Allow_spew", CMD_BOOL, spew_command},
};

}  // namespace
