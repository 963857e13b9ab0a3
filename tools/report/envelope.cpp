#include "envelope.h"

namespace otrace_report {

std::string JsonLine(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string Envelope(const Json& event, const std::string& dsn) {
  Json header = Json::object();
  header["event_id"] = event.at("event_id");
  if (!dsn.empty()) header["dsn"] = dsn;
  const std::string payload = JsonLine(event);
  Json item = Json::object();
  item["type"] = "event";
  item["length"] = payload.size();
  return JsonLine(header) + "\n" + JsonLine(item) + "\n" + payload + "\n";
}

}  // namespace otrace_report
