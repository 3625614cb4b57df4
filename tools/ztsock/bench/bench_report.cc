/*
 * Turns a filled BenchReport into text, as an aligned table for people or as JSON for programs,
 * without changing it. Both forms walk the same rows, figures and notes; the facts and the keys
 * appear in the JSON alone, the headings in the table alone. Numbers go through snprintf with
 * fixed patterns, and texts in the JSON through jsonString.
 */
#include "tools/ztsock/bench/bench_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "tools/ztsock/support/json_text.h"

namespace zt::tool {
namespace {

// The pattern must hold exactly one conversion, for a double. Text beyond 63 characters is cut
// off, and that includes the fixed words a caller puts into the pattern.
std::string format(const char *pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

// JSON has no NaN or infinity; a measurement that produced one is null.
// Fifteen digits keep counts such as a transfer's bytes exact.
std::string jsonNumber(double value, const char *pattern = "%.6g") {
  if (!std::isfinite(value)) return "null";
  return format(pattern, value);
}

std::string jsonValue(const BenchFact &fact) {
  if (const auto *number = std::get_if<double>(&fact.value)) {
    return jsonNumber(*number, "%.15g");
  }
  if (const auto *on = std::get_if<bool>(&fact.value)) {
    return *on ? "true" : "false";
  }
  // Reached only when the value is neither a number nor a switch. Another type in the variant
  // needs its own branch above, or std::get throws here.
  return jsonString(std::get<std::string>(fact.value));
}

// The width of the label column: the longest label, and no narrower than
// the headings need.
template <typename Item>
int labelWidth(const std::vector<Item> &items) {
  std::size_t width = 34;
  for (const Item &item : items) width = std::max(width, item.label.size());
  // An int because the * in a printf width takes one.
  return static_cast<int>(width);
}

// "[\n    a,\n    b\n  ]", or "[]" when there is nothing.
template <typename Item, typename Write>
std::string jsonList(const std::vector<Item> &items, Write write) {
  if (items.empty()) return "[]";
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The separator goes before each item, so none follows the last, which JSON would not allow.
    out += (i == 0 ? "\n    " : ",\n    ") + write(items[i]);
  }
  return out + "\n  ]";
}

}  // namespace

std::string BenchReport::table() const {
  std::string out = heading + "\n\n";
  // Holds one line at a time. A row takes the label width plus 36 characters while its numbers fit
  // their columns, so labels of up to 219 bytes keep their line feed; snprintf cuts off anything
  // longer.
  char line[256];
  const int rowWidth = labelWidth(rows);
  std::snprintf(line, sizeof line, "%-*s %12s %12s %8s\n", rowWidth,
                "measurement", "driver", "plain", "ratio");
  out += line;
  for (const BenchRow &row : rows) {
    std::snprintf(line, sizeof line, "%-*s %12.2f %12.2f %8.2f\n", rowWidth,
                  row.label.c_str(), row.driver, row.plain, row.ratio());
    out += line;
  }
  if (!figures.empty()) {
    out += "\n" + figuresHeading + "\n\n";
    // Measured apart from the rows, so a long figure label does not widen the first table.
    const int figureWidth = labelWidth(figures);
    std::snprintf(line, sizeof line, "%-*s %12s\n", figureWidth, "measurement",
                  "value");
    out += line;
    for (const BenchFigure &figure : figures) {
      std::snprintf(line, sizeof line, "%-*s %12.3f\n", figureWidth,
                    figure.label.c_str(), figure.value);
      out += line;
    }
  }
  if (!notes.empty()) out += "\n";
  for (const std::string &note : notes) out += "note: " + note + "\n";
  out += format("\nratio = driver / plain (%.1f s)\n", seconds);
  return out;
}

std::string BenchReport::json() const {
  std::string out = "{\n  \"bench\": " + jsonString(bench) + ",\n";
  for (const BenchFact &fact : facts) {
    // Facts become keys beside the fixed ones, so a fact must not be called bench, seconds,
    // results, figures or notes. The comma can always follow, because seconds comes after the last
    // fact.
    out += "  " + jsonString(fact.key) + ": " + jsonValue(fact) + ",\n";
  }
  out += "  \"seconds\": " + jsonNumber(seconds) + ",\n";
  out += "  \"results\": " +
         jsonList(rows,
                  [](const BenchRow &row) {
                    return "{\"name\": " + jsonString(row.key) +
                           ", \"label\": " + jsonString(row.label) +
                           ", \"driver\": " + jsonNumber(row.driver) +
                           ", \"plain\": " + jsonNumber(row.plain) +
                           ", \"ratio\": " + jsonNumber(row.ratio()) + "}";
                  }) +
         ",\n";
  // Written even without figures, as an empty list, so a reader of the JSON finds the key in every
  // report; the table leaves the section out.
  out += "  \"figures\": " +
         jsonList(figures,
                  [](const BenchFigure &figure) {
                    return "{\"name\": " + jsonString(figure.key) +
                           ", \"label\": " + jsonString(figure.label) +
                           ", \"value\": " + jsonNumber(figure.value) + "}";
                  }) +
         ",\n";
  out += "  \"notes\": [";
  for (std::size_t i = 0; i < notes.size(); ++i) {
    out += (i == 0 ? "" : ", ") + jsonString(notes[i]);
  }
  return out + "]\n}\n";
}

}  // namespace zt::tool
