#!/usr/bin/env python3
"""The faults that the test suite must catch, each a small change to the
program, with the tests expected to catch it.  Run from the top folder:

    python3 tests/faults.py [build folder [words]]   (default build-faults)

applies each change in turn to the working tree, builds, runs the release
unit tests, the end-to-end tests and the tests of the benchmarks and the
tools, puts the file back, and reports which
tests failed.  A fault that no test catches is an error (exit status 1).
It takes some minutes: a build and a test run for each fault; given words,
only the faults whose description holds them are tried."""
import os
import re
import subprocess
import sys

# (fault, file, text as it stands, text with the fault, tests expected to catch
# it); a fault of several changes in one file lists (text, changed text)
# pairs in place of the text and leaves the changed text None.
FAULTS = [
    ("the step is given the time at its end, t + dt, instead of its start t",
     "driver/time_loop.cpp",
     "      hooks.step(a, t, dt);\n    } else {\n      ppush(use_gpu, np, a.x, a.y, a.xn, a.yn, t, dt);",
     "      hooks.step(a, t + dt, dt);\n    } else {\n      ppush(use_gpu, np, a.x, a.y, a.xn, a.yn, t + dt, dt);",
     "TimeLoop.StepsStartAtTheirStartTime, PinnedRun (host and device)"),
    ("frames are drawn from the positions of the step before: the swap after the frame",
     "driver/time_loop.cpp",
     "    swap_ptr(&a.x, &a.xn);\n    swap_ptr(&a.y, &a.yn);\n    t = t + dt;\n"
     "    if (icnt % nout == 0 && hooks.frame) hooks.frame(icnt / nout, a);",
     "    t = t + dt;\n    if (icnt % nout == 0 && hooks.frame) hooks.frame(icnt / nout, a);\n"
     "    swap_ptr(&a.x, &a.xn);\n    swap_ptr(&a.y, &a.yn);",
     "TimeLoop.FramesSeeTheNewPositions, PinnedRun"),
    ("the kernel's second stage weighs 1/6 instead of 1/3",
     "device/kernels/kernel_body.h", "  ax = ax + k2.x / 3.0f;", "  ax = ax + k2.x / 6.0f;",
     "Kernels.OneStepOfTheWholeCloudKeepsItsChecksum, PinnedRun (device)"),
    ("the host integrator's second stage weighs 1/6 instead of 1/3",
     "dynamics/integrators.cpp",
     "    field_batch(n, px, py, c23, k);\n    for (int j = 0; j < n; ++j) {\n"
     "      px[j] = single(X[j] + (k.u[j] * 0.5) * H);\n      py[j] = single(Y[j] + (k.v[j] * 0.5) * H);\n"
     "      sx[j] = single(sx[j] + (k.u[j] * H) / 3);",
     "    field_batch(n, px, py, c23, k);\n    for (int j = 0; j < n; ++j) {\n"
     "      px[j] = single(X[j] + (k.u[j] * 0.5) * H);\n      py[j] = single(Y[j] + (k.v[j] * 0.5) * H);\n"
     "      sx[j] = single(sx[j] + (k.u[j] * H) / 6);",
     "Integrators checksum and known particle, PinnedRun (host)"),
    ("the kernel's sine and cosine of the x phase swapped",
     "device/kernels/kernel_body.h", "  L::sincos(ap, &sin_p, &cos_p);", "  L::sincos(ap, &cos_p, &sin_p);",
     "Kernels checksum, DeviceStaysCloseToTheHostIntegrator"),
    ("the host's sine and cosine of the x phase swapped",
     "dynamics/integrators.cpp", "    sincos((px[j] + 0.5) * four_pi, &sx[j], &cx[j]);",
     "    sincos((px[j] + 0.5) * four_pi, &cx[j], &sx[j]);",
     "Integrators known particle and checksum"),
    ("a frame every fourth step instead of every fifth",
     "driver/run_parameters.h", "inline constexpr int frame_every = 5; ", "inline constexpr int frame_every = 4; ",
     "EndToEnd console contract (41 frames), PinnedRun"),
    ("the colour table written red, green, blue instead of blue, green, red",
     "output/bmp.cpp", "    entry[0] = colours[3 * k + 2];\n    entry[1] = colours[3 * k + 1];\n    entry[2] = colours[3 * k];",
     "    entry[0] = colours[3 * k];\n    entry[1] = colours[3 * k + 1];\n    entry[2] = colours[3 * k + 2];",
     "BmpWriter.HeadersOfA512By512Frame, EndToEnd.ColourTableIsThePaletteFile"),
    ("the pixel rows stored top row first",
     "output/bmp.cpp", "image + static_cast<std::int64_t>(height - 1 - i) * width",
     "image + static_cast<std::int64_t>(i) * width",
     "BmpWriter.RowsAreStoredBottomUp, Plot tests, PinnedRun"),
    ("the kernel's stage time of stages 2 and 3 rounded to single precision",
     "device/kernels/kernel_body.h", "time_factor(t + 0.5 * dt)", "time_factor(static_cast<float>(t + 0.5 * dt))",
     "Kernels checksum, PinnedRun (device)"),
    ("the host's velocity kept in double precision, its rounding to single precision lost",
     "dynamics/integrators.cpp",
     [("struct batch_field {\n  float u[batch], v[batch];", "struct batch_field {\n  double u[batch], v[batch];"),
      ("    f.u[j] = single(sy[j] * (sx[j] * c));", "    f.u[j] = sy[j] * (sx[j] * c);")],
     None,
     "Integrators known particle and checksum, PinnedRun (host)"),
    ("the kernel arguments laid out as on a 32-bit host, every one in 4 bytes",
     "device/kernels/argument_block.h", "offsets[k++] = next, next += sizeof(A)", "offsets[k++] = next, next += 4",
     "ArgumentBlock.DeviceEntryReadsAddressesThenTimeAndStep, every device run"),
    ("a write past the file-size limit kills the run: SIGXFSZ left at its default",
     "common/file.cpp", "current.sa_handler == SIG_DFL", "current.sa_handler == SIG_IGN",
     "EndToEnd.FileSizeLimitKeepsEveryOldFrame, Fault files_limited_in_size"),
    ("a shared copy leaves the last warp of each worker's part uncopied",
     "device/runtime/emu/memory.cpp", "std::min<std::size_t>(last * warp_bytes, c.count)",
     "std::min<std::size_t>(last * warp_bytes - (last > first ? warp_bytes : 0), c.count)",
     "DeviceMemory.LargeCopiesAreWholeForAnyWorkerCount, EndToEnd PinnedRun (device)"),
    ("a warp counted on forgets to go back to the first row of its block",
     "device/runtime/emu/launch.cpp", "  w.threadIdx.y = 0;\n  if (++w.threadIdx.z", "  if (++w.threadIdx.z",
     "Launch.WarpEntryRunsWholeWarpsAndOtherShapesRunThreadByThread"),
    ("the shares' bounds drop the part of the count below a whole of the split",
     "device/runtime/emu/chunking.h",
     "    return count_ / split::whole * at + (count_ % split::whole * at + split::whole / 2) / split::whole;",
     "    return count_ / split::whole * at;",
     "Chunking.SharesAndChunksOfKnownSplits, Launch.EveryThreadOfEveryBlockRunsOnceForAnyWorkerCount"),
    ("a piece of a worker's share runs on past the end of the share",
     "device/runtime/emu/chunking.h", "return {begin + k * size, begin + std::min(length, (k + 1) * size)};",
     "return {begin + k * size, begin + (k + 1) * size};",
     "Launch tests that count each thread's runs (running a thread twice changes no position)"),
    ("the workers never help with each other's shares",
     "device/runtime/emu/pool.cpp", "      if (!c.single_chunks()) ran += run_chunks(j, c, index, 1, workers_, &behind);\n",
     "",
     "Launch.OtherWorkersFinishTheShareOfASlowOne"),
    ("the launching thread never helps with the others' shares",
     "device/runtime/emu/pool.cpp", "mine.helped_chunks.fetch_add(run_chunks(j, c, 0, 1, workers_), std::memory_order_relaxed);",
     "mine.helped_chunks.fetch_add(0, std::memory_order_relaxed);",
     "Pool.WorkersAsleepWakeForTheNextJobAndTheLaunchingThreadHelps"),
    ("a published job wakes no sleeping worker",
     "device/runtime/emu/pool.cpp", "    slot_.publish(j, split_);\n    wake_.notify_all();", "    slot_.publish(j, split_);",
     "Pool.WorkersAsleepWakeForTheNextJobAndTheLaunchingThreadHelps"),
    ("a late thread takes the chunks of a later job for those of its own",
     "device/runtime/emu/share_counters.h", "      if (seen >> stamp_bits > number) return std::nullopt;  // a later job's\n", "",
     "ShareCounters.ClaimFinishAndCompleteWithStampedCounts, Launch.LateWorkersNeverRunAThreadTwice"),
    ("a launch ends when its chunks are all claimed, not when they have all run",
     "device/runtime/emu/share_counters.h",
     "  std::uint64_t finish(std::uint64_t number) { return add(ran_, number); }",
     "  std::uint64_t finish(std::uint64_t number) {\n    add(ran_, number);\n    return count_for(number, taken_.load(std::memory_order_seq_cst));\n  }",
     "ShareCounters.ClaimAndFinishWithStampedCounts, Launch and Kernels tests"),
    ("the job slot keeps its old words for a job with another payload",
     "device/runtime/emu/job_slot.h", "for (std::size_t i = 0; same && i < payload_words; ++i) same =",
     "for (std::size_t i = 0; false && i < payload_words; ++i) same =",
     "JobSlot.ReadsTheJobOfItsGenerationAndLeavesARepeatInPlace, Kernels tests"),
    ("a worker that kept the launching thread waiting is never marked behind",
     "device/runtime/emu/pool.cpp", "          *behind = true;\n", "",
     "Pool.AWorkerThatFellBehindSitsTheNextJobOut"),
    ("a refused move off the launching thread's core is given up, the worker left there",
     "device/runtime/emu/core_binding.cpp", "      return;  // retried at the next launch, cores_[0] still the core to move it to",
     "      cores_[w] = -1;\n      break;",
     "CorePlacement.WorkersKeepOffTheLaunchingThreadsCoreAndRetryARefusedMove"),
    ("the pool moves a worker outside the affinity the user set",
     "device/runtime/emu/core_binding.cpp", "    if (!still_as_placed(threads)) {", "    if (false) {",
     "CorePlacement.KeepsAnAffinitySomeoneElseSet, Pool.BindingOnTwoCores..."),
    ("the argument block refuses an argument that ends on its last byte",
     "device/runtime/emu/launch.cpp", "offset > argument_capacity || size > argument_capacity - offset",
     "offset >= argument_capacity || size >= argument_capacity - offset",
     "Launch.LargestLegalShapesAndArgumentBlocksLaunch"),
    ("a block of the largest legal width is refused",
     "device/runtime/emu/launch.cpp", "if (block.x > max_block_xy ||", "if (block.x >= max_block_xy ||",
     "Launch.LargestLegalShapesAndArgumentBlocksLaunch"),
    ("a large overlapping copy is shared among the workers as if it did not overlap",
     "device/runtime/emu/memory.cpp", "if (count < shared_copy_bytes || overlap || !workers_running()) {",
     "if (count < shared_copy_bytes || !workers_running()) {",
     "DeviceMemory.LargeOverlappingCopiesMoveAsMemmoveDoes"),
    ("a closed pipe on the console kills the run: SIGPIPE left at its default",
     "driver/main.cpp", "  std::signal(SIGPIPE, SIG_IGN);\n", "",
     "EndToEnd/UnwritableConsole closed_pipe cases"),
    ("the clean-up removes a temporary file that a live process holds locked",
     "common/file.cpp", "S_ISREG(opened.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&",
     "S_ISREG(opened.st_mode) &&",
     "EndToEnd.OnlyTheTemporaryFilesOfKilledRunsAreRemoved"),
    ("the clean-up takes a symbolic link at a temporary name for a leftover",
     "common/file.cpp",
     [("O_RDONLY | O_NOFOLLOW | O_NONBLOCK", "O_RDONLY | O_NONBLOCK"),
      ("        ::lstat(path.c_str(), &named) == 0 && same_file(opened, named)) {",
       "        ::lstat(path.c_str(), &named) == 0) {")],
     None,
     "EndToEnd.OnlyTheTemporaryFilesOfKilledRunsAreRemoved"),
    ("a frame is lost after 100 taken temporary names",
     "common/file.cpp", "  for (;;) {\n    name = temporary(",
     "  for (int tries = 0;; ++tries) {\n    if (tries == 100) return errno = EEXIST, -1;\n    name = temporary(",
     "EndToEnd.OnlyTheTemporaryFilesOfKilledRunsAreRemoved"),
    ("the writer lets its lock go before the rename, so a clean-up may take the file",
     "common/file.cpp", "  lock_ = ::dup(fd_);", "  lock_ = ::dup(fd_);\n  ::flock(lock_, LOCK_UN);",
     "EndToEnd.RunsInOtherPidNamespacesKeepEachOthersFiles (by chance)"),
    ("the device takes every core, the frame writer's too, by default",
     "driver/main.cpp", "  if (use_gpu > 0) leave_a_core_for_the_frames();\n", "",
     "EndToEnd.ThreadsOfARunFollowItsPathAndSetting"),
    ("the host path starts the device's workers at its first synchronisation",
     "device/runtime/emu/runtime.cpp", "  if (emu::device_memory_in_use()) emu::worker_count();", "  emu::worker_count();",
     "EndToEnd.ThreadsOfARunFollowItsPathAndSetting"),
    ("setup installs what the packages only recommend",
     "tools/setup.sh", "--no-upgrade --no-install-recommends", "--no-upgrade",
     "tools.setup (installs only the missing packages)"),
    ("setup takes a package removed but not purged for an installed one",
     "tools/setup.sh", "sed -n 's/=ii *$//p'", "sed -n 's/=[ir][ic] *$//p'",
     "tools.setup (what dpkg knows but is not installed)"),
    ("setup takes a package whose name holds a missing one's for it",
     "tools/setup.sh", '[[ $installed == *" $package "* ]] || missing+=("$package")',
     '[[ $installed == *"$package"* ]] || missing+=("$package")',
     "tools.setup (what dpkg knows but is not installed)"),
    ("setup's dry run asks for root's powers first",
     "tools/setup.sh",
     [('if [ "$action" = dry-run ]; then\n  say "would install for $what: ${missing[*]}"\n  exit 0\nfi\n', ""),
      ('say "installing for $what', 'if [ "$action" = dry-run ]; then\n  say "would install for $what: ${missing[*]}"\n'
                                   '  exit 0\nfi\nsay "installing for $what')],
     None,
     "tools.setup (dry run as a user without sudo)"),
    ("the run's job installs the tests' libraries",
     "tools/setup.sh", "run_packages=(g++ libc6-dev cmake make pkg-config libsleef-dev)",
     "run_packages=(g++ libc6-dev cmake make pkg-config libsleef-dev libgtest-dev)",
     "tools.setup (each job has its own list)"),
    ("the test command's configure skips the tests quietly when GoogleTest is missing",
     "cmake/requirements.cmake", '    if(choice STREQUAL "ON")\n      set(all', '    if(FALSE)\n      set(all',
     "tools.setup (Configure: the test command fails naming a missing library)"),
    ("the elapsed line a tenth of the stepping's time",
     "driver/main.cpp", "cutGetTimerValue(timer) * 0.001", "cutGetTimerValue(timer) * 0.0001",
     "EndToEnd.ElapsedLineHoldsTheSteppingsWallClock"),
    ("the host step's cell of a position on the square's far edge is one past the last",
     "dynamics/integrators.cpp", "return k >= cells ? cells - 1 :", "return k > cells ? cells - 1 :",
     "HostIntegrators.PositionsOnTheEdgesStepAsTheyDoAlone (under AddressSanitizer; a lost particle elsewhere)"),
    ("the picture's rows follow its width",
     "output/plot.cpp", "columns(origin_x, nx), rows(origin_y, ny)", "columns(origin_x, nx), rows(origin_y, nx)",
     "PixelMapping.AgreesWithTheFormulaAtEveryEdge (oblong pictures)"),
    ("the BMP header's file size counts 8-bit rows whatever the bit count",
     "output/bmp.cpp", "  return row_size(width, bit_count) * height + pixel_data_offset(bit_count);",
     "  return row_size(width, 8) * height + pixel_data_offset(bit_count);",
     "BmpHeader.StatusesFileSizesAndPixelDataOffsets"),
    ("vortrace-bench's speed-up inverted: the row's median over the host's",
     "bench/figures.cpp", "r.speedup = base->stats.median / r.stats.median;", "r.speedup = r.stats.median / base->stats.median;",
     "Report.EveryFigureFromMadeUpRunsHasItsHandWorkedValue, bench.outputs (every kind of row, whole)"),
    ("vortrace-bench's near-host check loses its share of far particles",
     "bench/checks.cpp", "n.passed = n.worst <= loose_tolerance && n.far_share <= far_share_allowed;",
     "n.passed = n.worst <= loose_tolerance;",
     "Checks.FailForTheFaultEachExistsFor (2% of particles a little off)"),
    ("vortrace-bench's same-bits check compares the y coordinates only",
     "bench/checks.cpp", "if (std::memcmp(x.data(), reference.x.data(), bytes) != 0 || std::memcmp(y.data(),",
     "if (std::memcmp(y.data(),",
     "Checks.FailForTheFaultEachExistsFor (one row a last bit off)"),
    ("vortrace-bench checks the positions of a row's last run only",
     "bench/rows.cpp", "    if (failed.empty() && r.m->checked != family::none) {",
     "    if (failed.empty() && r.m->checked != family::none && r.calls == o.runs) {",
     "bench.cli (every run is checked whatever the flags)"),
    ("vortrace-bench runs every opencl row on the whole device",
     "bench/modes.cpp", "    cl_ = opencl_for(s.opencl_device, s.workers, s.opencl_local, error);",
     "    cl_ = opencl_for(s.opencl_device, 0, s.opencl_local, error);",
     "bench.cli (opencl rows on parts of 1 and 2 compute units)"),
    ("compare_bench gives a verdict from runs too few to reach the level",
     "tools/compare_bench.py", "        if p is None or reach(len(a), len(b)) >= alpha:", "        if p is None:",
     "tools.compare_bench (three runs a side)"),
    ("compare_bench's mean of the ratios arithmetic, not geometric",
     "tools/compare_bench.py",
     [("        log_sum += math.log(ratio)", "        log_sum += ratio"),
      ("    mean = math.exp(log_sum / len(shared))", "    mean = log_sum / len(shared)")],
     None, "tools.compare_bench (the table of two rows)"),
    ("compare_bench remembers only the last row's slowdown",
     "tools/compare_bench.py", "            slower = slower or after > before", "            slower = after > before",
     "tools.compare_bench (the table of two rows)"),
    ("compare_bench reports a change below its threshold as slower or faster",
     "tools/compare_bench.py", "        elif abs(ratio - 1) * 100 < threshold:", "        elif False:",
     "tools.compare_bench (a whole comparison in the table's order)"),
    ("compare_bench runs OLD first in every round, so that a drift falls on one side",
     "tools/compare_bench.py", "        order = (0, 1) if r % 2 == 0 else (1, 0)", "        order = (0, 1)",
     "tools.compare_bench (two builds run in alternating rounds)"),
    ("vortrace-bench skips the runs after Ctrl-C without an iteration, which the library's statistics abort on",
     "bench/rows.cpp", "    for (auto _ : state) state.SetIterationTime(0);\n", "",
     "bench.outputs (Ctrl-C keeps what was timed)"),
    ("vortrace-bench's progress counts the rows the filter leaves out",
     "bench/rows.cpp", "        if (filtered_in(row_name(id, workers, particles))) progress.total += o.runs + 1;",
     "        progress.total += o.runs + 1;",
     "bench.outputs (a name works as a filter)"),
    ("vortrace-bench's noise rule counts every processor's line, allowed or not",
     "bench/sampler.cpp", "    if (std::find(processors.begin(), processors.end(), cpu) == processors.end()) continue;\n", "",
     "Sampler.CountsTheAllowedProcessorsOwnLines"),
    ("the noise rule's median of an even count takes the upper middle run",
     "bench/figures.cpp", "return n % 2 == 1 ? first[n / 2] : (first[n / 2 - 1] + first[n / 2]) / 2;",
     "return first[n / 2];",
     "Statistics.RowIsNoisyWhenHalfItsRunsLieFarFromTheMedian, Statistics.KnownTimesGiveKnownFigures"),
    ("a results file is written in place, so a failed write cuts it",
     "common/file.cpp", "    if (S_ISREG(status.st_mode)) return {way::replace, path};",
     "    if (S_ISREG(status.st_mode)) return {way::direct, path};",
     "bench.cli (results are written whole or not at all)"),
    ("vortrace-bench runs on when the OpenCL device it was given does not exist",
     "bench/outline.cpp", "  if (cl.no_such_device) {", "  if (false) {",
     "bench.cli (an OpenCL device that does not exist is an error)"),
    ("vortrace-bench takes a folder for its results file and finds out only after the runs",
     "common/file.cpp",
     "  if (r.how == way::fail) return false;\n  struct stat status {};\n  if (::stat(r.path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {",
     "  if (r.how == way::fail) return false;\n  struct stat status {};\n  if (false) {",
     "bench.cli (bad options are refused before anything runs)"),
    ("vortrace-bench opens its results file before the runs, which blocks at a FIFO",
     "common/file.cpp", "  return r.how == way::direct || ::access(folder_of(r.path).c_str(), W_OK | X_OK) == 0;",
     "  if (r.how == way::direct) return ::close(::open(r.path.c_str(), O_WRONLY)) == 0;\n"
     "  return ::access(folder_of(r.path).c_str(), W_OK | X_OK) == 0;",
     "bench.cli (a FIFO is written at the end)"),
    ("a worker runs the job it copied though the slot calls the copy stale",
     "device/runtime/emu/pool.cpp",
     "      if (!slot_.read(seen, j, s, hooks_.seam)) {",
     "      if (!slot_.read(seen, j, s, hooks_.seam) && false) {",
     "Pool.AWorkerThatCopiedAJobThatIsOverRunsNoneOfIt"),
    ("a writer keeps a new file that another run's clean-up removed before it was locked",
     "common/file.cpp", "  return ::fstat(fd, &status) != 0 || status.st_nlink > 0;", "  return true;",
     "BmpWriter.NewFileThatAnotherRunsCleanUpRemovedIsWrittenUnderANewName"),
    ("a worker that kept up is never forgiven its sit-outs",
     "device/runtime/emu/pool.cpp", "      } else if (ran > 0) {", "      } else if (ran > 1000) {",
     "Pool.AWorkerThatFallsBehindAgainSitsOutThreeJobsAndOneOnceItKeptUp"),
    ("the workers spin and bind only below the core count",
     "device/runtime/emu/pool_policy.h", "return workers <= cores;", "return workers < cores;",
     "PoolPolicy, Pool.SpinsAndBindsUpToTheCoreCountAndTakesEveryLegalWorkerCount"),
    ("the largest legal worker count refused",
     "device/runtime/emu/pool.cpp",
     "  if (count < 1 || count > cudaEmuMaxWorkers) return cudaErrorInvalidValue;\n  pool_holder& h = holder();\n  std::lock_guard lock(h.mutex);\n  if (h.pool && h.pool->size() == count",
     "  if (count < 1 || count >= cudaEmuMaxWorkers) return cudaErrorInvalidValue;\n  pool_holder& h = holder();\n  std::lock_guard lock(h.mutex);\n  if (h.pool && h.pool->size() == count",
     "Pool.SpinsAndBindsUpToTheCoreCountAndTakesEveryLegalWorkerCount"),
    ("SIGXFSZ ignored only from the first frame on",
     "driver/main.cpp", "  std::signal(SIGXFSZ, SIG_IGN);\n", "",
     "EndToEnd.FileSizeLimitBeforeTheFirstFrameGivesAStatusNotASignal"),
    ("the plot draws the rows that are not noisy hollow",
     "tools/plot_bench.py", 'markerfacecolor="white" if r["noisy"] else colour',
     'markerfacecolor="white" if not r["noisy"] else colour', "tools.plot_bench"),
    ("the efficiency panel in tenths instead of per cent",
     "tools/plot_bench.py", "[100 * e for _, e in eff]", "[10 * e for _, e in eff]", "tools.plot_bench"),
    ("frames2png takes frames of other colours",
     "tools/frames2png.py", "if (w, h, p) != (width, height, palette):", "if (w, h) != (width, height):",
     "tools.frames2png"),
    ("the OpenCL tests skip without a platform though the tests are required",
     "cmake/requirements.cmake", "  set(VORTRACE_REQUIRE_OPENCL_PLATFORM TRUE)\n", "", "tools.door"),
    ("Google Benchmark's compare tool dropped from the test job's list",
     "tools/setup.sh", "  libbenchmark-tools  #", "  #", "tools.door"),
    ("the timeline names a chunk of the thread's own share taken, and one taken its own",
     "device/runtime/emu/pool.cpp", "trace_chunk(j.number, w == worker,", "trace_chunk(j.number, w != worker,",
     "e2e.trace (every chunk of every launch once)"),
    ("the timeline leaves out each share's fourth chunk",
     "device/runtime/emu/pool.cpp", "if (start != 0) trace_chunk(j.number", "if (start != 0 && *chunk != 3) trace_chunk(j.number",
     "e2e.trace (every item covered once)"),
    ("a trace that cannot be written leaves the exit status 0",
     "driver/main.cpp", "return status != 0 ? status : traced ? 0 : 1;", "return status;",
     "e2e.trace (refusals)"),
    ("the timeline's instants lack their scope",
     "trace/trace.cpp", 'out += e.instant ? ",\\"ph\\":\\"i\\",\\"s\\":\\"t\\"" : ",\\"ph\\":\\"X\\"";',
     'out += e.instant ? ",\\"ph\\":\\"i\\"" : ",\\"ph\\":\\"X\\"";',
     "Trace.ARecordingHoldsItsOwnEventsWithTheirNumbersAndTimes"),
    ("a thread's first events of a new recording are those of the last one",
     "trace/trace.cpp", "    t.count.store(0, std::memory_order_relaxed);\n", "",
     "Trace.EachRecordingStartsWithTheWholeRoom"),
    ("the end of a launch counted when any chunk of a share is run, not its last",
     "device/runtime/emu/pool.cpp", "const bool share_done = share.finish(j.number) == chunks;",
     "const bool share_done = share.finish(j.number) >= 1;",
     "Launch and Pool tests (items run, results seen), PinnedRun (device)"),
    ("helpers stop looking at the others' shares once any share's last chunk is claimed",
     "device/runtime/emu/pool.cpp", "if (k > 0 && shares_claimed_.of(j.number) == shares) break;",
     "if (k > 0 && shares_claimed_.of(j.number) >= 1) break;",
     "Launch.OtherWorkersFinishTheShareOfASlowOne"),
    ("the frames' pixels in vector lanes drop the last one to three particles of a chunk",
     "output/plot.cpp", "  pixels_one_by_one(a, c + j, out + j, n - j);\n}\n#endif", "}\n#endif",
     "PixelMapping.DrawingPutsEveryParticleOnItsPixel"),
    ("the frames' pixels in vector lanes keep a particle just outside the right edge",
     "output/plot.cpp", "const longs inside = (s > low) & (s < end);", "const longs inside = (s > low) & (s < end + 1);",
     "PixelMapping.DrawingPutsEveryParticleOnItsPixel, EndToEnd frames"),
    ("a worker keeps a job it copied with the split of a later job",
     "device/runtime/emu/job_slot.h", "    if (generation_.load(std::memory_order_relaxed) == generation) return true;",
     "    return true;",
     "Pool.AWorkerThatCopiedAJobAndTheNextJobsSplitRunsNoneOfIt, JobSlot"),
    ("the shares by rate give the last worker's share to the one before it",
     "device/runtime/emu/pool_policy.h", "    at[w + 1] = w + 1 == rates.size() ? whole",
     "    at[w + 1] = w + 2 >= rates.size() ? whole",
     "PoolPolicy.SharesFollowTheRatesAsWorkedOutByHand"),
    ("a device run of the bench starts its clock with no untimed steps",
     "bench/modes.cpp", "    if (use_gpu > 0) warm_up(x, y, xn, yn);\n", "",
     "e2e.trace (Refusals.test_the_bench_traces_its_runs)"),
    ("a copy's shares rate the cores, as a kernel's do",
     "device/runtime/emu/emu.h", "    pool_job j{run, count, chunks, {}, false};", "    pool_job j{run, count, chunks, {}, true};",
     "Pool.SharesFollowTheRatesOfRatedJobsAlone"),
    ("every job rates the cores, whether it says so or not",
     "device/runtime/emu/pool.cpp", "    if (j.rated) note_rate(mine.rate, own_items, own_end - own_start);",
     "    note_rate(mine.rate, own_items, own_end - own_start);",
     "Pool.SharesFollowTheRatesOfRatedJobsAlone"),
    ("no launch rates the cores",
     "device/runtime/emu/launch.cpp", "  job.rated = policy::rates_cores(last_ns);", "  job.rated = false;",
     "Launch.ALongKernelsSharesFollowTheThreadsRates"),
    ("the straggler rule forgets the launching thread's own chunks",
     "device/runtime/emu/pool.cpp", "    const std::int64_t per_chunk = own > 0 ?", "    const std::int64_t per_chunk = own < 0 ?",
     "Pool.AWorkerThatFallsBehindAgainSitsOutThreeJobsAndOneOnceItKeptUp"),
    ("the old file a new one was exchanged for is left under the temporary name",
     "common/file.cpp", "      remove_old(temporary);\n      return true;", "      return true;",
     "BmpWriter.ExistingFileIsReplacedWhole"),
    ("a folder under a file's name is left under the temporary name after the exchange",
     "common/file.cpp", "    ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, name.c_str(), RENAME_EXCHANGE);\n  }",
     "  }",
     "BmpWriter.OutputThatCannotBeWrittenIsReportedWithItsReason"),
    ("the removal thread's finish waits for nothing",
     "common/file.cpp", "  state_->changed.wait(lock, [&] { return state_->waiting.empty() && !state_->busy; });", "",
     "ReplaceFile.OldFilesHandedToARemovalThreadAreGoneOnceItIsFinishedOrEnded"),
    ("a streamed copy to the host starts its 16-byte stores one byte late",
     "device/runtime/emu/memory.cpp", "  std::size_t k = head;", "  std::size_t k = head + 1;",
     "DeviceMemory.LargeCopiesAreWholeForAnyWorkerCount"),
]


# The cores this process may use, not all the machine's.
JOBS = str(len(os.sched_getaffinity(0)))


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, **kwargs)


def say(text):
    print(f"faults: {text}")


def failed_tests(build):
    """The tests that failed, and ctest's status.  Only ctest's list of
    failed tests counts: a test that skips itself (the sanitized run in a
    build without the sanitizers) is listed apart, as not run."""
    result = run(["ctest", "--test-dir", build, "-j", JOBS, "-L", "EmuRelease|e2e|bench|tools"])
    failed = result.stdout.split("The following tests FAILED:", 1)
    listed = failed[1] if len(failed) > 1 else ""
    return re.findall(r"^\s*\d+ - (\S+) \((?!Skipped)", listed, re.M), result.returncode


def main(argv):
    sys.stdout.reconfigure(line_buffering=True)  # progress shows as it happens
    build = argv[1] if len(argv) > 1 else "build-faults"
    jobs = JOBS
    say(f"building the unchanged program in {build} with {jobs} jobs and running its tests")
    configure = run(["cmake", "-S", ".", "-B", build, "-DVORTRACE_TESTS=ON", "-DVORTRACE_SANITIZERS=OFF"])
    if configure.returncode != 0:
        sys.exit(configure.stderr)
    if run(["cmake", "--build", build, "-j", jobs]).returncode != 0 or failed_tests(build)[1] != 0:
        sys.exit("faults: the unchanged program does not build or pass its tests")
    words = argv[2:]
    chosen = [f for f in FAULTS if all(w in f[0] for w in words)]
    missed = 0
    for number, (fault, path, text, changed, expected) in enumerate(chosen, 1):
        say(f"{number} of {len(chosen)}: {fault} ({path})")
        changes = text if changed is None else [(text, changed)]
        source = open(path).read()
        if any(source.count(old) != 1 for old, _ in changes):
            print(f"STALE   {fault}: the text to change is not in {path} once")
            missed += 1
            continue
        faulty = source
        for old, new in changes:
            faulty = faulty.replace(old, new)
        try:
            open(path, "w").write(faulty)
            built = run(["cmake", "--build", build, "-j", jobs])
            if built.returncode != 0:
                print(f"NO BUILD {fault}")
                missed += 1
                continue
            failed, _ = failed_tests(build)
        finally:
            open(path, "w").write(source)
        if failed:
            print(f"caught  {fault}\n        by {len(failed)} tests, such as {', '.join(failed[:4])}\n"
                  f"        expected: {expected}")
        else:
            print(f"MISSED  {fault}")
            missed += 1
    say("rebuilding the unchanged program")
    run(["cmake", "--build", build, "-j", jobs])
    say(f"{len(chosen) - missed} of {len(chosen)} faults caught")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
