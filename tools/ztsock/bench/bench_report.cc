#include "tools/ztsock/bench/bench_report.h"

#include <cmath>
#include <cstdio>

#include "tools/ztsock/support/json_text.h"

namespace zt::tool {
namespace {

std::string format(const char *pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

// JSON has no NaN or infinity; a measurement that produced one is null.
std::string jsonNumber(double value) {
  if (!std::isfinite(value)) return "null";
  return format("%.6g", value);
}

std::string goalText(const Goal &goal) {
  return (goal.kind == Goal::Kind::kAtMost ? "<= " : ">= ") +
         format("%.2f", goal.ratio);
}

}  // namespace

bool BenchReport::goalsMet() const {
  for (const BenchRow &row : rows) {
    if (row.goal && !row.goal->metBy(row.ratio())) return false;
  }
  for (const BenchFigure &figure : figures) {
    if (!figure.met()) return false;
  }
  return true;
}

std::string BenchReport::table() const {
  std::string out = "ztsock bench: " + resource +
                    (embedded ? " (embedded scripted instrument)" : "") +
                    (quick ? ", quick" : "") + "\n" + plan + "\n\n";
  char line[160];
  std::snprintf(line, sizeof line, "%-34s %12s %12s %8s  %-8s %s\n",
                "measurement", "driver", "plain", "ratio", "goal", "");
  out += line;
  for (const BenchRow &row : rows) {
    const std::string goal = row.goal ? goalText(*row.goal) : "";
    const char *verdict =
        row.goal ? (row.goal->metBy(row.ratio()) ? "met" : "MISSED") : "";
    std::snprintf(line, sizeof line, "%-34s %12.1f %12.1f %8.2f  %-8s %s\n",
                  row.label.c_str(), row.driver, row.plain, row.ratio(),
                  goal.c_str(), verdict);
    out += line;
  }
  if (!figures.empty()) {
    out += "\n" + figuresPlan + "\n\n";
    std::snprintf(line, sizeof line, "%-34s %12s  %-8s %s\n", "measurement",
                  "value", "goal", "");
    out += line;
    for (const BenchFigure &figure : figures) {
      const std::string goal =
          figure.below ? "< " + format("%g", *figure.below) + " " + figure.unit
                       : "";
      const char *verdict =
          figure.below ? (figure.met() ? "met" : "MISSED") : "";
      std::snprintf(line, sizeof line, "%-34s %12.3f  %-8s %s\n",
                    figure.label.c_str(), figure.value, goal.c_str(), verdict);
      out += line;
    }
  }
  if (!notes.empty()) out += "\n";
  for (const std::string &note : notes) out += "note: " + note + "\n";
  out += "\nratio = driver / plain; " +
         std::string(goalsMet() ? "every goal met" : "some goals MISSED") +
         format(" (%.1f s)\n", seconds);
  return out;
}

std::string BenchReport::json() const {
  std::string out = "{\n";
  out += "  \"resource\": " + jsonString(resource) + ",\n";
  out +=
      std::string("  \"embedded\": ") + (embedded ? "true" : "false") + ",\n";
  out += std::string("  \"quick\": ") + (quick ? "true" : "false") + ",\n";
  out += "  \"rounds\": " + std::to_string(rounds) + ",\n";
  out += "  \"queries\": " + std::to_string(queries) + ",\n";
  out += "  \"bulk_bytes\": " + std::to_string(bulkBytes) + ",\n";
  out += "  \"bulk_transfers\": " + std::to_string(bulkTransfers) + ",\n";
  out += "  \"service_requests\": " + std::to_string(serviceRequests) + ",\n";
  out += "  \"seconds\": " + jsonNumber(seconds) + ",\n";
  out += "  \"results\": [";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const BenchRow &row = rows[i];
    out += i == 0 ? "\n" : ",\n";
    out += "    {\"name\": " + jsonString(row.key) +
           ", \"label\": " + jsonString(row.label) +
           ", \"driver\": " + jsonNumber(row.driver) +
           ", \"plain\": " + jsonNumber(row.plain) +
           ", \"ratio\": " + jsonNumber(row.ratio()) + ", \"goal\": ";
    if (row.goal) {
      out += std::string("{\"kind\": ") +
             (row.goal->kind == Goal::Kind::kAtMost ? "\"at_most\""
                                                    : "\"at_least\"") +
             ", \"ratio\": " + jsonNumber(row.goal->ratio) +
             ", \"met\": " + (row.goal->metBy(row.ratio()) ? "true" : "false") +
             "}";
    } else {
      out += "null";
    }
    out += "}";
  }
  out += "\n  ],\n";
  out += "  \"idle_sessions\": " + std::to_string(idleSessions) + ",\n";
  out += "  \"idle_control_sessions\": " + std::to_string(idleControlSessions) +
         ",\n";
  out += "  \"idle_seconds\": " + jsonNumber(idleSeconds) + ",\n";
  out += "  \"figures\": [";
  for (std::size_t i = 0; i < figures.size(); ++i) {
    const BenchFigure &figure = figures[i];
    out += i == 0 ? "\n" : ",\n";
    out += "    {\"name\": " + jsonString(figure.key) +
           ", \"label\": " + jsonString(figure.label) +
           ", \"value\": " + jsonNumber(figure.value) + ", \"goal\": ";
    if (figure.below) {
      out += "{\"kind\": \"below\", \"limit\": " + jsonNumber(*figure.below) +
             ", \"met\": " + (figure.met() ? "true" : "false") + "}";
    } else {
      out += "null";
    }
    out += "}";
  }
  out += figures.empty() ? "],\n" : "\n  ],\n";
  out += "  \"notes\": [";
  for (std::size_t i = 0; i < notes.size(); ++i) {
    out += (i == 0 ? "" : ", ") + jsonString(notes[i]);
  }
  out += "],\n";
  out += std::string("  \"goals_met\": ") + (goalsMet() ? "true" : "false") +
         "\n}\n";
  return out;
}

}  // namespace zt::tool
