// Shared by the memory tests: watching the error reports and the tracking lines.
#pragma once

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>

#include "qlib/base/qerror.h"
#include "qlib/os/os_debug.h"
#include "support/test_support.h"

// Collects the Q_ERROR lines while alive, with the prompt handlers held off.
class error_watch {
 public:
  error_watch() : saved_(Suppress_errors) { Suppress_errors = true; }
  ~error_watch() { Suppress_errors = saved_; }

  // Every "Q_ERROR: " line seen, one per line.
  std::string reports() const {
    std::string all = capture_.text();
    std::string kept;
    size_t at = 0;
    while ((at = all.find("Q_ERROR: ", at)) != std::string::npos) {
      size_t start = all.rfind('\n', at);
      start = start == std::string::npos ? 0 : start + 1;
      size_t end = all.find('\n', at);
      kept += all.substr(start, end == std::string::npos ? std::string::npos : end - start + 1);
      at = end == std::string::npos ? all.size() : end;
    }
    return kept;
  }

  int count() const {
    std::string all = reports();
    int n = 0;
    for (size_t at = 0; (at = all.find("Q_ERROR: ", at)) != std::string::npos; at += 9) ++n;
    return n;
  }

  // Whether a report of module carried the message (its start is enough).
  bool has(const std::string& module, const std::string& message) const {
    std::string all = reports();
    for (size_t at = 0; (at = all.find(module + "(", at)) != std::string::npos; ++at) {
      size_t tag = all.find("): Q_ERROR: ", at);
      if (tag != std::string::npos && all.compare(tag + 12, message.size(), message) == 0) return true;
    }
    return false;
  }

  void clear() { capture_.clear(); }

 private:
  debugger_capture capture_;
  bool saved_;
};

// "0x" and the address in lower-case hex, as the tracking lines print it.
inline std::string hex_address(const void* address) {
  std::ostringstream out;
  out << "0x" << std::hex << reinterpret_cast<uintptr_t>(address);
  return out.str();
}

// A fake range: pools that only count never touch their memory.
inline void* fake_range(uintptr_t address) { return reinterpret_cast<void*>(address); }

// Sends the assertion text to standard error so death tests can match it.
inline void assertion_text_to_stderr() {
  os_set_debugger_sink([](const char* text) { fputs(text, stderr); });
}
