#include "qlib/os/os_console.h"
#include "tool/driver.h"

int main(int argc, char** argv) {
  // Before anything opens a file: a closed standard descriptor would be the first file's.
  os_open_missing_standard_streams();
  os_utf8_arguments(&argc, &argv);
  return tool_main(argc, argv);
}
