#include "qlib/os/os_file.h"
#include "qlib/os/os_find_internal.h"
#include "qlib/os/posix/os_system_services.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

// 100 ns intervals between 1601-01-01 and 1970-01-01.
static const uint64_t WINDOWS_EPOCH_OFFSET = 116444736000000000ull;

static uint64_t windows_time(const struct stat& st) {
  uint64_t seconds = static_cast<uint64_t>(st.st_mtim.tv_sec);
  return seconds * 10000000ull + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 100u +
         WINDOWS_EPOCH_OFFSET;
}

bool os_native_path(const char* path, char* out, size_t out_size) {
  size_t length = strlen(path);
  if (length >= out_size) return false;
  for (size_t i = 0; i <= length; ++i) out[i] = path[i] == '\\' ? '/' : path[i];
  return true;
}

static std::string native(const char* path) {
  std::string text(path);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// Resolves path component by component, keeping exact names where they exist.
static bool resolve_case(const std::string& path, std::string* out) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    *out = path;
    return true;
  }
  std::string result;
  size_t start = 0;
  if (!path.empty() && path[0] == '/') {
    result = "/";
    start = 1;
  }
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (!part.empty()) {
      std::string candidate = result + part;
      if (lstat(candidate.c_str(), &st) != 0) {
        std::string found;
        if (part == "." || part == ".." || !os_find_folded_name(result, part, &found)) return false;
        candidate = result + found;
      }
      result = candidate;
      if (end < path.size()) result += '/';
    }
    start = end + 1;
  }
  *out = result;
  return true;
}

bool os_resolve_existing(const char* path, char* out, size_t out_size) {
  std::string resolved;
  if (!resolve_case(native(path), &resolved) || resolved.size() >= out_size) return false;
  memcpy(out, resolved.c_str(), resolved.size() + 1);
  return true;
}

// The name a file is created under: folders matched without regard to case, a new
// last component as given.
static std::string create_name(const std::string& given) {
  size_t slash = given.rfind('/');
  if (slash == std::string::npos || slash == 0) return given;
  std::string folder;
  if (!resolve_case(given.substr(0, slash), &folder)) return given;
  return folder + given.substr(slash);
}

static bool missing(int error) { return error == ENOENT || error == ENOTDIR; }

// Runs an operation on the name as given; when no such name exists, once more on the
// existing one that matches it without regard to case. The common exact case costs one
// system call.
template <typename Operation>
static bool on_existing(const char* path, Operation operation) {
  std::string given = native(path);
  if (operation(given)) return true;
  if (!missing(errno)) return false;
  std::string resolved;
  return resolve_case(given, &resolved) && resolved != given && operation(resolved);
}

// The same for a name about to be created: only its folders are matched.
template <typename Operation>
static bool on_created(const char* path, Operation operation) {
  std::string given = native(path);
  if (operation(given)) return true;
  if (!missing(errno)) return false;
  std::string name = create_name(given);
  return name != given && operation(name);
}

bool os_file_attributes(const char* path, os_file_info* out) {
  struct stat st;
  if (!on_existing(path, [&](const std::string& name) { return stat(name.c_str(), &st) == 0; })) return false;
  out->size = static_cast<uint64_t>(st.st_size);
  out->write_time = windows_time(st);
  out->is_directory = S_ISDIR(st.st_mode);
  return true;
}

bool os_create_directories(const char* path) {
  std::string given = native(path);
  for (size_t slash = given.find('/', 1); slash != std::string::npos; slash = given.find('/', slash + 1)) {
    os_create_directory(given.substr(0, slash).c_str(), nullptr);
  }
  return os_create_directory(given.c_str(), nullptr);
}

bool os_create_directory(const char* path, bool* existed) {
  if (existed) *existed = false;
  bool exists_already = false;
  bool made = on_created(path, [&](const std::string& name) {
    if (mkdir(name.c_str(), 0777) == 0) {
      os_folder_changed();
      return true;
    }
    if (errno != EEXIST) return false;
    struct stat st;
    exists_already = stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    return exists_already;
  });
  if (existed) *existed = exists_already;
  return made;
}

static bool system_delete_file(const char* path) {
  return on_existing(path, [](const std::string& name) { return unlink(name.c_str()) == 0; });
}

bool os_probe_name(const std::string& path, os_probed_name* out) {
  // Which file it is comes from the name itself, so that a link to another spelling is a
  // name of its own; a listing shows a link as what it points to and leaves out one that
  // points nowhere.
  std::string name = native(path.c_str());
  struct stat own, st;
  if (lstat(name.c_str(), &own) != 0) return false;
  if (!S_ISLNK(own.st_mode)) {
    st = own;
  } else if (stat(name.c_str(), &st) != 0) {
    return false;
  }
  out->is_directory = S_ISDIR(st.st_mode);
  out->size = static_cast<uint64_t>(st.st_size);
  out->write_time = windows_time(st);
  out->volume = static_cast<uint64_t>(own.st_dev);
  out->index = static_cast<uint64_t>(own.st_ino);
  return true;
}

bool os_list_folder(const char* folder, os_folder_entry_fn each, void* context) {
  std::string given = native(folder);
  std::string resolved = given;
  if (!given.empty() && !resolve_case(given, &resolved)) return false;
  DIR* dir = opendir(resolved.empty() ? "." : resolved.c_str());
  if (!dir) return false;
  while (struct dirent* entry = readdir(dir)) {
    os_find_data data;
    if (strlen(entry->d_name) >= sizeof(data.name)) continue;
    strcpy(data.name, entry->d_name);
    // A plain file or folder is listed by its name and kind alone, so that a folder of many
    // files costs no status call for the names a search does not match. A link is listed as
    // what it points to; one that points nowhere is not listed.
    if (entry->d_type == DT_REG || entry->d_type == DT_DIR) {
      data.is_directory = entry->d_type == DT_DIR;
      data.size = 0;
      data.write_time = 0;
      data.attributes_pending = true;
      each(data, context);
      continue;
    }
    struct stat st;
    std::string child = resolved + entry->d_name;
    if (stat(child.c_str(), &st) != 0) continue;
    data.is_directory = S_ISDIR(st.st_mode);
    data.size = static_cast<uint64_t>(st.st_size);
    data.write_time = windows_time(st);
    data.attributes_pending = false;
    each(data, context);
  }
  closedir(dir);
  return true;
}

struct os_file {
  int fd;
  int64_t size_at_open;  // from the status the open read, or -1
  // Which file it is, from the same status (a descriptor's file never changes); volume and
  // index 0 when the open read none.
  uint64_t volume, index;
};

// The open file of a descriptor; the descriptor is closed when no record can be had.
static os_file* file_for(int fd) {
  os_file* file = new (std::nothrow) os_file;
  if (!file) {
    close(fd);
    return nullptr;
  }
  file->fd = fd;
  file->size_at_open = -1;
  file->volume = file->index = 0;
  return file;
}

static os_file* open_unnamed(const char* path) {
  int fd = -1;
  // The folder of the name; its last component is only a placeholder.
  bool opened = on_created(path, [&](const std::string& name) {
    size_t slash = name.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
    fd = os_open_unnamed_in(folder.c_str());
    return fd >= 0;
  });
  if (!opened) return nullptr;
  return file_for(fd);
}

static bool system_link_new(os_file* file, const char* path) {
  if (!file) return false;
  return on_created(path, [&](const std::string& name) { return os_name_unnamed(file->fd, name.c_str()); });
}

static os_file* system_open(const char* path, os_open_mode mode) {
  if (mode == OS_OPEN_CREATE_UNNAMED) return open_unnamed(path);
  int flags = 0;
  switch (mode) {
    case OS_OPEN_READ: flags = O_RDONLY; break;
    case OS_OPEN_READ_WRITE: flags = O_RDWR; break;
    case OS_OPEN_WRITE: flags = O_WRONLY | O_CREAT | O_TRUNC; break;
    case OS_OPEN_APPEND: flags = O_WRONLY | O_CREAT | O_APPEND; break;
    case OS_OPEN_CREATE_RW: flags = O_RDWR | O_CREAT | O_TRUNC; break;
    case OS_OPEN_WRITE_NO_LINK: flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW; break;
    case OS_OPEN_CREATE_NEW: flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW; break;
    default: return nullptr;
  }
  int fd = -1;
  auto try_open = [&](const std::string& name) {
    fd = open(name.c_str(), flags | O_CLOEXEC, 0666);
    return fd >= 0;
  };
  // An empty file is not truncated again: truncating an existing file makes some file
  // systems write everything back when it is closed, which the rewrite does not need.
  bool truncate = (flags & O_TRUNC) != 0;
  flags &= ~O_TRUNC;
  bool opened = (flags & O_CREAT) ? on_created(path, try_open) : on_existing(path, try_open);
  if (!opened) return nullptr;
  struct stat existing;
  if (truncate && fstat(fd, &existing) == 0 && existing.st_size > 0 && ftruncate(fd, 0) != 0) {
    close(fd);
    return nullptr;
  }
  // A new file (O_EXCL) is never a directory; any other name may be one.
  struct stat st;
  if ((flags & O_EXCL) == 0 && (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode))) {
    close(fd);
    return nullptr;
  }
  os_file* file = file_for(fd);
  if (file && (flags & O_EXCL) == 0) {
    file->size_at_open = static_cast<int64_t>(st.st_size);
    file->volume = static_cast<uint64_t>(st.st_dev);
    file->index = static_cast<uint64_t>(st.st_ino);
  }
  return file;
}

int64_t os_file_size_at_open(os_file* file) {
  return file->size_at_open >= 0 ? file->size_at_open : os_file_size(file);
}

// A failed close(2) is a failed file: network volumes and quotas report late write errors
// there. The descriptor is gone whatever it answers, so it is never closed twice.
static bool system_close(os_file* file) {
  if (!file) return true;
  bool closed = close(file->fd) == 0;
  int reason = errno;
  delete file;
  errno = reason;
  return closed;
}

// The file system flushes at the close of every descriptor of a file, not only the last: the
// close of a second one tells what the last would.
static bool system_check_close(os_file* file) {
  int second = fcntl(file->fd, F_DUPFD_CLOEXEC, 0);
  return second >= 0 && close(second) == 0;
}

static bool system_sync(os_file* file) {
  int result;
  do {
    result = fdatasync(file->fd);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

// Repeats a transfer until all bytes moved, the end was met or it failed.
template <typename Step>
static int64_t transfer_all(size_t bytes, Step step) {
  size_t done = 0;
  while (done < bytes) {
    ssize_t moved = step(done);
    if (moved < 0) {
      if (errno == EINTR) continue;
      return done > 0 ? static_cast<int64_t>(done) : -1;
    }
    if (moved == 0) break;
    done += static_cast<size_t>(moved);
  }
  return static_cast<int64_t>(done);
}

static int64_t system_read(os_file* file, void* buffer, size_t bytes) {
  char* to = static_cast<char*>(buffer);
  return transfer_all(bytes, [&](size_t done) { return read(file->fd, to + done, bytes - done); });
}

static int64_t system_write(os_file* file, const void* buffer, size_t bytes) {
  const char* from = static_cast<const char*>(buffer);
  return transfer_all(bytes,
                      [&](size_t done) { return write(file->fd, from + done, bytes - done); });
}

static int64_t system_read_at(os_file* file, void* buffer, size_t bytes, uint64_t offset) {
  char* to = static_cast<char*>(buffer);
  return transfer_all(bytes, [&](size_t done) {
    return pread(file->fd, to + done, bytes - done, static_cast<off_t>(offset + done));
  });
}

static int64_t system_write_at(os_file* file, const void* buffer, size_t bytes, uint64_t offset) {
  const char* from = static_cast<const char*>(buffer);
  return transfer_all(bytes, [&](size_t done) {
    return pwrite(file->fd, from + done, bytes - done, static_cast<off_t>(offset + done));
  });
}

int64_t os_file_seek(os_file* file, int64_t offset, int origin) {
  int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : SEEK_END;
  off_t position = lseek(file->fd, static_cast<off_t>(offset), whence);
  return position < 0 ? -1 : static_cast<int64_t>(position);
}

int64_t os_file_size(os_file* file) {
  struct stat st;
  if (fstat(file->fd, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

static bool system_truncate(os_file* file, uint64_t size) {
  return ftruncate(file->fd, static_cast<off_t>(size)) == 0;
}

int64_t os_file_copy_range(os_file* from, os_file* to, uint64_t bytes) {
  os_folder_changed();
  uint64_t done = os_kernel_copy(from->fd, to->fd, bytes);
  if (done == bytes) return static_cast<int64_t>(done);
  // The kernel could not copy (another file system, a pipe, a system without such copies):
  // go through a buffer.
  char buffer[65536];
  while (done < bytes) {
    size_t chunk = bytes - done < sizeof buffer ? static_cast<size_t>(bytes - done) : sizeof buffer;
    int64_t got = os_file_read(from, buffer, chunk);
    if (got <= 0) break;
    if (os_file_write(to, buffer, static_cast<size_t>(got)) != got) return -1;
    done += static_cast<uint64_t>(got);
  }
  return static_cast<int64_t>(done);
}

static bool system_rename_replace(const char* from, const char* to) {
  std::string source = native(from);
  // A file never replaces a directory: rename itself refuses it (EISDIR).
  return on_created(to, [&](const std::string& target) { return rename(source.c_str(), target.c_str()) == 0; });
}

static void identity_from(const struct stat& st, os_file_identity* out) {
  out->volume = static_cast<uint64_t>(st.st_dev);
  out->index = static_cast<uint64_t>(st.st_ino);
}

bool os_file_identity_of_path(const char* path, os_file_identity* out) {
  struct stat st;
  if (!on_existing(path, [&](const std::string& name) { return stat(name.c_str(), &st) == 0; })) return false;
  identity_from(st, out);
  return true;
}

bool os_name_status_of(const char* path, os_name_status* out) {
  struct stat st;
  if (!on_created(path, [&](const std::string& name) { return lstat(name.c_str(), &st) == 0; })) return false;
  identity_from(st, &out->identity);
  out->is_directory = S_ISDIR(st.st_mode);
  out->is_plain_file = S_ISREG(st.st_mode);
  out->size = static_cast<uint64_t>(st.st_size);
  out->links = static_cast<uint32_t>(st.st_nlink);
  return true;
}

bool os_file_identity_of(os_file* file, os_file_identity* out) {
  if (file && (file->volume || file->index)) {
    *out = os_file_identity{file->volume, file->index};
    return true;
  }
  struct stat st;
  if (!file || fstat(file->fd, &st) != 0) return false;
  identity_from(st, out);
  return true;
}

int os_last_error() { return errno; }

void os_set_last_error(int code) { errno = code; }

int os_error_code_io() { return EIO; }

const char* os_error_text(int code) { return strerror(code); }

bool os_error_is_name_taken(int code) { return code == EEXIST; }

bool os_error_is_name_too_long(int code) { return code == ENAMETOOLONG; }

bool os_error_is_lasting(int code) {
  return code == ENOSPC || code == EDQUOT || code == EROFS || code == EFBIG;
}

uint32_t os_process_id() { return static_cast<uint32_t>(getpid()); }

const os_file_calls& os_system_file_calls() {
  static const os_file_calls SYSTEM = {
      system_open,     system_close,     system_read, system_write,   system_read_at,        system_write_at,
      system_truncate, system_sync,      system_check_close, system_link_new, system_rename_replace,
      system_delete_file,
  };
  return SYSTEM;
}

// Every name but "." and ".." is a file's name here.
bool os_name_is_reserved(const char*) { return false; }

// A file system here may fold ASCII letters (a mounted share) but is not asked to fold more.
bool os_name_folded(const char*, char*, size_t) { return false; }
