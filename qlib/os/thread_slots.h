// Dynamically handed-out thread-local int slots: every thread sees its own value per slot.
#pragma once

const int MAX_QLIB_THREAD_LOCALS = 128;

// Hands out a slot index (a new one while any remain, else the latest released).
int tls_slot_alloc();

// Gives a slot back; the calling thread's value must be 0.
void tls_slot_free(int index);

// The calling thread's value of a slot.
int tls_get(int index);
void tls_set(int index, int value);

// Forgets every slot handed out (start-up only, before any slot is in use).
void tls_slots_clear();
