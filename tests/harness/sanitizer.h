// Whether this test program runs under a sanitizer, and how much slower that makes it.
//
// Tests scale their repetition counts down with UNDER_SANITIZER (the same cases, fewer
// rounds) and their waits up with SANITIZER_SLOWDOWN (a deadline derived from a link
// time-out allows for the slower program).
#ifndef PELK_TESTS_HARNESS_SANITIZER_H
#define PELK_TESTS_HARNESS_SANITIZER_H

namespace pelk_test {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool UNDER_SANITIZER = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
constexpr bool UNDER_SANITIZER = true;
#else
constexpr bool UNDER_SANITIZER = false;
#endif
#else
constexpr bool UNDER_SANITIZER = false;
#endif

constexpr int SANITIZER_SLOWDOWN = UNDER_SANITIZER ? 4 : 1;

}  // namespace pelk_test

#endif
