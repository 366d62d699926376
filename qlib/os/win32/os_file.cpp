#include "qlib/os/os_file.h"
#include "qlib/os/os_find_internal.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

// Windows matches names without regard to case itself and takes '/' as well as '\\', so a
// path goes to the system as given.

namespace {

uint64_t join_words(DWORD high, DWORD low) { return (static_cast<uint64_t>(high) << 32) | low; }

uint64_t file_time(const FILETIME& time) {
  return join_words(time.dwHighDateTime, time.dwLowDateTime);
}

// The last error survives the clean-up that follows a failure.
struct keep_last_error {
  DWORD code = GetLastError();
  ~keep_last_error() { SetLastError(code); }
};

}  // namespace

bool os_native_path(const char* path, char* out, size_t out_size) {
  size_t length = strlen(path);
  if (length >= out_size) return false;
  memcpy(out, path, length + 1);
  return true;
}

bool os_resolve_existing(const char* path, char* out, size_t out_size) {
  if (GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES) return false;
  return os_native_path(path, out, out_size);
}

bool os_file_attributes(const char* path, os_file_info* out) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data)) return false;
  out->size = join_words(data.nFileSizeHigh, data.nFileSizeLow);
  out->write_time = file_time(data.ftLastWriteTime);
  out->is_directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return true;
}

bool os_create_directory(const char* path, bool* existed) {
  if (existed) *existed = false;
  if (CreateDirectoryA(path, nullptr)) {
    os_folder_changed();
    return true;
  }
  if (GetLastError() != ERROR_ALREADY_EXISTS) return false;
  keep_last_error kept;
  DWORD attributes = GetFileAttributesA(path);
  bool is_directory =
      attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (existed) *existed = is_directory;
  return is_directory;
}

bool os_create_directories(const char* path) {
  std::string given = path;
  for (size_t at = given.find_first_of("/\\", 1); at != std::string::npos;
       at = given.find_first_of("/\\", at + 1)) {
    // A drive's root is no folder to make.
    if (at == 2 && given[1] == ':') continue;
    os_create_directory(given.substr(0, at).c_str(), nullptr);
  }
  return os_create_directory(given.c_str(), nullptr);
}

static bool system_delete_file(const char* path) {
  return DeleteFileA(path) != 0;
}

// Names fold case here by themselves: every spelling opens the same file, so only the
// folder's listing tells which spelling it has.
bool os_probe_name(const std::string&, os_probed_name*) { return false; }

bool os_list_folder(const char* folder, os_folder_entry_fn each, void* context) {
  std::string pattern = std::string(folder) + "*";
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    // An empty folder still lists (its "." at least); a missing one does not.
    return GetLastError() == ERROR_FILE_NOT_FOUND;
  }
  do {
    os_find_data data;
    size_t length = strlen(found.cFileName);
    if (length >= sizeof(data.name)) continue;
    memcpy(data.name, found.cFileName, length + 1);
    data.is_directory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    data.size = join_words(found.nFileSizeHigh, found.nFileSizeLow);
    data.write_time = file_time(found.ftLastWriteTime);
    data.attributes_pending = false;
    each(data, context);
  } while (FindNextFileA(search, &found));
  FindClose(search);
  return true;
}

// Every transfer names its offset (the handle is opened for overlapped I/O), so reads at an
// offset never disturb the position that plain reads and writes keep here.
struct os_file {
  HANDLE handle;
  uint64_t position;
  bool append;
};

namespace {

// The access, creation and truncation of each mode.
struct open_plan {
  DWORD access;
  DWORD creation;
  bool truncate;
  bool refuse_link;
  bool append;
};

bool plan_for(os_open_mode mode, open_plan* plan) {
  const DWORD READ_WRITE = GENERIC_READ | GENERIC_WRITE;
  const DWORD APPEND = FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
  switch (mode) {
    case OS_OPEN_READ: *plan = {GENERIC_READ, OPEN_EXISTING, false, false, false}; return true;
    case OS_OPEN_WRITE: *plan = {GENERIC_WRITE, OPEN_ALWAYS, true, false, false}; return true;
    case OS_OPEN_READ_WRITE: *plan = {READ_WRITE, OPEN_EXISTING, false, false, false}; return true;
    case OS_OPEN_APPEND: *plan = {APPEND, OPEN_ALWAYS, false, false, true}; return true;
    case OS_OPEN_CREATE_RW: *plan = {READ_WRITE, OPEN_ALWAYS, true, false, false}; return true;
    case OS_OPEN_WRITE_NO_LINK: *plan = {GENERIC_WRITE, OPEN_ALWAYS, true, true, false}; return true;
    case OS_OPEN_CREATE_NEW: *plan = {READ_WRITE, CREATE_NEW, false, true, false}; return true;
    default: return false;
  }
}

bool is_link(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(handle, &information)) return true;
  return (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool set_size(HANDLE handle, uint64_t size) {
  FILE_END_OF_FILE_INFO end;
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  return SetFileInformationByHandle(handle, FileEndOfFileInfo, &end, sizeof(end)) != 0;
}

int64_t size_of(HANDLE handle) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(handle, &size)) return -1;
  return static_cast<int64_t>(size.QuadPart);
}

// The calling thread's event for waiting on its transfers; one per thread, kept for the
// thread's life, so concurrent transfers on one handle each wake their own waiter.
HANDLE transfer_event() {
  static thread_local HANDLE event = nullptr;
  if (!event) event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  return event;
}

// One read or write of at most a DWORD's worth at offset (the end of the file when
// offset is -1); bytes moved, 0 at the end of the file, -1 on failure.
int64_t transfer_once(HANDLE handle, void* buffer, DWORD bytes, uint64_t offset, bool write) {
  OVERLAPPED request;
  memset(&request, 0, sizeof(request));
  request.Offset = static_cast<DWORD>(offset);
  request.OffsetHigh = static_cast<DWORD>(offset >> 32);
  request.hEvent = transfer_event();
  if (!request.hEvent) return -1;
  DWORD moved = 0;
  BOOL done = write ? WriteFile(handle, buffer, bytes, nullptr, &request)
                    : ReadFile(handle, buffer, bytes, nullptr, &request);
  if (!done && GetLastError() != ERROR_IO_PENDING) {
    return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  }
  if (!GetOverlappedResult(handle, &request, &moved, TRUE)) {
    return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  }
  return moved;
}

const uint64_t AT_END = ~0ull;
const size_t LARGEST_TRANSFER = 1u << 30;

// Repeats transfers until all bytes moved, the end was met or one failed.
int64_t transfer_all(HANDLE handle, void* buffer, size_t bytes, uint64_t offset, bool write) {
  char* at = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < bytes) {
    size_t step = bytes - done < LARGEST_TRANSFER ? bytes - done : LARGEST_TRANSFER;
    uint64_t where = offset == AT_END ? AT_END : offset + done;
    int64_t moved = transfer_once(handle, at + done, static_cast<DWORD>(step), where, write);
    if (moved < 0) return done > 0 ? static_cast<int64_t>(done) : -1;
    if (moved == 0) break;
    done += static_cast<size_t>(moved);
  }
  return static_cast<int64_t>(done);
}

}  // namespace

static os_file* system_open(const char* path, os_open_mode mode) {
  open_plan plan;
  if (!plan_for(mode, &plan)) {
    SetLastError(ERROR_NOT_SUPPORTED);  // OS_OPEN_CREATE_UNNAMED among them
    return nullptr;
  }
  // Shared for deleting too, so that a complete output can be renamed over a file that
  // someone is still reading.
  const DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED;
  if (plan.refuse_link) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE handle = CreateFileA(path, plan.access, SHARE_ALL, nullptr, plan.creation, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  bool refused = plan.refuse_link && is_link(handle);
  // An empty file is not truncated again: the rewrite does not need it written back.
  bool failed = refused || (plan.truncate && size_of(handle) > 0 && !set_size(handle, 0));
  os_file* file = failed ? nullptr : new (std::nothrow) os_file;
  if (!file) {
    DWORD code = refused ? ERROR_CANT_ACCESS_FILE : GetLastError();
    CloseHandle(handle);
    SetLastError(code);
    return nullptr;
  }
  file->handle = handle;
  file->position = 0;
  file->append = plan.append;
  return file;
}

// A failed close is a failed file; the handle is gone whatever it answers.
static bool system_close(os_file* file) {
  if (!file) return true;
  bool closed = CloseHandle(file->handle) != 0;
  DWORD reason = GetLastError();
  delete file;
  SetLastError(reason);
  return closed;
}

static bool system_sync(os_file* file) { return FlushFileBuffers(file->handle) != 0; }

// A handle's close reports nothing that its writes did not: every output is closed before
// it is named here (the volumes have no unnamed files).
static bool system_check_close(os_file*) { return true; }

static int64_t system_read(os_file* file, void* buffer, size_t bytes) {
  int64_t moved = transfer_all(file->handle, buffer, bytes, file->position, false);
  if (moved > 0) file->position += static_cast<uint64_t>(moved);
  return moved;
}

static int64_t system_write(os_file* file, const void* buffer, size_t bytes) {
  void* from = const_cast<void*>(buffer);  // WriteFile only reads it
  if (file->append) {
    int64_t moved = transfer_all(file->handle, from, bytes, AT_END, true);
    int64_t size = size_of(file->handle);
    if (size >= 0) file->position = static_cast<uint64_t>(size);
    return moved;
  }
  int64_t moved = transfer_all(file->handle, from, bytes, file->position, true);
  if (moved > 0) file->position += static_cast<uint64_t>(moved);
  return moved;
}

static int64_t system_read_at(os_file* file, void* buffer, size_t bytes, uint64_t offset) {
  return transfer_all(file->handle, buffer, bytes, offset, false);
}

static int64_t system_write_at(os_file* file, const void* buffer, size_t bytes, uint64_t offset) {
  return transfer_all(file->handle, const_cast<void*>(buffer), bytes, offset, true);
}

int64_t os_file_seek(os_file* file, int64_t offset, int origin) {
  int64_t base = 0;
  if (origin == 1) base = static_cast<int64_t>(file->position);
  if (origin == 2) base = size_of(file->handle);
  if (base < 0 || (offset < 0 && -offset > base)) {
    SetLastError(ERROR_NEGATIVE_SEEK);
    return -1;
  }
  file->position = static_cast<uint64_t>(base + offset);
  return static_cast<int64_t>(file->position);
}

int64_t os_file_size(os_file* file) { return size_of(file->handle); }

int64_t os_file_size_at_open(os_file* file) { return os_file_size(file); }

static bool system_truncate(os_file* file, uint64_t size) {
  return set_size(file->handle, size);
}

int64_t os_file_copy_range(os_file* from, os_file* to, uint64_t bytes) {
  static const size_t BUFFER_SIZE = 65536;
  char* buffer = new (std::nothrow) char[BUFFER_SIZE];
  if (!buffer) return -1;
  uint64_t done = 0;
  int64_t result = 0;
  while (done < bytes) {
    size_t chunk = bytes - done < BUFFER_SIZE ? static_cast<size_t>(bytes - done) : BUFFER_SIZE;
    int64_t got = os_file_read(from, buffer, chunk);
    if (got <= 0) break;
    if (os_file_write(to, buffer, static_cast<size_t>(got)) != got) {
      result = -1;
      break;
    }
    done += static_cast<uint64_t>(got);
  }
  delete[] buffer;
  return result < 0 ? -1 : static_cast<int64_t>(done);
}

// The volumes of this platform have no unnamed files: OS_OPEN_CREATE_UNNAMED is refused
// (callers make a named temporary instead) and nothing is ever named this way.
static bool system_link_new(os_file*, const char*) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return false;
}

static bool system_rename_replace(const char* from, const char* to) {
  DWORD attributes = GetFileAttributesA(to);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
      !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    SetLastError(ERROR_ACCESS_DENIED);  // what the system answers for a folder
    return false;
  }
  return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING) != 0;
}

namespace {

bool identity_from(HANDLE handle, os_file_identity* out) {
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(handle, &information)) return false;
  out->volume = information.dwVolumeSerialNumber;
  out->index = join_words(information.nFileIndexHigh, information.nFileIndexLow);
  return true;
}

}  // namespace

bool os_file_identity_of_path(const char* path, os_file_identity* out) {
  // No access asked for: only the attributes are read. Folders open with backup semantics.
  const DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE handle = CreateFileA(path, 0, SHARE_ALL, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  bool known = identity_from(handle, out);
  keep_last_error kept;
  CloseHandle(handle);
  return known;
}

bool os_name_status_of(const char* path, os_name_status* out) {
  // The name itself: a link is opened as the link, a folder with backup semantics.
  const DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE handle = CreateFileA(path, 0, SHARE_ALL, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION information;
  bool known = GetFileInformationByHandle(handle, &information) != 0;
  keep_last_error kept;
  CloseHandle(handle);
  if (!known) return false;
  out->identity.volume = information.dwVolumeSerialNumber;
  out->identity.index = join_words(information.nFileIndexHigh, information.nFileIndexLow);
  const DWORD NOT_PLAIN = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
  out->is_directory = (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  out->is_plain_file = (information.dwFileAttributes & NOT_PLAIN) == 0;
  out->size = join_words(information.nFileSizeHigh, information.nFileSizeLow);
  out->links = information.nNumberOfLinks;
  return true;
}

bool os_file_identity_of(os_file* file, os_file_identity* out) {
  return file && identity_from(file->handle, out);
}

int os_last_error() { return static_cast<int>(GetLastError()); }

void os_set_last_error(int code) { SetLastError(static_cast<DWORD>(code)); }

int os_error_code_io() { return ERROR_IO_DEVICE; }

const char* os_error_text(int code) {
  static thread_local char text[512];
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                nullptr, static_cast<DWORD>(code), 0, text, sizeof(text), nullptr);
  if (length == 0) {
    snprintf(text, sizeof(text), "Windows error %d", code);
    return text;
  }
  while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n')) text[--length] = 0;
  return text;
}

bool os_error_is_name_taken(int code) {
  return static_cast<DWORD>(code) == ERROR_FILE_EXISTS ||
         static_cast<DWORD>(code) == ERROR_ALREADY_EXISTS;
}

bool os_error_is_name_too_long(int code) {
  return static_cast<DWORD>(code) == ERROR_FILENAME_EXCED_RANGE || static_cast<DWORD>(code) == ERROR_BUFFER_OVERFLOW;
}

// The system's code for a full disk quota, which older headers lack.
const DWORD DISK_QUOTA_EXCEEDED = 1295;

bool os_error_is_lasting(int code) {
  switch (static_cast<DWORD>(code)) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case DISK_QUOTA_EXCEEDED:
    case ERROR_NOT_ENOUGH_QUOTA:
    case ERROR_WRITE_PROTECT:
    case ERROR_FILE_TOO_LARGE:
      return true;
    default:
      return false;
  }
}

uint32_t os_process_id() { return static_cast<uint32_t>(GetCurrentProcessId()); }

const os_file_calls& os_system_file_calls() {
  static const os_file_calls SYSTEM = {
      system_open,     system_close,     system_read, system_write,   system_read_at,        system_write_at,
      system_truncate, system_sync,      system_check_close, system_link_new, system_rename_replace,
      system_delete_file,
  };
  return SYSTEM;
}
