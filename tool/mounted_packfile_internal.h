// Commands that read a packfile of any platform without writing: the packfile mounted in its
// own byte order for the length of one piece of work.
#pragma once

#include <cstdint>

#include "qlib/cfile/packfile_read.h"

struct cfile;

// What the work receives: the packfile's file name, its mounted record, its platform and the
// open file the record was read from, through which its data is read too.
typedef void (*mounted_packfile_work)(const char* path, const char* name, const q_packfile& record,
                                      int32_t platform, cfile* file, void* user);

// Finds the platform from the extension, mounts the packfile and runs the work on it, then
// closes its file and releases it; the tool pool and the byte order are as before afterwards. false after the
// line that says why ("Unknown platform based on packfile extension (%s)", "unable to open
// packfile %s!", "Unable to find packfile %s after opening?!?!") when the work did not run.
bool with_mounted_packfile(const char* path, mounted_packfile_work work, void* user);
