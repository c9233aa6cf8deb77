#pragma once
// The Prometheus text format (version 0.0.4) through prometheus-cpp's core
// types and text serializer. Only the units that answer GET /metrics include
// this header; everything else counts into plain atomics.

#include <string>
#include <string_view>
#include <vector>

#include <prometheus/metric_family.h>

namespace vorl::metrics {

inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

using Label = prometheus::ClientMetric::Label;

// One scrape's families, in the order their names first appear; every sample
// of one name lands in one family, whose help and type the first one fixed.
class Exposition {
 public:
  void counter(std::string_view name, std::string_view help, double value, std::vector<Label> labels = {});
  void gauge(std::string_view name, std::string_view help, double value, std::vector<Label> labels = {});
  // A sample collected elsewhere, e.g. from a prometheus::Histogram.
  void add(std::string_view name, std::string_view help, prometheus::MetricType type, prometheus::ClientMetric sample);

  std::string text() const;

 private:
  prometheus::MetricFamily& family(std::string_view name, std::string_view help, prometheus::MetricType type);
  std::vector<prometheus::MetricFamily> families_;
};

}  // namespace vorl::metrics
