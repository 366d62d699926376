// -list_packfile packfile: what a packfile of any platform and layout holds, writing nothing.
#include <cinttypes>
#include <cstdio>

#include "qlib/base/platform.h"
#include "qlib/cfile/compression_types.h"
#include "qlib/cfile/packfile_read.h"
#include "qlib/os/os_console.h"
#include "tool/commands_internal.h"
#include "tool/driver.h"
#include "tool/list_format.h"
#include "tool/mounted_packfile_internal.h"
#include "tool/run_outcome_internal.h"
#include "tool/tool_settings.h"

namespace {

const char* compression_name(uint32_t type) {
  const compression_type_info* row = compression_type_find(type);
  return row != nullptr ? row->name : "unknown";
}

// The figures every form lists of one entry.
struct entry_figures {
  const char* name;  // "" for an entry without a name
  uint32_t size;
  uint32_t stored;
  uint64_t position;  // in the file; in the data image when the data is one compressed stream
};

bool is_one_stream(const q_packfile& record) {
  return packfile_record_layout(record).one_stream;
}

entry_figures figures_of(const q_packfile& record, uint32_t index) {
  const q_packfile_entry& entry = record.dir[index];
  bool compressed = packfile_record_layout(record).compressed;
  uint64_t position = is_one_stream(record) ? entry.offset : packfile_entry_stored_position(entry);
  return {entry.name ? entry.name : "", entry.size, compressed ? entry.compressed_size : entry.size, position};
}

void list_entries(FILE* out, const q_packfile& record) {
  fprintf(out, "%-40s %10s %10s %12s\n", "name", "size", "stored", is_one_stream(record) ? "image offset" : "position");
  for (uint32_t i = 0; i < record.num_files; ++i) {
    entry_figures entry = figures_of(record, i);
    fprintf(out, "%-40s %10" PRIu32 " %10" PRIu32 " %12" PRIu64 "\n", entry.name, entry.size, entry.stored,
           entry.position);
  }
}

// One JSON object on one line, so that the listings of several packfiles form JSON Lines.
void list_json(const char* path, const q_packfile& record, int32_t platform) {
  FILE* out = listing_stream();
  uint32_t type = packfile_get_compression_type(record);
  fputs("{\"name\":", out);
  write_json_string(out, path);
  fprintf(out, ",\"version\":%" PRIu32 ",\"platform\":\"%s\",\"layout\":\"%s\",\"compression_type\":%" PRIu32
          ",\"compression\":\"%s\",\"data_start\":%" PRIu64 ",\"file_size\":%" PRIu32 ",\"entries\":[",
          record.version, platform_name(platform), packfile_record_layout(record).name, type, compression_name(type),
          packfile_get_data_start(record), record.file_size);
  for (uint32_t i = 0; i < record.num_files; ++i) {
    entry_figures entry = figures_of(record, i);
    fputs(i ? ",{\"name\":" : "{\"name\":", out);
    // An entry stored without a name has none to show, which JSON can say.
    if (record.dir[i].name) {
      write_json_string(out, entry.name);
    } else {
      fputs("null", out);
    }
    fprintf(out, ",\"size\":%" PRIu32 ",\"stored_size\":%" PRIu32 ",\"position\":%" PRIu64 "}", entry.size,
            entry.stored, entry.position);
  }
  fputs("]}\n", out);
}

// One header row for the whole run, then a row per entry led by its packfile's path, so
// that the listings of several packfiles form one table.
void list_csv(const char* path, const q_packfile& record) {
  static bool header_written = false;
  FILE* out = listing_stream();
  if (!header_written) fputs("packfile,name,size,stored_size,position\r\n", out);
  header_written = true;
  for (uint32_t i = 0; i < record.num_files; ++i) {
    entry_figures entry = figures_of(record, i);
    write_csv_field(out, path);
    fputc(',', out);
    write_csv_field(out, entry.name);
    fprintf(out, ",%" PRIu32 ",%" PRIu32 ",%" PRIu64 "\r\n", entry.size, entry.stored, entry.position);
  }
}

// The table people read; on the listings' stream, which is standard output unless a
// machine form elsewhere on the line has sent the other lines to standard error.
void list_text(const char* name, const q_packfile& record, int32_t platform) {
  FILE* out = listing_stream();
  uint32_t type = packfile_get_compression_type(record);
  fprintf(out, "Packfile %s: version %" PRIu32 ", %s, %" PRIu32 " entries, %s, compression %" PRIu32
         " (%s), data start %" PRIu64 ", file size %" PRIu32 "\n",
         name, record.version, platform_name(platform), record.num_files, packfile_record_layout(record).name, type,
         compression_name(type), packfile_get_data_start(record), record.file_size);
  list_entries(out, record);
}

// The listing in the form chosen by the last -list_format before it. The machine forms name
// the packfile by the path given, so that packfiles of one name in two folders stay apart,
// and are written as their bytes on every platform (a CSV row ends in one CRLF, a JSON line
// in one LF); the table people read keeps the platform's line ends.
void list_mounted(const char* path, const char* name, const q_packfile& record, int32_t platform, cfile*, void*) {
  os_stream_set_binary(listing_stream(), tool_settings.list_format != LIST_FORMAT_TEXT);
  if (tool_settings.list_format == LIST_FORMAT_JSON) {
    list_json(path, record, platform);
  } else if (tool_settings.list_format == LIST_FORMAT_CSV) {
    list_csv(path, record);
  } else {
    list_text(name, record, platform);
  }
}

void list_packfile(const char* path) {
  if (!with_mounted_packfile(path, list_mounted, nullptr)) run_outcome_failed();
}

}  // namespace

int list_packfile_command(int argc, char** argv, int option_index) {
  return single_operand_command(argc, argv, option_index, list_packfile);
}
