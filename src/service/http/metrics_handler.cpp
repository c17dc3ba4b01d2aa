/*
 * Make registers the handler's two metrics in the same registry that Handle later scrapes, so each
 * page also reports on the scrapes themselves. Handle turns one request into a full response: it
 * gathers the families, lets the request's headers choose format and compression, and has the
 * shared page cache write the body. A failed gathering becomes a plain-text 500 instead.
 */
#include "service/http/metrics_handler.hpp"

#include <boost/beast/http/field.hpp>

#include "service/http/beast_text.hpp"
#include "service/http/negotiation.hpp"

namespace tz61 {
namespace {

namespace http = boost::beast::http;

}  // namespace

Result<MetricsHandler> MetricsHandler::Make(MetricsRegistry& registry) {
  auto requests = CounterVec::Register(registry, "promhttp_metric_handler_requests_total",
                                       "Total number of scrapes by HTTP status code.", {"code"});
  if (!requests) return Forward(requests);
  auto in_flight = GaugeVec::Register(registry, "promhttp_metric_handler_requests_in_flight",
                                      "Current number of scrapes being served.", {});
  if (!in_flight) return Forward(in_flight);
  MetricsHandler handler;
  handler.registry_ = &registry;
  handler.cache_ = std::make_shared<PageCache>();
  handler.requests_ = *requests;
  // Looked up once here, so that Handle counts the usual two outcomes without a search by label.
  handler.ok_ = &requests->With({{"code", "200"}});
  handler.failed_ = &requests->With({{"code", "500"}});
  requests->With({{"code", "503"}});
  handler.in_flight_ = &in_flight->With({});
  return handler;
}

HttpResponse MetricsHandler::Handle(const HttpRequest& request) const {
  // Raised before the families are gathered and lowered after the body is written, so a lone
  // scrape reports itself as 1. The counter rises only at the end: the third successful page shows
  // 2 for code 200.
  in_flight_->Increment();
  HttpResponse response = NewResponse(http::status::ok, request.version());
  const auto families = registry_->Scrape();
  if (!families) {
    response.result(http::status::internal_server_error);
    SetPlainTextHeaders(response);
    response.body() = "An error has occurred while serving metrics:\n\n" + families.error().message + "\n";
  } else {
    const ExpositionFormat format = NegotiateFormat(Std(request[http::field::accept]));
    response.set(http::field::content_type, Beast(ContentType(format)));
    const bool gzip = AcceptsGzip(Std(request[http::field::accept_encoding]));
    if (gzip) response.set(http::field::content_encoding, "gzip");
    // A failing compressor leaves the body empty: the response ends short,
    // as a failed write would, with its status and headers already set.
    cache_->Write(*families, format, gzip, response.body());
  }
  // Needs the finished body, whose size, after any compression, becomes the Content-Length.
  response.prepare_payload();
  in_flight_->Decrement();
  const unsigned code = response.result_int();
  (code == 200 ? *ok_ : code == 500 ? *failed_ : requests_.With({{"code", std::to_string(code)}})).Increment();
  return response;
}

}  // namespace tz61
