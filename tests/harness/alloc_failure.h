// A switch that makes the next allocation of the process fail, for tests of the paths
// where a library call meets std::bad_alloc.  Only an executable that lists
// harness/alloc_failure.cc among its sources has it: that file replaces the global
// allocation functions of the whole executable.
#ifndef PELK_TESTS_HARNESS_ALLOC_FAILURE_H
#define PELK_TESTS_HARNESS_ALLOC_FAILURE_H

namespace pelk_test {

// The next allocation (from any thread) throws std::bad_alloc, or answers null in its
// no-throw form.
void FailNextAllocation();
// Whether the armed failure happened; disarms it.
bool AllocationFailed();

}  // namespace pelk_test

#endif
