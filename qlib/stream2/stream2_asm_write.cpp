// The asm writer: version 11 files, written under a temporary name and put in place whole;
// each container's str2 packfile is packed first when asked (stream2_str2).
#include "qlib/stream2/stream2_asm.h"

#include <cstring>

#include "qlib/base/byte_order.h"
#include "qlib/base/path_helpers.h"
#include "qlib/cfile/cfile.h"
#include "qlib/cfile/safe_output.h"
#include "qlib/os/os_file.h"
#include "qlib/stream2/stream2.h"
#include "qlib/stream2/stream2_allocator.h"
#include "qlib/stream2/stream2_asm_internal.h"
#include "qlib/stream2/stream2_container.h"
#include "qlib/util/diagnostic.h"

namespace {

// The asm file is written under a temporary name and replaces the old file only when every
// container (and its str2 packfile) was written whole.
struct asm_write {
  safe_output output;
  // The same file that output holds; it goes away with output's commit or abandon and is not
  // closed separately.
  cfile* file;
  // Once set it is not cleared before the write ends, so a single failed container makes
  // stream2_asm_write_end abandon the whole file.
  bool failed;
  uint16_t container_count;
  target_platform platform;
  // The data platform in force before this write, put back when it ends. With a write for platform
  // A and one for B nested in it, ending the inner returns to A and ending the outer to what was
  // set before both.
  target_platform saved_platform;
  char path[ASM_PATH_SIZE];
};

// The asm files being written, nested, the innermost last.
struct asm_write_state {
  asm_write writes[ASM_MAX_OPEN_WRITES];
  int open_writes;
};
asm_write_state state;

// Encodes fields in the byte order of data_platform and hands them to the file in pieces.
class record_writer {
 public:
  // A null file starts the writer as failed, so everything after it is dropped and flush answers
  // false.
  explicit record_writer(cfile* file) : file_(file), used_(0), ok_(file != nullptr) {}
  // The result is lost here, so code that must know whether its bytes were written calls flush
  // itself first.
  ~record_writer() { flush(); }

  void u8(uint8_t value) { bytes(&value, 1); }
  void u16(uint16_t value) {
    uint8_t out[2];
    store_u16(out, value, swap_bytes);
    bytes(out, 2);
  }
  void u32(uint32_t value) {
    uint8_t out[4];
    store_u32(out, value, swap_bytes);
    bytes(out, 4);
  }
  // Null is written as an empty string, and text beyond 65535 bytes is cut, because the length
  // field has 16 bits.
  void string(const char* text) {
    size_t length = text ? strlen(text) : 0;
    if (length > 0xFFFF) length = 0xFFFF;
    u16(static_cast<uint16_t>(length));
    bytes(text, length);
  }
  void bytes(const void* data, size_t size) {
    const uint8_t* from = static_cast<const uint8_t*>(data);
    // Data larger than the buffer goes out in pieces: 20000 bytes into an empty buffer are copied
    // as 16384, flushed, and then 3616, which wait for the next flush.
    while (size > 0 && ok_) {
      if (used_ == sizeof buffer_) flush();
      size_t piece = sizeof buffer_ - used_;
      if (piece > size) piece = size;
      memcpy(buffer_ + used_, from, piece);
      used_ += piece;
      from += piece;
      size -= piece;
    }
  }
  bool flush() {
    // A short write counts as a failure, and ok_ then stays false, so no later piece can follow
    // the gap.
    if (ok_ && used_ > 0) ok_ = cf_write(buffer_, static_cast<uint32_t>(used_), file_) == used_;
    used_ = 0;
    return ok_;
  }

 private:
  cfile* file_;
  uint8_t buffer_[16384];
  size_t used_;
  bool ok_;
};

asm_write* innermost_write() { return state.open_writes > 0 ? &state.writes[state.open_writes - 1] : nullptr; }

// Takes 8 bytes whatever the count is, so stream2_asm_write_end can write it again over the first
// one without touching the tables behind it.
void write_header(record_writer& out, uint16_t count) {
  out.u32(ASM_SIGNATURE);
  out.u16(ASM_VERSION);
  out.u16(count);
}

// Writes allocators, primitive types and container types in the order in which read_front reads
// them. Each table is counted first with the same test that selects its entries; if the two
// differed, the reader would lose its place. The index written beside a name is the id that the
// container records use.
void write_name_tables(record_writer& out) {
  uint32_t count = 0;
  for (int i = 0; i < STREAM2_TABLE_SIZE; ++i) count += stream2_get_allocator(i) ? 1 : 0;
  out.u32(count);
  for (int i = 0; i < STREAM2_TABLE_SIZE; ++i) {
    stream2_allocator* allocator = stream2_get_allocator(i);
    if (!allocator) continue;
    out.string(allocator->get_name());
    out.u8(static_cast<uint8_t>(i));
  }
  count = 0;
  for (int i = 0; i < STREAM2_TABLE_SIZE; ++i) count += stream2_prim_type_in_use(i) ? 1 : 0;
  out.u32(count);
  for (int i = 0; i < STREAM2_TABLE_SIZE; ++i) {
    if (!stream2_prim_type_in_use(i)) continue;
    out.string(stream2_get_prim_type(i)->name);
    out.u8(static_cast<uint8_t>(i));
  }
  count = 0;
  for (int i = 0; i < STREAM2_TABLE_SIZE; ++i) count += stream2_get_container_type(i)->name ? 1 : 0;
  out.u32(count);
  for (int i = 0; i < STREAM2_TABLE_SIZE; ++i) {
    const stream2_container_type* type = stream2_get_container_type(i);
    if (!type->name) continue;
    out.string(type->name);
    out.u8(static_cast<uint8_t>(i));
  }
}

// Disabled entries are left out everywhere: a container of 5 entries with 2 disabled writes a
// count of 3, 3 size pairs and 3 primitives. The three loops must skip the same entries, since the
// reader relies on that one count for both lists.
void write_record(record_writer& out, const stream2_container* container) {
  uint16_t enabled = 0;
  for (uint32_t i = 0; i < container->entry_count; ++i) enabled += stream2_entry_enabled(container->entries[i]) ? 1 : 0;
  out.string(container->name);
  out.u8(container->type ? container->type->id : 0);
  out.u16(container->flags);
  out.u16(enabled);
  out.u32(container->packed_offset);
  out.string(container->stub_parent_name ? container->stub_parent_name : "");
  // A container without a blob writes size 0 even if its blob_size is set, so the bytes call below
  // has nothing to copy from null.
  uint32_t blob_size = container->blob ? container->blob_size : 0;
  out.u32(blob_size);
  out.bytes(container->blob, blob_size);
  out.u32(container->packed_size);
  for (uint32_t i = 0; i < container->entry_count; ++i) {
    if (!stream2_entry_enabled(container->entries[i])) continue;
    uint32_t cpu, gpu;
    stream2_prim_sizes(stream2_entry_prim(container->entries[i]), &cpu, &gpu);
    out.u32(cpu);
    out.u32(gpu);
  }
  for (uint32_t i = 0; i < container->entry_count; ++i) {
    if (!stream2_entry_enabled(container->entries[i])) continue;
    const stream2_prim* prim = stream2_entry_prim(container->entries[i]);
    uint32_t cpu, gpu;
    stream2_prim_sizes(prim, &cpu, &gpu);
    out.string(prim->name);
    out.u8(prim->type);
    out.u8(prim->allocator);
    out.u8(prim->flags);
    out.u8(stream2_prim_variant(prim));
    out.u32(cpu);
    out.u32(gpu);
    out.u8(prim->size_group);
  }
}

// user is the array of three pointers built in stream2_asm_save, in the same order: the str2
// choice, the notify function and the result.
bool save_one(stream2_container* container, void* user) {
  const bool* write_str2 = static_cast<const bool*>(static_cast<void**>(user)[0]);
  stream2_notify_fn notify = *static_cast<stream2_notify_fn*>(static_cast<void**>(user)[1]);
  bool* ok = static_cast<bool*>(static_cast<void**>(user)[2]);
  *ok = stream2_asm_write_container(container, *write_str2, notify);
  return *ok;
}

}  // namespace

bool stream2_asm_write_begin(const char* path, target_platform platform) {
  if (state.open_writes >= ASM_MAX_OPEN_WRITES || !path || !platform_name(platform)) return false;
  target_platform saved = data_platform;
  // Set before anything is encoded, because the record writer follows the data platform; each
  // failure below has to put the saved one back.
  set_data_platform(platform);
  asm_write& write = state.writes[state.open_writes];
  // The path names the str2 packfiles beside it too: a cut one would put them elsewhere.
  if (strlen(path) >= sizeof write.path) {
    diagnostic("%s: cannot be written: its path is longer than the %zu characters an asm file's may have",
               diagnostic_path(path).text, sizeof write.path - 1);
    set_data_platform(saved);
    return false;
  }
  if (!safe_output_open(&write.output, path, platform)) {
    diagnostic("%s: cannot be written: %s", diagnostic_path(path).text, safe_output_reason(&write.output, "cannot be created"));
    set_data_platform(saved);
    return false;
  }
  // Counted as open before the first byte is written, so that stream2_asm_write_end finds this
  // write as the innermost when the header or tables fail.
  ++state.open_writes;
  cfile* file = write.output.file;
  write.file = file;
  write.failed = false;
  write.container_count = 0;
  write.platform = platform;
  write.saved_platform = saved;
  copy_string(write.path, sizeof write.path, path);
  record_writer out(file);
  // The count is not known yet; 0 holds its place until the end.
  write_header(out, 0);
  write_name_tables(out);
  if (out.flush()) return true;
  write.failed = true;
  stream2_asm_write_end();  // removes the unfinished file and closes the write
  return false;
}

bool stream2_asm_write_container(stream2_container* container, bool write_str2_file, stream2_notify_fn notify) {
  asm_write* write = innermost_write();
  if (!write || !container) return false;
  if (write_str2_file && !(container->flags & CONTAINER_NOT_PACKED)) {
    // Packing comes before the record because it stores the packed offset and size in the
    // container, and write_record copies them from there.
    if (!stream2_str2_write(container, write->path, write->platform, notify)) {
      write->failed = true;
      return false;
    }
  }
  // Checked before anything is written, so that a refused container leaves no partial record.
  for (uint32_t i = 0; i < container->entry_count; ++i) {
    if (!stream2_entry_enabled(container->entries[i])) continue;
    // A name of exactly 64 characters is accepted and one of 65 refused.
    if (strlen(stream2_entry_prim(container->entries[i])->name) > static_cast<size_t>(ASM_MAX_PRIM_NAME)) {
      write->failed = true;
      return false;
    }
  }
  record_writer out(write->file);
  write_record(out, container);
  if (!out.flush()) {
    write->failed = true;
    return false;
  }
  // Counted only after the whole record was handed to the file, so the final header does not
  // promise a record that failed.
  ++write->container_count;
  return true;
}

// Closes the innermost write whether it succeeded or not: the slot is cleared and the data
// platform restored in both cases, so each successful begin needs exactly one end.
bool stream2_asm_write_end() {
  asm_write* write = innermost_write();
  if (!write) return false;
  bool ok = !write->failed && cf_seek(write->file, 0, 0);
  if (ok) {
    record_writer out(write->file);
    write_header(out, write->container_count);
    ok = out.flush();
  }
  // Taken before the commit or abandon, which end the use of the file; an error kept by the output
  // itself takes its place below.
  int32_t reason = cf_os_error(write->file);
  if (ok) ok = safe_output_commit(&write->output);
  if (!ok) {
    if (write->output.os_error) reason = write->output.os_error;
    safe_output_abandon(&write->output);
    diagnostic("%s: not written: %s", diagnostic_path(write->path).text,
               reason ? os_error_text(reason) : write->failed ? "a container could not be written" : "cannot be written");
  }
  set_data_platform(write->saved_platform);
  // Comes last, since the path and the saved platform are read from this slot just above.
  memset(write, 0, sizeof *write);
  --state.open_writes;
  return ok;
}

bool stream2_asm_save(const char* path, bool write_str2_files, target_platform platform, stream2_notify_fn notify) {
  if (!stream2_asm_write_begin(path, platform)) return false;
  // An asset build's asm file and str2 packfiles are written through to the disk before they
  // are named: beside the compression that makes them, it costs next to nothing.
  innermost_write()->output.durable = write_str2_files;
  bool ok = true;
  void* user[3] = {&write_str2_files, &notify, &ok};
  stream2_visit_containers(save_one, user);
  // Called even after a container failed, because this is what removes the temporary file and
  // frees the slot.
  bool ended = stream2_asm_write_end();
  return ok && ended;
}
