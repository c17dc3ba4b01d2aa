#pragma once
// The handler of the metrics path: scrapes the registry, writes it in the
// negotiated format, gzip on request, and counts itself in its two metrics.
// What it wrote of each family is kept and written again only when the family
// changes (PageCache).

#include <memory>

#include "service/http/page_cache.hpp"
#include "service/http/router.hpp"
#include "service/metrics/registry.hpp"
#include "service/util/result.hpp"

namespace tz61 {

// Copies share the registry, the metrics and what was kept. Thread-safe:
// scrapes run beside each other.
class MetricsHandler {
 public:
  // Registers the scrape counter (series "200", "500" and "503" at 0) and the
  // in-flight gauge; fails with the registry's text when they are refused.
  static Result<MetricsHandler> Make(MetricsRegistry& registry);

  // The full response, Content-Length set; for HEAD the body is kept so that
  // the caller can drop it after the headers.
  HttpResponse Handle(const HttpRequest& request) const;

  HttpResponse operator()(const HttpRequest& request) const { return Handle(request); }

 private:
  MetricsRegistry* registry_ = nullptr;
  std::shared_ptr<PageCache> cache_;
  CounterVec requests_;
  Counter* ok_ = nullptr;      // series "200"
  Counter* failed_ = nullptr;  // series "500"
  Gauge* in_flight_ = nullptr;
};

}  // namespace tz61
