// Container fitting and the memory reports: a finished container's primitives must fit
// the largest space each allocator can give one container; non-critical primitives are
// disabled one by one until they do, and what was done is reported. Also the stats
// report over the sixteen counters and the clearing of the registry between builds.
#pragma once

#include <cstdint>

struct stream2_container;

// Fits an idle or released container, group by group; false for a container that is
// loading or loaded. A group that cannot be made to fit is reported and left as it is.
bool stream2_container_fit(stream2_container* container);

// Empties the container registry and the shared tables; false, after reporting, while a
// container build is open (its primitives would be lost from under it).
bool stream2_report_sets_clear();

// The "stream2_stats" report: every counter and the grand total, printed line by line.
void stream2_print_stats();

// "stream2_reset_stats": every counter back to 0.
void stream2_reset_stats();

// The sum the report's "Grand Total" line shows.
uint64_t stream2_stats_grand_total();

// "stream2_os_q_order": the sector order of a streaming device's queue, printed while
// Allow_spew is on. The tool has no streaming device, so nothing is printed.
void stream2_os_q_order(int device);

// The streaming runtime's switches, registered as console variables with the console;
// this tool only stores them.
extern bool Stream2_always_wait_on_release;
extern bool Stream2_never_wait_on_release;
extern bool Stream2_block_wait_on_release;
extern bool Use_fstats_os;
extern bool Stream2_os_debug;
extern bool Stream2_force_synchronous;
extern bool Allow_spew;
