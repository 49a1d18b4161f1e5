// File helpers shared by the supervisor's modules.
#pragma once

#include <string>

#include <sys/types.h>

// Copies SOURCE to DESTINATION (created with mode 0644), appended or overwritten; 0 or -1.
int filesScopy(const char *source, const char *destination, bool append);

// Runs COMMAND through "sh -c" in a process group of its own and waits for it; the exit status, or -1
// when it could not run or did not exit. Once the board shuts down, a command that is not the stop's
// work (MorvStopWork) is not started, and one under way is ended (SIGTERM, SIGKILL after 3 s); so is
// one that outlasts BOUND_MS of the clock, when given.
int filesIrunShell(const char *command, long boundMs = -1);

// fork() whose child runs none of the supervisor's handlers: every signal waits from the fork until its
// disposition is the default again, so a stop's SIGTERM sent as soon as the pid is known ends the child.
// In the parent the signal mask is as before.
pid_t filesIforkWithDefaultSignals();

// 1 when PATH is a readable regular file or directory entry.
bool filesBreadable(const char *path);

// 1 when PATH is a directory; a stat failure other than "no such file" is logged.
int filesBdirExists(const char *path);

constexpr const char *FILES_BLANKS = " \t\r\n";
// TEXT without blanks, tabs, CR and LF at either end.
std::string filesStrim(const std::string &text);

// Field INDEX (from 0) of a line's text split at '|'; false when the text has fewer fields.
bool filesBfield(const char *text, int index, std::string *field);
// The first word (blanks, tabs, CR and LF separate words) of field INDEX; empty when none.
std::string filesSfieldWord(const char *text, int index);

// Makes LINK point at TARGET, replacing an existing link or file (never a directory); 0, or -1 with
// errno set.
int filesSreplaceLink(const char *target, const char *link);

// A 'Z' line: "file.gz | directory"; 0 or -1.
int filesSuncompress(const char *rest);
// Uncompresses the gzip FILE into DIRECTORY under its base name without ".gz"; the output path, or empty
// when nothing complete was written (a partial output is deleted).
std::string filesOuncompressInDir(const char *file, const char *directory);
