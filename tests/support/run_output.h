// Test support: the fixed texts of a run's console output, as the
// end-to-end tests compare them byte for byte.
#pragma once

#include <string>

namespace winnow::testing {

// The banner line and the "Working..." text, with their colour sequences.
inline const std::string kBanner =
    "\33[1;33;44mWinnow\33[40m \33[42m0.10\33[40m -- User File Packing Program for Corvane\n";
inline const std::string kWorking = "\n\33[32;44mWorking\33[40m...";

// The report's "Time used" seconds as "N", with its colours or without:
// they vary from run to run, and everything else is exact.
inline std::string withoutSeconds(std::string out) {
  const std::string before = "Time used: ";
  size_t at = out.find(before);
  if (at == std::string::npos) return out;
  at += before.size();
  if (out.compare(at, 5, "\33[33m") == 0) at += 5;
  size_t end = at;
  while (end < out.size() && out[end] >= '0' && out[end] <= '9') ++end;
  return out.replace(at, end - at, "N");
}

}  // namespace winnow::testing
