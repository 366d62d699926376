// The closing line of each command in a verbose run, on standard error.
#pragma once

// Tells what the command of this option (and its first operand) came to, from the progress
// counts; failed when the command failed.
void command_summary(const char* option, const char* operand, bool failed);
