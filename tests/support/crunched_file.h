// Crunched files as the game's tools write them, for the tests of what reads them.
#pragma once

#include <string>
#include <vector>

// The bytes of a little-endian crunched file: the header listing the names (usually the files
// it depends on), the zero-terminated name block, padding to 16 bytes, then the payload.
std::string crunched_file(const std::vector<std::string>& names, const std::string& payload);
