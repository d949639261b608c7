// The conversion run: one HIS file in, one 16-bit TIFF file per frame out, named from a prefix
// (by default "a", so a0001.tif, a0002.tif, ... in the current working directory), or with
// --stack every frame a page of one TIFF file; or, with --info, a report on what the file holds.
// Every output name is resolved and checked against the others and the input before anything is
// read (output_names.h).
#pragma once

#include <cstdio>

#include "failure.h"
#include "options.h"

namespace frameburst {

// The most workers a run uses, whatever the number of processors. Creating and renaming files
// takes the directory's lock and files are published in order, so that part of every frame's
// cost does not shrink with more workers: on two processors two workers took 0.6 to 0.7 of the
// time of one, which puts the gain of a fifth worker over four below a tenth.
inline constexpr unsigned MAX_WORKERS = 4;

// The number of workers of a run with the default options: the processors the process may run
// on, at most MAX_WORKERS.
unsigned run_workers();

// Runs the program for the command line `argv` (argv[0] is the program's name). Console lines go
// to `out`, failure messages to `err`. Returns the exit status; never ends the process.
int run_frameburst(int argc, const char* const* argv, std::FILE* out = stdout,
                   std::FILE* err = stderr);

// Runs what `options` asks for: a conversion, --info, --help or --version.
int run_frameburst(const Options& options, std::FILE* out = stdout, std::FILE* err = stderr);

// Converts, or reports on (--info), the HIS data read in order from `in`, a stream not yet used,
// as the standard input is read; options.input names it in the console lines. `in` stays open.
int run_frameburst(std::FILE* in, const Options& options, std::FILE* out = stdout,
                   std::FILE* err = stderr);

}  // namespace frameburst
