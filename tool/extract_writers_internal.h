// The threads an extraction writes its files on. The main thread keeps everything that is
// told: it chooses each entry's output, hands it to a writer and tells the writers' results in
// the entries' order. A writer reads a stored entry from the packfile itself; a compressed
// entry, or one of a condensed stream, is inflated by the main thread, in order, into memory
// the writer is handed with the output.
#pragma once

#include <cstdint>

struct extraction;
struct write_crew;

// The largest entry whose inflated bytes are held for a writer: a larger one is written by the
// main thread as it is inflated, once the outputs before it are told.
const uint32_t HELD_ENTRY_LIMIT = 1u << 20;

// The writers of an extraction when the run has more than one thread and the packfile can be
// read as they need (reads_stored: by the writers themselves); null otherwise, and the entries
// are then written one by one. While they run, whatever the flow tells first tells every
// output handed out before it.
write_crew* start_writers(extraction& x, bool reads_stored);

// Tells every output not yet told, and the stop if there was one, and lets the writers go.
void finish_writers(extraction& x, write_crew* crew);

// Tells every output handed out so far.
void tell_written(write_crew& crew);

// The entry the extraction stopped at, when it stopped on the main thread: told at once
// without writers, with the writers' results at their end otherwise.
void note_stop(extraction& x, write_crew* crew, uint32_t index);

// Memory for an entry's inflated bytes, once the outputs told make room for them; null when
// memory is short (the entry is then written as it is inflated).
uint8_t* hold_entry(write_crew& crew, uint32_t size);

// Gives back the memory an entry's inflated bytes were held in (null: nothing).
void release_held(write_crew& crew, uint8_t* held, uint32_t size);

// Hands the output of entry index to a writer, with its inflated bytes when held (which the
// crew then keeps, and gives back once the output is told).
void hand_out(write_crew& crew, uint32_t index, const char* output, uint8_t* held = nullptr);
