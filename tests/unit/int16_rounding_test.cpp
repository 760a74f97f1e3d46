/*
 * Checks that roundToInt16 turns a float or a double into the same 16-bit sample, singly or in a
 * block. Each value first goes through the single-value form and then into each position of blocks
 * otherwise filled with 0.25. Checking the whole output catches both a wrong sample and one that
 * disturbs its neighbours.
 */
#include "platform/formats/int16_rounding.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

// Each value at each position of a block, as float and as double, into an output that is not
// aligned for int16: the four- and eight-wide path and the one-by-one tail must agree.
TEST(Int16RoundingTest, BlocksRoundClipAndMapNaNToZero) {
  // A power of two, so multiples such as 0.5 and 2.5 steps are exact and the ties are real ties.
  const double lsb = 1.0 / 32768;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    double in;
    int16_t out;
  };
  // Scaling is by 32768, so 0.25 gives 8192. Half a step under full scale is 32767.5, which rounds
  // to 32768 and is then clipped to 32767.
  const Case cases[] = {
      {"zero", 0.0, 0},
      {"negative zero", -0.0, 0},
      {"one LSB", lsb, 1},
      {"minus one LSB", -lsb, -1},
      {"half an LSB, away from zero", 0.5 * lsb, 1},
      {"minus half an LSB, away from zero", -0.5 * lsb, -1},
      {"just under half an LSB", 0.4999 * lsb, 0},
      {"just over minus half an LSB", -0.4999 * lsb, 0},
      {"one and a half LSB", 1.5 * lsb, 2},
      {"minus two and a half LSB", -2.5 * lsb, -3},
      {"a quarter", 0.25, 8192},
      {"full scale", 1.0, 32767},
      {"minus full scale", -1.0, -32768},
      {"half an LSB under full scale", 1.0 - 0.5 * lsb, 32767},
      {"past full scale", 1.0001, 32767},
      {"past minus full scale", -1.0001, -32768},
      {"far past full scale", 1e6, 32767},
      {"far past minus full scale", -1e6, -32768},
      {"infinity", inf, 32767},
      {"minus infinity", -inf, -32768},
      {"NaN", nan, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(roundToInt16(c.in), c.out);
    EXPECT_EQ(roundToInt16(float(c.in)), c.out);
    // 7 and 19 are 3 past a multiple of four, 8 is a full block, and 1 leaves a tail alone.
    for (size_t length : {size_t(1), size_t(7), size_t(8), size_t(19)}) {
      for (size_t at = 0; at < length; ++at) {
        std::vector<float> floats(length, 0.25f);
        std::vector<double> doubles(length, 0.25);
        floats[at] = float(c.in);
        doubles[at] = c.in;
        // The spare byte lets the output start one byte in, at an odd address.
        std::vector<unsigned char> bytes(2 * length + 1);
        for (int pass = 0; pass < 2; ++pass) {
          if (pass == 0) roundToInt16(floats.data(), length, bytes.data() + 1);
          else roundToInt16(doubles.data(), length, bytes.data() + 1);
          for (size_t i = 0; i < length; ++i) {
            int16_t got;
            // Copied out because an int16_t must not be read through a misaligned pointer.
            std::memcpy(&got, bytes.data() + 1 + 2 * i, sizeof got);
            ASSERT_EQ(got, i == at ? c.out : int16_t(8192)) << (pass == 0 ? "float" : "double") << " block of "
                                                          << length << ", value at " << at << ", sample " << i;
          }
        }
      }
    }
  }
}

}  // namespace
