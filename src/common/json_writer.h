// Compact JSON text from values: no white space, object keys in sorted
// order, strings with the minimal escapes, and floats in the shortest form
// that reads back to the same number, plain within an exponent range and
// scientific outside it (0.0, -0.0, 1500.0, 0.00125, 1e+16, 2.5e-7).
#pragma once

#include <string>
#include <string_view>

#include "common/json_value.h"

namespace quendal::json {

void write(const Value& v, std::string& out);
std::string to_string(const Value& v);

// Writes v as `write` does, except that each number's text is what
// number(n, out) appends (the key texts of json_key.h write numbers by
// value).
using NumberText = void (*)(const Value& n, std::string& out);
void write_with_numbers(const Value& v, std::string& out, NumberText number);

// A 64-bit float: plain when the decimal exponent of its first digit lies
// in -5..15. A 32-bit float: plain in -6..12. Non-finite values give null.
void write_f64(double d, std::string& out);
void write_f32(float f, std::string& out);
std::string f64_text(double d);
std::string f32_text(float f);

void write_i64(int64_t i, std::string& out);
void write_u64(uint64_t u, std::string& out);

// A string between double quotes with the escapes JSON needs.
void write_string(std::string_view s, std::string& out);
// Whether s is written as it is, between the quotes: no quote, backslash
// or control character.
bool is_plain_string(std::string_view s);

}  // namespace quendal::json
