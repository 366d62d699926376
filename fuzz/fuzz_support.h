// What every fuzz target shares: the library brought up once the way the tool brings it
// up, a private folder per process for the readers that take a path, and the checks that
// turn a quiet fault (an assertion, a stray file) into a finding libFuzzer keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Starts the library as the tool does (once per process); errors are reported without a
// prompt. Every target calls it from LLVMFuzzerInitialize.
void fuzz_start_tool();

// A folder of this process's own, created on first use, removed at exit.
const std::string& fuzz_folder();

// Writes bytes to a file of the private folder; its full path.
std::string fuzz_write_file(const std::string& name, const void* data, size_t size);

// Removes everything inside a folder, keeping the folder.
void fuzz_empty_folder(const std::string& folder);

// Ends the run as a finding (libFuzzer keeps the input) after printing why on stderr.
[[noreturn]] void fuzz_fail(const char* why, const std::string& detail = "");

// Reads every byte of a block so that the address sanitizer checks the whole range; the
// sum keeps the reads from being optimised away.
uint32_t fuzz_touch(const void* data, size_t size);

// Reads a zero-terminated string up to its end (same purpose); its length.
size_t fuzz_touch_string(const char* text);
