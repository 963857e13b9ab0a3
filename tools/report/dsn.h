// A DSN, "SCHEME://PUBLIC_KEY[:SECRET_KEY]@HOST[:PORT][/PATH]/PROJECT": where
// an error tracker takes events, and the keys that say whose they are.
#ifndef OTRACE_REPORT_DSN_H
#define OTRACE_REPORT_DSN_H

#include <optional>
#include <string>

namespace otrace_report {

struct Dsn {
  std::string scheme;  // "http" or "https"
  std::string host;    // as the DSN gives it ("[::1]" for an IPv6 address)
  std::string port;    // empty when the DSN gives none
  std::string path;    // before the project, without a trailing slash; may be empty
  std::string project;
  std::string public_key;
  std::string secret_key;  // empty in the DSNs trackers give out today

  // "SCHEME://HOST[:PORT][/PATH]/api/PROJECT/envelope/", where envelopes go.
  std::string EnvelopeUrl() const;
  // The DSN without its keys, for messages: "SCHEME://HOST[:PORT][/PATH]/PROJECT".
  std::string Shown() const;
  // The DSN with its public key and without the secret one, for the
  // envelope's header.
  std::string Public() const;
  // The value of the X-Sentry-Auth header.
  std::string AuthHeader(const std::string& client) const;
};

// The DSN, or nothing with `why` saying what is wrong with it (in words
// that never repeat the keys).
std::optional<Dsn> ParseDsn(const std::string& text, std::string& why);

}  // namespace otrace_report

#endif
