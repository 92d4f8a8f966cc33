// vortrace-bench's reporters: the results as a text table, as CSV and as a
// JSON file, behind one interface and from one row type; and the printing
// of a comparison.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/checks.h"
#include "bench/json_results.h"
#include "bench/measure.h"
#include "bench/options.h"
#include "bench/results.h"

namespace vortrace::bench {

// What a run gives the reporters.
struct report {
  const options& o;
  const json& context;
  const std::vector<benchmark::BenchmarkReporter::Run>& runs;  // as the library reported them
  const std::vector<result_row>& rows;
  const std::vector<check_result>& checks;
};

class reporter {
 public:
  virtual ~reporter() = default;
  // Writes the report; false after a message on the standard error stream
  // when it could not be written whole.
  virtual bool write(const report& r) = 0;
};

// The table with the lines around it (the ratios, the checks, the noisy
// rows), as a reader reads them.
std::unique_ptr<reporter> table_reporter(std::FILE* to);
// The table alone as CSV: a header and a row for each mode, worker count
// and size, with the same columns whatever the options.
std::unique_ptr<reporter> csv_reporter(std::FILE* to);
// The JSON document (json_results.h) into file_name, "-" the standard
// output.  A regular file, or a name that does not exist yet, is written
// into a new file renamed over the name, whole or not at all, and so is the
// regular file a symbolic link leads to (the link kept); anything else (a
// FIFO, a terminal, a link to one) is written directly.
std::unique_ptr<reporter> json_reporter(std::string file_name);

// Whether the JSON file could be written, told before any run without
// opening it: its folder must take a new file, and the name must not be a
// folder.  False after a message.
bool json_target_usable(const std::string& file_name);

// The header: what is measured, on what machine, built how; and a warning
// for each worker count beyond the allowed cores.
void print_header(std::FILE* to, const options& o, const json& context);

// The comparison of a run (or of a file, after) with the results in
// before_name, row by row, the geometric mean of the ratios, and a warning
// where some row had too few runs, naming the runs that would do.
void print_comparison(std::FILE* to, const comparison& c, const std::string& before_name, double alpha,
                      bool files_only);

// A name read from a file, its bytes outside printable ASCII (and the
// backslash) written as \xHH, so that it cannot steer a terminal.
std::string printable(const std::string& name);

// Whether everything written to stream reached it; false after a message.
bool output_written(const char* what, std::FILE* stream);

}  // namespace vortrace::bench
