#include "qlib/os/os_file.h"
#include "qlib/os/os_find_internal.h"

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "qlib/os/win32/os_wide_path.h"

// Windows matches names without regard to case itself and takes '/' as well as '\\', so a
// path goes to the system as given, only converted to its wide characters (os_wide_path).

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

// A path in the system's spelling; a path that cannot be converted fails as a bad name would.
struct wide {
  std::wstring text;
  bool converted;
  explicit wide(const char* path) : converted(os_wide_path(path, &text)) {}
  const wchar_t* get() const { return converted ? text.c_str() : L""; }
};

DWORD attributes_of(const char* path) {
  wide name(path);
  return name.converted ? GetFileAttributesW(name.get()) : INVALID_FILE_ATTRIBUTES;
}

}  // namespace

bool os_native_path(const char* path, char* out, size_t out_size) {
  size_t length = strlen(path);
  if (length >= out_size) return false;
  memcpy(out, path, length + 1);
  return true;
}

bool os_name_is_reserved(const char* path) { return os_is_reserved_name(path); }

bool os_name_folded(const char* name, char* out, size_t out_size) {
  std::wstring wide;
  if (!os_wide_text(name, &wide)) return false;
  if (!wide.empty()) CharUpperBuffW(&wide[0], static_cast<DWORD>(wide.size()));
  const std::string folded = os_utf8_name(wide.c_str());
  if (folded.size() >= out_size) return false;
  memcpy(out, folded.c_str(), folded.size() + 1);
  return true;
}

bool os_resolve_existing(const char* path, char* out, size_t out_size) {
  if (attributes_of(path) == INVALID_FILE_ATTRIBUTES) return false;
  return os_native_path(path, out, out_size);
}

bool os_file_attributes(const char* path, os_file_info* out) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  wide name(path);
  if (!name.converted || !GetFileAttributesExW(name.get(), GetFileExInfoStandard, &data)) return false;
  out->size = join_words(data.nFileSizeHigh, data.nFileSizeLow);
  out->write_time = file_time(data.ftLastWriteTime);
  out->is_directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return true;
}

bool os_create_directory(const char* path, bool* existed) {
  if (existed) *existed = false;
  wide name(path);
  if (!name.converted) return false;
  if (os_is_reserved_name(path)) {
    SetLastError(OS_ERROR_RESERVED_NAME);
    return false;
  }
  if (CreateDirectoryW(name.get(), nullptr)) {
    os_folder_changed();
    return true;
  }
  if (GetLastError() != ERROR_ALREADY_EXISTS) return false;
  keep_last_error kept;
  DWORD attributes = GetFileAttributesW(name.get());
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
  wide name(path);
  return name.converted && DeleteFileW(name.get()) != 0;
}

// Names fold case here by themselves: every spelling opens the same file, so only the
// folder's listing tells which spelling it has.
bool os_probe_name(const std::string&, os_probed_name*) { return false; }

bool os_list_folder(const char* folder, os_folder_entry_fn each, void* context) {
  wide pattern((std::string(folder) + "*").c_str());
  WIN32_FIND_DATAW found;
  HANDLE search = pattern.converted ? FindFirstFileW(pattern.get(), &found) : INVALID_HANDLE_VALUE;
  if (search == INVALID_HANDLE_VALUE) {
    // An empty folder still lists (its "." at least); a missing one does not.
    return GetLastError() == ERROR_FILE_NOT_FOUND;
  }
  do {
    os_find_data data;
    std::string bare = os_utf8_name(found.cFileName);
    if (bare.empty() || bare.size() >= sizeof(data.name)) continue;
    memcpy(data.name, bare.c_str(), bare.size() + 1);
    data.is_directory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    data.size = join_words(found.nFileSizeHigh, found.nFileSizeLow);
    data.write_time = file_time(found.ftLastWriteTime);
    data.attributes_pending = false;
    each(data, context);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return true;
}

// Every transfer names its offset (the handle is opened for overlapped I/O), so reads at an
// offset never disturb the position that plain reads and writes keep here.
struct os_file {
  HANDLE handle;
  uint64_t position;
  bool append;
  // An output with no name of its own yet (OS_OPEN_CREATE_UNNAMED): it stands under this
  // placeholder with its delete disposition set, so that the system deletes it if the
  // process dies before os_file_link_new names it. Empty for every other file.
  std::wstring placeholder;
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

static os_file* open_unnamed(const char* path);

static os_file* system_open(const char* path, os_open_mode mode) {
  if (mode == OS_OPEN_CREATE_UNNAMED) return open_unnamed(path);
  open_plan plan;
  if (!plan_for(mode, &plan)) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  // Shared for deleting too, so that a complete output can be renamed over a file that
  // someone is still reading.
  const DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED;
  if (plan.refuse_link) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  wide name(path);
  if (!name.converted) return nullptr;
  if ((plan.access & GENERIC_WRITE) && os_is_reserved_name(path)) {
    SetLastError(OS_ERROR_RESERVED_NAME);
    return nullptr;
  }
  HANDLE handle = CreateFileW(name.get(), plan.access, SHARE_ALL, nullptr, plan.creation, flags, nullptr);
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
  file->placeholder.clear();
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

// A handle's close reports nothing that its writes did not (local volumes; the writes
// themselves failed on the others).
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

namespace {

// The temporary outputs' spelling (".qtool-<process>-<number>.tmp"), so that every listing
// and search of the tool knows the placeholder for its own; numbered from the top half so
// that they never meet the named temporaries beside them.
std::atomic<uint32_t> placeholder_number{0x80000000u};
const int PLACEHOLDER_ATTEMPTS = 64;

std::string folder_of(const char* path) {
  const char* end = path;
  for (const char* p = path; *p; ++p) {
    if (*p == '/' || *p == '\\') end = p + 1;
  }
  return std::string(path, static_cast<size_t>(end - path));
}

bool set_delete_disposition(HANDLE handle, bool deleted) {
  FILE_DISPOSITION_INFO disposition;
  disposition.DeleteFile = deleted ? TRUE : FALSE;
  return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof(disposition)) != 0;
}

// The system's own spelling of an absolute path, which a rename through a handle takes.
bool object_path(const std::wstring& path, std::wstring* out) {
  if (path.compare(0, 4, L"\\\\?\\") != 0) return os_prefixed_absolute_path(path, L"\\??\\", out);
  *out = L"\\??\\" + path.substr(4);
  return true;
}

// Renames the open file to target through its own handle, never over anything standing there.
bool rename_handle(HANDLE handle, const std::wstring& target) {
  std::wstring name;
  if (!object_path(target, &name)) return false;
  size_t bytes = offsetof(FILE_RENAME_INFO, FileName) + (name.size() + 1) * sizeof(wchar_t);
  std::vector<unsigned char> storage(bytes, 0);
  FILE_RENAME_INFO* rename = reinterpret_cast<FILE_RENAME_INFO*>(storage.data());
  rename->ReplaceIfExists = FALSE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  memcpy(rename->FileName, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
  return SetFileInformationByHandle(handle, FileRenameInfo, rename, static_cast<DWORD>(bytes)) != 0;
}

bool is_name_taken(DWORD code) { return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS; }

}  // namespace

// A named file in the folder that the system deletes when its last handle goes, unless it is
// named first: a killed run leaves nothing. A volume that refuses the disposition refuses the
// mode, and the caller makes a named temporary instead.
static os_file* open_unnamed(const char* path) {
  const DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const DWORD ACCESS = GENERIC_READ | GENERIC_WRITE | DELETE;
  std::string folder = folder_of(path);
  for (int attempt = 0; attempt < PLACEHOLDER_ATTEMPTS; ++attempt) {
    char name[64];
    snprintf(name, sizeof name, ".qtool-%lu-%u.tmp", static_cast<unsigned long>(GetCurrentProcessId()),
             placeholder_number.fetch_add(1));
    wide placeholder((folder + name).c_str());
    if (!placeholder.converted) return nullptr;
    HANDLE handle = CreateFileW(placeholder.get(), ACCESS, SHARE_ALL, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      if (is_name_taken(GetLastError())) continue;
      return nullptr;
    }
    os_file* file = set_delete_disposition(handle, true) ? new (std::nothrow) os_file : nullptr;
    if (!file) {
      CloseHandle(handle);
      DeleteFileW(placeholder.get());
      SetLastError(ERROR_NOT_SUPPORTED);
      return nullptr;
    }
    file->handle = handle;
    file->position = 0;
    file->append = false;
    file->placeholder = placeholder.text;
    os_folder_changed();
    return file;
  }
  SetLastError(ERROR_FILE_EXISTS);
  return nullptr;
}

// The disposition cleared and the name given through the same handle; a volume that takes no
// rename through a handle gets the plain one, which still never replaces. On failure the file
// is the placeholder it was, its disposition set again.
static bool system_link_new(os_file* file, const char* path) {
  if (file->placeholder.empty()) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return false;
  }
  wide target(path);
  if (!target.converted) return false;
  if (os_is_reserved_name(path)) {
    SetLastError(OS_ERROR_RESERVED_NAME);
    return false;
  }
  if (!set_delete_disposition(file->handle, false)) return false;
  bool named = rename_handle(file->handle, target.text);
  if (!named && !is_name_taken(GetLastError())) {
    named = MoveFileExW(file->placeholder.c_str(), target.get(), 0) != 0;
  }
  if (!named) {
    keep_last_error kept;
    set_delete_disposition(file->handle, true);
    return false;
  }
  file->placeholder.clear();
  os_folder_changed();
  return true;
}

static bool system_rename_replace(const char* from, const char* to) {
  wide source(from), target(to);
  if (!source.converted || !target.converted) return false;
  if (os_is_reserved_name(to)) {
    SetLastError(OS_ERROR_RESERVED_NAME);
    return false;
  }
  DWORD attributes = GetFileAttributesW(target.get());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
      !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    SetLastError(ERROR_ACCESS_DENIED);  // what the system answers for a folder
    return false;
  }
  return MoveFileExW(source.get(), target.get(), MOVEFILE_REPLACE_EXISTING) != 0;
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
  wide name(path);
  if (!name.converted) return false;
  HANDLE handle = CreateFileW(name.get(), 0, SHARE_ALL, nullptr, OPEN_EXISTING,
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
  wide name(path);
  if (!name.converted) return false;
  HANDLE handle = CreateFileW(name.get(), 0, SHARE_ALL, nullptr, OPEN_EXISTING,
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

// The system's texts in UTF-8, as every other line of the tool.
const char* os_error_text(int code) {
  static thread_local char text[512];
  if (static_cast<DWORD>(code) == OS_ERROR_RESERVED_NAME) return "a reserved name on Windows";
  wchar_t message[512];
  DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                static_cast<DWORD>(code), 0, message, sizeof(message) / sizeof(message[0]), nullptr);
  while (length > 0 && (message[length - 1] == L'\r' || message[length - 1] == L'\n')) message[--length] = 0;
  std::string converted = length > 0 ? os_utf8_name(message) : std::string();
  if (converted.empty() || converted.size() >= sizeof(text)) {
    snprintf(text, sizeof(text), "Windows error %d", code);
    return text;
  }
  memcpy(text, converted.c_str(), converted.size() + 1);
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
