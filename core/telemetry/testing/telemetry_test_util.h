// The points of a telemetry sample as tests compare them (header only, test
// code): by name, each with its type letter and value.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

#include "core/telemetry/telemetry.h"

namespace qx::telemetry::testutil {

// name -> (type letter, value)
using Points = std::map<std::string, std::pair<char, double>>;

inline Points PointsOf(const Sample& s) {
  Points out;
  for (const auto& [key, sp] : s.Points) {
    EXPECT_EQ(key, sp.Name);
    out[sp.Name] = {static_cast<char>(sp.Type), sp.Value};
  }
  return out;
}

}  // namespace qx::telemetry::testutil
