// The start and stop of the file layer as a whole: the handles and their backings, the
// standard source, the virtual directory and the packfile reader, brought up in that order.
#pragma once

#include <cstdint>

struct qdir_settings;
struct packfile_settings;

// Brings the file layer up once: the two handle pools for `max_open_files`, the sector size,
// the standard source, the virtual directory and, with packfile settings, the packfile
// tables. A second call succeeds without doing anything.
bool cf_init(const qdir_settings* qdir, const packfile_settings* packfiles, uint32_t ignored,
             bool qdir_setup, uint32_t max_open_files = 64);

// True between cf_init and cf_shutdown.
bool cf_is_initialised();

// Clears the packfile pools, returns every handle still in use and frees both handle pools.
void cf_shutdown();
