#include "service/http/proto_format.hpp"

#include <cstdint>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/text_format.h>

#include "proto/metrics.pb.h"

namespace tz61 {
namespace {

namespace pb = io::prometheus::client;

pb::MetricType ProtoType(MetricType type) {
  switch (type) {
    case MetricType::Counter:
      return pb::COUNTER;
    case MetricType::Gauge:
      return pb::GAUGE;
    case MetricType::Summary:
      return pb::SUMMARY;
    case MetricType::Histogram:
      return pb::HISTOGRAM;
    case MetricType::Untyped:
      break;
  }
  return pb::UNTYPED;
}

pb::MetricFamily ToProto(const MetricFamily& family) {
  pb::MetricFamily out;
  out.set_name(family.name);
  out.set_help(family.help);
  out.set_type(ProtoType(family.type));
  for (const auto& series : family.series) {
    pb::Metric* m = out.add_metric();
    for (const auto& label : series.labels) {
      pb::LabelPair* pair = m->add_label();
      pair->set_name(label.name);
      pair->set_value(label.value);
    }
    switch (family.type) {
      case MetricType::Counter:
        m->mutable_counter()->set_value(series.value);
        break;
      case MetricType::Gauge:
        m->mutable_gauge()->set_value(series.value);
        break;
      case MetricType::Untyped:
        m->mutable_untyped()->set_value(series.value);
        break;
      case MetricType::Summary: {
        pb::Summary* s = m->mutable_summary();
        s->set_sample_count(series.sample_count);
        s->set_sample_sum(series.sample_sum);
        for (const auto& q : series.quantiles) {
          pb::Quantile* pq = s->add_quantile();
          pq->set_quantile(q.quantile);
          pq->set_value(q.value);
        }
        break;
      }
      case MetricType::Histogram: {
        pb::Histogram* h = m->mutable_histogram();
        h->set_sample_count(series.sample_count);
        h->set_sample_sum(series.sample_sum);
        for (const auto& b : series.buckets) {
          pb::Bucket* pbk = h->add_bucket();
          pbk->set_cumulative_count(b.cumulative_count);
          pbk->set_upper_bound(b.upper_bound);
        }
        break;
      }
    }
  }
  return out;
}

void AppendDelimited(std::string& out, const pb::MetricFamily& message) {
  const size_t size = message.ByteSizeLong();
  uint8_t prefix[5];  // the longest varint32
  uint8_t* end = google::protobuf::io::CodedOutputStream::WriteVarint32ToArray(static_cast<uint32_t>(size), prefix);
  out.append(reinterpret_cast<const char*>(prefix), static_cast<size_t>(end - prefix));
  const size_t at = out.size();
  out.resize(at + size);
  message.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(out.data() + at));
}

// Multi-line: the message's text, then an empty line between families.
void AppendProtoText(std::string& out, const pb::MetricFamily& message) {
  std::string text;
  google::protobuf::TextFormat::PrintToString(message, &text);
  out += text;
  out += '\n';
}

// Single line per family, the printer's trailing blank removed.
void AppendProtoCompactText(std::string& out, const pb::MetricFamily& message) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  std::string text;
  printer.PrintToString(message, &text);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  out += text;
  out += '\n';
}

}  // namespace

void AppendProtoFamily(std::string& out, const MetricFamily& family, ExpositionFormat format) {
  switch (format) {
    case ExpositionFormat::ProtoDelimited:
      AppendDelimited(out, ToProto(family));
      break;
    case ExpositionFormat::ProtoText:
      AppendProtoText(out, ToProto(family));
      break;
    case ExpositionFormat::ProtoCompactText:
      AppendProtoCompactText(out, ToProto(family));
      break;
    case ExpositionFormat::Text:
      break;
  }
}

}  // namespace tz61
