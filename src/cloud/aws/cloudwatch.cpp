#include "cloud/aws/cloudwatch.h"

#include <charconv>

#include <pugixml.hpp>

#include "cloud/aws/time_format.h"
#include "text/decimal.h"

namespace hux::aws {

namespace {

std::optional<double> number(pugi::xml_node parent, const char* name) {
  pugi::xml_node n = parent.child(name);
  if (!n) {
    return std::nullopt;
  }
  std::string_view text = n.child_value();
  double v = 0;
  auto [ptr, ec] = hux::text::FromChars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) {
    return std::nullopt;
  }
  return v;
}

std::vector<std::pair<std::string, std::string>> dimensionParams(
    const std::vector<Dimension>& dims) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::size_t i = 0; i < dims.size(); ++i) {
    const std::string p = "Dimensions.member." + std::to_string(i + 1);
    out.emplace_back(p + ".Name", dims[i].Name);
    out.emplace_back(p + ".Value", dims[i].Value);
  }
  return out;
}

}  // namespace

runtime::Result<ListMetricsOutput> ParseListMetrics(const std::string& xml) {
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size())) {
    return runtime::Error("ListMetrics: answer is not XML");
  }
  pugi::xml_node result = doc.document_element().child("ListMetricsResult");
  ListMetricsOutput out;
  out.NextToken = result.child_value("NextToken");
  pugi::xml_node metrics = result.child("Metrics");
  if (!metrics) {
    return out;
  }
  out.Metrics.emplace();
  for (pugi::xml_node m : metrics.children("member")) {
    Metric metric{m.child_value("Namespace"), m.child_value("MetricName"), {}};
    for (pugi::xml_node d : m.child("Dimensions").children("member")) {
      metric.Dimensions.push_back({d.child_value("Name"), d.child_value("Value")});
    }
    out.Metrics->push_back(std::move(metric));
  }
  return out;
}

runtime::Result<std::vector<Datapoint>> ParseGetMetricStatistics(const std::string& xml) {
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size())) {
    return runtime::Error("GetMetricStatistics: answer is not XML");
  }
  std::vector<Datapoint> out;
  pugi::xml_node points =
      doc.document_element().child("GetMetricStatisticsResult").child("Datapoints");
  for (pugi::xml_node p : points.children("member")) {
    Datapoint d;
    if (pugi::xml_node ts = p.child("Timestamp")) {
      d.Timestamp = ParseIso8601(ts.child_value());
    }
    d.SampleCount = number(p, "SampleCount");
    d.Sum = number(p, "Sum");
    d.Minimum = number(p, "Minimum");
    d.Maximum = number(p, "Maximum");
    d.Average = number(p, "Average");
    d.Unit = p.child_value("Unit");
    out.push_back(std::move(d));
  }
  return out;
}

runtime::Result<ListMetricsOutput> ListMetrics(Session& s, const std::string& ns,
                                               const std::vector<Dimension>& filter) {
  std::vector<std::pair<std::string, std::string>> params{{"Namespace", ns}};
  for (auto& p : dimensionParams(filter)) {
    params.push_back(std::move(p));
  }
  auto body = s.Query(kCloudWatch, "ListMetrics", params);
  if (!body) {
    return body.Err();
  }
  return ParseListMetrics(*body);
}

runtime::Result<std::vector<Datapoint>> GetMetricStatistics(Session& s,
                                                            const MetricStatisticsInput& in) {
  std::vector<std::pair<std::string, std::string>> params{
      {"Namespace", in.Namespace}, {"MetricName", in.MetricName}};
  for (auto& p : dimensionParams(in.Dimensions)) {
    params.push_back(std::move(p));
  }
  params.emplace_back("StartTime", FormatIso8601(in.StartTime));
  params.emplace_back("EndTime", FormatIso8601(in.EndTime));
  params.emplace_back("Period", std::to_string(in.PeriodSeconds));
  for (std::size_t i = 0; i < in.Statistics.size(); ++i) {
    params.emplace_back("Statistics.member." + std::to_string(i + 1), in.Statistics[i]);
  }
  auto body = s.Query(kCloudWatch, "GetMetricStatistics", params);
  if (!body) {
    return body.Err();
  }
  return ParseGetMetricStatistics(*body);
}

}  // namespace hux::aws
