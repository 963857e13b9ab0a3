// Sends envelopes to an error tracker with libcurl: one connection kept for
// every request of a run, a connect timeout and a timeout per request.
#ifndef OTRACE_REPORT_SENDER_H
#define OTRACE_REPORT_SENDER_H

#include <memory>
#include <string>

#include "dsn.h"

namespace otrace_report {

struct SendResult {
  enum class Kind {
    kAccepted,     // 2xx
    kRefused,      // any other answer
    kRateLimited,  // 429: nothing more is sent in this run
    kFailed,       // no answer (no connection, a timeout): nothing more is sent in this run
  };
  Kind kind = Kind::kFailed;
  long status = 0;
  std::string why;  // in words, for one line; never holds a key
};

class Sender {
 public:
  // libcurl must have been made ready (curl_global_init) by the caller.
  Sender(Dsn dsn, std::string client);
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender();

  SendResult Send(const std::string& envelope);

  static constexpr long kConnectTimeoutMs = 5000;
  static constexpr long kRequestTimeoutMs = 30000;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace otrace_report

#endif
