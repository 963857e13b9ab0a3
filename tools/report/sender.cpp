#include "sender.h"

#include <curl/curl.h>

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

namespace otrace_report {
namespace {

// Keeps the start of the answer's body, for a tracker's word on why.
std::size_t KeepBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const std::size_t bytes = size * count;
  if (body->size() < 4096) body->append(data, std::min(bytes, 4096 - body->size()));
  return bytes;
}

// A tracker says why it refused in {"detail": "..."}.
std::string Detail(const std::string& body) {
  const auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_object()) {
    const auto detail = json.find("detail");
    if (detail != json.end() && detail->is_string()) return detail->get<std::string>();
  }
  return {};
}

std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  if (text.size() > 200) text = text.substr(0, 200) + "...";
  return text;
}

}  // namespace

struct Sender::State {
  Dsn dsn;
  std::string url;
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  std::string body;
};

Sender::Sender(Dsn dsn, std::string client) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.dsn = std::move(dsn);
  s.url = s.dsn.EnvelopeUrl();
  s.curl = curl_easy_init();
  if (s.curl == nullptr) return;
  const std::string auth = "X-Sentry-Auth: " + s.dsn.AuthHeader(client);
  s.headers = curl_slist_append(s.headers, "Content-Type: application/x-sentry-envelope");
  s.headers = curl_slist_append(s.headers, auth.c_str());
  // No "Expect: 100-continue": the envelope goes at once.
  s.headers = curl_slist_append(s.headers, "Expect:");
  curl_easy_setopt(s.curl, CURLOPT_URL, s.url.c_str());
  curl_easy_setopt(s.curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(s.curl, CURLOPT_HTTPHEADER, s.headers);
  curl_easy_setopt(s.curl, CURLOPT_USERAGENT, client.c_str());
  curl_easy_setopt(s.curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(s.curl, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
  // No signals: the timeouts stay libcurl's own business.
  curl_easy_setopt(s.curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(s.curl, CURLOPT_ERRORBUFFER, s.error);
  curl_easy_setopt(s.curl, CURLOPT_WRITEFUNCTION, KeepBody);
  curl_easy_setopt(s.curl, CURLOPT_WRITEDATA, &s.body);
}

Sender::~Sender() {
  if (state_->curl != nullptr) curl_easy_cleanup(state_->curl);
  curl_slist_free_all(state_->headers);
}

SendResult Sender::Send(const std::string& envelope) {
  State& s = *state_;
  SendResult result;
  if (s.curl == nullptr || s.headers == nullptr) {
    result.why = "libcurl could not be started";
    return result;
  }
  s.body.clear();
  s.error[0] = '\0';
  curl_easy_setopt(s.curl, CURLOPT_POSTFIELDS, envelope.data());
  curl_easy_setopt(s.curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(envelope.size()));
  const CURLcode code = curl_easy_perform(s.curl);
  if (code != CURLE_OK) {
    // libcurl's words name the host and port at most, never the keys.
    result.why = s.error[0] != '\0' ? s.error : curl_easy_strerror(code);
    return result;
  }
  curl_easy_getinfo(s.curl, CURLINFO_RESPONSE_CODE, &result.status);
  if (result.status >= 200 && result.status < 300) {
    result.kind = SendResult::Kind::kAccepted;
    return result;
  }
  result.why = "the server answered " + std::to_string(result.status);
  if (result.status == 429) {
    result.kind = SendResult::Kind::kRateLimited;
    curl_header* header = nullptr;
    if (curl_easy_header(s.curl, "Retry-After", 0, CURLH_HEADER, -1, &header) == CURLHE_OK && header != nullptr) {
      result.why += " (retry after " + OneLine(header->value) + ")";
    }
    return result;
  }
  result.kind = SendResult::Kind::kRefused;
  if (const std::string detail = Detail(s.body); !detail.empty()) result.why += ": " + OneLine(detail);
  return result;
}

}  // namespace otrace_report
