#include "service/http/metrics_handler.hpp"

#include <stdexcept>

#include <boost/beast/http/field.hpp>

#include "service/http/exposition.hpp"
#include "service/http/gzip.hpp"
#include "service/http/negotiation.hpp"

namespace tz61 {
namespace {

namespace http = boost::beast::http;

// Beast of this version speaks Boost's string_view.
std::string_view Std(boost::beast::string_view s) { return {s.data(), s.size()}; }
boost::beast::string_view Beast(std::string_view s) { return {s.data(), s.size()}; }

}  // namespace

Result<MetricsHandler> MetricsHandler::Make(MetricsRegistry& registry) {
  MetricsHandler handler;
  handler.registry_ = &registry;
  try {
    handler.requests_ = &prometheus::BuildCounter()
                             .Name("promhttp_metric_handler_requests_total")
                             .Help("Total number of scrapes by HTTP status code.")
                             .Register(registry.Library());
    handler.ok_ = &handler.requests_->Add({{"code", "200"}});
    handler.failed_ = &handler.requests_->Add({{"code", "500"}});
    handler.requests_->Add({{"code", "503"}});
    handler.in_flight_ = &prometheus::BuildGauge()
                              .Name("promhttp_metric_handler_requests_in_flight")
                              .Help("Current number of scrapes being served.")
                              .Register(registry.Library())
                              .Add({});
  } catch (const std::invalid_argument& e) {
    return Fail(e.what());
  }
  return handler;
}

HttpResponse MetricsHandler::Handle(const HttpRequest& request) const {
  in_flight_->Increment();
  HttpResponse response = NewResponse(http::status::ok, request.version());
  auto families = registry_->Gather();
  if (!families) {
    response.result(http::status::internal_server_error);
    SetPlainTextHeaders(response);
    response.body() = "An error has occurred while serving metrics:\n\n" + families.error().message + "\n";
  } else {
    const ExpositionFormat format = NegotiateFormat(Std(request[http::field::accept]));
    response.set(http::field::content_type, Beast(ContentType(format)));
    std::string body;
    WriteFamilies(*families, format, body);
    if (AcceptsGzip(Std(request[http::field::accept_encoding]))) {
      auto compressed = Gzip(body);
      if (compressed) {
        response.set(http::field::content_encoding, "gzip");
        body = std::move(*compressed);
      } else {
        // The compressor failed: the response ends short, as a failed write
        // would, with its status and headers already set.
        body.clear();
        response.set(http::field::content_encoding, "gzip");
      }
    }
    response.body() = std::move(body);
  }
  response.prepare_payload();
  in_flight_->Decrement();
  const unsigned code = response.result_int();
  (code == 200 ? *ok_ : code == 500 ? *failed_ : requests_->Add({{"code", std::to_string(code)}})).Increment();
  return response;
}

}  // namespace tz61
