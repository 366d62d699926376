// Faults put under the file services for the length of a scope, through the platform layer's
// table of file calls: what a network volume or a quota reports late, at the close or the
// write-through of a file the tool has just written.
#pragma once

enum file_fault {
  FAULT_CLOSE_OF_NEW_FILES,  // closing a file made new (a temporary, named or not) fails, and so
                             // does the check of that close
  FAULT_LATE_CLOSE_OF_NEW_FILES,  // only the close itself fails, its check having passed
  FAULT_SYNC,                // writing any file through to the disk fails
  FAULT_WRITE_AT_OF_NEW_FILES,  // writes at an offset to a file made new fail (what a full disk gives)
  FAULT_READ_AT_OF_NEW_FILES,   // reads at an offset of a file made new fail
};

// While alive, the fault meets every file it names (a close fault: the files opened while it
// is alive), with an input/output error; the system's
// own calls do the rest (a failing close still closes). Counts the files it failed.
class file_fault_scope {
 public:
  explicit file_fault_scope(file_fault fault);
  ~file_fault_scope();
  file_fault_scope(const file_fault_scope&) = delete;
  file_fault_scope& operator=(const file_fault_scope&) = delete;
  int faults() const;
};
