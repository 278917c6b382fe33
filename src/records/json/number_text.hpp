#pragma once
// The one text form of a double, used by the writer and by error descriptions:
// the shortest decimal that reads back as the same double, plain when
// 0.00001 <= |x| < 1e16 (always with a digit after the point: "100.0", "-0.0"),
// else in exponent form with a signed exponent ("1e+30", "1.5e-7").

#include <string>

namespace didazur::records::json {

std::string format_double(double value);
void append_double(std::string& out, double value);

}  // namespace didazur::records::json
