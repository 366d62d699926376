// What the asm writer and the str2 packing share. Only qlib/stream2 includes it.
#pragma once

#include "qlib/base/platform.h"
#include "qlib/stream2/stream2_asm.h"

struct stream2_container;

// Room for a path the writer builds.
const int ASM_PATH_SIZE = 256;

// Packs the container's enabled primitives' files into its str2 packfile beside asm_path
// with the platform's compression, and records the packed offset and size in the
// container; notify hears the packfile's path. False, with the failure reported, when the
// platform has no str2 compression, a file is missing or the packfile cannot be written.
bool stream2_str2_write(stream2_container* container, const char* asm_path, target_platform platform,
                        stream2_notify_fn notify);
