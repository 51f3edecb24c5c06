// ExpositionParser: a strict reader of the metrics text format for the tests
// (version 0.0.4): "# HELP" and "# TYPE" at most once per family and before
// its samples, each family's lines together, valid metric and label names,
// label values with only the three escapes, no repeated label set, a number
// (or NaN, +Inf, -Inf) as value, a line end after every line. Plain function.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace kelvane::testing {

struct MetricSample {
  std::string name;  // may carry a suffix of its family (_total, _sum ...)
  std::map<std::string, std::string> labels;
  double value = 0;
};

struct MetricFamily {
  std::string type = "untyped";
  std::string help;
  std::vector<MetricSample> samples;
};

/// The families by name; throws std::runtime_error naming the line at fault.
std::map<std::string, MetricFamily> parseExposition(const std::string& text);

/// The value of the family's sample whose labels include all of labels;
/// throws std::out_of_range when there is none.
double metricValue(const std::map<std::string, MetricFamily>& families, const std::string& name,
                   const std::map<std::string, std::string>& labels = {});

}  // namespace kelvane::testing
