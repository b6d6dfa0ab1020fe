/*
 * Writes times and registry records into an answer body, where one failure clears `ok_` for good.
 */
#include "api/json.h"

#include "registry/state_file.h"

namespace marrowgate::api {

void JsonBody::TimeValue(const Time& t) {
  std::string text;
  if (!registry::AppendJsonTime(text, t)) {
    ok_ = false;
    // The null gives an already written key its value.
    w_.Null();
    return;
  }
  w_.RawValue(text);
}

void JsonBody::Route(const registry::Route& r) {
  if (!registry::WriteRoute(w_, r)) ok_ = false;
}

void JsonBody::Neighbor(const registry::Neighbor& n) {
  if (!registry::WriteNeighbor(w_, n)) ok_ = false;
}

}  // namespace marrowgate::api
