// The install-key password read from standard input ("-b -"), so that it never
// appears on a command line that every user of the host can list.
#pragma once

#include <cstdio>
#include <string>

// The argument of "-b" that asks for the password on standard input.
constexpr char kPasswordFromInput[] = "-";
constexpr size_t kMaxPasswordLength = 1024;

// Reads one line (without its line end) of at most kMaxPasswordLength bytes. False when
// nothing could be read, the line is empty or longer.
bool ReadPasswordLine(FILE* in, std::string* password);
