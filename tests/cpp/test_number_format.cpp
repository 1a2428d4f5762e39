// Number texts: the plain decimal and fixed forms (the JSON form is tested with the JSON writer).
#include "base/number_format.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace zentho::number;

TEST(NumberFormat, PlainAndFixedTexts) {
    const std::pair<double, const char*> plain[] = {
        {10000.0, "10000"}, {0.001, "0.001"}, {0.0, "0"}, {-0.0, "-0"}, {1e-7, "0.0000001"},
        {1e21, "1000000000000000000000"}, {-2.5, "-2.5"}, {123.456, "123.456"}, {std::nan(""), "NaN"},
        {-INFINITY, "-inf"},
    };
    for (const auto& [value, text] : plain) EXPECT_EQ(plain_decimal(value), text) << value;
    const std::pair<double, const char*> fixed[] = {
        {0.0, "0.00"}, {12.345678, "12.35"}, {-0.5, "-0.50"}, {1e6, "1000000.00"}, {INFINITY, "inf"},
    };
    for (const auto& [value, text] : fixed) EXPECT_EQ(fixed_decimals(value, 2), text) << value;
}
