/*
 * Gives an error's kind two forms: a fixed code word and a sentence for people, which the detail
 * extends when there is one. Both switch over the same kinds, so a new kind needs a case in each.
 */
#include "runtime/http/error.hpp"

namespace quorva::runtime::http {

std::string_view Error::code() const {
  switch (kind) {
    case Kind::setup: return "setup";
    case Kind::refused: return "refused";
    case Kind::connect: return "connect";
    case Kind::tls: return "tls";
    case Kind::timeout: return "timeout";
    case Kind::status: return "status";
    case Kind::too_large: return "too_large";
    case Kind::sink: return "sink";
    case Kind::cancelled: return "cancelled";
    case Kind::transport: return "transport";
  }
  // Reached only when kind holds a value outside the enumerators, which then reads as a general
  // transport failure.
  return "transport";
}

std::string Error::text() const {
  std::string_view base = "the transfer failed";
  switch (kind) {
    case Kind::setup: base = "the request could not be built"; break;
    case Kind::refused: base = "the request was refused by the transfer rules"; break;
    case Kind::connect: base = "could not connect"; break;
    case Kind::tls: base = "the secure connection failed"; break;
    case Kind::timeout: base = "the transfer timed out"; break;
    case Kind::status: base = "the server answered with an error status"; break;
    case Kind::too_large: base = "the answer is larger than allowed"; break;
    case Kind::sink: base = "the answer could not be taken"; break;
    case Kind::cancelled: base = "cancelled"; break;
    // Keeps the general wording that base started with.
    case Kind::transport: break;
  }
  // The colon appears only with a detail: a timeout without one reads just "the transfer timed
  // out".
  return detail.empty() ? std::string(base) : std::string(base) + ": " + detail;
}

}  // namespace quorva::runtime::http
