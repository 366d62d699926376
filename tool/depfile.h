// Dependency files for build systems (-depfile FILE): after a run's build commands, one
// Make-syntax rule per output naming every file the command read, so that Make, Ninja and
// CMake rebuild an output when one of its inputs changes.
#pragma once

#include <string>

// Asks for the dependency file at path (null: none); from now on every loose file the
// library opens for reading during a build command is noted.
void depfile_request(const char* path);

// True when a dependency file was asked for.
bool depfile_requested();

// An input of the running build command: every loose file the library opens for reading is
// one, and a command notes those it reads without opening them (an empty file it stores).
void depfile_note_input(const char* path);

// An input of the whole run that the tool reads itself (a response file): every rule names it.
void depfile_note_run_input(const char* path);

// The command at argv[index] begins; a build command's outputs and inputs are noted from now on.
void depfile_command_begin(int argc, char** argv, int index);

// The command ended; its rules are kept only when it succeeded.
void depfile_command_end(bool succeeded);

// Writes the rules complete-or-absent over the dependency file when every build command of
// the run succeeded; otherwise, or when no build command ran, the old file stays as it was
// and the reason is told. false when the run must count as failed.
bool depfile_finish();

// Appends path as one word that Make and Ninja both read back as path ('\\' is written as
// the separator '/'); false, with nothing appended, for a path they cannot hold (a line
// break or a tab in it).
bool depfile_escape(const char* path, std::string* out);
