// The timer of the CUDA utility library: wall-clock stopwatches named by
// handles, read in milliseconds.  A timer accumulates the time between each
// start and the following stop; reading a running timer includes the
// interval in progress.  Reset clears the sum (a running timer restarts its
// interval from now).  The clock is monotonic.  Calls may come from any
// thread.
#pragma once

enum CUTBoolean { CUTFalse = 0, CUTTrue = 1 };

CUTBoolean cutCreateTimer(unsigned int* name);
CUTBoolean cutDeleteTimer(unsigned int name);
CUTBoolean cutStartTimer(unsigned int name);
CUTBoolean cutStopTimer(unsigned int name);
CUTBoolean cutResetTimer(unsigned int name);
// The accumulated time in milliseconds; 0 for an unknown handle.
float cutGetTimerValue(unsigned int name);
