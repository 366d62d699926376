// The few services the POSIX layer takes from the system beyond POSIX itself. Each has its
// Linux form in qlib/os/linux/ and a portable fallback of the same name in qlib/os/posix/,
// which the build chooses between (QTOOL_POSIX_FALLBACKS forces the fallbacks on Linux): a
// port to another POSIX system is a file here and there, never a change of the callers.
// Every fallback gives the same bytes and the same complete-or-absent outputs, only slower
// or with less to tell. Internal to qlib/os.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Unnamed files (os_unnamed_file.cpp) ----
// A file with no name in folder, open for reading and writing, that vanishes with the
// process unless named; -1 with errno (EOPNOTSUPP where the system has none, when callers
// make a named temporary instead).
int os_open_unnamed_in(const char* folder);
// Gives such a file the name (never replacing one); false with errno.
bool os_name_unnamed(int fd, const char* name);

// ---- Copies inside the kernel (os_kernel_copy.cpp) ----
// Copies up to bytes between two descriptors at their positions without passing them
// through the process; the bytes it moved, fewer (0 where it cannot) when the rest is to go
// through a buffer.
uint64_t os_kernel_copy(int from, int to, uint64_t bytes);

// ---- Aligned blocks (os_aligned_blocks.cpp) ----
// Blocks of at least size bytes at a multiple of granule (a power of two, at least a
// pointer's size); null when refused.
void* os_block_alloc(size_t size, size_t granule);
// The bytes a block of os_block_alloc can hold.
size_t os_block_size(const void* block);
// Resizes in place where the system can, keeping granule; null (block unchanged) when it
// cannot, when the caller moves the block itself.
void* os_block_resize(void* block, size_t size, size_t granule);
void os_block_free(void* block);

// ---- Memory figures (os_memory_figures.cpp) ----
// The machine's physical memory and what of it is free; false when it cannot be read.
bool os_physical_memory(uint64_t* total, uint64_t* available);
// Bytes of this process's address space mapped and resident; false when unknown.
bool os_process_memory(uint64_t* mapped, uint64_t* resident);

// ---- The tracer (os_tracer.cpp) ----
// True when the system tells a tracer (debugger) is attached; false when it cannot tell.
bool os_tracer_attached();

// ---- Sockets (os_socket_flags.cpp) ----
// A TCP socket not inherited by programs the process starts; -1 with errno.
int os_tcp_socket_private();
// Accepts a connection on a listening socket, the new socket not inherited either.
int os_accept_private(int listening);
// Sends without the process being signalled when the peer has gone (EPIPE instead); the
// bytes sent or -1 with errno.
long os_send_quietly(int socket, const void* data, size_t bytes);

// ---- Thread ids (os_thread_number.cpp) ----
// The calling thread's number, never 0, which no other live thread of the process has.
uint32_t os_thread_number();

// ---- Processors (os_processor_count.cpp) ----
// The processors the calling thread may run on; 0 when the system cannot tell.
uint32_t os_usable_processors();
