// vortrace-bench whole, with runs of set times: every row's runs take the
// times a script gives them, on clocks that advance by those times alone,
// so that a test knows every figure the bench prints and writes.
//
//     bench_scripted SCRIPT [vortrace-bench's options]
//
// A line of SCRIPT is a row's name and its timed runs, in the order they
// run (the warm-up takes no time):
//     device/workers:2/particles:1000/manual_time 0.25 0.2@3 !lost_the_device started=1 frames=failed
// a run is T seconds, T@K seconds while other processes keep K processors
// busy, ^T seconds during which the user presses Ctrl-C, or !WHY, a run
// that fails with WHY (its underscores spaces);
// started=N says the row had N workers, frames=failed that its frames
// were not written.  A row the script does not name fails its runs.  The
// modes are the bench's and one more, "idle", an entry of the test's own:
// its rows step nothing, and are set beside and over the device's.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/figures.h"
#include "bench/outline.h"

namespace vb = vortrace::bench;

namespace {

struct scripted_row {
  struct timed {
    double seconds = 0, others = 0;
    std::string error;
    bool interrupt = false;
  };
  std::vector<timed> runs;
  int started = 0;  // 0: the workers asked for
  bool frames_failed = false;
  std::size_t next = 0, starts = 0;
};

// The clocks, advanced by the runs alone: a run of T seconds while others
// keep K processors busy is T of the wall-clock, T of the process's
// processor time and T (1 + K) of the allowed processors' busy time.
struct clocks {
  double wall = 0, cpu = 0, busy = 0;
};

class scripted_run : public vb::run {
 public:
  scripted_run(scripted_row* row, clocks& c, int particles) : row_(row), clocks_(c), particles_(particles) {
    steps = 200;
  }
  double time() override {
    if (row_ == nullptr) return 0;  // the warm-up
    if (row_->next >= row_->runs.size()) throw vb::run_failed("the script has no more runs for this row");
    const scripted_row::timed& t = row_->runs[row_->next++];
    if (!t.error.empty()) throw vb::run_failed(t.error);
    if (t.interrupt) std::raise(SIGINT);
    clocks_.wall += t.seconds;
    clocks_.cpu += t.seconds;
    clocks_.busy += t.seconds * (1 + t.others);
    return t.seconds;
  }
  // The same cloud for every run of every mode: the checks pass.
  void positions(std::vector<float>& x, std::vector<float>& y) override {
    x.assign(static_cast<std::size_t>(particles_), 0.25f);
    y.assign(static_cast<std::size_t>(particles_), 0.5f);
  }

 private:
  scripted_row* row_;
  clocks& clocks_;
  int particles_;
};

class scripted : public vb::measures {
 public:
  explicit scripted(std::map<std::string, scripted_row> rows) : rows_(std::move(rows)) {}
  std::unique_ptr<vb::run> start(const vb::mode_info& m, const vb::run_setup& s) const override {
    const auto found = rows_.find(vb::row_name(m.id, s.workers, s.particles));
    if (found == rows_.end()) throw vb::run_failed("the script names no such row");
    scripted_row& row = found->second;
    auto r = std::make_unique<scripted_run>(row.starts++ == 0 ? nullptr : &row, clocks_, s.particles);
    r->workers_started = row.started > 0 ? row.started : s.workers;
    r->frames_written = !row.frames_failed;
    return r;
  }
  double wall_now() const override { return clocks_.wall; }
  double process_cpu_now() const override { return clocks_.cpu; }
  double allowed_busy_now() const override { return clocks_.busy; }

 private:
  mutable std::map<std::string, scripted_row> rows_;
  mutable clocks clocks_;
};

std::map<std::string, scripted_row> read_script(const char* file) {
  std::map<std::string, scripted_row> rows;
  std::ifstream in(file);
  if (!in) throw std::runtime_error(std::string("cannot read the script ") + file);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string name;
    if (!(words >> name) || name[0] == '#') continue;
    scripted_row& row = rows[name];
    for (std::string w; words >> w;) {
      if (w[0] == '!') {
        std::string why = w.substr(1);
        for (char& c : why) c = c == '_' ? ' ' : c;
        row.runs.push_back({0, 0, why});
      } else if (w.rfind("started=", 0) == 0) {
        row.started = std::stoi(w.substr(8));
      } else if (w == "frames=failed") {
        row.frames_failed = true;
      } else {
        const bool interrupt = w[0] == '^';
        if (interrupt) w.erase(0, 1);
        const std::size_t at = w.find('@');
        row.runs.push_back(
            {std::stod(w.substr(0, at)), at == std::string::npos ? 0 : std::stod(w.substr(at + 1)), {}, interrupt});
      }
    }
  }
  return rows;
}

}  // namespace

// The mode the test adds to the bench's table.
constexpr vb::mode idle_beside[] = {vb::mode::device};
std::unique_ptr<vb::run> no_runner(const vb::run_setup&) { throw vb::run_failed("the idle mode runs only scripted"); }

int main(int argc, char** argv) {
  std::vector<vb::mode_info> table(vb::modes().begin(), vb::modes().end());
  table.push_back({.id = static_cast<vb::mode>(table.size()), .name = "idle",
                   .help = "a mode of the tests' own: its runs step nothing; set beside\n"
                           "and over the device's rows",
                   .takes_workers = true, .steps_particles = false, .over = vb::mode::device, .beside = idle_beside,
                   .start = no_runner});
  vb::use_modes(table);
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_scripted SCRIPT [vortrace-bench's options]\n");
    return 2;
  }
  const scripted source(read_script(argv[1]));
  argv[1] = argv[0];
  return vb::bench_main(argc - 1, argv + 1, source);
}
