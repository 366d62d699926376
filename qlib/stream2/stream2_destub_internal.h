// The dynamic (destub) set of the streaming-container system: its allocator, its two
// primitive types and its container type, whose callbacks load an asm image held in
// memory. The system's start and stop bring it up and down; the asm loader sits above.
#pragma once

#include "qlib/memory/q_allocator.h"
#include "qlib/stream2/stream2.h"

class page_pool;

// Registers the set: the allocator over a dynamic mempool of pages, then the primitive
// and container types, their names copied into names. A refused type is reported.
void stream2_destub_register(q_allocator* names, page_pool* pages);

// Gives the set's mempool back to pages and destroys the pools its loads created; before
// the dynamic container pages those pools live in go.
void stream2_destub_stop(page_pool* pages);

// The destub container type's callbacks: load the asm image held by a destub container's
// two primitives, and release every container whose stub parent it is.
bool stream2_destub_load(stream2_container* container);
void stream2_destub_release_children(stream2_container* container);
