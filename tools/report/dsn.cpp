#include "dsn.h"

#include <curl/curl.h>

#include <memory>

namespace otrace_report {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// A part of the URL (the keys decoded, the rest as given); empty when the
// URL has none.
std::string Part(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  const unsigned flags = part == CURLUPART_USER || part == CURLUPART_PASSWORD ? CURLU_URLDECODE : 0;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return {};
  std::string text(value);
  curl_free(value);
  return text;
}

std::string Origin(const Dsn& dsn) {
  std::string text = dsn.scheme + "://" + dsn.host;
  if (!dsn.port.empty()) text += ":" + dsn.port;
  return text + dsn.path;
}

}  // namespace

std::string Dsn::EnvelopeUrl() const { return Origin(*this) + "/api/" + project + "/envelope/"; }

std::string Dsn::Shown() const { return Origin(*this) + "/" + project; }

std::string Dsn::Public() const {
  std::string text = scheme + "://" + public_key + "@" + host;
  if (!port.empty()) text += ":" + port;
  return text + path + "/" + project;
}

std::string Dsn::AuthHeader(const std::string& client) const {
  std::string text = "Sentry sentry_version=7, sentry_key=" + public_key;
  if (!secret_key.empty()) text += ", sentry_secret=" + secret_key;
  return text + ", sentry_client=" + client;
}

std::optional<Dsn> ParseDsn(const std::string& text, std::string& why) {
  const std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) {
    why = "out of memory";
    return std::nullopt;
  }
  // The URL library parses it: the DSN is an URL with the keys as its user
  // and password.
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    why = "it is no URL of the form SCHEME://KEY@HOST/PROJECT";
    return std::nullopt;
  }
  Dsn dsn;
  dsn.scheme = Part(url.get(), CURLUPART_SCHEME);
  dsn.host = Part(url.get(), CURLUPART_HOST);
  dsn.port = Part(url.get(), CURLUPART_PORT);
  dsn.public_key = Part(url.get(), CURLUPART_USER);
  dsn.secret_key = Part(url.get(), CURLUPART_PASSWORD);
  std::string path = Part(url.get(), CURLUPART_PATH);
  if (dsn.scheme != "http" && dsn.scheme != "https") {
    why = "its scheme is not http or https";
    return std::nullopt;
  }
  if (dsn.public_key.empty()) {
    why = "it names no public key (SCHEME://KEY@HOST/PROJECT)";
    return std::nullopt;
  }
  if (!Part(url.get(), CURLUPART_QUERY).empty() || !Part(url.get(), CURLUPART_FRAGMENT).empty()) {
    why = "it has a query or a fragment";
    return std::nullopt;
  }
  while (!path.empty() && path.back() == '/') path.pop_back();
  const std::size_t slash = path.rfind('/');
  dsn.project = slash == std::string::npos ? path : path.substr(slash + 1);
  dsn.path = slash == std::string::npos ? std::string() : path.substr(0, slash);
  if (dsn.project.empty()) {
    why = "it names no project (SCHEME://KEY@HOST/PROJECT)";
    return std::nullopt;
  }
  return dsn;
}

}  // namespace otrace_report
