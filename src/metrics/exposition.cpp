/*
 * Gathers one scrape's samples into prometheus-cpp metric families and serializes them as text.
 * counter, gauge and add all go through family, which finds a family by name or appends a new one,
 * so samples keep their arrival order within each family.
 */
#include "metrics/exposition.h"

#include <prometheus/text_serializer.h>

namespace vorl::metrics {

prometheus::MetricFamily& Exposition::family(std::string_view name, std::string_view help,
                                             prometheus::MetricType type) {
  // Linear in the families; a name already present keeps the help and type it was first given, and
  // later arguments for it are ignored.
  for (auto& f : families_) {
    if (f.name == name) return f;
  }
  auto& f = families_.emplace_back();
  f.name = name;
  f.help = help;
  f.type = type;
  return f;
}

void Exposition::counter(std::string_view name, std::string_view help, double value, std::vector<Label> labels) {
  prometheus::ClientMetric m;
  m.label = std::move(labels);
  m.counter.value = value;
  family(name, help, prometheus::MetricType::Counter).metric.push_back(std::move(m));
}

void Exposition::gauge(std::string_view name, std::string_view help, double value, std::vector<Label> labels) {
  prometheus::ClientMetric m;
  m.label = std::move(labels);
  m.gauge.value = value;
  family(name, help, prometheus::MetricType::Gauge).metric.push_back(std::move(m));
}

void Exposition::add(std::string_view name, std::string_view help, prometheus::MetricType type,
                     prometheus::ClientMetric sample) {
  family(name, help, type).metric.push_back(std::move(sample));
}

std::string Exposition::text() const { return prometheus::TextSerializer().Serialize(families_); }

}  // namespace vorl::metrics
