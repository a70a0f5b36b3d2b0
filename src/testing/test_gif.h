// GIF fixtures made in memory: files whose block structure is whole, for
// tests that stand in for a codec's output.
#ifndef TESTING_TEST_GIF_H_
#define TESTING_TEST_GIF_H_

#include <cstddef>
#include <string>

namespace testing_util {

// A GIF of exactly n bytes (n == 26 or n >= 28) whose block structure is
// whole: the header, a 1x1 logical screen without colour table, one 1x1
// image whose data sub-blocks of filler bytes make up the size, and the
// trailer. Not a decodable picture. Contains zero bytes, so it cannot travel
// in an environment variable.
std::string WholeGifOfSize(size_t n);

}  // namespace testing_util

#endif  // TESTING_TEST_GIF_H_
