// Address space in three steps: reserve a range, commit pages of it for use, and give
// pages back (decommit) without losing the reservation.
#pragma once

#include <cstddef>

const size_t OS_VMEM_PAGE_SIZE = 4096;

// Reserves size bytes (rounded up to whole pages) with nothing committed; null on failure.
void* os_vmem_reserve(size_t size);

// Commits whole pages of a reserved range. Accessible pages read and write and start
// zero-filled; inaccessible ones only hold commit charge (a placeholder).
bool os_vmem_commit(void* address, size_t size, bool accessible);

// Gives pages back: their contents are dropped and any access faults until recommitted.
bool os_vmem_decommit(void* address, size_t size);

// Releases a whole reservation made by os_vmem_reserve with the same size.
bool os_vmem_release(void* address, size_t size);
